// The rows of a dump: what korvodump writes for one record of a catalog database, decoded (the packed
// values unpacked, names joined with their extensions) or raw (every field as it is stored), before
// it is written as a JSON line or a CSV row. Text is converted from code page 437, as the catalog
// stores it, to UTF-8 as it is put into a row.
//
// Columns of the decoded dumps (then every other field of the database, under its own name, as text):
//   files      name, size, date, description, categories, exempt, volumes
//   catalog    name, volume, size, date
//   volume     name, serial, listValue, filesValue
//   fileindex  (no decoded column: every field as text)
// The raw dump: address, then every field of the database header.
#pragma once

#include "catalog/categories.h"
#include "catalog/config.h"
#include "catalog/fileinfo.h"
#include "tools/common/packed.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class DumpDatabase { files, catalog, volume, fileIndex };

enum class ValueKind { null, text, number, boolean, list };

// One value of a row. Its storage is kept from row to row, so that filling a row allocates little.
struct DumpValue {
    ValueKind kind = ValueKind::null;
    std::string text;              // UTF-8; kind text
    uint64_t number = 0;           // kind number
    bool flag = false;             // kind boolean
    std::vector<std::string> list; // UTF-8 texts; kind list, the first listSize entries
    size_t listSize = 0;

    void setNull() { kind = ValueKind::null; }
    // Text from code page 437, kept as UTF-8.
    void setText(std::string_view cp437);
    // Text from code page 437, or null when the field is absent (a null pointer).
    void setField(const char* cp437);
    void setNumber(uint64_t value);
    void setFlag(bool value);
    // An empty list, then its entries (code page 437, kept as UTF-8) one by one.
    void startList();
    void addToList(std::string_view cp437);
};

// The columns of a dump and where the fields of a record go.
struct DumpLayout {
    std::vector<std::string> columns;  // no two alike (uniqueColumnNames)
    size_t decodedColumns = 0;         // the first columns, filled by decoding
    std::vector<size_t> carriedFields; // field numbers written as text after them, in field order
};

// The layout of a decoded dump of a database with these fields (the names of the database header).
DumpLayout decodedLayout(DumpDatabase database, const std::vector<std::string>& fieldNames);
// The layout of a raw dump: "address", then every field.
DumpLayout rawLayout(const std::vector<std::string>& fieldNames);

// One row: a value per column of its layout.
using DumpRow = std::vector<DumpValue>;

// A record as isamread delivers it: one entry per field of the database, null where the record holds
// no value.
using RecordFields = std::span<char* const>;

// The field numbers of the catalog's records (field k of the database header).
namespace dumpField {
inline constexpr size_t filesDescription = 0;
inline constexpr size_t filesStoredName = 1;
inline constexpr size_t filesInfo = 2;
inline constexpr size_t filesCategories = 3;
inline constexpr size_t catalogStoredName = 0;
inline constexpr size_t catalogVolume = 1;
inline constexpr size_t catalogInfo = 2;
inline constexpr size_t volumeName = 0;
inline constexpr size_t volumeSerial = 3;
inline constexpr size_t volumeInfo = 4;
} // namespace dumpField

// Fills the row of a record of the files database: the full file name, size, date (null when it is
// not a date of the calendar), description, the names of the categories whose flags are set (from
// the category table of korvo.cfg; a flag of a slot without a name as "#" and the slot number), the
// exempt flag and the volumes given. False, with the reason in problem, when the record lacks its
// stored name or one of its packed values is damaged; the row is then not to be written.
bool decodeFilesRecord(RecordFields fields, const CatalogConfig& config, std::span<const std::string> volumes,
                       const DumpLayout& layout, DumpRow& row, std::string& problem);

// Fills the row of a record of the catalog database: full file name, volume, size and date. False as
// above.
bool decodeCatalogRecord(RecordFields fields, const DumpLayout& layout, DumpRow& row, std::string& problem);

// Fills the row of a record of the volume database: name, serial number (as stored), and the two
// values of its VolumeInfo. False as above.
bool decodeVolumeRecord(RecordFields fields, const DumpLayout& layout, DumpRow& row, std::string& problem);

// Fills the carried fields of a row (every field for the file-index database).
void fillCarriedFields(RecordFields fields, const DumpLayout& layout, DumpRow& row);

// Fills the row of a raw dump: the record's address and every field as stored (null when absent).
void fillRawRow(RecordFields fields, uint32_t address, DumpRow& row);
