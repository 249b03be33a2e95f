// A database pair as input: a 4-byte little-endian length n, then n bytes of the data file (.DB) and
// the rest for the index file (.IDX). The database is opened, every index and the "Physical Index"
// are walked with each record read, and a record is added, updated and deleted. Nothing may crash,
// hang or touch memory outside its buffers. When the verifier accepts the database, every index
// holds one entry per record, and after each change that succeeds the verifier still accepts it.
// Whatever the files, no call makes the index file grow by more than one split per tree level and two
// blocks for each tree update the call makes, nor the data file by more than the record it writes, and
// no write goes past the file-size limit.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "fuzz/fuzz_support.h"

namespace {

// The walks stop here; a longer database only costs time.
constexpr int walkLimit = 1000;

// Walks the index from its first record, reading each: the number of records, or -1 when the walk
// failed or was cut off.
int walk(IsamDatabase* database, IsamIndex* index) {
    int records = 0;
    for (int result = isamfirst(database, index); result != isamAfterLast;
         result = isamnext(database, index)) {
        if (result != 1 || records >= walkLimit) {
            return -1;
        }
        uint16_t length = 0;
        if (isamreclen(database, index, &length) != 1) {
            return -1;
        }
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vector<char*> fields(static_cast<size_t>(database->fieldCount) + 1);
        if (isamread(database, index, fields.data(), buffer.data(), static_cast<uint16_t>(buffer.size())) !=
            1) {
            return -1;
        }
        ++records;
    }
    return records;
}

// The values of a new record: field i holds a short text that differs per call.
std::vector<std::string> newValues(const IsamDatabase* database, int round) {
    std::vector<std::string> values;
    for (int16_t field = 0; field < database->fieldCount; ++field) {
        values.push_back("v" + std::to_string(round) + "." + std::to_string(field));
    }
    return values;
}

std::vector<const char*> table(const std::vector<std::string>& values) {
    std::vector<const char*> pointers;
    for (const std::string& value : values) {
        pointers.push_back(value.c_str());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Runs one call that writes the record of `values` and requires that the files grew by no more than
// the bounds: the data file by the record (its length word and values), the index file by the tree
// updates the call makes, at most two per index (a key out, a key in) and eight for the free-space
// entries, each adding at most one split per level (the height growing by one each time) and two
// blocks. An index file that did not load is never written.
template <typename Call>
int bounded(const IsamDatabase* database, const std::vector<std::string>& values, Call call) {
    uint64_t record = 2;
    for (const std::string& value : values) {
        record += value.size() + 1;
    }
    uint64_t tree = 0;
    if (database->catalogHandle != nullptr) {
        const CbtFile* file = database->catalogHandle->file;
        const uint64_t updates = 2 * static_cast<uint64_t>(std::max<int16_t>(database->indexCount, 0)) + 8;
        const uint64_t levels = std::min<uint64_t>(file->height > 0 ? static_cast<uint64_t>(file->height) : 0,
                                                   uint64_t{file->highestBlock} + 1);
        tree = updates * (levels + updates + 2) * file->blockSize;
    }
    const uint64_t dataLimit = fuzz::fileLength("D.DB") + record;
    const uint64_t indexLimit = fuzz::fileLength("D.IDX") + tree;
    const int result = call();
    fuzz::require(fuzz::fileLength("D.DB") <= dataLimit,
                  "one call grows the data file by at most its record");
    fuzz::require(
        fuzz::fileLength("D.IDX") <= indexLimit,
        "one call grows the index file by at most one split per level and two blocks per tree update");
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::limitFileSize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::InScratchDirectory scratch;
    if (size < 4) {
        return 0;
    }
    const size_t dataBytes =
        data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<size_t>(data[3]) << 24);
    if (dataBytes > size - 4) {
        return 0;
    }
    fuzz::writeFile("D.DB", data + 4, dataBytes);
    fuzz::writeFile("D.IDX", data + 4 + dataBytes, size - 4 - dataBytes);
    if (isaminit(6, 2048) != 1) {
        return 0;
    }
    IsamDatabase* database = isamopen("D");
    if (database != nullptr) {
        IsamIndex* physical = isamindex(database, "Physical Index");
        std::vector<int> counts;
        for (IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
            counts.push_back(walk(database, index));
        }
        const bool sound = isamverify(database).ok;
        if (sound && physical != nullptr) {
            const int records = walk(database, physical);
            if (records >= 0 && !database->indexFileName.empty()) {
                for (const int count : counts) {
                    fuzz::require(count == records, "every index of a verified database holds every record");
                }
            }
        }
        // A new record, an update of the first record of each index, a deletion through the last one.
        const auto after = [&](int result, const char* what) {
            if (sound && result == 1) {
                fuzz::require(isamverify(database).ok, what);
            }
        };
        const std::vector<std::string> added = newValues(database, 0);
        after(bounded(database, added, [&] { return isamadd(database, physical, table(added).data()); }),
              "a verified database stays so after an add");
        int round = 1;
        for (IsamIndex* index = database->indexes; index != nullptr; index = index->next, ++round) {
            if (isamfirst(database, index) == 1) {
                const std::vector<std::string> values = newValues(database, round);
                after(bounded(database, values,
                              [&] { return isamupdate(database, index, table(values).data()); }),
                      "a verified database stays so after an update");
            }
        }
        for (IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
            if (index->next == nullptr && isamfirst(database, index) == 1) {
                after(bounded(database, {}, [&] { return isamdelete(database, index); }),
                      "a verified database stays so after a delete");
            }
        }
        bounded(database, {}, [] { return isamcloseall(); });
    }
    isamcloseall();
    return 0;
}
