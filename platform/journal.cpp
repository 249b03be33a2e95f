// The open transaction: covered files, the overlay of held pages, the pending journal records, and
// the steps that make them durable (checkpoint), commit and roll back.
#include "platform/journal.h"

#include "platform/files.h"
#include "platform/journalformat.h"
#include "platform/journalhooks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// A file the transaction covers, known by its absolute host path; every descriptor on it shares it.
struct CoveredFile {
    std::string path;
    bool existed = true;       // it existed when the transaction first met it
    uint32_t originalSize = 0; // its size then
    int32_t number = -1;       // its file record's number; -1 while it has none
    bool recordDurable = false;
    std::vector<bool> journaled; // pages below the original size whose old bytes are journaled
    uint64_t size = 0;           // its size in the transaction, held pages included
    int ownDescriptor = -1;      // the journal's own descriptor on it, for write-back and sync
    size_t heldPages = 0;        // pages of this file in the overlay
    bool changed = false;        // written, truncated or created: synced at commit
    bool renamedAway = false;    // renamed over another file: nothing left to sync under this path
};

struct Transaction {
    std::string journalPath; // absolute host path
    std::string catalog;     // the directory that holds the journal: every covered file lies below it
    int journalDescriptor = -1;
    uint32_t nonce = 0;
    uint64_t journalSize = 0;     // bytes written to the journal file so far
    std::vector<uint8_t> pending; // records not yet written to the journal
    std::vector<CoveredFile> files;
    std::unordered_map<int, size_t> descriptors;                // the caller's descriptors, to files
    std::unordered_map<uint64_t, std::vector<uint8_t>> overlay; // held pages: file index << 32 | page
    size_t overlayBytes = 0;
    size_t overlayLimit = journalOverlayLimit;
    std::set<std::string> directoriesToSync; // of files created or replaced, synced at commit
    bool broken = false;
};

std::optional<Transaction> transaction;
bool insideJournal = false;

void updateIntercepting() {
    journalIntercepting = transaction.has_value() && !insideJournal;
}
JournalStatistics statistics;

// Marks the journal's own file calls, which files.h then performs plainly.
class OwnCalls {
  public:
    OwnCalls() : previous_(insideJournal) {
        insideJournal = true;
        updateIntercepting();
    }
    ~OwnCalls() {
        insideJournal = previous_;
        updateIntercepting();
    }
    OwnCalls(const OwnCalls&) = delete;
    OwnCalls& operator=(const OwnCalls&) = delete;

  private:
    bool previous_;
};

uint64_t overlayKey(size_t file, uint64_t page) {
    return (static_cast<uint64_t>(file) << 32) | page;
}

// Whether a file can be covered: it lies below the catalog, and is not the journal itself.
bool insideCatalog(const Transaction& t, const std::string& path) {
    return path != t.journalPath && !pathInCatalog(t.catalog, path).empty();
}

std::optional<size_t> findFile(const Transaction& t, const std::string& path) {
    for (size_t i = 0; i < t.files.size(); ++i) {
        if (t.files[i].path == path) {
            return i;
        }
    }
    return std::nullopt;
}

// The file of that path, added with its present size when the transaction meets it first.
size_t coverFile(Transaction& t, const std::string& path) {
    if (const std::optional<size_t> known = findFile(t, path)) {
        return *known;
    }
    CoveredFile file;
    file.path = path;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        file.originalSize = static_cast<uint32_t>(std::min<off_t>(info.st_size, UINT32_MAX));
    } else {
        file.existed = false;
    }
    file.size = file.originalSize;
    file.journaled.assign((static_cast<uint64_t>(file.originalSize) + journalPageSize - 1) / journalPageSize,
                          false);
    t.files.push_back(std::move(file));
    return t.files.size() - 1;
}

// The journal's descriptor on a file, opened when first needed.
int ownDescriptor(CoveredFile& file) {
    if (file.ownDescriptor < 0) {
        OwnCalls own;
        file.ownDescriptor = fileOpen(file.path);
    }
    return file.ownDescriptor;
}

void breakTransaction(Transaction& t) {
    t.broken = true;
}

// Appends the file record of a file that has none yet.
void recordFile(Transaction& t, CoveredFile& file) {
    if (file.number >= 0) {
        return;
    }
    // Named relative to the catalog, so that a catalog moved or copied with its journal is restored
    // where it is then; every covered file lies below it.
    const std::string relative = pathInCatalog(t.catalog, file.path);
    file.number = static_cast<int32_t>(
        std::count_if(t.files.begin(), t.files.end(), [](const CoveredFile& f) { return f.number >= 0; }));
    const JournalRecordHead head{.kind = JournalRecordKind::file,
                                 .flags = file.existed ? uint8_t{0} : journalFileWasAbsent,
                                 .file = static_cast<uint16_t>(file.number),
                                 .value = file.originalSize,
                                 .size = static_cast<uint32_t>(relative.size())};
    appendJournalRecord(t.pending, t.nonce, head,
                        std::span(reinterpret_cast<const uint8_t*>(relative.data()), relative.size()));
}

// Reads the present bytes of a page from the file (zero bytes past its end). False on a read error.
bool readPage(CoveredFile& file, uint64_t page, std::vector<uint8_t>& content) {
    content.assign(journalPageSize, 0);
    const int fd = ownDescriptor(file);
    if (fd < 0) {
        return !file.existed && file.originalSize == 0;
    }
    OwnCalls own;
    uint32_t done = 0;
    while (done < journalPageSize) {
        const int32_t got = fileReadAt(fd, static_cast<uint32_t>(page * journalPageSize + done),
                                       content.data() + done, journalPageSize - done);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<uint32_t>(got);
    }
    return true;
}

// Appends the page record of a page below the original size; content holds the page's bytes.
void journalPage(Transaction& t, CoveredFile& file, uint64_t page, const std::vector<uint8_t>& content) {
    const uint64_t start = page * journalPageSize;
    const uint32_t length =
        static_cast<uint32_t>(std::min<uint64_t>(journalPageSize, file.originalSize - start));
    const JournalRecordHead head{.kind = JournalRecordKind::page,
                                 .flags = 0,
                                 .file = static_cast<uint16_t>(file.number),
                                 .value = static_cast<uint32_t>(start),
                                 .size = length};
    appendJournalRecord(t.pending, t.nonce, head, std::span(content.data(), length));
    file.journaled[page] = true;
}

int syncCounted(int fd) {
    ++statistics.syncs;
    OwnCalls own;
    return fileSync(fd);
}

int syncDirectoryCounted(const std::string& path) {
    ++statistics.syncs;
    OwnCalls own;
    return fileSyncDirectory(path);
}

// Writes the pending records and syncs the journal (and, once, its directory), then writes every
// held page to its file. Returns 1, or -1 with the transaction broken.
int checkpoint(Transaction& t) {
    if (t.broken) {
        errno = EIO;
        return -1;
    }
    OwnCalls own;
    if (!t.pending.empty()) {
        const bool creating = t.journalDescriptor < 0;
        if (creating) {
            t.journalDescriptor = fileCreate(t.journalPath);
            if (t.journalDescriptor < 0) {
                breakTransaction(t);
                return -1;
            }
            const std::vector<uint8_t> header = journalHeader(t.nonce);
            t.pending.insert(t.pending.begin(), header.begin(), header.end());
        }
        size_t done = 0;
        while (done < t.pending.size()) {
            const int32_t wrote =
                fileWriteAt(t.journalDescriptor, static_cast<uint32_t>(t.journalSize + done),
                            t.pending.data() + done, static_cast<uint32_t>(t.pending.size() - done));
            if (wrote <= 0) {
                breakTransaction(t);
                return -1;
            }
            done += static_cast<size_t>(wrote);
        }
        t.journalSize += t.pending.size();
        statistics.journalBytes = t.journalSize;
        if (syncCounted(t.journalDescriptor) != 0 || (creating && syncDirectoryCounted(t.journalPath) != 0)) {
            breakTransaction(t);
            return -1;
        }
        t.pending.clear();
        for (CoveredFile& file : t.files) {
            file.recordDurable = file.number >= 0;
        }
    }
    if (t.overlay.empty()) {
        return 1;
    }
    ++statistics.checkpoints;
    std::vector<uint64_t> keys;
    keys.reserve(t.overlay.size());
    for (const auto& held : t.overlay) {
        keys.push_back(held.first);
    }
    std::sort(keys.begin(), keys.end());
    for (const uint64_t key : keys) {
        CoveredFile& file = t.files[key >> 32];
        const uint64_t start = (key & 0xFFFFFFFFu) * journalPageSize;
        if (start >= file.size) {
            continue;
        }
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(journalPageSize, file.size - start));
        const int fd = ownDescriptor(file);
        if (fd < 0 || fileWriteAt(fd, static_cast<uint32_t>(start), t.overlay[key].data(), length) !=
                          static_cast<int32_t>(length)) {
            breakTransaction(t);
            return -1;
        }
    }
    t.overlay.clear();
    t.overlayBytes = 0;
    for (CoveredFile& file : t.files) {
        file.heldPages = 0;
    }
    return 1;
}

// Journals every page of the file's original bytes not journaled yet, before a step that destroys
// them, and makes the journal durable. 1, or -1 with the transaction broken.
int journalWholeFile(Transaction& t, CoveredFile& file) {
    if (t.broken) {
        errno = EIO;
        return -1;
    }
    recordFile(t, file);
    std::vector<uint8_t> content;
    for (uint64_t page = 0; page < file.journaled.size(); ++page) {
        if (file.journaled[page]) {
            continue;
        }
        const auto held = t.overlay.find(overlayKey(static_cast<size_t>(&file - t.files.data()), page));
        if (held != t.overlay.end()) {
            continue; // a held page below the original size was journaled when it was first held
        }
        if (!readPage(file, page, content)) {
            breakTransaction(t);
            return -1;
        }
        journalPage(t, file, page, content);
    }
    return checkpoint(t);
}

void closeOwnDescriptor(CoveredFile& file) {
    if (file.ownDescriptor >= 0) {
        OwnCalls own;
        fileClose(file.ownDescriptor);
        file.ownDescriptor = -1;
    }
}

void endTransaction() {
    Transaction& t = *transaction;
    for (CoveredFile& file : t.files) {
        closeOwnDescriptor(file);
    }
    if (t.journalDescriptor >= 0) {
        OwnCalls own;
        fileClose(t.journalDescriptor);
    }
    transaction.reset();
    updateIntercepting();
}

Transaction& current() {
    return *transaction;
}

CoveredFile& fileOf(int fd) {
    Transaction& t = current();
    return t.files[t.descriptors.at(fd)];
}

} // namespace

int journalBegin(std::string_view journalName, uint32_t overlayLimit) {
    if (transaction || fileExists(journalName)) {
        return -1;
    }
    const std::string path = absoluteHostPath(hostPath(journalName));
    if (path.empty()) {
        return -1;
    }
    Transaction t;
    t.journalPath = path;
    t.catalog = hostParent(path);
    t.overlayLimit = std::max(overlayLimit, journalPageSize);
    std::random_device random;
    t.nonce = random();
    statistics = JournalStatistics{};
    transaction = std::move(t);
    updateIntercepting();
    return 1;
}

bool journalActive() {
    return transaction.has_value();
}

int journalCommit() {
    if (!transaction) {
        return -1;
    }
    Transaction& t = current();
    const bool wroteNothing = t.journalDescriptor < 0 && t.pending.empty() && t.overlay.empty();
    if (!wroteNothing) {
        if (checkpoint(t) != 1) {
            return -1;
        }
        for (CoveredFile& file : t.files) {
            if (file.changed && !file.renamedAway) {
                const int fd = ownDescriptor(file);
                if (fd >= 0 ? syncCounted(fd) != 0 : file.existed) {
                    breakTransaction(t);
                    return -1;
                }
            }
        }
        for (const std::string& directory : t.directoriesToSync) {
            if (syncDirectoryCounted(directory + "/.") != 0) {
                breakTransaction(t);
                return -1;
            }
        }
        OwnCalls own;
        if (t.journalDescriptor >= 0) {
            fileClose(t.journalDescriptor);
            t.journalDescriptor = -1;
            // The commit: once the journal is gone, no playback undoes the transaction.
            if (fileDelete(t.journalPath) != 0) {
                breakTransaction(t);
                return -1;
            }
            if (syncDirectoryCounted(t.journalPath) != 0) {
                // Committed, but a power loss before the directory reaches the disk could bring the
                // journal back and undo the transaction: not reported as success.
                endTransaction();
                return 0;
            }
        }
    }
    endTransaction();
    return 1;
}

int journalRollback() {
    if (!transaction) {
        return 1;
    }
    Transaction& t = current();
    t.overlay.clear();
    t.pending.clear();
    for (CoveredFile& file : t.files) {
        closeOwnDescriptor(file);
    }
    int result = 1;
    if (t.journalDescriptor >= 0) {
        {
            OwnCalls own;
            fileClose(t.journalDescriptor);
        }
        t.journalDescriptor = -1;
        const std::string journalPath = t.journalPath;
        const std::vector<CoveredFile> files = t.files;
        transaction.reset();
        updateIntercepting();
        const JournalRecovery recovered = journalRecover(journalPath);
        result = recovered == JournalRecovery::failed ? -1 : 1;
        // Files created before their record reached the journal are not named in it.
        for (const CoveredFile& file : files) {
            if (!file.existed && !file.renamedAway && fileExists(file.path) && fileDelete(file.path) != 0) {
                result = -1;
            }
        }
        return result;
    }
    for (const CoveredFile& file : t.files) {
        OwnCalls own;
        if (!file.existed && !file.renamedAway && fileExists(file.path) && fileDelete(file.path) != 0) {
            result = -1;
        }
    }
    endTransaction();
    return result;
}

JournalStatistics journalStatistics() {
    return statistics;
}

bool journalIntercepting = false;

bool journalCovers(int fd) {
    return transaction->descriptors.contains(fd);
}

bool journalOpened(int fd, const std::string& hostPath) {
    Transaction& t = current();
    const std::string path = absoluteHostPath(hostPath);
    if (path.empty()) {
        return false;
    }
    if (!insideCatalog(t, path)) {
        errno = EXDEV;
        return false;
    }
    t.descriptors[fd] = coverFile(t, path);
    return true;
}

int journalBeforeCreate(const std::string& hostPath) {
    Transaction& t = current();
    const std::string path = absoluteHostPath(hostPath);
    if (path.empty() || t.broken) {
        errno = t.broken ? EIO : ENOENT;
        return -1;
    }
    if (!insideCatalog(t, path)) {
        errno = EXDEV;
        return -1;
    }
    CoveredFile& file = t.files[coverFile(t, path)];
    if (!fileExists(path)) {
        // Its record is durable before the file appears, so that a playback deletes it again.
        recordFile(t, file);
        t.directoriesToSync.insert(hostParent(path));
        return checkpoint(t) == 1 ? 0 : -1;
    }
    // The file is cut to 0 bytes: every old byte must be durable in the journal first.
    return journalWholeFile(t, file) == 1 ? 0 : -1;
}

bool journalCreated(int fd, const std::string& hostPath) {
    Transaction& t = current();
    const std::optional<size_t> index = findFile(t, absoluteHostPath(hostPath));
    if (!index) {
        return false;
    }
    CoveredFile& file = t.files[*index];
    // Held pages of an earlier content are void now.
    std::erase_if(t.overlay, [&](const auto& held) { return (held.first >> 32) == *index; });
    t.overlayBytes -= file.heldPages * journalPageSize;
    file.heldPages = 0;
    file.size = 0;
    file.changed = true;
    t.descriptors[fd] = *index;
    return true;
}

int journalBeforeReplace(const std::string& toHost) {
    Transaction& t = current();
    if (t.broken) {
        errno = EIO;
        return -1;
    }
    const std::string to = absoluteHostPath(toHost);
    if (to.empty()) {
        return -1;
    }
    if (!insideCatalog(t, to)) {
        errno = EXDEV;
        return -1;
    }
    if (fileExists(to)) {
        CoveredFile& target = t.files[coverFile(t, to)];
        if (journalWholeFile(t, target) != 1) {
            return -1;
        }
    }
    // The held pages of the file renamed, and of every other file, reach the disk before it moves.
    if (checkpoint(t) != 1) {
        return -1;
    }
    t.directoriesToSync.insert(hostParent(to));
    return 0;
}

void journalReplaced(const std::string& fromHost, const std::string& toHost) {
    Transaction& t = current();
    if (const std::optional<size_t> source = findFile(t, absoluteHostPath(fromHost))) {
        t.files[*source].renamedAway = true;
    }
    if (const std::optional<size_t> index = findFile(t, absoluteHostPath(toHost))) {
        CoveredFile& target = t.files[*index];
        // The journal's descriptor still reaches the old file; the path names the new one now.
        closeOwnDescriptor(target);
        struct stat info;
        target.size = stat(target.path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
        target.changed = true;
        target.renamedAway = false;
    }
}

bool journalAllowsRemoval(const std::string& hostPath) {
    Transaction& t = current();
    const std::optional<size_t> index = findFile(t, absoluteHostPath(hostPath));
    // A file the transaction created goes at a rollback anyway.
    return !index || !t.files[*index].existed;
}

int32_t journalReadAt(int fd, uint32_t offset, void* buffer, uint32_t count) {
    Transaction& t = current();
    const size_t index = t.descriptors.at(fd);
    CoveredFile& file = t.files[index];
    OwnCalls own;
    if (file.heldPages == 0) {
        return fileReadAt(fd, offset, buffer, count);
    }
    count = static_cast<uint32_t>(std::min<uint64_t>(count, INT32_MAX));
    if (offset >= file.size) {
        return 0;
    }
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(offset) + count, file.size);
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t position = offset;
    while (position < end) {
        const uint64_t page = position / journalPageSize;
        const uint64_t pieceEnd = std::min(end, (page + 1) * journalPageSize);
        const size_t length = static_cast<size_t>(pieceEnd - position);
        uint8_t* target = bytes + (position - offset);
        const auto held = t.overlay.find(overlayKey(index, page));
        if (held != t.overlay.end()) {
            std::memcpy(target, held->second.data() + (position - page * journalPageSize), length);
        } else {
            size_t done = 0;
            while (done < length) {
                const int32_t got = fileReadAt(fd, static_cast<uint32_t>(position + done), target + done,
                                               static_cast<uint32_t>(length - done));
                if (got < 0) {
                    return -1;
                }
                if (got == 0) {
                    // Past the end of the file on disk, inside the size its held pages give it.
                    std::memset(target + done, 0, length - done);
                    break;
                }
                done += static_cast<size_t>(got);
            }
        }
        position = pieceEnd;
    }
    return static_cast<int32_t>(end - offset);
}

int32_t journalWriteAt(int fd, uint32_t offset, const void* buffer, uint32_t count) {
    Transaction& t = current();
    const size_t index = t.descriptors.at(fd);
    CoveredFile& file = t.files[index];
    if (t.broken) {
        errno = EIO;
        return -1;
    }
    count =
        static_cast<uint32_t>(std::min<uint64_t>(count, std::min<uint64_t>(INT32_MAX, UINT32_MAX - offset)));
    if (count == 0) {
        return 0;
    }
    recordFile(t, file);
    file.changed = true;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const uint64_t end = static_cast<uint64_t>(offset) + count;
    uint64_t position = offset;
    std::vector<uint8_t> content;
    while (position < end) {
        const uint64_t page = position / journalPageSize;
        const uint64_t pageStart = page * journalPageSize;
        const uint64_t pieceEnd = std::min(end, pageStart + journalPageSize);
        const uint8_t* source = bytes + (position - offset);
        auto held = t.overlay.find(overlayKey(index, page));
        if (held == t.overlay.end()) {
            const bool oldBytesUnsaved = page < file.journaled.size() && !file.journaled[page];
            if (oldBytesUnsaved || !file.recordDurable) {
                if (!readPage(file, page, content)) {
                    breakTransaction(t);
                    return -1;
                }
                if (oldBytesUnsaved) {
                    journalPage(t, file, page, content);
                }
                held = t.overlay.emplace(overlayKey(index, page), std::move(content)).first;
                t.overlayBytes += journalPageSize;
                ++file.heldPages;
            }
        }
        if (held != t.overlay.end()) {
            std::memcpy(held->second.data() + (position - pageStart), source,
                        static_cast<size_t>(pieceEnd - position));
        } else {
            // The old bytes are durable in the journal, or the page lies past the original size.
            OwnCalls own;
            const uint32_t length = static_cast<uint32_t>(pieceEnd - position);
            if (fileWriteAt(fd, static_cast<uint32_t>(position), source, length) !=
                static_cast<int32_t>(length)) {
                breakTransaction(t);
                return -1;
            }
        }
        position = pieceEnd;
    }
    file.size = std::max(file.size, end);
    if (t.overlayBytes >= t.overlayLimit && checkpoint(t) != 1) {
        return -1;
    }
    return static_cast<int32_t>(count);
}

int32_t journalRead(int fd, void* buffer, uint32_t count) {
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0 || position > UINT32_MAX) {
        return -1;
    }
    const int32_t got = journalReadAt(fd, static_cast<uint32_t>(position), buffer, count);
    if (got > 0) {
        lseek(fd, position + got, SEEK_SET);
    }
    return got;
}

int32_t journalWrite(int fd, const void* buffer, uint32_t count) {
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0 || position > UINT32_MAX) {
        return -1;
    }
    const int32_t wrote = journalWriteAt(fd, static_cast<uint32_t>(position), buffer, count);
    if (wrote > 0) {
        lseek(fd, position + wrote, SEEK_SET);
    }
    return wrote;
}

int64_t journalSeekEnd(int fd) {
    const uint64_t size = fileOf(fd).size;
    const off_t position = lseek(fd, static_cast<off_t>(size), SEEK_SET);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

int journalTruncate(int fd, uint32_t size) {
    Transaction& t = current();
    CoveredFile& file = fileOf(fd);
    if (journalWholeFile(t, file) != 1) {
        return -1;
    }
    OwnCalls own;
    if (fileTruncate(fd, size) != 0) {
        breakTransaction(t);
        return -1;
    }
    file.size = size;
    file.changed = true;
    return 0;
}

int journalSync(int fd) {
    Transaction& t = current();
    if (checkpoint(t) != 1) {
        return -1;
    }
    return syncCounted(fd);
}

void journalClosing(int fd) {
    current().descriptors.erase(fd);
}
