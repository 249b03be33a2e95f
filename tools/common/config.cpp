#include "tools/common/config.h"

#include "platform/journal.h"

#include "tools/common/listfile.h"

#include <cerrno>
#include <cstdio>
#include <string>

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
    errno = 0;
    const ConfigLoadResult result = loadCatalogConfig(config, steps);
    const int cause = errno != 0 ? errno : EIO;
    switch (result) {
    case ConfigLoadResult::loaded:
        break;
    case ConfigLoadResult::missing:
        printReason("korvo.cfg", ENOENT);
        return codes.missing;
    case ConfigLoadResult::openFailed:
        printReason("korvo.cfg", cause);
        return codes.openFailed;
    case ConfigLoadResult::part1Short:
        printReason("korvo.cfg", "shorter than part 1 (" + std::to_string(configPart1Size) + " bytes)");
        return codes.part1Short;
    case ConfigLoadResult::part2Short:
        printReason("korvo.cfg", "shorter than parts 1 and 2 (" + std::to_string(configSize) + " bytes)");
        return codes.part2Short;
    }
    return 0;
}
