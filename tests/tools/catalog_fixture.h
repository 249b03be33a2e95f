// Catalogs for the export programs: korvo.cfg and the catalog's databases, written straight in their
// file formats into a test's directory.
#pragma once

#include "catalog/config.h"
#include "catalog/zerorun.h"
#include "tests/support/database_fixture.h"
#include "tests/support/files.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace toolstest {

using isamtest::DatabaseFixture;
using isamtest::IndexDef;

// korvo.cfg naming the four databases FILES, CATALOG, VOLUMES and FILEIDX in directory, cut to size
// bytes.
inline void writeConfig(const std::string& directory, size_t size = configSize) {
    CatalogConfig config;
    setConfigText(config, configField::catalogDir, directory);
    setConfigText(config, configField::filesDbName, "FILES");
    setConfigText(config, configField::filesDir, directory);
    setConfigText(config, configField::catalogDbName, "CATALOG");
    setConfigText(config, configField::volumeDbName, "VOLUMES");
    setConfigText(config, configField::fileIndexDbName, "FILEIDX");
    writeFile(directory + "/korvo.cfg",
              std::string(reinterpret_cast<const char*>(config.bytes.data()), size));
}

inline std::string zeroRun(const std::vector<uint8_t>& bytes) {
    std::vector<char> text(2 * bytes.size() + 1);
    return encodeZeroRun(bytes.data(), bytes.size(), text.data());
}

// A FileInfo field as the catalog stores it.
inline std::string packedFileInfo(uint8_t day, uint8_t typeCode, uint8_t month, uint8_t yearSince1980,
                                  uint32_t size) {
    const uint32_t bits = day | (typeCode << 5) | (month << 9) | (static_cast<uint32_t>(yearSince1980) << 13);
    return zeroRun({static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                    static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(size),
                    static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                    static_cast<uint8_t>(size >> 24), 0});
}

// A VolumeInfo field: listValue in bytes 1 to 4, filesValue in bytes 5 to 8.
inline std::string packedVolumeInfo(uint32_t listValue, uint32_t filesValue) {
    std::vector<uint8_t> bytes(14, 0);
    for (int i = 0; i < 4; ++i) {
        bytes[1 + i] = static_cast<uint8_t>(listValue >> (8 * i));
        bytes[5 + i] = static_cast<uint8_t>(filesValue >> (8 * i));
    }
    return zeroRun(bytes);
}

// The CategorySet of a file in category 0.
inline const std::string firstCategory = zeroRun({0x01, 0x00});

// One record of the files database.
struct FileRecord {
    std::string description;
    std::string storedName;
    std::string fileInfo;
};

// The files database FILES: description, stored name, FileInfo and CategorySet, with the index
// "bbsfiles" over the stored name unless other indexes are given.
inline void writeFilesDatabase(const std::string& directory, const std::vector<FileRecord>& files,
                               const std::vector<IndexDef>& indexes = {{"bbsfiles", 1, {1}}}) {
    DatabaseFixture database{{"DESCRIPTION", "FILENAME", "FILEINFO", "CATEGORIES"}, {}, indexes, {}};
    for (const FileRecord& file : files) {
        database.blocks.push_back(
            isamtest::record({file.description, file.storedName, file.fileInfo, firstCategory}));
    }
    database.write(directory + "/files");
}

struct VolumeRecord {
    std::string name;
    std::string serialNumber;
    std::string volumeInfo;
};

struct CatalogRecord {
    std::string storedName;
    std::string volumeName;
    std::string fileInfo;
};

// The catalog database CATALOG, the volume database VOLUMES and the file-index database FILEIDX with
// every index that KOR2CBL opens, except the one named missingIndex.
struct CatalogFixture {
    std::vector<VolumeRecord> volumes;
    std::vector<CatalogRecord> files;
    std::string missingIndex;

    std::vector<IndexDef> indexes(std::vector<IndexDef> all) const {
        std::erase_if(all, [this](const IndexDef& index) { return index.name == missingIndex; });
        return all;
    }

    // The three databases, for a test that adds blocks or index entries of its own.
    DatabaseFixture catalogDatabase() const {
        DatabaseFixture catalog{
            {"FILENAME", "VOLUME", "FILEINFO", "CATEGORIES"},
            {},
            indexes(
                {{"bbscatfn", 1, {0}}, {"bbscatvl", 2, {1, 0}}, {"bbscatvf", 3, {1}}, {"bbscatgr", 4, {3}}}),
            {}};
        for (const CatalogRecord& file : files) {
            catalog.blocks.push_back(
                isamtest::record({file.storedName, file.volumeName, file.fileInfo, firstCategory}));
        }
        return catalog;
    }

    DatabaseFixture volumeDatabase() const {
        DatabaseFixture volumeDatabase{
            {"VOLUME", "DISKNO", "KORVO", "SERIAL", "VOLUMEINFO", "CATEGORY", "FREE"},
            {},
            indexes({{"disknondx", 1, {1}},
                     {"serialndx", 2, {3}},
                     {"volndx", 3, {0}},
                     {"Korvondx", 4, {2}},
                     {"catgndx", 5, {5}},
                     {"freendx", 6, {6}}}),
            {}};
        for (size_t i = 0; i < volumes.size(); ++i) {
            const VolumeRecord& volume = volumes[i];
            volumeDatabase.blocks.push_back(isamtest::record(
                {volume.name, std::to_string(i + 1), "", volume.serialNumber, volume.volumeInfo, "", "0"}));
        }
        return volumeDatabase;
    }

    DatabaseFixture fileIndexDatabase() const {
        return DatabaseFixture{
            {"FILENAME", "DISK"}, {}, indexes({{"file index", 1, {0}}, {"disk index", 2, {1}}}), {}};
    }

    void write(const std::string& directory) const {
        catalogDatabase().write(directory + "/catalog");
        volumeDatabase().write(directory + "/volumes");
        fileIndexDatabase().write(directory + "/fileidx");
    }
};

} // namespace toolstest
