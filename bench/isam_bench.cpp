// ISAM database throughput with the tools' engine set-up (isaminit (1, 2048) and cbtaddbuffers (20):
// 24 buffers of 2048 bytes; index file blocks of 2048 bytes) on catalog-like records of five fields:
// a file name, a volume name, a zero-run encoded file information value, a description of 0 to 40
// words and a short group name, with one index on the name and one on the volume.
//
//   add    isamcreate, both isamaddindex calls on the empty database, every isamadd and the closing
//          flush
//   walk   the whole name index with isamfirst / isamnext, each record through isamreclen and isamread
//   copy   isamcopy of the database in name order into a new one
//
// Each runs once per case; a case is a record count and an adding order: "sorted" adds the records in
// name order (as a sorted file list is catalogued), "shuffled" in a random order of their names, so
// that the name index grows everywhere at once while the volume index still grows at its end (a
// volume is catalogued at a time). Walk and copy reuse the database that add made for the same case,
// or make it first, untimed. Every case reports records per second (wall time), the sizes of the data
// and index files and the height of the index file's tree.
//
// Usage: isam_bench [--large] [benchmark options]
//   --large  also runs the cases of 1,000,000 records; without it only 100,000 records are used.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/zerorun.h"
#include "engine/isam/isam.h"

namespace {

// splitmix64: a small deterministic generator, so that every run builds the same bytes.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A number from 0 to bound - 1.
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }

  private:
    uint64_t state_;
};

enum AddOrder : int64_t {
    sortedOrder = 0,
    shuffledOrder = 1,
};

constexpr uint32_t recordsPerVolume = 500;
constexpr const char* databaseName = "CATALOG";
constexpr const char* copyName = "PACKED";
constexpr const char* nameIndex = "name";
constexpr const char* volumeIndex = "volume";

constexpr std::string_view words[] = {
    "the",     "program", "utility", "for",       "with",     "and",      "new",        "version",
    "fast",    "file",    "manager", "shareware", "ANSI",     "color",    "support",    "modem",
    "upload",  "BBS",     "door",    "game",      "players",  "graphics", "viewer",     "GIF",
    "archive", "fixed",   "bugs",    "released",  "source",   "included", "Pascal",     "editor",
    "text",    "disk",    "backup",  "memory",    "resident", "menu",     "registered", "free",
};

constexpr const char* groups[] = {
    "UTILS", "GAMES", "COMMS", "GRAPHICS", "BUSINESS", "PROGRAM", "TEXTS", "MUSIC", "MISC",
};

// The five field values of one record.
struct Record {
    std::string fileName;
    std::string volume;
    char fileInfo[17]; // 8 bytes zero-run encoded: at most 2 x 8 + 1
    std::string description;
    const char* group;
};

// The record whose name is number rank in name order, added at position addPosition. The name begins
// with rank in five base-26 letters, so that names are unique and sort by rank.
Record makeRecord(uint32_t rank, uint32_t addPosition) {
    Random random(0x5EED0000ull + rank);
    Record record;
    record.fileName.resize(5);
    for (int place = 4, value = static_cast<int>(rank); place >= 0; --place, value /= 26) {
        record.fileName[static_cast<size_t>(place)] = static_cast<char>('A' + value % 26);
    }
    const uint32_t tail = random.below(4);
    for (uint32_t i = 0; i < tail; ++i) {
        record.fileName += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[random.below(36)];
    }

    char volume[16];
    std::snprintf(volume, sizeof volume, "CDROM-%05u", addPosition / recordsPerVolume);
    record.volume = volume;

    // Day, type code, month and year in the low 18 bits, then the size; the unused bits stay zero.
    const uint32_t packedDate = (1 + random.below(28)) | random.below(15) << 5 | (1 + random.below(12)) << 9 |
                                (7 + random.below(20)) << 13;
    const uint32_t size = static_cast<uint32_t>(random.next() >> (40 + random.below(24)));
    const uint8_t fileInfo[8] = {
        static_cast<uint8_t>(packedDate),       static_cast<uint8_t>(packedDate >> 8),
        static_cast<uint8_t>(packedDate >> 16), static_cast<uint8_t>(size),
        static_cast<uint8_t>(size >> 8),        static_cast<uint8_t>(size >> 16),
        static_cast<uint8_t>(size >> 24),       0,
    };
    encodeZeroRun(fileInfo, sizeof fileInfo, record.fileInfo);

    const uint32_t wordCount = random.below(50) == 0 ? 0 : random.below(41);
    for (uint32_t i = 0; i < wordCount; ++i) {
        if (i > 0) {
            record.description += ' ';
        }
        record.description += words[random.below(std::size(words))];
    }
    record.group = groups[random.below(std::size(groups))];
    return record;
}

// The name ranks in adding order.
std::vector<uint32_t> addingOrder(uint32_t count, AddOrder order) {
    std::vector<uint32_t> ranks(count);
    std::iota(ranks.begin(), ranks.end(), 0u);
    if (order == shuffledOrder) {
        Random random(0xC0FFEEull);
        for (uint32_t i = count; i > 1; --i) {
            std::swap(ranks[i - 1], ranks[random.below(i)]);
        }
    }
    return ranks;
}

// Starts the engine as the tools do; isamcloseall stops it again.
void startEngine() {
    if (isaminit(1, 2048) != 1 || cbtaddbuffers(20) != 20) {
        throw std::runtime_error("engine set-up failed");
    }
}

[[noreturn]] void fail(const char* step) {
    throw std::runtime_error(std::string(step) + " failed: " + isamerrmsg(isamerr));
}

// The temporary directories of the databases, one per case, and the cases whose database is complete.
class Databases {
  public:
    // The directory of a case, made empty when it is new.
    const std::string& directory(uint32_t count, AddOrder order) {
        const auto key = std::make_pair(count, order);
        auto found = directories_.find(key);
        if (found == directories_.end()) {
            char pattern[] = "/tmp/kvi.XXXXXX";
            if (mkdtemp(pattern) == nullptr) {
                throw std::runtime_error("no temporary directory");
            }
            found = directories_.emplace(key, pattern).first;
        }
        return found->second;
    }

    bool built(uint32_t count, AddOrder order) const { return built_.contains({count, order}); }
    void markBuilt(uint32_t count, AddOrder order) { built_.insert({count, order}); }

    void removeAll() {
        for (const auto& [key, directory] : directories_) {
            std::filesystem::remove_all(directory);
        }
        directories_.clear();
        built_.clear();
    }

  private:
    std::map<std::pair<uint32_t, AddOrder>, std::string> directories_;
    std::set<std::pair<uint32_t, AddOrder>> built_;
};

Databases databases;

// Creates the database of a case and adds its records; the engine is running.
void buildDatabase(const std::string& path, uint32_t count, AddOrder order) {
    const char* const fieldNames[] = {"FILENAME", "VOLUME", "FILEINFO", "DESCRIPTION", "GROUP", nullptr};
    IsamDatabase* database = isamcreate(path.c_str(), 2048, fieldNames);
    if (database == nullptr) {
        fail("isamcreate");
    }
    const char* const nameFields[] = {"FILENAME", nullptr};
    const char* const volumeFields[] = {"VOLUME", nullptr};
    if (isamaddindex(database, nameIndex, nameFields) != 1 ||
        isamaddindex(database, volumeIndex, volumeFields) != 1) {
        fail("isamaddindex");
    }
    const std::vector<uint32_t> ranks = addingOrder(count, order);
    for (uint32_t position = 0; position < count; ++position) {
        const Record record = makeRecord(ranks[position], position);
        const char* const fields[] = {record.fileName.c_str(),    record.volume.c_str(), record.fileInfo,
                                      record.description.c_str(), record.group,          nullptr};
        if (isamadd(database, nullptr, fields) != 1) {
            fail("isamadd");
        }
    }
    if (isamclose(database) != 1) {
        fail("isamclose");
    }
}

// Sizes of a database's two files and the height of its index file's tree.
void reportFiles(benchmark::State& state, const std::string& path) {
    state.counters["db_bytes"] = static_cast<double>(std::filesystem::file_size(path + ".DB"));
    state.counters["idx_bytes"] = static_cast<double>(std::filesystem::file_size(path + ".IDX"));
    startEngine();
    IsamDatabase* database = isamopen(path.c_str());
    IsamIndex* index = database == nullptr ? nullptr : isamindex(database, nameIndex);
    if (index == nullptr) {
        fail("isamopen");
    }
    state.counters["height"] = index->handle->file->height;
    isamcloseall();
}

void reportRate(benchmark::State& state, uint32_t records) {
    state.counters["records_per_s"] = benchmark::Counter(records, benchmark::Counter::kIsRate);
}

// The path of a case's database, built first (outside the measured loop) when add has not made it.
std::string existingDatabase(uint32_t count, AddOrder order) {
    const std::string path = databases.directory(count, order) + "/" + databaseName;
    if (!databases.built(count, order)) {
        startEngine();
        buildDatabase(path, count, order);
        isamcloseall();
        databases.markBuilt(count, order);
    }
    return path;
}

// Runs a benchmark body; a failure skips the case with its message and stops the engine.
template <typename Body> void guarded(benchmark::State& state, Body body) {
    try {
        body();
    } catch (const std::exception& error) {
        isamcloseall();
        state.SkipWithError(error.what());
    }
}

void add(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const auto order = static_cast<AddOrder>(state.range(1));
    guarded(state, [&] {
        const std::string path = databases.directory(count, order) + "/" + databaseName;
        for (auto _ : state) {
            startEngine();
            buildDatabase(path, count, order);
            isamcloseall();
        }
        databases.markBuilt(count, order);
        reportRate(state, count);
        reportFiles(state, path);
    });
}

// Reads every record of the database in name order.
void walkDatabase(const std::string& path, uint32_t count) {
    IsamDatabase* database = isamopen(path.c_str());
    IsamIndex* index = database == nullptr ? nullptr : isamindex(database, nameIndex);
    if (index == nullptr) {
        fail("isamopen");
    }
    std::vector<char> buffer;
    std::vector<char*> fields(static_cast<size_t>(isamfieldcount(database)) + 1);
    uint32_t seen = 0;
    uint64_t descriptionBytes = 0;
    int result = isamfirst(database, index);
    for (; result == 1; result = isamnext(database, index)) {
        uint16_t length = 0;
        if (isamreclen(database, index, &length) != 1) {
            fail("isamreclen");
        }
        if (buffer.size() < length) {
            buffer.resize(length);
        }
        if (isamread(database, index, fields.data(), buffer.data(), length) != 1) {
            fail("isamread");
        }
        descriptionBytes += fields[3] == nullptr ? 0 : std::strlen(fields[3]);
        ++seen;
    }
    if (result != isamAfterLast || seen != count) {
        throw std::runtime_error("the walk did not meet every record");
    }
    benchmark::DoNotOptimize(descriptionBytes);
}

void walk(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const auto order = static_cast<AddOrder>(state.range(1));
    guarded(state, [&] {
        const std::string path = existingDatabase(count, order);
        for (auto _ : state) {
            startEngine();
            walkDatabase(path, count);
            isamcloseall();
        }
        reportRate(state, count);
        reportFiles(state, path);
    });
}

void copy(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const auto order = static_cast<AddOrder>(state.range(1));
    guarded(state, [&] {
        const std::string source = existingDatabase(count, order);
        const std::string destination = databases.directory(count, order) + "/" + copyName;
        for (auto _ : state) {
            startEngine();
            if (isamcopy(source.c_str(), destination.c_str(), nameIndex, 0) != 1) {
                fail("isamcopy");
            }
            isamcloseall();
        }
        reportRate(state, count);
        reportFiles(state, destination);
    });
}

// Takes --large out of the arguments; true when it was there.
bool takeLargeOption(int& argc, char** argv) {
    bool large = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--large") == 0) {
            large = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return large;
}

} // namespace

int main(int argc, char** argv) {
    const bool large = takeLargeOption(argc, argv);
    std::vector<int64_t> counts = {100000};
    if (large) {
        counts.push_back(1000000);
    }
    const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
        {"add", add}, {"walk", walk}, {"copy", copy}};
    for (const int64_t count : counts) {
        for (const AddOrder order : {sortedOrder, shuffledOrder}) {
            for (const auto& [name, function] : cases) {
                benchmark::RegisterBenchmark(name, function)
                    ->Args({count, order})
                    ->ArgNames({"records", "shuffled"})
                    ->Iterations(1)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    databases.removeAll();
    return 0;
}
