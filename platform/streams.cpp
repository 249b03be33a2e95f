// Buffered streams over stdio. The host library does no newline translation, so text mode is done
// here: CR LF on the way out, CR LF back to "\n" on the way in.
#include "platform/streams.h"

#include "platform/files.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

struct Stream {
    FILE* file;
    bool text;
    bool failed; // a read or write failed that stdio's own indicator does not record
};

namespace {

const char* openMode(StreamMode mode) {
    switch (mode) {
    case StreamMode::binaryRead:
    case StreamMode::textRead:
        return "rbe";
    case StreamMode::binaryWrite:
    case StreamMode::textWrite:
        return "wbe";
    case StreamMode::textAppend:
        return "abe";
    }
    return "rbe";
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
    FILE* file = std::fopen(hostPath(name).c_str(), openMode(mode));
    if (file == nullptr) {
        return nullptr;
    }
    const bool text =
        mode == StreamMode::textRead || mode == StreamMode::textWrite || mode == StreamMode::textAppend;
    return new Stream{file, text, false};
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

uint32_t streamWrite(Stream* stream, const void* buffer, uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (!stream->text) {
        const size_t done = std::fwrite(bytes, 1, count, stream->file);
        if (done < count) {
            stream->failed = true;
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
            stream->failed = true;
            return done + static_cast<uint32_t>(written);
        }
        done = runEnd;
        if (done < count) {
            if (putc_unlocked('\r', stream->file) == EOF || putc_unlocked('\n', stream->file) == EOF) {
                stream->failed = true;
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
    return fseeko(stream->file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool streamError(const Stream* stream) {
    return stream->failed || std::ferror(stream->file);
}

bool streamClose(Stream* stream) {
    bool ok = !streamError(stream);
    if (std::fclose(stream->file) != 0) {
        ok = false;
    }
    delete stream;
    return ok;
}
