// Loading korvo.cfg with a program's own exit code for each way the load can fail.
#pragma once

#include "catalog/config.h"

// A program's exit codes for the failures of loadCatalogConfig; none of them is 0.
struct ConfigExitCodes {
    int missing;
    int openFailed;
    int part1Short;
    int part2Short;
};

// Loads korvo.cfg with the steps given: 0 when it is loaded, otherwise the exit code of the failure.
int loadConfig(CatalogConfig& config, ConfigLoadSteps steps, const ConfigExitCodes& codes);
