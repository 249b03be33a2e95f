// Databases built and read back through the engine's own calls, for the black-box tests of the tools.
// Every helper initialises the engine as the tools do when it is not running and closes the databases
// it opens, so that a program started afterwards finds the files complete.
#pragma once

#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

// A named index and its key fields in key order.
struct IndexSpec {
    std::string name;
    std::vector<std::string> fields;
};

// One record: its values in field order; a record may hold fewer values than the database has fields.
using RecordValues = std::vector<std::string>;

inline void startEngine() {
    if (cbtbuffersize() == 0) {
        isaminit(1, 2048);
        cbtaddbuffers(20);
    }
}

inline std::vector<const char*> pointers(const std::vector<std::string>& texts) {
    std::vector<const char*> table;
    for (const std::string& text : texts) {
        table.push_back(text.c_str());
    }
    table.push_back(nullptr);
    return table;
}

// Creates the database at path (its files are replaced), defines its indexes and adds the records.
inline void createDatabase(const std::string& path, const std::vector<std::string>& fields,
                           const std::vector<IndexSpec>& indexes, const std::vector<RecordValues>& records,
                           int16_t blockSize = 2048) {
    startEngine();
    IsamDatabase* database = isamcreate(path.c_str(), blockSize, pointers(fields).data());
    ASSERT_NE(database, nullptr) << path << ": " << isamerrmsg(isamerr);
    for (const IndexSpec& index : indexes) {
        ASSERT_EQ(isamaddindex(database, index.name.c_str(), pointers(index.fields).data()), 1)
            << index.name << ": " << isamerrmsg(isamerr);
    }
    for (const RecordValues& record : records) {
        ASSERT_EQ(isamadd(database, nullptr, pointers(record).data()), 1) << isamerrmsg(isamerr);
    }
    ASSERT_EQ(isamclose(database), 1);
}

// The records of an open database in the order of an index ("Physical Index": file order), each
// with the values the record holds.
inline std::vector<RecordValues> readRecords(IsamDatabase* database, const char* indexName) {
    std::vector<RecordValues> records;
    IsamIndex* index = isamindex(database, indexName);
    EXPECT_NE(index, nullptr) << indexName;
    if (index == nullptr) {
        return records;
    }
    const auto fieldCount = static_cast<size_t>(isamfieldcount(database));
    for (int result = isamfirst(database, index); result == 1; result = isamnext(database, index)) {
        uint16_t length = 0;
        EXPECT_EQ(isamreclen(database, index, &length), 1);
        std::vector<char> buffer(length + 1u);
        std::vector<char*> fields(fieldCount + 1);
        EXPECT_EQ(
            isamread(database, index, fields.data(), buffer.data(), static_cast<uint16_t>(buffer.size())), 1);
        RecordValues values;
        for (size_t i = 0; i < fieldCount && fields[i] != nullptr; ++i) {
            values.emplace_back(fields[i]);
        }
        records.push_back(values);
    }
    return records;
}

// The same for the database at path, opened and closed again.
inline std::vector<RecordValues> readRecords(const std::string& path, const char* indexName) {
    startEngine();
    IsamDatabase* database = isamopen(path.c_str());
    EXPECT_NE(database, nullptr) << path << ": " << isamerrmsg(isamerr);
    if (database == nullptr) {
        return {};
    }
    std::vector<RecordValues> records = readRecords(database, indexName);
    EXPECT_EQ(isamclose(database), 1);
    return records;
}

// The database verifier's finding for the database at path: "" when it is consistent.
inline std::string verifyDatabase(const std::string& path) {
    startEngine();
    IsamDatabase* database = isamopen(path.c_str());
    if (database == nullptr) {
        return std::string("cannot open: ") + isamerrmsg(isamerr);
    }
    const IsamVerifyResult result = isamverify(database);
    isamclose(database);
    return result.ok ? "" : result.problem + " at " + std::to_string(result.address);
}

} // namespace tooltest
