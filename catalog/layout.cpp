/*
 * Holds the constant layout tables of the four catalog databases and hands out one row by
 * enumerator. Each row's spans refer to the static arrays defined here, so the rows stay valid for
 * the whole run. The layouts array is indexed by the CatalogDatabase value, so its rows must stay
 * in enumerator order: files, catalog, volume, file-index.
 */
#include "catalog/layout.h"

namespace {

constexpr const char* filesFields[] = {"DESCRIPTION", "FILENAME", "FILEINFO", "CATEGORIES", "UPLOADER"};
constexpr const char* catalogFields[] = {"FILENAME", "VOLUME", "FILEINFO", "DIRECTORY", "GROUP"};
constexpr const char* volumeFields[] = {"VOLNAME", "DISKNO", "CATEGORY", "SERIAL", "VOLINFO", "FREEKB"};
constexpr const char* fileIndexFields[] = {"FILENAME", "VOLUME", "DISKNO", "COPIES"};

// Key field lists in key order; several indexes share one list, such as field1 for bbsfiles,
// bbscatvf and disknondx.
constexpr int16_t field0[] = {0};
constexpr int16_t field1[] = {1};
constexpr int16_t field3[] = {3};
constexpr int16_t field5[] = {5};
constexpr int16_t fields1And0[] = {1, 0};
constexpr int16_t fields4And0[] = {4, 0};
constexpr int16_t fields0And3[] = {0, 3};
constexpr int16_t fields2And0[] = {2, 0};

constexpr StandardIndex filesIndexes[] = {{"bbsfiles", field1}};
constexpr StandardIndex catalogIndexes[] = {
    {"bbscatfn", field0},
    {"bbscatvl", fields1And0},
    {"bbscatvf", field1},
    {"bbscatgr", fields4And0},
};
constexpr StandardIndex volumeIndexes[] = {
    {"volndx", field0},        {"disknondx", field1},    {"serialndx", field3},
    {"Korvondx", fields0And3}, {"catgndx", fields2And0}, {"freendx", field5},
};
constexpr StandardIndex fileIndexIndexes[] = {{"file index", field0}, {"disk index", fields2And0}};

constexpr PackedField filesPacked[] = {{2, PackedValue::fileInfo}, {3, PackedValue::categorySet}};
constexpr PackedField catalogPacked[] = {{2, PackedValue::fileInfo}};
constexpr PackedField volumePacked[] = {{4, PackedValue::volumeInfo}};

// Each row holds the fewest and most fields, the field names, the packed fields and the indexes.
// The file-index row has no packed fields and so gets an empty span.
const StandardLayout layouts[] = {
    {4, 5, filesFields, filesPacked, filesIndexes},
    {3, 6, catalogFields, catalogPacked, catalogIndexes},
    {5, 6, volumeFields, volumePacked, volumeIndexes},
    {1, 6, fileIndexFields, {}, fileIndexIndexes},
};

} // namespace

const StandardLayout& standardLayout(CatalogDatabase database) {
    // The argument must be one of the four enumerators; no other value is checked.
    return layouts[static_cast<size_t>(database)];
}
