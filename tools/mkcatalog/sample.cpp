#include "tools/mkcatalog/sample.h"

#include "catalog/config.h"
#include "catalog/zerorun.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "platform/endian.h"
#include "platform/streams.h"
#include "tools/mkcatalog/content.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* filesFields[] = {"DESCRIPTION", "FILENAME", "FILEINFO", "CATEGORIES", "UPLOADER"};
constexpr const char* catalogFields[] = {"FILENAME", "VOLUME", "FILEINFO", "DIRECTORY", "GROUP"};
constexpr const char* volumeFields[] = {"VOLNAME", "DISKNO", "CATEGORY", "SERIAL", "VOLINFO", "FREEKB"};
constexpr const char* fileIndexFields[] = {"FILENAME", "VOLUME", "DISKNO", "COPIES"};

constexpr const char* byFileName[] = {"FILENAME"};
constexpr const char* byVolume[] = {"VOLUME"};
constexpr const char* byVolumeAndName[] = {"VOLUME", "FILENAME"};
constexpr const char* byGroupAndName[] = {"GROUP", "FILENAME"};
constexpr const char* byDisk[] = {"DISKNO"};
constexpr const char* bySerial[] = {"SERIAL"};
constexpr const char* byVolumeName[] = {"VOLNAME"};
constexpr const char* byVolumeNameAndSerial[] = {"VOLNAME", "SERIAL"};
constexpr const char* byCategoryAndVolumeName[] = {"CATEGORY", "VOLNAME"};
constexpr const char* byFreeSpace[] = {"FREEKB"};
constexpr const char* byDiskAndName[] = {"DISKNO", "FILENAME"};

// The first index of each database is keyed by its unique name alone; records are deleted through it.
constexpr SampleIndex filesIndexes[] = {{"bbsfiles", byFileName}};
constexpr SampleIndex catalogIndexes[] = {
    {"bbscatfn", byFileName},
    {"bbscatvl", byVolumeAndName},
    {"bbscatvf", byVolume},
    {"bbscatgr", byGroupAndName},
};
constexpr SampleIndex volumeIndexes[] = {
    {"volndx", byVolumeName},
    {"disknondx", byDisk},
    {"serialndx", bySerial},
    {"Korvondx", byVolumeNameAndSerial},
    {"catgndx", byCategoryAndVolumeName},
    {"freendx", byFreeSpace},
};
constexpr SampleIndex fileIndexIndexes[] = {{"file index", byFileName}, {"disk index", byDiskAndName}};

constexpr std::string_view filesDirectory = "FILES";
constexpr std::string_view catalogDirectory = "CATALOG";

constexpr SampleLayout layouts[] = {
    {filesDirectory, "BBSFILES", filesFields, filesIndexes},
    {catalogDirectory, "CATALOG", catalogFields, catalogIndexes},
    {catalogDirectory, "VOLUMES", volumeFields, volumeIndexes},
    {catalogDirectory, "FILEIDX", fileIndexFields, fileIndexIndexes},
};

// The block size of the index files: the tools' buffer size.
constexpr int16_t indexBlockSize = 2048;

// Per 1000 files of the files area: the chances that no volume and that two volumes hold it, and how
// many further files only the catalog lists.
constexpr uint32_t uncataloguedPerMille = 70;
constexpr uint32_t twoCopiesPerMille = 80;
constexpr uint32_t catalogOnlyPerMille = 50;

// One database being filled.
struct SampleTarget {
    IsamDatabase* database = nullptr;
    IsamIndex* nameIndex = nullptr; // the index on the unique name, through which records are deleted
    size_t nameField = 0;           // the field of that name
    std::string label;              // directory\name, for messages
    uint32_t records = 0;           // live records added
    uint32_t deleted = 0;
    std::vector<std::string> doomed; // names of the records to delete, one per record
};

std::string engineFailure(std::string_view what, const SampleTarget& target) {
    return std::string(what) + " " + target.label + ": " + isamerrmsg(isamerr);
}

bool createDatabase(const std::string& root, const SampleLayout& layout, SampleTarget& target,
                    std::string& error) {
    target.label = std::string(layout.directory) + "\\" + std::string(layout.name);
    const std::string path = root + "/" + std::string(layout.directory) + "/" + std::string(layout.name);
    std::vector<const char*> fields(layout.fields.begin(), layout.fields.end());
    fields.push_back(nullptr);
    target.database = isamcreate(path.c_str(), indexBlockSize, fields.data());
    if (target.database == nullptr) {
        error = engineFailure("cannot create", target);
        return false;
    }
    for (const SampleIndex& index : layout.indexes) {
        std::vector<const char*> keyFields(index.keyFields.begin(), index.keyFields.end());
        keyFields.push_back(nullptr);
        const std::string name(index.name);
        if (isamaddindex(target.database, name.c_str(), keyFields.data()) != 1) {
            error = engineFailure("cannot define index \"" + name + "\" of", target);
            return false;
        }
    }
    const std::string nameIndex(layout.indexes.front().name);
    const std::string_view nameField = layout.indexes.front().keyFields.front();
    target.nameField = static_cast<size_t>(std::find(layout.fields.begin(), layout.fields.end(), nameField) -
                                           layout.fields.begin());
    target.nameIndex = isamindex(target.database, nameIndex.c_str());
    if (target.nameIndex == nullptr) {
        error = engineFailure("cannot open index \"" + nameIndex + "\" of", target);
        return false;
    }
    return true;
}

// Adds a record of values in field order; a doomed record's name is kept for the deletion.
bool addRecord(SampleTarget& target, std::initializer_list<const char*> values, bool doomed,
               std::string& error) {
    std::vector<const char*> fields(values);
    fields.push_back(nullptr);
    if (isamadd(target.database, nullptr, fields.data()) != 1) {
        error = engineFailure("cannot add a record to", target);
        return false;
    }
    if (doomed) {
        target.doomed.emplace_back(fields[target.nameField]);
    } else {
        ++target.records;
    }
    return true;
}

// Deletes the doomed records, each found by its name, in the order they were added.
bool deleteDoomed(SampleTarget& target, std::string& error) {
    for (const std::string& name : target.doomed) {
        const char* key[] = {name.c_str(), nullptr};
        if (isamfind(target.database, target.nameIndex, key) != 2 ||
            isamdelete(target.database, target.nameIndex) != 1) {
            error = engineFailure("cannot delete " + name + " from", target);
            return false;
        }
        ++target.deleted;
    }
    target.doomed.clear();
    return true;
}

std::string zeroRun(const uint8_t* bytes, size_t count) {
    std::vector<char> text(2 * count + 1);
    return encodeZeroRun(bytes, count, text.data());
}

std::string packedFileInfo(const SampleFile& file) {
    const uint32_t bits = file.day | (static_cast<uint32_t>(file.typeCode) << 5) |
                          (static_cast<uint32_t>(file.month) << 9) |
                          (static_cast<uint32_t>(file.year - 1980) << 13);
    std::array<uint8_t, 8> bytes{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                 static_cast<uint8_t>(bits >> 16)};
    storeU32(bytes.data() + 3, file.size);
    return zeroRun(bytes.data(), bytes.size());
}

std::string packedCategories(uint16_t word) {
    std::array<uint8_t, 2> bytes{};
    storeU16(bytes.data(), word);
    return zeroRun(bytes.data(), bytes.size());
}

// VolumeInfo: byte 0 the media type, bytes 1-4 the capacity, bytes 5-8 the number of files to list,
// bytes 9-10 the DOS date of cataloguing, bytes 11-13 zero.
std::string packedVolumeInfo(const SampleVolume& volume, uint32_t listedFiles) {
    std::array<uint8_t, 14> bytes{};
    bytes[0] = volume.media;
    storeU32(bytes.data() + 1, volume.capacity);
    storeU32(bytes.data() + 5, listedFiles);
    storeU16(bytes.data() + 9, volume.catalogued);
    return zeroRun(bytes.data(), bytes.size());
}

std::string decimal(uint32_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*u", width, value);
    return text;
}

// How many records to add and delete again so that they make percent of all records added.
uint32_t doomedCount(uint32_t live, uint32_t percent) {
    const uint64_t kept = 100 - percent;
    return static_cast<uint32_t>((static_cast<uint64_t>(live) * percent + kept / 2) / kept);
}

// Runs the adds of a database with doomed records: live items 0 .. live-1 are added in order; up to
// the cut (three quarters of them) doomed items are spread evenly among them; at the cut the doomed
// records are deleted, leaving free blocks that the remaining live items then partly fill.
template <typename AddItem, typename DeleteDoomed>
bool addWithDeletions(uint32_t live, uint32_t doomed, AddItem addItem, DeleteDoomed deleteAll) {
    const uint32_t cut = live - live / 4;
    uint32_t doomedAdded = 0;
    for (uint32_t item = 0; item < live; ++item) {
        if (item == cut && !deleteAll()) {
            return false;
        }
        if (!addItem(item, false)) {
            return false;
        }
        if (item < cut) {
            const uint64_t due = static_cast<uint64_t>(item + 1) * doomed / cut;
            for (; doomedAdded < due; ++doomedAdded) {
                if (!addItem(live + doomedAdded, true)) {
                    return false;
                }
            }
        }
    }
    return cut < live || deleteAll();
}

// Fills the files, catalog and file-index databases. The files take their names in name order, and
// the volumes are filled one after another in that order, as disks filled from a sorted file list, so
// that most additions go to the end of their index's range; a second copy lies on a volume drawn at
// random.
struct FileAreaMaker {
    SampleRandom random;
    std::vector<std::string> names; // every name of the area, in the order of use
    size_t namesUsed = 0;
    uint32_t items = 0; // files of the files area to add, doomed ones included
    uint32_t itemsAdded = 0;
    uint32_t companionsLeft = 0; // files that only the catalog lists, still to add
    const std::vector<SampleVolume>& volumes;
    std::vector<uint64_t> volumeEnds;   // running sums of the volumes' shares of the files
    size_t volumeOfItems = 0;           // the volume being filled
    std::vector<uint32_t>& volumeFiles; // live catalog records per volume
    SampleTarget& files;
    SampleTarget& catalog;
    SampleTarget& fileIndex;
    std::string& error;

    // The volume that receives the first copy of the next file.
    uint32_t fillingVolume() {
        const uint64_t position = static_cast<uint64_t>(itemsAdded) * volumeEnds.back() / items;
        while (volumeEnds[volumeOfItems] <= position) {
            ++volumeOfItems;
        }
        return static_cast<uint32_t>(volumeOfItems);
    }

    // One catalogued name: its catalog records on copies volumes, the first one given, and its
    // file-index record.
    bool catalogue(const SampleFile& file, const std::string& info, uint32_t copies, uint32_t first,
                   bool doomed) {
        const uint32_t volumeCount = static_cast<uint32_t>(volumes.size());
        const std::string_view group = fileGroup(file.categories);
        const std::string groupText(group);
        for (uint32_t copy = 0; copy < copies; ++copy) {
            const uint32_t volume =
                copy == 0 ? first : (first + 1 + randomBelow(random, volumeCount - 1)) % volumeCount;
            const std::string directory = sampleDirectory(random, group);
            if (!addRecord(catalog,
                           {file.storedName.c_str(), volumes[volume].name.c_str(), info.c_str(),
                            directory.c_str(), groupText.c_str()},
                           doomed, error)) {
                return false;
            }
            if (!doomed) {
                ++volumeFiles[volume];
            }
        }
        const std::string disk = decimal(volumes[first].diskNumber, 5);
        const std::string copiesText = decimal(copies, 1);
        return addRecord(
            fileIndex,
            {file.storedName.c_str(), volumes[first].name.c_str(), disk.c_str(), copiesText.c_str()}, doomed,
            error);
    }

    // One file of the files area, its catalog records, and for some files one that only the catalog
    // lists (exactly companionsLeft among the remaining files, chosen at random).
    bool addItem(bool doomed) {
        const uint32_t volume = fillingVolume();
        const SampleFile file = sampleFile(random, std::move(names[namesUsed++]));
        const std::string info = packedFileInfo(file);
        const std::string categories = packedCategories(file.categories);
        if (!addRecord(files,
                       {file.description.c_str(), file.storedName.c_str(), info.c_str(), categories.c_str(),
                        file.uploader.c_str()},
                       doomed, error)) {
            return false;
        }
        const uint32_t roll = randomBelow(random, 1000);
        const uint32_t copies = roll < uncataloguedPerMille                                             ? 0
                                : roll < uncataloguedPerMille + twoCopiesPerMille && volumes.size() > 1 ? 2
                                                                                                        : 1;
        if (copies > 0 && !catalogue(file, info, copies, volume, doomed)) {
            return false;
        }
        if (randomBelow(random, items - itemsAdded) < companionsLeft) {
            --companionsLeft;
            const SampleFile other = sampleFile(random, std::move(names[namesUsed++]));
            if (!catalogue(other, packedFileInfo(other), 1, volume, doomed)) {
                return false;
            }
        }
        ++itemsAdded;
        return true;
    }
};

} // namespace

CatalogConfig sampleConfig() {
    CatalogConfig config;
    setConfigText(config, configField::filesDbName, layouts[0].name);
    setConfigText(config, configField::filesDir, filesDirectory);
    setConfigText(config, configField::catalogDbName, layouts[1].name);
    setConfigText(config, configField::catalogDir, catalogDirectory);
    setConfigText(config, configField::volumeDbName, layouts[2].name);
    setConfigText(config, configField::fileIndexDbName, layouts[3].name);
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        const bool used = slot < sampleCategoryCount;
        setConfigText(config, categoryNameField(slot), used ? sampleCategories[slot].name : "");
        setConfigText(config, categoryTagField(slot), used ? sampleCategories[slot].tag : "PCB");
        setConfigText(config, categoryCodeField(slot), used ? sampleCategories[slot].code : "");
    }
    return config;
}

namespace {

bool writeConfig(const std::string& root, std::string& error) {
    const CatalogConfig config = sampleConfig();
    const std::string path = root + "/korvo.cfg";
    Stream* file = streamOpen(path, StreamMode::binaryWrite);
    bool written = file != nullptr &&
                   streamWrite(file, config.bytes.data(), static_cast<uint32_t>(config.bytes.size())) ==
                       config.bytes.size();
    if (file != nullptr && !streamClose(file)) {
        written = false;
    }
    if (!written) {
        error = "cannot write " + path;
    }
    return written;
}

bool makeDirectories(const std::string& root, std::string& error) {
    for (const std::string_view directory : {filesDirectory, catalogDirectory}) {
        std::error_code failure;
        const std::filesystem::path path = std::filesystem::path(root) / directory;
        std::filesystem::create_directories(path, failure);
        if (failure) {
            error = "cannot create directory " + path.string() + ": " + failure.message();
            return false;
        }
    }
    return true;
}

bool checkOptions(const SampleOptions& options, std::string& error) {
    if (options.deletedPercent <= sampleMaximumDeletedPercent &&
        static_cast<uint64_t>(options.files) + doomedCount(options.files, options.deletedPercent) >
            sampleMaximumFiles) {
        error = "at most " + std::to_string(sampleMaximumFiles) + " files, deleted ones included";
    } else if (options.volumes < 1 || options.volumes > sampleMaximumVolumes) {
        error = "1 to " + std::to_string(sampleMaximumVolumes) + " volumes";
    } else if (options.deletedPercent > sampleMaximumDeletedPercent) {
        error = "a deleted share of 0 to " + std::to_string(sampleMaximumDeletedPercent) + " percent";
    }
    return error.empty();
}

// The databases; their order in the array is that of SampleDatabase.
struct SampleTargets {
    std::array<SampleTarget, 4> targets;
    SampleTarget& operator[](SampleDatabase database) { return targets[static_cast<size_t>(database)]; }
};

bool fillCatalog(const std::string& root, const SampleOptions& options, SampleTargets& targets,
                 std::string& error, SampleProgress progress) {
    for (const SampleDatabase database :
         {SampleDatabase::files, SampleDatabase::catalog, SampleDatabase::fileIndex}) {
        if (!createDatabase(root, sampleLayout(database), targets[database], error)) {
            return false;
        }
    }

    // The volumes come from a stream of their own, so that the same seed gives the same volumes
    // whatever the number of files.
    SampleRandom volumeRandom{options.seed ^ 0x5DEECE66Du};
    const uint32_t doomedVolumes = doomedCount(options.volumes, options.deletedPercent);
    const int numberWidth = options.volumes + doomedVolumes > 99999 ? 6 : 5;
    std::vector<SampleVolume> volumes;
    volumes.reserve(options.volumes + doomedVolumes);
    for (uint32_t volume = 0; volume < options.volumes + doomedVolumes; ++volume) {
        volumes.push_back(sampleVolume(volumeRandom, volume + 1, numberWidth));
    }

    // A few volumes get no share of the files: empty disks.
    std::vector<uint64_t> volumeEnds;
    uint64_t shares = 0;
    for (uint32_t volume = 0; volume < options.volumes; ++volume) {
        shares += randomChance(volumeRandom, 50) ? 0 : 1 + randomBelow(volumeRandom, 8);
        volumeEnds.push_back(shares);
    }
    if (shares == 0) { // every volume drew no share: the first one takes all the files
        volumeEnds.assign(options.volumes, 1);
    }

    const uint32_t doomedFiles = doomedCount(options.files, options.deletedPercent);
    const uint32_t items = options.files + doomedFiles;
    const uint32_t companions =
        static_cast<uint32_t>((static_cast<uint64_t>(items) * catalogOnlyPerMille + 500) / 1000);
    SampleRandom nameRandom{options.seed ^ 0xC2B2AE3D27D4EB4Fu};
    std::vector<uint32_t> volumeFiles(volumes.size(), 0);
    const std::vector<SampleVolume> liveVolumes(volumes.begin(), volumes.begin() + options.volumes);
    FileAreaMaker maker{
        .random = SampleRandom{options.seed},
        .names = sampleFileNames(nameRandom, items + companions),
        .items = items,
        .companionsLeft = companions,
        .volumes = liveVolumes,
        .volumeEnds = std::move(volumeEnds),
        .volumeFiles = volumeFiles,
        .files = targets[SampleDatabase::files],
        .catalog = targets[SampleDatabase::catalog],
        .fileIndex = targets[SampleDatabase::fileIndex],
        .error = error,
    };
    // What the progress counts: the records of the files and the volume database.
    const uint64_t total = uint64_t{items} + options.volumes + doomedVolumes;
    uint64_t added = 0;
    const auto report = [&](bool done) {
        if (done && progress != nullptr) {
            progress(++added, total);
        }
        return done;
    };
    const bool filled = addWithDeletions(
        options.files, doomedFiles, [&](uint32_t, bool doomed) { return report(maker.addItem(doomed)); },
        [&] {
            return deleteDoomed(targets[SampleDatabase::files], error) &&
                   deleteDoomed(targets[SampleDatabase::catalog], error) &&
                   deleteDoomed(targets[SampleDatabase::fileIndex], error);
        });
    if (!filled) {
        return false;
    }

    SampleTarget& volumeTarget = targets[SampleDatabase::volume];
    if (!createDatabase(root, sampleLayout(SampleDatabase::volume), volumeTarget, error)) {
        return false;
    }
    return addWithDeletions(
        options.volumes, doomedVolumes,
        [&](uint32_t number, bool doomed) {
            const SampleVolume& volume = volumes[number];
            const std::string disk = decimal(volume.diskNumber, 5);
            const std::string serial = decimal(volume.serial, 1);
            const std::string info = packedVolumeInfo(volume, volume.unlisted ? 0 : volumeFiles[number]);
            const std::string freeSpace = decimal(volume.freeKilobytes, 7);
            return report(addRecord(volumeTarget,
                                    {volume.name.c_str(), disk.c_str(), volume.category.c_str(),
                                     serial.c_str(), info.c_str(), freeSpace.c_str()},
                                    doomed, error));
        },
        [&] { return deleteDoomed(volumeTarget, error); });
}

} // namespace

std::span<const SampleLayout> sampleLayouts() {
    return layouts;
}

const SampleLayout& sampleLayout(SampleDatabase database) {
    return layouts[static_cast<size_t>(database)];
}

bool makeSampleCatalog(const std::string& directory, const SampleOptions& options, SampleSummary& summary,
                       std::string& error, SampleProgress progress) {
    error.clear();
    std::string root = directory;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    if (root.empty()) {
        root = ".";
    }
    if (!checkOptions(options, error) || !makeDirectories(root, error) || !writeConfig(root, error)) {
        return false;
    }
    if (isaminit(1, indexBlockSize) != 1) {
        error = std::string("cannot start the database engine: ") + isamerrmsg(isamerr);
        return false;
    }
    cbtaddbuffers(20);

    // The databases are made from inside the catalog's directory, by the paths korvo.cfg gives them,
    // so that a catalog lies at any depth the host allows (a path that names the directory holds at
    // most 63 characters of it). The caller's working directory is given back afterwards.
    const int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (previous < 0 || chdir(root.c_str()) != 0) {
        error = "cannot enter " + root + ": " + std::strerror(errno);
        if (previous >= 0) {
            close(previous);
        }
        isamcloseall();
        return false;
    }
    SampleTargets targets;
    bool filled = fillCatalog(".", options, targets, error, progress);
    if (isamcloseall() != 1 && filled) {
        error = std::string("cannot close the databases: ") + isamerrmsg(isamerr);
        filled = false;
    }
    if (fchdir(previous) != 0 && filled) {
        error = std::string("cannot return to the working directory: ") + std::strerror(errno);
        filled = false;
    }
    close(previous);
    if (!filled) {
        return false;
    }
    summary.files = targets[SampleDatabase::files].records;
    summary.catalogRecords = targets[SampleDatabase::catalog].records;
    summary.volumes = targets[SampleDatabase::volume].records;
    summary.fileIndexRecords = targets[SampleDatabase::fileIndex].records;
    summary.deletedRecords = 0;
    for (const SampleTarget& target : targets.targets) {
        summary.deletedRecords += target.deleted;
    }
    return true;
}
