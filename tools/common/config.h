// Loading korvo.cfg with a program's own exit code for each way the load can fail, under the catalog
// lock (platform/catalock.h).
#pragma once

#include "catalog/config.h"
#include "platform/catalock.h"

#include <cstdint>
#include <string_view>

// The exit code of every program of the suite whose catalog stays in use by another program past the
// wait, or cannot be locked at all.
inline constexpr int catalogLockedExitCode = 12;

// A program's exit codes for the failures of loadCatalogConfig and of the catalog lock; none of them
// is 0.
struct ConfigExitCodes {
    int missing;
    int openFailed;
    int part1Short;
    int part2Short;
    int locked = catalogLockedExitCode; // the lock could not be taken
};

// The journal of a run that changes the catalog, beside korvo.cfg (platform/journal.h).
inline constexpr std::string_view catalogJournalName = "korvo.jnl";

// The environment variable that bounds the wait for the catalog lock, in whole seconds, and the
// bound without it.
inline constexpr const char* catalogLockTimeoutVariable = "KORVO_LOCK_TIMEOUT";
inline constexpr uint32_t catalogLockDefaultSeconds = 60;

// Takes (or changes to mode) the lock on the catalog in directory (the current directory, where
// korvo.cfg is read, unless another is given), for the rest of the run. A program that finds the catalog
// locked against it says once on standard error that it waits, and waits up to KORVO_LOCK_TIMEOUT seconds.
// True when the lock is held; otherwise one line on standard error says why, and the program ends with its
// locked code, changing nothing.
bool lockCatalog(CatalogLockMode mode, std::string_view directory = ".");

// Takes the catalog lock in mode (lockCatalog), then loads korvo.cfg with the steps given: 0 when it
// is loaded, otherwise the exit code of the failure. A hot journal left by an interrupted run is
// played back first, under the exclusive lock (a program that only reads takes it for the playback,
// then goes on under the shared lock), so the catalog is read as it was before that run; one line on
// standard error says so. A journal that cannot be played back stops the program with
// codes.openFailed, before anything of the catalog is read.
int loadConfig(CatalogConfig& config, ConfigLoadSteps steps, const ConfigExitCodes& codes,
               CatalogLockMode mode);
