// Reads of a data file through a few windows of its bytes: a record's length word and body come in
// one system call, a walk in file order reads ahead, each step further than the one before, and a
// walk that comes back to bytes read a while ago finds them still held. The size of each open data
// file is kept too, so that an append needs no system call to find the end. The appends of a copy
// are gathered in memory and written a run at a time.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/isam/internal.h"
#include "platform/files.h"

namespace {

// A read at an address far from every window is taken for a random access and fetches a little (a
// length word with a typical body); a read that carries on from a window fetches more, twice as
// much as that window's last read, from firstStep up to lastStep.
constexpr uint32_t randomBytes = 512;
constexpr uint32_t firstStep = 4096;
constexpr uint32_t lastStep = 32768;
// How far past a window's end a read still counts as carrying on from it.
constexpr uint32_t sequentialReach = 4096;

// Bytes [start, start + valid) of one open database's data file, as the file held them when read
// and as this layer's writes changed them since.
struct ReadWindow {
    const IsamDatabase* database = nullptr;
    uint32_t start = 0;
    uint32_t valid = 0;
    uint32_t step = 0;    // the bytes of the read that filled it
    uint64_t lastUse = 0; // the clock of its last read; the window used least recently is refilled
    std::vector<uint8_t> bytes;
};

// Windows of any open databases, shared: a walk of one database through an index, with reads of a
// second one between its records, keeps windows of both.
constexpr size_t windowCount = 8;
std::array<ReadWindow, windowCount> windows;
uint64_t readClock = 0;
ReadWindow* lastRead = &windows[0]; // most reads fall in the window of the read before

// Writes of one database's data file that carry on from each other, gathered while isamgatherappends
// is in force: bytes [start, start + bytes.size()) of the file, not written yet. A run is written
// once it holds runBytes, and before anything else reads or writes the file.
struct AppendRun {
    const IsamDatabase* database = nullptr;
    uint32_t start = 0;
    std::vector<uint8_t> bytes;
};

constexpr size_t runBytes = 65536;

AppendRun appends;

// The size of the data files whose end was asked for, as this layer's writes have left them.
std::unordered_map<const IsamDatabase*, int64_t> dataEnds;

bool covers(const ReadWindow& window, const IsamDatabase* database, uint32_t offset, uint32_t count) {
    return window.database == database && offset >= window.start &&
           static_cast<uint64_t>(offset) + count <= static_cast<uint64_t>(window.start) + window.valid;
}

bool carriesOn(const ReadWindow& window, const IsamDatabase* database, uint32_t offset) {
    return window.database == database && offset >= window.start &&
           static_cast<uint64_t>(offset) <=
               static_cast<uint64_t>(window.start) + window.valid + sequentialReach;
}

void forgetWindows(const IsamDatabase* database) {
    for (ReadWindow& window : windows) {
        if (window.database == database) {
            window.database = nullptr;
            window.valid = 0;
        }
    }
}

// Writes the gathered run, which then starts again empty. 1, or -1 when the run could not be written
// whole: what the file then holds of it is unknown, so the kept size and the windows are dropped.
int writeRun() {
    if (appends.bytes.empty()) {
        return 1;
    }
    const IsamDatabase* database = appends.database;
    const auto count = static_cast<uint32_t>(appends.bytes.size());
    const int32_t written = fileWriteAt(database->dataFile, appends.start, appends.bytes.data(), count);
    appends.bytes.clear();
    if (written != static_cast<int32_t>(count)) {
        isamforgetreads(database);
        return -1;
    }
    return 1;
}

// Writes the database's gathered run, if any, before another access to its file. 1 or -1.
int settleRun(const IsamDatabase* database) {
    return appends.database == database ? writeRun() : 1;
}

} // namespace

int isamgatherappends(const IsamDatabase* database) {
    const int result = writeRun();
    appends.database = database;
    appends.bytes.clear();
    return result;
}

int isamendappends(const IsamDatabase* database) {
    if (appends.database != database) {
        return 1;
    }
    const int result = writeRun();
    appends.database = nullptr;
    std::vector<uint8_t>().swap(appends.bytes);
    return result;
}

int32_t isamreaddata(const IsamDatabase* database, uint32_t offset, void* destination, uint32_t count) {
    if (settleRun(database) != 1) {
        return -1;
    }
    ReadWindow* window = covers(*lastRead, database, offset, count) ? lastRead : nullptr;
    for (size_t i = 0; window == nullptr && i < windowCount; ++i) {
        if (covers(windows[i], database, offset, count)) {
            window = &windows[i];
        }
    }
    if (window == nullptr) {
        // The window the read carries on from reads further ahead; otherwise the one used least
        // recently takes a random read.
        for (ReadWindow& held : windows) {
            if (carriesOn(held, database, offset)) {
                window = &held;
                break;
            }
        }
        const uint32_t step =
            window != nullptr ? std::clamp(window->step * 2, firstStep, lastStep) : randomBytes;
        if (window == nullptr) {
            window = &*std::min_element(
                windows.begin(), windows.end(),
                [](const ReadWindow& a, const ReadWindow& b) { return a.lastUse < b.lastUse; });
        }
        const uint32_t wanted = std::max(count, step);
        window->database = nullptr;
        window->valid = 0;
        try {
            if (window->bytes.size() < wanted) {
                window->bytes.resize(wanted);
            }
        } catch (const std::bad_alloc&) {
            return fileReadAt(database->dataFile, offset, destination, count);
        }
        const int32_t got = fileReadAt(database->dataFile, offset, window->bytes.data(), wanted);
        if (got >= 0) {
            window->database = database;
            window->start = offset;
            window->valid = static_cast<uint32_t>(got);
            window->step = step;
        }
        // Fewer bytes than asked (the end of the file, or a failure in the bytes read ahead): the
        // read the caller asked for decides, exactly as it would have without the window.
        if (!covers(*window, database, offset, count)) {
            return fileReadAt(database->dataFile, offset, destination, count);
        }
    }
    window->lastUse = ++readClock;
    lastRead = window;
    std::memcpy(destination, window->bytes.data() + (offset - window->start), count);
    return static_cast<int32_t>(count);
}

int64_t isamdataend(const IsamDatabase* database) {
    if (const auto known = dataEnds.find(database); known != dataEnds.end()) {
        return known->second;
    }
    if (settleRun(database) != 1) {
        return -1;
    }
    const int64_t end = fileSeekEnd(database->dataFile);
    if (end >= 0) {
        try {
            dataEnds.emplace(database, end);
        } catch (const std::bad_alloc&) {
            // Not kept: the next call asks the system again.
        }
    }
    return end;
}

namespace {

// Takes the write into the run when the database's appends are gathered and the write carries on
// from the run (or the run is empty): true with *written the count, or -1 when the run was full and
// could not be written. Any other write is not taken (false): the run is written first, and when
// that fails the write is not made either (true with *written -1).
bool gathered(const IsamDatabase* database, uint32_t offset, const void* source, uint32_t count,
              int32_t* written) {
    if (appends.database != database) {
        return false;
    }
    *written = -1;
    if (!appends.bytes.empty() &&
        static_cast<uint64_t>(offset) != static_cast<uint64_t>(appends.start) + appends.bytes.size()) {
        return writeRun() != 1;
    }
    try {
        if (appends.bytes.empty()) {
            appends.start = offset;
        }
        const auto* bytes = static_cast<const uint8_t*>(source);
        appends.bytes.insert(appends.bytes.end(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
        return writeRun() != 1;
    }
    if (appends.bytes.size() < runBytes || writeRun() == 1) {
        *written = static_cast<int32_t>(count);
    }
    return true;
}

} // namespace

int32_t isamwritedata(const IsamDatabase* database, uint32_t offset, const void* source, uint32_t count) {
    int32_t written = 0;
    if (!gathered(database, offset, source, count, &written)) {
        written = fileWriteAt(database->dataFile, offset, source, count);
    }
    if (const auto known = dataEnds.find(database); known != dataEnds.end()) {
        if (written == static_cast<int32_t>(count)) {
            known->second = std::max<int64_t>(known->second, static_cast<int64_t>(offset) + count);
        } else {
            dataEnds.erase(known); // what a failed write left is unknown: the next call asks again
        }
    }
    if (written != static_cast<int32_t>(count)) {
        // What a failed write left in the file is unknown: the windows read it again.
        isamforgetreads(database);
        return written;
    }
    // The bytes written that fall inside a window change there too; the window's length stays.
    for (ReadWindow& window : windows) {
        if (window.database != database) {
            continue;
        }
        const uint64_t windowEnd = static_cast<uint64_t>(window.start) + window.valid;
        const uint64_t from = std::max<uint64_t>(offset, window.start);
        const uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(offset) + count, windowEnd);
        if (from < to) {
            std::memcpy(window.bytes.data() + (from - window.start),
                        static_cast<const uint8_t*>(source) + (from - offset),
                        static_cast<size_t>(to - from));
        }
    }
    return written;
}

void isamforgetreads(const IsamDatabase* database) {
    if (appends.database == database) {
        appends.database = nullptr;
        std::vector<uint8_t>().swap(appends.bytes);
    }
    dataEnds.erase(database);
    forgetWindows(database);
}
