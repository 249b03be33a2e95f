// KOR2HTML: writes the catalog as a static web site that any web host can serve and that also works
// from file://: an index, a page per category and per volume (paged), and a name search that runs in
// the browser on shards of a name index. It only reads the catalog.
//
// Usage: kor2html [-q] [--title TEXT] [--page-size N] OUTDIR
// The site: tools/kor2html/site.h (how files are put), layout.h (the fixed parts), groups.h (paging);
// manual: docs/kor2html.md.
//
// Exit codes:
//   0   the site is complete (also after --help and --version)
//   1   wrong command line (a message and the usage on standard error); or --help or --version could
//       not write to standard output
//   2   korvo.cfg does not exist
//   3   korvo.cfg cannot be opened
//   4   part 1 of korvo.cfg is short
//   5   part 2 of korvo.cfg is short
//   6   a database cannot be opened
//   7   an index that the site is made from is missing
//   8   a file of the site cannot be written: the index of the site is the old one
//   9   the site is complete except for damaged records, each reported on standard error and skipped
//   10  a database cannot be read to its end: the index of the site is the old one
//   11  the C library cannot convert code page 437 to UTF-8
// Every message goes to standard error, beginning with "kor2html: ".
#include "catalog/categories.h"
#include "catalog/config.h"
#include "catalog/fileinfo.h"
#include "engine/cbt/cbt.h"
#include "engine/isam/isam.h"
#include "tools/common/config.h"
#include "tools/common/engine.h"
#include "tools/common/packed.h"
#include "tools/common/record.h"
#include "tools/common/text.h"
#include "tools/common/usage.h"
#include "tools/kor2html/groups.h"
#include "tools/kor2html/html.h"
#include "tools/kor2html/layout.h"
#include "tools/kor2html/site.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

enum ExitCode : int {
    exitDone = 0,
    exitUsage = 1,
    exitNoConfig = 2,
    exitConfigOpen = 3,
    exitConfigPart1Short = 4,
    exitConfigPart2Short = 5,
    exitDatabaseOpen = 6,
    exitNoIndex = 7,
    exitOutput = 8,
    exitSkipped = 9,
    exitReadFailed = 10,
    exitNoConversion = 11,
};

constexpr UsageOption usageOptions[] = {
    {"-q", "print no summary line"},
    {"--title TEXT", "the board's name at the top of every page (default \"File catalog\")"},
    {"--page-size N", "files on one page of a category or volume, 1 to 100000 (default 500)"},
    {"OUTDIR", "the site's directory, made when it is missing"},
};
constexpr ProgramUsage usage{
    .name = "kor2html",
    .synopsis = "kor2html [-q] [--title TEXT] [--page-size N] OUTDIR",
    .description = "Writes the catalog in korvo.cfg as a static web site in OUTDIR.",
    .options = usageOptions,
};

constexpr size_t titleLimit = 200;         // bytes of --title
constexpr uint32_t pageSizeLimit = 100000; // --page-size
constexpr size_t pageLimit = 1000000;      // bytes of any file of the site
constexpr size_t newestCount = 20;         // files in the index's list of the newest
constexpr size_t newestListBytes = 200000; // bytes of that list, about, at most
constexpr size_t shardEntries = 1000;      // names in one search shard at most
constexpr size_t shardBytes = 64000;       // bytes of one search shard, about
constexpr size_t volumeCellBytes = 16000;  // bytes of the volume links of one row before "and N more"

struct Options {
    bool quiet = false;
    std::string title = "File catalog";
    uint32_t pageSize = 500;
    std::string directory;
};

int wrongCommandLine(const std::string& message) {
    std::fprintf(stderr, "kor2html: %s\n", message.c_str());
    printUsage(stderr, usage);
    return exitUsage;
}

// Reads the command line into options. Returns -1 to go on, or the exit code to leave with.
int parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (const UsageRequest request = usageRequest(argv[i]); request != UsageRequest::none) {
            return answerUsageRequest(request, usage);
        }
    }
    bool haveDirectory = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool takesValue = argument == "--title" || argument == "--page-size";
        if (takesValue && i + 1 >= argc) {
            return wrongCommandLine("a value is missing after " + std::string(argument));
        }
        if (argument == "-q") {
            options.quiet = true;
        } else if (argument == "--title") {
            options.title = argv[++i];
            if (options.title.size() > titleLimit) {
                return wrongCommandLine("the title is longer than " + std::to_string(titleLimit) + " bytes");
            }
        } else if (argument == "--page-size") {
            const std::string_view value = argv[++i];
            uint32_t size = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
            if (error != std::errc() || end != value.data() + value.size() || size < 1 ||
                size > pageSizeLimit || value.front() == '+') {
                return wrongCommandLine("the page size must be a number from 1 to " +
                                        std::to_string(pageSizeLimit) + ": " + std::string(value));
            }
            options.pageSize = size;
        } else if (!argument.empty() && argument.front() == '-') {
            return wrongCommandLine("unknown option " + std::string(argument));
        } else if (haveDirectory) {
            return wrongCommandLine("more than one directory: " + std::string(argument));
        } else if (argument.empty()) {
            return wrongCommandLine("an empty directory name");
        } else {
            options.directory = argument;
            haveDirectory = true;
        }
    }
    if (!haveDirectory) {
        return wrongCommandLine("the site's directory is missing");
    }
    return -1;
}

// Field numbers of the records read.
constexpr size_t filesDescription = 0;
constexpr size_t filesStoredName = 1;
constexpr size_t filesInfo = 2;
constexpr size_t filesCategories = 3;
constexpr size_t catalogStoredName = 0;
constexpr size_t catalogVolume = 1;
constexpr size_t catalogInfo = 2;
constexpr size_t volumeName = 0;

uint32_t currentAddress(IsamIndex* index) {
    if (index->handle == nullptr) {
        return index->currentAddress;
    }
    uint32_t address = 0;
    return cbtdata(index->handle, &address) == 1 ? address : 0;
}

// What the walks met.
struct Report {
    bool skipped = false;
    bool stopped = false;
};

void reportSkipped(Report& report, const char* database, uint32_t address, std::string_view reason) {
    std::fprintf(stderr, "kor2html: %s: record at %u skipped: %.*s\n", database, address,
                 static_cast<int>(reason.size()), reason.data());
    report.skipped = true;
}

void reportStopped(Report& report, const char* database) {
    std::fprintf(stderr, "kor2html: %s cannot be read on: %s\n", database, isamerrmsg(isamerr));
    report.stopped = true;
}

int compareNames(std::string_view a, std::string_view b) {
    return cbtdefaultcompare(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint16_t>(a.size()),
                             reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint16_t>(b.size()));
}

// One catalog record: a copy of a file on a volume.
struct CatalogCopy {
    std::string storedName;
    uint8_t typeCode = 0;
    std::string volume;
};

// Moves a walk's cursor to the next entry of its index (the first, on the first call). True on an
// entry; at the end of the index, or when it cannot be walked further (reported as stopped), the walk
// ends.
bool stepWalk(IsamDatabase* database, IsamIndex* index, int& cursor, bool& ended, Report& report,
              const char* what) {
    cursor = cursor == isamBeforeFirst ? isamfirst(database, index) : isamnext(database, index);
    if (cursor == 1) {
        return true;
    }
    if (cursor != isamAfterLast) {
        reportStopped(report, what);
    }
    ended = true;
    return false;
}

// The catalog database walked in "bbscatfn" order beside the files in "bbsfiles" order: both order
// the stored names alike, so the records of each name (letter case ignored) are read once, as a
// group, when the files reach it.
struct CatalogWalk {
    IsamDatabase* database = nullptr;
    IsamIndex* index = nullptr;
    Record record;
    int cursor = isamBeforeFirst;
    bool ended = false;
    std::optional<CatalogCopy> ahead;
    std::vector<CatalogCopy> group;
    bool groupLoaded = false;
};

// The next readable record into ahead; false at the end or when the walk cannot go on.
bool readAhead(CatalogWalk& walk, Report& report) {
    while (!walk.ended) {
        if (!stepWalk(walk.database, walk.index, walk.cursor, walk.ended, report, "catalog database")) {
            break;
        }
        FileInfo info{};
        if (readRecord(walk.database, walk.index, walk.record) != 1) {
            reportSkipped(report, "catalog database", currentAddress(walk.index), isamerrmsg(isamerr));
            continue;
        }
        const char* name = walk.record.value(catalogStoredName);
        if (name == nullptr || !readFileInfo(walk.record.value(catalogInfo), info)) {
            reportSkipped(report, "catalog database", currentAddress(walk.index), "damaged record");
            continue;
        }
        walk.ahead = CatalogCopy{name, info.typeCode, std::string(walk.record.field(catalogVolume))};
        return true;
    }
    return false;
}

void loadGroup(CatalogWalk& walk, Report& report) {
    walk.group.clear();
    walk.groupLoaded = true;
    if (!walk.ahead && !readAhead(walk, report)) {
        return;
    }
    walk.group.push_back(std::move(*walk.ahead));
    walk.ahead.reset();
    while (readAhead(walk, report)) {
        if (compareNames(walk.ahead->storedName, walk.group.front().storedName) != 0) {
            return;
        }
        walk.group.push_back(std::move(*walk.ahead));
        walk.ahead.reset();
    }
}

// The volumes of the catalog records of a stored name and type code, in "bbscatfn" order.
void findVolumes(CatalogWalk& walk, std::string_view storedName, uint8_t typeCode,
                 std::vector<std::string>& volumes, Report& report) {
    volumes.clear();
    while (!report.stopped &&
           (!walk.groupLoaded ||
            (!walk.group.empty() && compareNames(walk.group.front().storedName, storedName) < 0))) {
        loadGroup(walk, report);
    }
    if (report.stopped || walk.group.empty() ||
        compareNames(walk.group.front().storedName, storedName) != 0) {
        return;
    }
    for (const CatalogCopy& copy : walk.group) {
        if (copy.storedName == storedName && copy.typeCode == typeCode) {
            volumes.push_back(copy.volume);
        }
    }
}

// A group of pages as the site shows it.
struct GroupInfo {
    std::string base;    // page names: base-1.html ...
    std::string name;    // as the lists show it, HTML
    std::string heading; // HTML
    bool listed = true;  // a category slot without a name is listed only when files carry its flag
    // A link to its first page, named name; it never changes, and the row maker reads it.
    std::unique_ptr<const std::string> link;
};

// The index's list of the newest files.
struct NewFile {
    uint32_t dateKey;
    uint64_t order;
    std::string name; // HTML
    std::string link;
    std::string date;
    uint64_t size;
};

struct Site {
    Options options;
    std::string title; // HTML
    SiteOutput output;
    PageGroups pages;
    std::vector<GroupInfo> groups; // 0 to 14: the category slots, 15: no category, then volumes
    std::unordered_map<std::string, size_t> volumeGroups;
    size_t firstVolume = 16;
    // The search shards.
    std::string shard;
    size_t shardCount = 0; // entries in the shard in progress
    std::vector<std::string> shardKeys;
    // Totals.
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::vector<NewFile> newest;
    bool outputFailed = false;
};

constexpr size_t noCategoryGroup = 15;

// Writes a page of a group: the sink of the page groups.
bool writeGroupPage(Site& site, size_t index, uint32_t page, bool last, const std::string& rows) {
    const GroupInfo& info = site.groups[index];
    if (!info.listed) {
        return true;
    }
    const PageGroup& group = site.pages.groups[index];
    std::string start;
    appendPageStart(start, site.title, info.heading, page);
    std::string place = "Page " + std::to_string(page);
    if (group.pageRows > 0) {
        place += ": files " + exactSize(group.files - group.pageRows + 1) + " to " + exactSize(group.files);
    }
    appendPageLinks(start, "Pages", info.base, page, last, place);
    std::string end;
    if (rows.empty()) {
        start += "<p>No files.</p>\n";
    } else {
        appendFileTableStart(start);
        appendFileTableEnd(end);
        appendPageLinks(end, "Pages, again", info.base, page, last, place);
    }
    appendPageEnd(end, false);
    // The rows are written from where they are, not copied into the page.
    const std::string_view pieces[] = {start, rows, end};
    if (!putFile(site.output, pageFileName(info.base, page), pieces)) {
        site.outputFailed = true;
        return false;
    }
    return true;
}

// The bytes a page of the group takes besides its rows, at most.
size_t fixedBytes(const Site& site, const GroupInfo& info) {
    std::string text;
    appendPageStart(text, site.title, info.heading, 4000000000u);
    const std::string place = "Page 4000000000: files 4,000,000,000 to 4,000,000,000";
    appendPageLinks(text, "Pages", info.base, 4000000000u, false, place);
    appendFileTableStart(text);
    appendFileTableEnd(text);
    appendPageLinks(text, "Pages, again", info.base, 4000000000u, false, place);
    appendPageEnd(text, false);
    return text.size() + 1000;
}

size_t addGroup(Site& site, GroupInfo info) {
    info.link = std::make_unique<const std::string>("<a href=\"" + pageFileName(info.base, 1) + "\">" +
                                                    info.name + "</a>");
    PageGroup group;
    group.limits.pageSize = site.options.pageSize;
    group.limits.rowBytes = pageLimit - fixedBytes(site, info);
    site.pages.groups.push_back(std::move(group));
    site.groups.push_back(std::move(info));
    return site.groups.size() - 1;
}

void setUpCategories(Site& site, const CatalogConfig& config) {
    std::vector<std::string> bases;
    for (int16_t slot = 0; slot < 15; ++slot) {
        const std::string_view name = categoryName(config, slot);
        GroupInfo info;
        if (!name.empty()) {
            info.base = "c-" + pageNamePart(name);
            if (std::find(bases.begin(), bases.end(), info.base) != bases.end()) {
                info.base = "slot" + std::to_string(slot); // a name given to two slots
            }
            appendHtml(name, info.name);
            info.heading = "Category " + info.name;
        } else {
            info.base = "slot" + std::to_string(slot);
            info.name = "#" + std::to_string(slot);
            info.heading = "Category slot " + std::to_string(slot) + " (without a name)";
            info.listed = false;
        }
        bases.push_back(info.base);
        addGroup(site, std::move(info));
    }
    addGroup(site, GroupInfo{"nocat", "none", "Files without a category", true, nullptr});
}

size_t volumeGroup(Site& site, const std::string& name) {
    if (const auto found = site.volumeGroups.find(name); found != site.volumeGroups.end()) {
        return found->second;
    }
    GroupInfo info;
    info.base = "v-" + pageNamePart(name);
    appendHtml(name, info.name);
    info.heading = "Volume " + info.name;
    const size_t index = addGroup(site, std::move(info));
    site.volumeGroups.emplace(name, index);
    return index;
}

// Reads the volumes of the volume database in "volndx" order.
void readVolumes(Site& site, IsamDatabase* database, IsamIndex* index, Report& report) {
    Record record;
    for (int cursor = isamfirst(database, index); cursor != isamAfterLast;
         cursor = isamnext(database, index)) {
        if (cursor != 1) {
            reportStopped(report, "volume database");
            return;
        }
        if (readRecord(database, index, record) != 1) {
            reportSkipped(report, "volume database", currentAddress(index), isamerrmsg(isamerr));
            continue;
        }
        const char* name = record.value(volumeName);
        if (name == nullptr) {
            reportSkipped(report, "volume database", currentAddress(index), "damaged record");
            continue;
        }
        volumeGroup(site, name);
    }
}

void finishShard(Site& site) {
    if (site.shardCount == 0) {
        return;
    }
    site.shard += "]);\n";
    const std::string name = shardFileName(static_cast<uint32_t>(site.shardKeys.size()));
    if (!putFile(site.output, name, site.shard)) {
        site.outputFailed = true;
    }
    site.shard.clear();
    site.shardCount = 0;
}

void addToSearch(Site& site, std::string_view storedName, std::string_view fullName,
                 const std::string& link) {
    if (site.shardCount == shardEntries || site.shard.size() > shardBytes) {
        finishShard(site);
    }
    if (site.shardCount == 0) {
        site.shardKeys.push_back(searchKey(storedName));
        site.shard = "korvoShard(" + std::to_string(site.shardKeys.size()) + ",[\n";
    } else {
        site.shard += ",\n";
    }
    site.shard += "[\"";
    appendScriptString(fullName, site.shard);
    site.shard += "\",\"";
    site.shard += link;
    site.shard += "\"]";
    ++site.shardCount;
}

void noteNewest(Site& site, const FileInfo& info, const std::string& date, std::string_view fullName,
                const std::string& link) {
    const uint32_t dateKey = (static_cast<uint32_t>(info.yearSince1980) << 16) | (info.month << 8) | info.day;
    const auto newer = [](const NewFile& a, const NewFile& b) {
        return a.dateKey != b.dateKey ? a.dateKey > b.dateKey : a.order < b.order;
    };
    NewFile file{dateKey, site.files, {}, link, date, info.size};
    if (site.newest.size() == newestCount && !newer(file, site.newest.back())) {
        return;
    }
    appendHtml(fullName, file.name);
    site.newest.insert(std::upper_bound(site.newest.begin(), site.newest.end(), file, newer),
                       std::move(file));
    if (site.newest.size() > newestCount) {
        site.newest.pop_back();
    }
}

void appendGroupLink(const Site& site, size_t group, std::string& out) {
    out += *site.groups[group].link;
}

// One file read from the catalog, and its row once it is made. Entries are kept from batch to batch,
// so that their strings keep their memory.
struct FileEntry {
    std::string storedName;
    std::string fullName;
    std::string description;
    FileInfo info{};
    uint32_t copy = 1;
    std::vector<size_t> groups; // its categories (or "no category"), then its volumes
    size_t categoryGroups = 0;
    std::vector<const std::string*> links; // the link of each group, in the order of groups
    std::string anchor;                    // made with the row
    std::optional<std::string> date;       // made with the row
    std::string row;
};

// Files read together; the first count entries are in use.
struct FileBatch {
    std::vector<FileEntry> entries;
    size_t count = 0;
};

constexpr size_t filesPerBatch = 256;

// Makes the row of a file: its anchor, name, size, date, categories, volumes and description.
void makeRow(FileEntry& file) {
    file.anchor = fileAnchor(file.fullName, file.copy);
    file.date = isoDate(file.info);
    // The row leaves out the end tags of its cells and its own, as HTML allows: they would be an
    // eighth of the site's bytes.
    std::string& row = file.row;
    row.clear();
    row += "<tr id=\"";
    row += file.anchor;
    row += "\"><th scope=\"row\">";
    appendHtml(file.fullName, row);
    row += "<td>";
    row += exactSize(file.info.size);
    row += "<br>";
    row += readableSize(file.info.size);
    row += "<td>";
    if (file.date) {
        row += *file.date;
    }
    row += "<td>";
    for (size_t i = 0; i < file.categoryGroups; ++i) {
        if (i > 0) {
            row += ", ";
        }
        row += *file.links[i];
    }
    row += "<td>";
    const size_t volumesStart = row.size();
    for (size_t i = file.categoryGroups; i < file.groups.size(); ++i) {
        if (row.size() - volumesStart > volumeCellBytes) {
            row += " and " + std::to_string(file.groups.size() - i) + " more";
            break;
        }
        if (i > file.categoryGroups) {
            row += ", ";
        }
        row += *file.links[i];
    }
    row += "<td>";
    if (isLineArt(file.description)) {
        row += "<pre>";
        appendHtml(file.description, row);
        row += "</pre>";
    } else {
        appendHtml(file.description, row);
    }
    row += "\n";
}

void makeRows(FileBatch& batch) {
    for (size_t i = 0; i < batch.count; ++i) {
        makeRow(batch.entries[i]);
    }
}

// Adds the rows of a batch to the pages of their groups, to the search and to the totals.
void addRows(Site& site, FileBatch& batch) {
    for (size_t i = 0; i < batch.count && !site.outputFailed && !site.pages.failed; ++i) {
        const FileEntry& file = batch.entries[i];
        // The file's own row, which the search and the index link to, is on the page of its first
        // category.
        uint32_t homePage = 0;
        for (const size_t group : file.groups) {
            const uint32_t page = addRow(site.pages, group, file.row);
            if (page == 0) {
                return;
            }
            if (homePage == 0) {
                homePage = page;
            }
        }
        const std::string link =
            pageFileName(site.groups[file.groups.front()].base, homePage) + "#" + file.anchor;
        addToSearch(site, file.storedName, file.fullName, link);
        ++site.files;
        site.bytes += file.info.size;
        if (file.date) {
            noteNewest(site, file.info, *file.date, file.fullName, link);
        }
    }
}

// The state of the walk of the files.
struct FileWalk {
    IsamDatabase* database = nullptr;
    IsamIndex* index = nullptr;
    int cursor = isamBeforeFirst;
    bool ended = false;
    Record record;
    std::vector<std::string> volumes;
    std::string previousName; // the full name of the previous file, for the anchors of repeated names
    uint32_t copy = 1;
};

// Reads the next files into the batch, with their groups, until it is full or the walk ends.
void readBatch(Site& site, FileWalk& walk, CatalogWalk& catalog, FileBatch& batch, Report& report) {
    batch.count = 0;
    while (!walk.ended && batch.count < filesPerBatch) {
        if (!stepWalk(walk.database, walk.index, walk.cursor, walk.ended, report, "files database")) {
            break;
        }
        if (readRecord(walk.database, walk.index, walk.record) != 1) {
            reportSkipped(report, "files database", currentAddress(walk.index), isamerrmsg(isamerr));
            continue;
        }
        const Record& record = walk.record;
        const char* storedName = record.value(filesStoredName);
        FileInfo info{};
        CategorySet categories{};
        const char* damage = storedName == nullptr                          ? "no file name"
                             : !readFileInfo(record.value(filesInfo), info) ? "damaged FileInfo"
                             : !readCategorySet(record.value(filesCategories), categories)
                                 ? "damaged CategorySet"
                                 : nullptr;
        if (damage != nullptr) {
            reportSkipped(report, "files database", currentAddress(walk.index), damage);
            continue;
        }
        findVolumes(catalog, storedName, info.typeCode, walk.volumes, report);
        if (report.stopped) {
            walk.ended = true;
            break;
        }
        if (batch.count == batch.entries.size()) {
            batch.entries.emplace_back();
        }
        FileEntry& file = batch.entries[batch.count++];
        file.storedName = storedName;
        file.fullName = fullFileName(storedName, info.typeCode);
        file.description = record.field(filesDescription);
        file.info = info;
        walk.copy = file.fullName == walk.previousName ? walk.copy + 1 : 1;
        walk.previousName = file.fullName;
        file.copy = walk.copy;
        file.groups.clear();
        for (int16_t slot = 0; slot < 15; ++slot) {
            if (categoryFlag(categories, slot)) {
                file.groups.push_back(static_cast<size_t>(slot));
                site.groups[static_cast<size_t>(slot)].listed = true;
            }
        }
        if (file.groups.empty()) {
            file.groups.push_back(noCategoryGroup);
        }
        file.categoryGroups = file.groups.size();
        for (const std::string& volume : walk.volumes) {
            const size_t group = volumeGroup(site, volume);
            if (std::find(file.groups.begin() + static_cast<std::ptrdiff_t>(file.categoryGroups),
                          file.groups.end(), group) == file.groups.end()) {
                file.groups.push_back(group);
            }
        }
        file.links.clear();
        for (const size_t group : file.groups) {
            file.links.push_back(site.groups[group].link.get());
        }
    }
}

// The second thread: makes the rows of the batch it is given while the first reads the next one.
// Only the first thread calls the engine, writes files and changes the groups; a row reads the
// links of its groups, each a string that never changes once its group is made.
struct RowMaker {
    std::mutex mutex;
    std::condition_variable changed;
    FileBatch* batch = nullptr; // given, and not yet made
    bool made = false;
    bool finished = false;
    std::thread thread;
};

void makeRowsInTurn(RowMaker& maker) {
    std::unique_lock lock(maker.mutex);
    while (true) {
        maker.changed.wait(lock, [&maker] { return maker.batch != nullptr || maker.finished; });
        if (maker.batch == nullptr) {
            return;
        }
        FileBatch* batch = maker.batch;
        lock.unlock();
        makeRows(*batch);
        lock.lock();
        maker.batch = nullptr;
        maker.made = true;
        maker.changed.notify_all();
    }
}

// Walks the files in "bbsfiles" order: the first thread reads a batch while the second makes the
// rows of the one before, then adds them to the pages.
void walkFiles(Site& site, IsamDatabase* database, IsamIndex* index, CatalogWalk& catalog, Report& report) {
    FileWalk walk;
    walk.database = database;
    walk.index = index;
    FileBatch batches[2];
    RowMaker maker;
    try {
        maker.thread = std::thread(makeRowsInTurn, std::ref(maker));
    } catch (const std::system_error&) {
        // No second thread: the first makes every row itself.
    }
    size_t current = 0;
    readBatch(site, walk, catalog, batches[current], report);
    while (batches[current].count > 0 && !report.stopped && !site.outputFailed && !site.pages.failed) {
        FileBatch& made = batches[current];
        FileBatch& next = batches[1 - current];
        if (maker.thread.joinable()) {
            {
                const std::lock_guard lock(maker.mutex);
                maker.batch = &made;
                maker.made = false;
            }
            maker.changed.notify_all();
            readBatch(site, walk, catalog, next, report);
            std::unique_lock lock(maker.mutex);
            maker.changed.wait(lock, [&maker] { return maker.made; });
        } else {
            makeRows(made);
            readBatch(site, walk, catalog, next, report);
        }
        addRows(site, made);
        current = 1 - current;
    }
    if (maker.thread.joinable()) {
        {
            const std::lock_guard lock(maker.mutex);
            maker.finished = true;
        }
        maker.changed.notify_all();
        maker.thread.join();
    }
}

void appendCountRow(std::string& out, const Site& site, size_t group) {
    out += "<tr><th scope=\"row\">";
    appendGroupLink(site, group, out);
    out += "</th><td class=\"n\">";
    out += exactSize(site.pages.groups[group].files);
    out += "</td></tr>\n";
}

// The volume list: its first part on the index, the rest on pages volumes-2.html ... Returns false
// when a page cannot be written. firstPart receives the rows and links of the index's part.
bool writeVolumeList(Site& site, std::string& firstPart) {
    const size_t total = site.groups.size() - site.firstVolume;
    const size_t tableStartBytes = 200;
    std::vector<std::string> pages(1);
    size_t inPage = 0;
    for (size_t group = site.firstVolume; group < site.groups.size(); ++group) {
        std::string row;
        appendCountRow(row, site, group);
        const size_t budget =
            pages.size() == 1 ? 300000 : pageLimit - 4000 - site.title.size() * 2 - tableStartBytes;
        if (inPage > 0 && (inPage == site.options.pageSize || pages.back().size() + row.size() > budget)) {
            pages.emplace_back();
            inPage = 0;
        }
        pages.back() += row;
        ++inPage;
    }
    const auto table = [](std::string& out, const std::string& rows) {
        out +=
            "<table class=\"list\">\n<thead><tr><th scope=\"col\">Volume</th><th scope=\"col\" class=\"n\">"
            "Files</th></tr></thead>\n<tbody>\n";
        out += rows;
        out += "</tbody>\n</table>\n";
    };
    const auto place = [&pages](size_t page) {
        return "Volumes, page " + std::to_string(page) + " of " + std::to_string(pages.size());
    };
    if (total == 0) {
        firstPart = "<p>No volumes.</p>\n";
        return true;
    }
    firstPart.clear();
    table(firstPart, pages[0]);
    if (pages.size() > 1) {
        appendPageLinks(firstPart, "Volume pages", "volumes", 1, false, place(1));
    }
    for (size_t page = 2; page <= pages.size(); ++page) {
        std::string text;
        appendPageStart(text, site.title, "Volumes", static_cast<uint32_t>(page));
        const bool last = page == pages.size();
        appendPageLinks(text, "Pages", "volumes", static_cast<uint32_t>(page), last, place(page),
                        "index.html#volumes");
        table(text, pages[page - 1]);
        appendPageEnd(text, false);
        if (!putFile(site.output, pageFileName("volumes", static_cast<uint32_t>(page)), text)) {
            return false;
        }
    }
    return true;
}

std::string indexPage(Site& site, const CatalogConfig& config, const std::string& volumeList) {
    size_t categories = 0;
    for (int16_t slot = 0; slot < 15; ++slot) {
        categories += categoryName(config, slot).empty() ? 0 : 1;
    }
    const size_t volumes = site.groups.size() - site.firstVolume;
    std::string text;
    appendPageStart(text, site.title, "", 1);
    text += "<p>" + exactSize(site.files) + (site.files == 1 ? " file, " : " files, ") +
            exactSize(site.bytes) + " bytes (" + readableSize(site.bytes) + "), " + exactSize(volumes) +
            (volumes == 1 ? " volume, " : " volumes, ") + exactSize(categories) +
            (categories == 1 ? " category" : " categories") + ".</p>\n";
    text += "<form id=\"search\" role=\"search\" hidden><label for=\"q\">Find a file by the start of its "
            "name</label> "
            "<input id=\"q\" type=\"search\" autocomplete=\"off\" spellcheck=\"false\"> "
            "<button type=\"submit\">Find</button></form>\n<div id=\"results\" aria-live=\"polite\"></div>\n";
    text += "<h2>Newest files</h2>\n";
    if (site.newest.empty()) {
        text += "<p>No files.</p>\n";
    } else {
        text += "<table class=\"list\">\n<thead><tr><th scope=\"col\">Name</th><th scope=\"col\">Date</th>"
                "<th scope=\"col\" class=\"n\">Size</th></tr></thead>\n<tbody>\n";
        const size_t listStart = text.size();
        for (const NewFile& file : site.newest) {
            // Names of a damaged catalog may be long enough to take the index past its limit.
            if (text.size() - listStart > newestListBytes) {
                break;
            }
            text += "<tr><th scope=\"row\"><a href=\"" + file.link + "\">" + file.name + "</a></th><td>" +
                    file.date + "</td><td class=\"n\">" + readableSize(file.size) + "</td></tr>\n";
        }
        text += "</tbody>\n</table>\n";
    }
    text += "<h2 id=\"categories\">Categories</h2>\n<table class=\"list\">\n<thead><tr><th "
            "scope=\"col\">Category</th>"
            "<th scope=\"col\" class=\"n\">Files</th></tr></thead>\n<tbody>\n";
    for (size_t group = 0; group <= noCategoryGroup; ++group) {
        if (site.groups[group].listed && (group != noCategoryGroup || site.pages.groups[group].files > 0)) {
            appendCountRow(text, site, group);
        }
    }
    text += "</tbody>\n</table>\n<h2 id=\"volumes\">Volumes</h2>\n";
    text += volumeList;
    appendPageEnd(text, true);
    return text;
}

int run(const Options& options) {
    CatalogConfig config;
    const ConfigExitCodes configCodes{.missing = exitNoConfig,
                                      .openFailed = exitConfigOpen,
                                      .part1Short = exitConfigPart1Short,
                                      .part2Short = exitConfigPart2Short};
    if (const int code = loadConfig(config, ConfigLoadSteps{.testExistence = true, .readPart2 = true},
                                    configCodes, CatalogLockMode::shared);
        code != 0) {
        return code; // the reason is written
    }
    if (!cp437Ready()) {
        std::fprintf(stderr, "kor2html: the C library cannot convert code page 437 (CP437) to UTF-8\n");
        return exitNoConversion;
    }

    startEngine();
    IsamDatabase* databases[3] = {};
    IsamIndex* indexes[3] = {};
    constexpr CatalogDatabase which[3] = {CatalogDatabase::files, CatalogDatabase::catalog,
                                          CatalogDatabase::volume};
    constexpr const char* titles[3] = {"files database", "catalog database", "volume database"};
    constexpr const char* indexNames[3] = {"bbsfiles", "bbscatfn", "volndx"};
    for (size_t i = 0; i < 3; ++i) {
        databases[i] = openCatalogDatabase(config, which[i], CatalogAccess::reading);
        if (databases[i] == nullptr) {
            std::string path;
            databasePath(config, which[i], path);
            std::fprintf(stderr, "kor2html: cannot open the %s %s: %s\n", titles[i], path.c_str(),
                         isamerrmsg(isamerr));
            return exitDatabaseOpen;
        }
        indexes[i] = isamindex(databases[i], indexNames[i]);
        if (indexes[i] == nullptr) {
            std::fprintf(stderr, "kor2html: the %s has no index \"%s\": %s\n", titles[i], indexNames[i],
                         isamerrmsg(isamerr));
            return exitNoIndex;
        }
    }
    cbtaddbuffers(20);

    Site site;
    site.options = options;
    appendHtmlUtf8(options.title, site.title);
    if (!openSite(site.output, options.directory)) {
        std::fprintf(stderr, "kor2html: %s\n", site.output.problem.c_str());
        return exitOutput;
    }
    site.pages.spillDirectory = site.output.directory;
    site.pages.sink = [&site](size_t group, uint32_t page, bool last, const std::string& rows) {
        return writeGroupPage(site, group, page, last, rows);
    };
    setUpCategories(site, config);
    site.firstVolume = site.groups.size();

    Report report;
    readVolumes(site, databases[2], indexes[2], report);
    CatalogWalk catalog;
    catalog.database = databases[1];
    catalog.index = indexes[1];
    if (!report.stopped) {
        walkFiles(site, databases[0], indexes[0], catalog, report);
    }
    std::string volumeList;
    const bool written = !report.stopped && !site.outputFailed && !site.pages.failed &&
                         finishGroups(site.pages) && (finishShard(site), !site.outputFailed) &&
                         writeVolumeList(site, volumeList);
    closeSpill(site.pages);
    if (report.stopped) {
        abandonSite(site.output);
        return exitReadFailed;
    }
    std::string table = "korvoShards=[";
    for (size_t i = 0; i < site.shardKeys.size(); ++i) {
        table += i == 0 ? "\n\"" : ",\n\"";
        table += site.shardKeys[i];
        table += '"';
    }
    table += "];\n";
    if (!written || !putFile(site.output, "search/table.js", table) ||
        !putFile(site.output, "style.css", styleSheet()) ||
        !putFile(site.output, "search.js", searchScript()) ||
        !finishSite(site.output, indexPage(site, config, volumeList))) {
        std::fprintf(stderr, "kor2html: %s\n",
                     site.output.problem.empty() ? "cannot use the spill file" : site.output.problem.c_str());
        abandonSite(site.output);
        return exitOutput;
    }
    if (!options.quiet) {
        std::printf(
            "kor2html: %s files listed; the site in %s: %s files, %s written, %s unchanged, %s removed\n",
            exactSize(site.files).c_str(), site.output.directory.c_str(),
            exactSize(site.output.written.size()).c_str(), exactSize(site.output.filesWritten).c_str(),
            exactSize(site.output.filesUnchanged).c_str(), exactSize(site.output.filesRemoved).c_str());
    }
    return report.skipped ? exitSkipped : exitDone;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int code = parseArguments(argc, argv, options); code >= 0) {
        return code;
    }
    const int code = run(options);
    stopEngine();
    return code;
}
