// What the programs expect of the catalog's four databases: how many fields a record of each may
// have, which of its fields hold zero-run encoded values, and its standard named indexes with their
// key fields (the layout mkcatalog makes, which the programs search and walk).
//
//   database      fields read   at most   zero-run fields              standard indexes (key fields)
//   files         0 to 3        5         2 FileInfo, 3 CategorySet    bbsfiles (1)
//   catalog       0 to 2        6         2 FileInfo                   bbscatfn (0), bbscatvl (1, 0),
//                                                                      bbscatvf (1), bbscatgr (4, 0)
//   volume        0, 3, 4       6         4 VolumeInfo                 volndx (0), disknondx (1),
//                                                                      serialndx (3), Korvondx (0, 3),
//                                                                      catgndx (2, 0), freendx (5)
//   file-index    none          6         none                         file index (0), disk index (2, 0)
//
// A database needs at least the highest field the programs read plus 1 (the key fields of its indexes
// are checked against the standard indexes). The upper limits are the field tables of the programs
// that read the records: a files record is read into 6 pointers, the others into 7, each ending with an
// empty one.
#pragma once

#include "catalog/config.h"

#include <cstdint>
#include <span>
#include <string_view>

// One standard named index: its name as stored, and its key fields by number, in key order.
struct StandardIndex {
    std::string_view name;
    std::span<const int16_t> keyFields;
};

// The kinds of zero-run encoded value a field may hold.
enum class PackedValue {
    fileInfo,    // at most 8 bytes decoded; valid day, month and type code
    categorySet, // exactly 2 bytes decoded; flags only of categories the table holds
    volumeInfo,  // at most 14 bytes decoded
};

struct PackedField {
    int16_t field;
    PackedValue value;
};

// One database of the catalog as the programs expect it.
struct StandardLayout {
    int16_t minimumFields;                   // the highest field number a program reads, plus 1
    int16_t maximumFields;                   // the most fields the programs' record tables hold
    std::span<const char* const> fieldNames; // the field names a new database of this kind gets
    std::span<const PackedField> packed;     // its zero-run encoded fields
    std::span<const StandardIndex> indexes;  // its standard named indexes, in the order they are made
};

// The layout of one of the four databases.
const StandardLayout& standardLayout(CatalogDatabase database);
