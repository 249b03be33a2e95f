// The sample catalog: korvo.cfg and the four catalog databases with realistic contents, made in a
// directory from which the tools are then run. One set of options always gives the same bytes.
//
// Layout of the directory:
//   korvo.cfg            filesDbName BBSFILES, filesDir FILES, catalogDbName CATALOG, catalogDir
//                        CATALOG, volumeDbName VOLUMES, fileIndexDbName FILEIDX, and the category
//                        table of sampleCategories (content.h)
//   FILES/BBSFILES.DB    files database   (.IDX beside each data file)
//   CATALOG/CATALOG.DB   catalog database
//   CATALOG/VOLUMES.DB   volume database
//   CATALOG/FILEIDX.DB   file-index database
// The fields and indexes of each database are listed in sampleLayouts below.
#pragma once

#include "catalog/config.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct SampleOptions {
    uint32_t files = 2000;        // records of the files database; with the deleted ones at most
                                  // sampleMaximumFiles
    uint32_t volumes = 40;        // volumes, 1 to sampleMaximumVolumes
    uint64_t seed = 1;            // any value
    uint32_t deletedPercent = 10; // share of the records added to each database that are deleted
                                  // again, 0 to sampleMaximumDeletedPercent
};

inline constexpr uint32_t sampleMaximumFiles = 10000000;
inline constexpr uint32_t sampleMaximumVolumes = 65535; // a CbL list counts its volumes in 16 bits
inline constexpr uint32_t sampleMaximumDeletedPercent = 90;

// How many records each database holds when the sample is made, and how many were deleted.
struct SampleSummary {
    uint32_t files = 0;
    uint32_t catalogRecords = 0;
    uint32_t volumes = 0;
    uint32_t fileIndexRecords = 0;
    uint32_t deletedRecords = 0; // over all four databases
};

// One named index: its name and its key fields in key order.
struct SampleIndex {
    std::string_view name;
    std::span<const char* const> keyFields;
};

// One database of the sample: where it lies, its fields in field order and its named indexes.
struct SampleLayout {
    std::string_view directory; // as korvo.cfg holds it, relative to the sample's directory
    std::string_view name;
    std::span<const char* const> fields;
    std::span<const SampleIndex> indexes;
};

// The field numbers of the four databases.
enum SampleFilesField : int16_t {
    filesDescriptionField = 0,
    filesNameField = 1,       // stored name (classifyFileName), unique
    filesInfoField = 2,       // FileInfo, zero-run encoded
    filesCategoriesField = 3, // CategorySet, zero-run encoded
    filesUploaderField = 4,
};
enum SampleCatalogField : int16_t {
    catalogNameField = 0, // stored name; a name is on one volume or, for a few, on two
    catalogVolumeField = 1,
    catalogInfoField = 2, // FileInfo, zero-run encoded
    catalogDirectoryField = 3,
    catalogGroupField = 4, // category name of the lowest category of the file, or "MISC"
};
enum SampleVolumeField : int16_t {
    volumeNameField = 0,
    volumeDiskField = 1, // disk number, 5 digits with leading zeros
    volumeCategoryField = 2,
    volumeSerialField = 3, // decimal, 0 for a few volumes
    volumeInfoField = 4,   // VolumeInfo, zero-run encoded
    volumeFreeField = 5,   // free kilobytes, 7 digits with leading zeros
};
enum SampleFileIndexField : int16_t {
    fileIndexNameField = 0,   // stored name, one record per name of the catalog database
    fileIndexVolumeField = 1, // the volume of its first copy
    fileIndexDiskField = 2,   // that volume's disk number
    fileIndexCopiesField = 3, // how many volumes hold it
};

enum class SampleDatabase : size_t { files, catalog, volume, fileIndex };

// The four databases, in the order of SampleDatabase.
std::span<const SampleLayout> sampleLayouts();
const SampleLayout& sampleLayout(SampleDatabase database);

// The sample's korvo.cfg: the names and directories of the layout above and its category table.
CatalogConfig sampleConfig();

// Makes the sample in directory (created when missing): korvo.cfg and the four databases, replacing
// files of those names. Runs the engine with the tools' pool (isaminit(1, 2048), cbtaddbuffers(20))
// and index files of 2048-byte blocks, and shuts it down with isamcloseall before it returns, so the
// engine must not be in use. Returns true with the counts in summary, or false with a short message
// (the engine's text included) in error.
//
// progress, when given, is called after each record of the files and the volume database is added,
// with the number added so far and the number to add (the ones deleted again included).
using SampleProgress = void (*)(uint64_t added, uint64_t total);
bool makeSampleCatalog(const std::string& directory, const SampleOptions& options, SampleSummary& summary,
                       std::string& error, SampleProgress progress = nullptr);
