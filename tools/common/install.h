// Putting a complete copy of a database in the place of the database, so that an interruption at
// any point (a crash, a power loss, a failed call) leaves files from which installRecover takes the
// database forward to the copy in place, or back to the database as it was. The state is decided
// from the files alone:
//
// - the copy: a database in the database's directory under a temporary name (packorvo's "presstmp"),
//   written and closed by the caller (isamcopy, or any other way);
// - the marker: a small file beside the copy, its normalised ".DB" name with the extension ".RDY"
//   ("C:\DIR\PRESSTMP.RDY"), written and synced only once both files of the copy are synced. It
//   names the database the copy replaces by its file name in the same directory ("CATALOG.DB"), so
//   that a catalog moved or copied with it is recovered where it is then, gives the sizes of the
//   copy's two files, and ends with a line "END", so that a marker cut short by a power loss is never
//   taken for a complete one. Lines, each ended by "\n": "KORVO INSTALL 2", the name, the two sizes
//   in decimal, "END". (Markers of earlier builds, "KORVO INSTALL 1", hold the database's full
//   normalised name: they are followed only where that name lies in the marker's own directory.)
//
// Without a complete marker the copy may be partial and the database has not been touched. With one,
// the copy is complete and durable, and the database's files are removed and the copy's renamed to
// their names, the directory synced after each step; the marker goes last.
#pragma once

#include <string>

// How installCopy ended.
enum class InstallResult {
    installed,        // the copy has the database's name, durably; the marker is gone (or left for
                      // installRecover, which then only deletes it)
    copyNotDurable,   // the copy could not be synced or the marker not written: the database is
                      // untouched; the copy (and a marker) stay for installRecover to delete
    removeNotDurable, // the directory could not be synced after the old files were deleted
    renameFailed,     // a file of the copy could not take the database's name (a file of that name,
                      // in any letter case, is in the way)
    renameNotDurable, // the copy has the database's name, but the directory could not be synced
};

// Installs the complete copy at copyPath (a database path, any extension) in the place of the
// database at databasePath, in the same directory (another gives copyNotDurable, nothing done): syncs the
// copy's two files and the directory, writes and syncs the marker, deletes the database's files (a file that
// cannot be deleted is left for the rename to find), syncs the directory, renames the copy's files to the
// database's names (never replacing a file), syncs the directory, deletes the marker and syncs the directory.
// After any result other than installed and copyNotDurable the marker stays, and installRecover finishes the
// installation. Paths whose names cannot be built give copyNotDurable.
InstallResult installCopy(const char* copyPath, const char* databasePath);

// What installRecover found and did.
enum class InstallRecovery {
    nothing,       // neither a marker nor a file of the copy
    rolledBack,    // a complete copy beside its complete database: the copy and the marker deleted
    rolledForward, // the database's files removed where the copy's are present, the copy's renamed
                   // to the database's names, the marker deleted
    unmarkedCopy,  // a file of the copy without a complete marker: nothing done (installDiscard
                   // deletes it); the database it was made for is unknown
    refused,       // the marker names a database anywhere but beside the copy (a marker of an earlier
                   // build in a catalog that has moved since): nothing done
    failed,        // a step failed, or the files fit no state an installation leaves (a file of the
                   // copy whose size differs from the marker's, or neither copy nor database
                   // complete): what was found stays for the next attempt
};

// Recovers what an interrupted installCopy to copyPath left. Sets databaseName to the normalised
// ".DB" name of the database the marker names (rolledBack, rolledForward, refused, and failed with a
// complete marker), and leaves it empty otherwise. Writes, renames and deletes only in the copy's
// directory. Every step is synced as in installCopy, so an interrupted
// recovery is recovered in turn.
InstallRecovery installRecover(const char* copyPath, std::string& databaseName);

// Whether the copy's marker or one of the copy's files exists: there is something for installRecover
// or installDiscard to do.
bool installPending(const char* copyPath);

// Deletes the copy's marker, syncs the directory, then deletes the copy's two files (those that exist)
// and syncs the directory again. True when none of them is left.
bool installDiscard(const char* copyPath);
