// Buffered streams over stdio, whose every transfer goes through the file services of files.h (so the
// fault layer sees it): each stream is a custom stdio stream over a descriptor. The host library does
// no newline translation, so text mode is done here: CR LF on the way out, CR LF back to "\n" on the
// way in.
#include "platform/streams.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

struct Stream {
    FILE* file;
    int descriptor;
    bool text;
    bool failed; // a read or write failed that stdio's own indicator does not record
    int error;   // errno of the first failed transfer, flush, sync or close; 0 while none failed
};

namespace {

// The open call of a mode and the stdio mode of the stream over it.
int openDescriptor(std::string_view name, StreamMode mode) {
    switch (mode) {
    case StreamMode::binaryRead:
    case StreamMode::textRead:
        return fileOpenReading(name);
    case StreamMode::binaryWrite:
    case StreamMode::textWrite:
        return fileCreate(name);
    case StreamMode::textAppend:
        return fileOpenAppending(name);
    }
    return -1;
}

const char* stdioMode(StreamMode mode) {
    return mode == StreamMode::binaryRead || mode == StreamMode::textRead ? "r" : "w";
}

int descriptorOf(void* cookie) {
    return static_cast<int>(reinterpret_cast<intptr_t>(cookie));
}

ssize_t readDescriptor(void* cookie, char* buffer, size_t size) {
    return fileRead(descriptorOf(cookie), buffer, static_cast<uint32_t>(std::min<size_t>(size, INT32_MAX)));
}

// stdio takes a short count as a failure, so what the host leaves is written by further calls.
ssize_t writeDescriptor(void* cookie, const char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const int32_t written = fileWrite(descriptorOf(cookie), buffer + done,
                                          static_cast<uint32_t>(std::min<size_t>(size - done, INT32_MAX)));
        if (written <= 0) {
            return -1;
        }
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

int seekDescriptor(void* cookie, off64_t* offset, int whence) {
    const off_t position = lseek(descriptorOf(cookie), static_cast<off_t>(*offset), whence);
    if (position < 0) {
        return -1;
    }
    *offset = position;
    return 0;
}

int closeDescriptor(void* cookie) {
    return fileClose(descriptorOf(cookie));
}

// The next character in text mode: CR LF is read as "\n", a CR followed by anything else stays.
int getTextChar(FILE* file) {
    const int c = getc_unlocked(file);
    if (c != '\r') {
        return c;
    }
    const int next = getc_unlocked(file);
    if (next == '\n') {
        return '\n';
    }
    if (next != EOF) {
        ungetc(next, file);
    }
    return '\r';
}

int getChar(Stream* stream) {
    return stream->text ? getTextChar(stream->file) : getc_unlocked(stream->file);
}

} // namespace

Stream* streamOpen(std::string_view name, StreamMode mode) {
    const int fd = openDescriptor(name, mode);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), stdioMode(mode),
                             {readDescriptor, writeDescriptor, seekDescriptor, closeDescriptor});
    if (file == nullptr) {
        fileClose(fd);
        return nullptr;
    }
    const bool text =
        mode == StreamMode::textRead || mode == StreamMode::textWrite || mode == StreamMode::textAppend;
    return new Stream{file, fd, text, false, 0};
}

uint32_t streamRead(Stream* stream, void* buffer, uint32_t count) {
    if (!stream->text) {
        return static_cast<uint32_t>(std::fread(buffer, 1, count, stream->file));
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const int c = getTextChar(stream->file);
        if (c == EOF) {
            break;
        }
        bytes[done++] = static_cast<unsigned char>(c);
    }
    return done;
}

namespace {

// Records a failure and the system's reason for it (the first one met).
void noteFailure(Stream* stream) {
    if (stream->error == 0) {
        stream->error = errno != 0 ? errno : EIO;
    }
    stream->failed = true;
}

} // namespace

uint32_t streamWrite(Stream* stream, const void* buffer, uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (!stream->text) {
        const size_t done = std::fwrite(bytes, 1, count, stream->file);
        if (done < count) {
            noteFailure(stream);
        }
        return static_cast<uint32_t>(done);
    }
    // Each run up to a newline goes out in one piece; the newline itself as CR LF.
    uint32_t done = 0;
    while (done < count) {
        const auto* newline =
            static_cast<const unsigned char*>(std::memchr(bytes + done, '\n', count - done));
        const uint32_t runEnd = newline != nullptr ? static_cast<uint32_t>(newline - bytes) : count;
        const size_t written = std::fwrite(bytes + done, 1, runEnd - done, stream->file);
        if (written < runEnd - done) {
            noteFailure(stream);
            return done + static_cast<uint32_t>(written);
        }
        done = runEnd;
        if (done < count) {
            if (putc_unlocked('\r', stream->file) == EOF || putc_unlocked('\n', stream->file) == EOF) {
                noteFailure(stream);
                return done;
            }
            ++done;
        }
    }
    return count;
}

void streamPrintf(Stream* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        stream->failed = true;
    } else {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, arguments);
        streamWrite(stream, text.data(), static_cast<uint32_t>(length));
    }
    va_end(arguments);
}

bool streamGetLine(Stream* stream, char* buffer, int size) {
    if (size <= 0) {
        return false;
    }
    int length = 0;
    while (length < size - 1) {
        const int c = getChar(stream);
        if (c == EOF) {
            if (std::ferror(stream->file) || length == 0) {
                buffer[length] = '\0';
                return false;
            }
            break;
        }
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    buffer[length] = '\0';
    return true;
}

bool streamSeek(Stream* stream, uint32_t offset) {
    // The seek writes out what the buffer holds first: a failure there is a failed write.
    if (fseeko(stream->file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        noteFailure(stream);
        return false;
    }
    return true;
}

bool streamError(const Stream* stream) {
    return stream->failed || ferror_unlocked(stream->file);
}

int streamErrorNumber(const Stream* stream) {
    return stream->error != 0 ? stream->error : streamError(stream) ? EIO : 0;
}

bool streamSync(Stream* stream) {
    if (std::fflush(stream->file) != 0 || fileSync(stream->descriptor) != 0) {
        noteFailure(stream);
    }
    return !streamError(stream);
}

bool streamClose(Stream* stream) {
    bool ok = !streamError(stream);
    if (std::fclose(stream->file) != 0) {
        ok = false;
    }
    delete stream;
    return ok;
}

bool streamClose(Stream* stream, int& error) {
    error = 0;
    if (streamError(stream)) {
        error = streamErrorNumber(stream);
    }
    errno = 0;
    if (std::fclose(stream->file) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    delete stream;
    return error == 0;
}
