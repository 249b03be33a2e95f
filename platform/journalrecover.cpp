// Playing back a hot journal: the old bytes of its valid records go back into the files it names,
// each file is cut back to its original size, files created by the transaction are deleted, and the
// journal is removed last, so that a playback cut short is simply repeated.
#include "platform/files.h"
#include "platform/journal.h"
#include "platform/journalformat.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// A file named by a valid file record.
struct RestoredFile {
    std::string path;
    bool existed;
    uint32_t originalSize;
    int descriptor = -1;
    bool missing = false; // it existed but is gone now: there is nothing to write into
};

// Reads exactly count bytes at offset; false when fewer are there.
bool readExactly(int fd, uint64_t offset, uint8_t* buffer, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        if (offset + done > UINT32_MAX) {
            return false;
        }
        const int32_t got = fileReadAt(fd, static_cast<uint32_t>(offset + done), buffer + done, count - done);
        if (got <= 0) {
            return false;
        }
        done += static_cast<uint32_t>(got);
    }
    return true;
}

// Opens a file to restore when first needed. False when it exists but cannot be opened.
bool openRestored(RestoredFile& file) {
    if (file.descriptor >= 0 || file.missing) {
        return true;
    }
    file.descriptor = fileOpen(file.path);
    if (file.descriptor >= 0) {
        return true;
    }
    file.missing = !fileExists(file.path);
    return file.missing;
}

// Whether a record head keeps the rules of the format, given the file records read before it.
bool recordFits(const JournalRecordHead& head, const std::vector<RestoredFile>& files) {
    if (head.kind == JournalRecordKind::file) {
        return (head.flags & ~journalFileWasAbsent) == 0 && head.file == files.size() && head.size >= 1 &&
               head.size <= journalPathLimit && ((head.flags & journalFileWasAbsent) == 0 || head.value == 0);
    }
    if (head.flags != 0 || head.file >= files.size() || head.size == 0 || head.size > journalPageSize ||
        head.value % journalPageSize != 0) {
        return false;
    }
    const RestoredFile& file = files[head.file];
    return file.existed && static_cast<uint64_t>(head.value) + head.size <= file.originalSize;
}

// A valid page record: its head and where its old bytes lie in the journal.
struct PageRecord {
    JournalRecordHead head;
    uint64_t payloadOffset;
};

} // namespace

JournalRecovery journalRecover(std::string_view journalName) {
    if (!fileExists(journalName)) {
        return JournalRecovery::none;
    }
    const std::string catalog = journalCatalog(hostPath(journalName));
    const int journal = fileOpen(journalName);
    if (journal < 0 || catalog.empty()) {
        if (journal >= 0) {
            fileClose(journal);
        }
        return JournalRecovery::failed;
    }
    std::vector<uint8_t> bytes(journalHeaderSize);
    uint32_t nonce = 0;
    uint16_t version = 0;
    if (!readExactly(journal, 0, bytes.data(), journalHeaderSize) ||
        !readJournalHeader(bytes, nonce, version)) {
        // The header is synced with the first records, before any data write: nothing was changed.
        fileClose(journal);
        const bool removed = fileDelete(journalName) == 0 && fileSyncDirectory(journalName) == 0;
        return removed ? JournalRecovery::discarded : JournalRecovery::failed;
    }

    // First the valid records are read and every file they name is found inside the catalog; only
    // then is anything written.
    std::vector<RestoredFile> files;
    std::vector<PageRecord> pages;
    uint64_t offset = journalHeaderSize;
    while (true) {
        JournalRecordHead head{};
        bytes.resize(journalRecordHeadSize);
        if (!readExactly(journal, offset, bytes.data(), journalRecordHeadSize) ||
            !readJournalRecordHead(bytes, head) || !recordFits(head, files)) {
            break;
        }
        bytes.resize(journalRecordHeadSize + head.size + journalChecksumSize);
        if (!readExactly(journal, offset + journalRecordHeadSize, bytes.data() + journalRecordHeadSize,
                         head.size + journalChecksumSize) ||
            !journalRecordVerifies(bytes, nonce)) {
            break;
        }
        if (head.kind == JournalRecordKind::file) {
            const std::optional<std::string> path = journalFilePath(
                version, catalog,
                std::string_view(reinterpret_cast<const char*>(bytes.data() + journalRecordHeadSize),
                                 head.size));
            if (!path) {
                fileClose(journal);
                return JournalRecovery::refused;
            }
            files.push_back(RestoredFile{.path = *path,
                                         .existed = (head.flags & journalFileWasAbsent) == 0,
                                         .originalSize = head.value});
        } else {
            pages.push_back(PageRecord{head, offset + journalRecordHeadSize});
        }
        offset += bytes.size();
    }

    bool failed = false;
    for (const PageRecord& page : pages) {
        RestoredFile& file = files[page.head.file];
        bytes.resize(page.head.size);
        if (!readExactly(journal, page.payloadOffset, bytes.data(), page.head.size) || !openRestored(file)) {
            failed = true;
            break;
        }
        if (file.descriptor >= 0 && fileWriteAt(file.descriptor, page.head.value, bytes.data(),
                                                page.head.size) != static_cast<int32_t>(page.head.size)) {
            failed = true;
            break;
        }
    }

    std::set<std::string> deletedFrom;
    for (RestoredFile& file : files) {
        if (!failed && !file.existed) {
            if (fileExists(file.path)) {
                failed = fileDelete(file.path) != 0;
                deletedFrom.insert(file.path);
            }
        } else if (!failed && openRestored(file) && file.descriptor >= 0) {
            failed = fileTruncate(file.descriptor, file.originalSize) != 0 || fileSync(file.descriptor) != 0;
        } else if (!failed) {
            failed = !file.missing;
        }
        if (file.descriptor >= 0) {
            fileClose(file.descriptor);
            file.descriptor = -1;
        }
    }
    for (const std::string& path : deletedFrom) {
        failed = failed || fileSyncDirectory(path) != 0;
    }
    fileClose(journal);
    // Only a complete playback may remove the journal: until then it is played back again next time.
    if (failed || fileDelete(journalName) != 0 || fileSyncDirectory(journalName) != 0) {
        return JournalRecovery::failed;
    }
    return JournalRecovery::restored;
}
