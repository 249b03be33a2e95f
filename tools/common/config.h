// Loading korvo.cfg with a program's own exit code for each way the load can fail.
#pragma once

#include "catalog/config.h"

#include <string_view>

// A program's exit codes for the failures of loadCatalogConfig; none of them is 0.
struct ConfigExitCodes {
    int missing;
    int openFailed;
    int part1Short;
    int part2Short;
};

// The journal of a run that changes the catalog, beside korvo.cfg (platform/journal.h).
inline constexpr std::string_view catalogJournalName = "korvo.jnl";

// Loads korvo.cfg with the steps given: 0 when it is loaded, otherwise the exit code of the failure.
// A hot journal left by an interrupted run is played back first, so the catalog is read as it was
// before that run; one line on standard error says so. A journal that cannot be played back stops
// the program with codes.openFailed, before anything of the catalog is read.
int loadConfig(CatalogConfig& config, ConfigLoadSteps steps, const ConfigExitCodes& codes);
