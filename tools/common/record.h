// Reading the current record of an index into a buffer of its own length, with its field table.
#pragma once

#include "engine/isam/isam.h"

#include <cstddef>
#include <string_view>
#include <vector>

// One record read through an index.
struct Record {
    std::vector<char> buffer;
    std::vector<char*> fields; // one entry per field of the database, then null

    // The value of a field, NUL-terminated in the buffer; null when the record holds none.
    const char* value(size_t number) const;
    // The value of a field; "" when the record holds none.
    std::string_view field(size_t number) const;
};

// Reads the current record of the index with isamreclen and isamread: 1; -2 or -3 when there is
// none; -1 when it cannot be read (isamerr tells why). The buffer holds every value of the record.
int readRecord(IsamDatabase* database, IsamIndex* index, Record& record);
