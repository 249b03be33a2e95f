// The file services of the DOS platform, on POSIX.
//
// The POSIX file system is drive C:, whose root is "/". Names given to these calls may use '/' or '\'
// as separators; every existing component is found without regard to letter case (an exact match
// wins, otherwise the first match in byte order), so files copied from a DOS disk in upper case are
// found under any spelling. A file that does not exist yet is created with its last component
// exactly as written. Every call that touches a file can be made to fail or crash on demand
// (faults.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The host path for a name: separators turned into '/', a leading drive ("X:") dropped, and every
// existing component resolved without regard to letter case. Components that do not exist are kept
// as written.
std::string hostPath(std::string_view name);

// Opens an existing file for reading and writing in binary mode; never creates it.
// Returns the descriptor, or -1.
int fileOpen(std::string_view name);

// Creates a file for reading and writing, or truncates an existing one. Returns the descriptor, or -1.
int fileCreate(std::string_view name);

// Opens an existing file for reading only; never creates it. Returns the descriptor, or -1.
int fileOpenReading(std::string_view name);

// Opens a file for writing at its end, creating it when it is missing. Returns the descriptor, or -1.
int fileOpenAppending(std::string_view name);

// Reads or writes up to count bytes at the current position; returns the number transferred, or -1.
int32_t fileRead(int fd, void* buffer, uint32_t count);
int32_t fileWrite(int fd, const void* buffer, uint32_t count);

// Reads or writes up to count bytes at an absolute offset without moving the current position;
// returns the number transferred, or -1.
int32_t fileReadAt(int fd, uint32_t offset, void* buffer, uint32_t count);
int32_t fileWriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count);

// Moves the current position to offset from the start, or to the end of the file.
// Returns the new position, or -1.
int64_t fileSeek(int fd, uint32_t offset);
int64_t fileSeekEnd(int fd);

// Closes a descriptor: 0, or -1.
int fileClose(int fd);

// Deletes a file: 0, or -1.
int fileDelete(std::string_view name);

// Gives a file a new name: 0, or -1. Never replaces: a new name that exists in any letter case
// makes the call fail.
int fileRename(std::string_view oldName, std::string_view newName);

// Gives a file a new name and replaces a file of that name if there is one: 0, or -1. Used only to put
// a file the program wrote and synced in the place of the one it replaces; an existing new name keeps
// its letter case.
int fileReplace(std::string_view oldName, std::string_view newName);

// Cuts or extends a file to size bytes: 0, or -1.
int fileTruncate(int fd, uint32_t size);

// Makes the file's contents durable (the data and what is needed to read it back): 0, or -1.
int fileSync(int fd);

// Makes the entries of the directory that holds name durable, after a file was created, renamed or
// deleted there: 0, or -1.
int fileSyncDirectory(std::string_view name);

// The system's reason (errno) of the most recent failed open, create, read, write, truncate, sync or
// rename, and in path the host path of its file (for a rename, the name it could not give); 0 (and
// path empty) while none failed. For a program that says why an engine call failed.
int fileLastFailure(std::string& path);

// Forgets the most recent failure, so that fileLastFailure tells only of failures from here on (a
// program calls it once the failures it expects, such as probes for files that may be missing, are
// behind it).
void fileForgetFailure();

// Opens a directory itself (not a file in it), for reading only, so that it can be locked: the
// descriptor, or -1. Counted as an open.
int fileOpenDirectory(std::string_view name);

// An advisory lock on a whole file or directory, held by the descriptor (every process that opens the
// same file or directory sees it), released at the descriptor's close or at the process's end.
enum class FileLock : uint8_t {
    shared,    // any number of holders, no exclusive one
    exclusive, // one holder, no other
    none,      // releases the lock the descriptor holds
};

// Takes, changes or releases the descriptor's lock, never waiting: 0, or -1 with errno EWOULDBLOCK
// when another descriptor holds a lock that conflicts, ENOLCK, EOPNOTSUPP or EBADF (among others)
// when the file system keeps no locks there. Changing a held lock may release it for a moment.
int fileLock(int fd, FileLock lock);

// Calls on files that a program makes in a directory of its own (a web site's pages): the name is
// the host path exactly as written, never resolved without regard to letter case, so that making
// thousands of files in one directory does not scan it for each. Counted and faulted like the calls
// above; the journal never covers them.
int fileCreateAsWritten(const std::string& path);
int fileOpenReadingAsWritten(const std::string& path);
int fileReplaceAsWritten(const std::string& oldPath, const std::string& newPath);
int fileDeleteAsWritten(const std::string& path);
// Makes the contents of every file on the file system that holds fd durable, as fileSync does for
// one file: one call for the many files a program wrote together. Counted as a sync.
int fileSyncAll(int fd);

// Whether a file of that name exists (any letter case).
bool fileExists(std::string_view name);

// The current drive: 0 for A, 1 for B, 2 for C. On POSIX always 2.
int currentDrive();

// The current directory of a drive (0 = A ...), in DOS form without drive and without the leading
// backslash: "" for the root, "HOME\USER" for /home/user (separators turned into '\', letters as the
// host spells them). Every drive names the same host root, so every drive has the same current
// directory. Returns false when the host cannot tell.
bool currentDirectory(int drive, std::string& directory);
