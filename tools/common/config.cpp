#include "tools/common/config.h"

int loadConfig(CatalogConfig& config, ConfigLoadSteps steps, const ConfigExitCodes& codes) {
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
