// The catalog lock: one lock for each catalog, on the directory that holds korvo.cfg (a directory is
// never replaced or deleted by a run, and locking it needs neither a file nor write access). Programs
// that only read the catalog share it; a program that changes the catalog holds it alone, from before
// korvo.cfg is read to the end of its run. A rollback journal is hot only when no program holds the
// lock against the one that finds it: it is played back under the exclusive lock alone (journal.h).
//
// The lock is advisory and held by this process through one descriptor on the directory; it goes with
// the descriptor when the process ends, however it ends. Programs outside the suite do not take it.
#pragma once

#include <cstdint>
#include <string_view>

enum class CatalogLockMode : uint8_t {
    shared,    // reading: any number of readers, no writer
    exclusive, // changing the catalog: no other program
};

enum class CatalogLockResult : uint8_t {
    locked,      // this process holds the lock in the mode asked for
    busy,        // another program held a conflicting lock for the whole wait; nothing is held
    unsupported, // the file system keeps no locks on that directory; nothing is held
    failed,      // the directory cannot be opened, or the lock call failed otherwise; nothing is held
};

// Takes the lock on the catalog in directory in mode, or changes the mode of the lock this process
// holds there (a change may let another program in for a moment: a reader that changes to the
// exclusive lock and back looks at the catalog afresh). Tries at once; while another program holds a
// conflicting lock, calls waiting (when given) once and tries again every few milliseconds until
// waitMilliseconds have passed. errno tells the cause of unsupported and failed.
CatalogLockResult catalogLock(std::string_view directory, CatalogLockMode mode, uint32_t waitMilliseconds,
                              void (*waiting)() = nullptr);

// Releases the lock and closes the descriptor; the next catalogLock starts afresh.
void catalogUnlock();
