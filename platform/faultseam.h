// The seam between the file services and the fault layer. Internal to the platform layer: every
// counted call of files.cpp tests faultWatching and, only when it is set, goes through the faulted
// variant below instead of the host call. The flag starts set so that the first call reads
// KORVO_FAULTS; unless that arms the layer, it is cleared then and stays clear.
#pragma once

#include "platform/faults.h"
#include "platform/files.h"

#include <cstdint>
#include <string>

extern bool faultWatching;

// Each returns what the host call returns, or -1 with errno set when a fault fails it. An offset of
// -1 means the descriptor's current position.
int faultedOpen(FaultCall kind, const std::string& path, int (*open)(const std::string&));
int32_t faultedRead(int fd, int64_t offset, void* buffer, uint32_t count);
int32_t faultedWrite(int fd, int64_t offset, const void* buffer, uint32_t count);
int faultedClose(int fd);
int faultedDelete(const std::string& path);
int faultedRename(const std::string& from, const std::string& to, bool replace);
int faultedTruncate(int fd, uint32_t size);
int faultedSync(int fd);
int faultedSyncAll(int fd);
int faultedSyncDirectory(const std::string& path);
int faultedLock(int fd, FileLock lock);
