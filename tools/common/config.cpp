#include "tools/common/config.h"

#include "platform/journal.h"

#include <cstdio>

int loadConfig(CatalogConfig& config, ConfigLoadSteps steps, const ConfigExitCodes& codes) {
    switch (journalRecover(catalogJournalName)) {
    case JournalRecovery::none:
    case JournalRecovery::discarded:
        break;
    case JournalRecovery::restored:
        std::fprintf(stderr, "korvo.jnl: the catalog was restored to its state before an interrupted run\n");
        break;
    case JournalRecovery::failed:
        std::fprintf(stderr, "korvo.jnl: the catalog cannot be restored from the journal of an interrupted "
                             "run; nothing was read\n");
        return codes.openFailed;
    }
    switch (loadCatalogConfig(config, steps)) {
    case ConfigLoadResult::loaded:
        break;
    case ConfigLoadResult::missing:
        return codes.missing;
    case ConfigLoadResult::openFailed:
        return codes.openFailed;
    case ConfigLoadResult::part1Short:
        return codes.part1Short;
    case ConfigLoadResult::part2Short:
        return codes.part2Short;
    }
    return 0;
}
