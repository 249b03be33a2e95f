// The steps through which files.h hands the calls on covered files to the open transaction
// (journal.h). Internal to the platform layer.
#pragma once

#include <cstdint>
#include <string>

// Whether the calls of files.h go to the journal: a transaction is open and the call does not come
// from the journal's own reads and writes. A flag, so that a call outside a transaction costs one test.
extern bool journalIntercepting;
inline bool journalIntercepts() {
    return journalIntercepting;
}

// Whether a descriptor belongs to a covered file (only meaningful while journalIntercepts()).
bool journalCovers(int fd);

// Registers a descriptor that fileOpen has just opened on hostPath: the file becomes covered.
// Returns false (and the caller closes the descriptor and fails) when its path cannot be resolved.
bool journalOpened(int fd, const std::string& hostPath);

// Before fileCreate truncates or creates hostPath: the old bytes of an existing file are made durable
// in the journal, and a new file is recorded so that a rollback deletes it. 0, or -1 (nothing done).
int journalBeforeCreate(const std::string& hostPath);
// After fileCreate has opened hostPath: the descriptor is registered and the file's size is 0.
bool journalCreated(int fd, const std::string& hostPath);

// Before fileReplace renames a file over toHost: the old bytes of the file at toHost are made durable
// in the journal and every held page is written. 0, or -1 (nothing may be renamed).
int journalBeforeReplace(const std::string& toHost);
// After the rename of fromHost over toHost succeeded.
void journalReplaced(const std::string& fromHost, const std::string& toHost);

// Whether a file may be deleted or renamed inside the transaction: only files it does not cover, or
// files it created.
bool journalAllowsRemoval(const std::string& hostPath);

// The calls of files.h on a covered descriptor, with the same results.
int32_t journalRead(int fd, void* buffer, uint32_t count);
int32_t journalWrite(int fd, const void* buffer, uint32_t count);
int32_t journalReadAt(int fd, uint32_t offset, void* buffer, uint32_t count);
int32_t journalWriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count);
int64_t journalSeekEnd(int fd);
int journalTruncate(int fd, uint32_t size);
int journalSync(int fd);
// Before fileClose: the descriptor is no longer covered (the file stays covered by its path).
void journalClosing(int fd);
