// Buffered streams over named files, in binary or text mode. Text mode writes every "\n" as CR LF and
// reads CR LF as "\n"; binary mode changes nothing. Names are resolved as in files.h.
#pragma once

#include <cstdint>
#include <string_view>

enum class StreamMode {
    binaryRead,
    binaryWrite, // created or truncated
    textRead,
    textWrite,  // created or truncated
    textAppend, // created when missing, written at the end
};

struct Stream;

// Opens a stream; null when the file cannot be opened.
Stream* streamOpen(std::string_view name, StreamMode mode);

// Reads up to count bytes; returns the number read (short at the end of the file or on an error).
uint32_t streamRead(Stream* stream, void* buffer, uint32_t count);

// Writes count bytes; returns the number written. A failure sets the error indicator.
uint32_t streamWrite(Stream* stream, const void* buffer, uint32_t count);

// Writes a formatted text (printf rules). A failure sets the error indicator.
void streamPrintf(Stream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads one line as fgets does: at most size - 1 bytes, up to and including the "\n", then a NUL.
// Returns false at the end of the file when nothing was read.
bool streamGetLine(Stream* stream, char* buffer, int size);

// Moves to an offset from the start of the file; false on failure.
bool streamSeek(Stream* stream, uint32_t offset);

// The error indicator: set once a read or write failed.
bool streamError(const Stream* stream);

// The system's reason (an errno value) for the first failure the error indicator records; 0 while it
// is clear.
int streamErrorNumber(const Stream* stream);

// Writes what the stream holds and makes the file's contents durable (fileSync). False, with the error
// indicator set, when either fails.
bool streamSync(Stream* stream);

// Flushes and closes the stream and frees it; false when the error indicator was set (a read or write
// failed earlier) or the flush or the close failed.
bool streamClose(Stream* stream);
// The same, with the system's reason for the first failure in error (0 on success).
bool streamClose(Stream* stream, int& error);
