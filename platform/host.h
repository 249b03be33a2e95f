// The host calls behind the file services of files.h, on host paths already resolved. Internal to the
// platform layer: files.cpp calls them directly while no fault is armed, and faults.cpp wraps them
// when one is (or when the calls are being counted). Every call returns what its files.h counterpart
// returns, with errno set on failure.
#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>

int hostOpen(const std::string& path);          // reading and writing, never creates
int hostOpenReading(const std::string& path);   // reading only
int hostCreate(const std::string& path);        // reading and writing, created or truncated
int hostOpenAppending(const std::string& path); // writing at the end, created when missing
int32_t hostRead(int fd, void* buffer, uint32_t count);
int32_t hostWrite(int fd, const void* buffer, uint32_t count);
int32_t hostReadAt(int fd, uint32_t offset, void* buffer, uint32_t count);
int32_t hostWriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count);
int hostClose(int fd);
int hostDelete(const std::string& path);
int hostRename(const std::string& from, const std::string& to); // never replaces
int hostReplace(const std::string& from, const std::string& to);
int hostTruncate(int fd, uint32_t size);
int hostSync(int fd);
int hostSyncAll(int fd);
int hostSyncDirectory(const std::string& path); // the directory that holds path
int hostOpenDirectory(const std::string& path); // the directory itself, for reading only
int hostLock(int fd, FileLock lock);            // never waits

// The directory part of a host path: "." for a bare name, "/" for a name in the root.
std::string hostDirectory(const std::string& path);
