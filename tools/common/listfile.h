// Writing a list file so that a list that is not finished never takes the place of the one before it.
// The new list is written beside the old one under a name of its own, made durable, and renamed over
// the old list only once it is complete; a failure deletes it and leaves the old list as it was.
#pragma once

#include "platform/streams.h"

#include <cstdint>
#include <string>
#include <string_view>

struct ListFile {
    std::string name;          // the list's name, as the command line gives it
    std::string temporaryName; // the new file beside it; empty when the list is written to name itself
    Stream* stream = nullptr;  // open from listCreate until listCommit or listDiscard
    int error = 0;             // the system's reason (errno) of the last failure
};

// Opens the new list in mode (binaryWrite or textWrite): "NAME.<process id>.tmp" beside name, after
// removing such files that runs no longer alive left behind. A name that exists and is not a regular
// file (a device or a pipe) cannot be replaced and is written straight. False with error set when the
// file cannot be created.
bool listCreate(ListFile& list, std::string_view name, StreamMode mode);

// Writes out what the stream holds, makes the new file durable, closes it and renames it over the old
// list, then makes the directory entry durable. False with error set when a step fails: the new file
// is deleted and the old list is untouched (after a failed directory sync the new list is in place).
bool listCommit(ListFile& list);

// Closes and deletes the new file; the old list is untouched.
void listDiscard(ListFile& list);

// One line on standard error with the program's name, a file and the system's reason for a failure:
// "kor2pcb: LIST.TXT: No space left on device".
void printReason(std::string_view file, int error);
// The same with a reason in words.
void printReason(std::string_view file, std::string_view reason);

// A count with its thousands grouped by commas, as the programs' final counts show it: "1,979".
std::string groupedNumber(uint64_t count);
