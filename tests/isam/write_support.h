// Helpers of the tests that change databases: reading the data file back, listing its blocks, adding
// records and checking a database with both verifiers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/isam/isam.h"
#include "tests/isam/isam_fixture.h"
#include "tests/support/files.h"

namespace isamtest {

// One block of a data area as the file holds it: its address and its length word.
struct BlockInfo {
    uint32_t address;
    int16_t length;
    bool operator==(const BlockInfo&) const = default;
};

// The blocks of a data file from the first block address to the end, by their length words.
inline std::vector<BlockInfo> blocksOf(const std::string& path) {
    const std::string bytes = readFile(path);
    auto word = [&](size_t at) {
        return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                                    (static_cast<uint8_t>(bytes[at + 1]) << 8));
    };
    std::vector<BlockInfo> blocks;
    if (bytes.size() < 4) {
        return blocks;
    }
    size_t at = 4 + static_cast<uint16_t>(word(0));
    while (at + 2 <= bytes.size()) {
        const int16_t length = word(at);
        blocks.push_back({static_cast<uint32_t>(at), length});
        at += 2 + static_cast<size_t>(length < 0 ? -length : length);
    }
    return blocks;
}

// A null-terminated field table over the values.
struct Values {
    explicit Values(const std::vector<std::string>& values) : strings(values) {
        for (const std::string& value : strings) {
            table.push_back(value.c_str());
        }
        table.push_back(nullptr);
    }
    const char* const* data() const { return table.data(); }
    std::vector<std::string> strings;
    std::vector<const char*> table;
};

// The database's "Physical Index".
inline IsamIndex* physicalOf(IsamDatabase* db) {
    return isamindex(db, "Physical Index");
}

// Adds a record and returns its address (0 when the add failed).
inline uint32_t addRecord(IsamDatabase* db, const std::vector<std::string>& values) {
    IsamIndex* physical = physicalOf(db);
    const Values table(values);
    if (isamadd(db, physical, table.data()) != 1) {
        return 0;
    }
    return physical->currentAddress;
}

// Puts the "Physical Index" on the record at address: true when it is there.
inline bool seekPhysical(IsamDatabase* db, uint32_t address) {
    IsamIndex* physical = physicalOf(db);
    for (int result = isamfirst(db, physical); result == 1; result = isamnext(db, physical)) {
        if (physical->currentAddress == address) {
            return true;
        }
    }
    return false;
}

// The current record's values through the index; empty when there is none.
inline std::vector<std::string> currentValues(IsamDatabase* db, IsamIndex* index) {
    uint16_t length = 0;
    if (isamreclen(db, index, &length) != 1) {
        return {};
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vector<char*> fields(static_cast<size_t>(db->fieldCount) + 1);
    if (isamread(db, index, fields.data(), buffer.data(), static_cast<uint16_t>(buffer.size())) != 1) {
        return {};
    }
    std::vector<std::string> values;
    for (int16_t i = 0; i < db->fieldCount && fields[static_cast<size_t>(i)] != nullptr; ++i) {
        values.emplace_back(fields[static_cast<size_t>(i)]);
    }
    return values;
}

// The database verifier (which runs the tree verifier on the index file first) finds the database
// sound; the text names the first problem otherwise.
inline ::testing::AssertionResult sound(IsamDatabase* db) {
    const IsamVerifyResult result = isamverify(db);
    if (!result.ok) {
        return ::testing::AssertionFailure() << "at " << result.address << ": " << result.problem;
    }
    return ::testing::AssertionSuccess();
}

} // namespace isamtest
