// Copying a database into a packed one, removing a database's files and renaming them, and the
// progress callback that a copy or an index build calls between records.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"
#include "platform/endian.h"
#include "platform/files.h"

IsamProgress isamprogresscallback = nullptr;

namespace {

int failWith(int16_t code) {
    isamerr = code;
    return -1;
}

bool isOpen(const std::string& dataFileName) {
    for (const IsamDatabase* open = isamstate.databases; open != nullptr; open = open->next) {
        if (open->dataFileName == dataFileName) {
            return true;
        }
    }
    return false;
}

// The block size for the destination's index file: the given one, or that of the source's index file
// (512 when it cannot be read). 1, or -1 with 16 when the source's index file name cannot be built.
int destinationBlockSize(const char* source, int16_t requested, int16_t* blockSize) {
    if (requested != 0) {
        *blockSize = requested;
        return 1;
    }
    std::string indexFileName;
    if (!isamnormalise(source, ".IDX", indexFileName)) {
        return failWith(isamBadName);
    }
    const int32_t size = cbtblocksize(indexFileName.c_str());
    *blockSize = size > 0 && size <= INT16_MAX ? static_cast<int16_t>(size) : 512;
    return 1;
}

// Defines every named index of the source on the destination, in the order of the source's index
// list, with the progress callback off. 1, or -1 with the failure's code.
int copyIndexes(IsamDatabase* source, IsamDatabase* destination) {
    const IsamProgress progress = isamprogresscallback;
    isamprogresscallback = nullptr;
    int result = 1;
    for (IsamIndex* index = source->indexes; index != nullptr && result == 1; index = index->next) {
        if (index->name == isamPhysicalIndexName) {
            continue;
        }
        const char* const* fields = isamindexfields(source, index);
        if (fields == nullptr || isamaddindex(destination, index->name.c_str(), fields) != 1) {
            result = -1;
        }
    }
    isamprogresscallback = progress;
    return result;
}

// The addresses of the live records of a data file's chain of blocks, in file order, as the physical
// walk meets them: from the first block address, each block after the one before, a negative length
// word a free block, a length word of 0 in the first block the end of the data; the walk ends where no
// length word can be read. The file is read in large pieces. 1, or -1 with 7 or 5.
int liveAddresses(const IsamDatabase* database, std::vector<RecordAddress>& addresses) try {
    constexpr uint32_t pieceBytes = 1u << 16;
    std::vector<uint8_t> piece(pieceBytes);
    uint32_t pieceStart = 0;
    uint32_t pieceLength = 0;
    uint64_t address = database->firstBlockAddress;
    for (bool first = true; address + isamLengthWordBytes <= UINT32_MAX; first = false) {
        if (address < pieceStart || address + isamLengthWordBytes > uint64_t{pieceStart} + pieceLength) {
            pieceStart = static_cast<uint32_t>(address);
            const int32_t read = fileReadAt(database->dataFile, pieceStart, piece.data(), pieceBytes);
            if (read < 0) {
                return failWith(isamIoError);
            }
            pieceLength = static_cast<uint32_t>(read);
            if (pieceLength < isamLengthWordBytes) {
                break;
            }
        }
        const int16_t length = loadI16(piece.data() + (address - pieceStart));
        if (length == 0 && first) {
            break;
        }
        if (length >= 0) {
            addresses.push_back(static_cast<RecordAddress>(address));
        }
        address += isamLengthWordBytes + static_cast<uint64_t>(length < 0 ? -int32_t{length} : length);
    }
    return 1;
} catch (const std::bad_alloc&) {
    return failWith(isamNoMemory);
}

// Whether the records copied are exactly the live records of the source's data file, each once: an
// index that has lost entries, holds an entry twice or leads into the middle of a block ends its walk
// without an error, so the walk's end alone does not show that every record was copied. 1, or -1
// with 12 (the index does not match its data), 7 or 5.
int copiedEveryRecord(const IsamDatabase* source, std::vector<RecordAddress>& copied) {
    std::vector<RecordAddress> live;
    if (liveAddresses(source, live) != 1) {
        return -1;
    }
    std::sort(copied.begin(), copied.end());
    return copied == live ? 1 : failWith(isamCorrupted);
}

// The walk's current record as isamreclen, isamcurrentaddress and isamread give it, in turn, to a
// buffer grown to its length word's size: its address, and its body in buffer split into fields, with
// one look-up of the index's entry and one read of the length word. A buffer of the length word's size
// loses nothing: the last byte of a body is a NUL or slack. 1, or -1 with isamerr (the index's state,
// taken from its handle, when it is on no record).
int readCurrent(IsamDatabase* source, IsamIndex* order, RecordAddress* address, std::vector<char>& buffer,
                std::vector<char*>& fields) {
    isamerr = isamOk;
    if (isamcheckindex(source, order) != 1 || isamcurrentaddress(order, address) != 1) {
        return -1;
    }
    order->cursorState = isamOnRecord;
    int16_t word = 0;
    // A negative length word is a free block: an index entry that leads there is damaged.
    if (isamreadlength(source, *address, &word) != 1 || word < 0) {
        return failWith(isamIoError);
    }
    if (static_cast<size_t>(word) > buffer.size()) {
        buffer.resize(static_cast<size_t>(word));
    }
    if (order->tag == isamPhysicalIndexTag && *address == 0) {
        return failWith(isamNoCurrent);
    }
    return isamreadbody(source, *address, word, fields.data(), buffer.data(),
                        static_cast<uint16_t>(buffer.size()));
}

// Adds every record of the source to the destination in the order of the index, calling the progress
// callback after each. The new destination has no free space, so each record goes at the end of its
// data file. 1 when the walk ended past the last record and the records copied are the live records
// of the source's data file, -1 otherwise (the records copied so far stay).
int copyRecordsGathered(IsamDatabase* source, IsamIndex* order, IsamDatabase* destination) try {
    std::vector<char*> fields(static_cast<size_t>(source->fieldCount) + 1, nullptr);
    std::vector<char> buffer(1);
    std::vector<RecordAddress> copied;
    uint32_t count = 1;
    int step = isamfirst(source, order);
    while (step == 1) {
        RecordAddress address = 0;
        if (readCurrent(source, order, &address, buffer, fields) != 1 ||
            isamappend(destination, fields.data()) != 1) {
            return -1;
        }
        copied.push_back(address);
        if (isamprogresscallback != nullptr) {
            isamprogresscallback(count);
        }
        step = isamnext(source, order);
        ++count;
    }
    if (step != isamAfterLast) {
        return -1;
    }
    return copiedEveryRecord(source, copied);
} catch (const std::bad_alloc&) {
    return failWith(isamNoMemory);
}

// copyRecordsGathered with the destination's appends gathered: written in runs rather than one
// system call per record. The copy fails when the last run cannot be written.
int copyRecords(IsamDatabase* source, IsamIndex* order, IsamDatabase* destination) {
    if (isamgatherappends(destination) != 1) {
        return failWith(isamIoError);
    }
    int result = copyRecordsGathered(source, order, destination);
    if (isamendappends(destination) != 1 && result == 1) {
        result = failWith(isamIoError);
    }
    return result;
}

} // namespace

void isamprogress(IsamProgress callback) {
    isamerr = isamOk;
    isamprogresscallback = callback;
}

int isamcopy(const char* source, const char* destination, const char* indexName, int16_t blockSize) {
    std::string sourceName;
    std::string destinationName;
    try {
        if (!isamnormalise(source, ".DB", sourceName) ||
            !isamnormalise(destination, ".DB", destinationName)) {
            return failWith(isamBadName);
        }
    } catch (const std::bad_alloc&) {
        return failWith(isamNoMemory);
    }
    if (sourceName == destinationName) {
        return failWith(isamCopyToSelf);
    }
    IsamDatabase* from = isamopen(source);
    if (from == nullptr) {
        return -1;
    }
    // A source opened without its index file (isamerr set) can only be walked in file order.
    IsamIndex* order = nullptr;
    if (indexName != nullptr && isamerr == isamOk) {
        order = isamindex(from, indexName);
        if (order == nullptr) {
            isamclose(from);
            return failWith(isamUnknownIndex);
        }
    }
    for (IsamIndex* index = from->indexes; order == nullptr && index != nullptr; index = index->next) {
        if (index->tag == isamPhysicalIndexTag) {
            order = index;
        }
    }
    int16_t size = 0;
    if (destinationBlockSize(source, blockSize, &size) != 1) {
        isamclose(from);
        return failWith(isamBadName);
    }
    IsamDatabase* to = isamcreate(destination, size, from->fieldNames.data());
    if (to == nullptr || copyIndexes(from, to) != 1) {
        const int16_t failure = isamerr;
        if (to != nullptr) {
            isamclose(to);
        }
        isamclose(from);
        return failWith(failure);
    }
    int result = order != nullptr ? copyRecords(from, order, to) : failWith(isamBadIndex);
    int16_t code = isamerr;
    isamclose(from);
    // The copy is complete only once its files are written: a destination that cannot be closed
    // cleanly fails the copy.
    if (isamclose(to) != 1) {
        result = -1;
        code = isamerr;
    }
    isamerr = code;
    return result;
}

int isamremove(const char* path) {
    isamerr = isamOk;
    std::string dataFileName;
    std::string indexFileName;
    try {
        if (!isamnormalise(path, ".DB", dataFileName)) {
            return failWith(isamBadName);
        }
        if (isOpen(dataFileName)) {
            return failWith(isamInUse);
        }
        if (!isamnormalise(path, ".IDX", indexFileName)) {
            return failWith(isamBadName);
        }
    } catch (const std::bad_alloc&) {
        return failWith(isamNoMemory);
    }
    int result = 1;
    if (fileDelete(dataFileName) != 0) {
        result = failWith(isamNotFound);
    }
    if (fileDelete(indexFileName) != 0) {
        result = failWith(isamNotFound);
    }
    return result;
}

int isamrename(const char* oldPath, const char* newPath) {
    isamerr = isamOk;
    std::string oldData;
    std::string newData;
    std::string oldIndex;
    std::string newIndex;
    try {
        if (!isamnormalise(oldPath, ".DB", oldData) || !isamnormalise(newPath, ".DB", newData)) {
            return failWith(isamBadName);
        }
        if (isOpen(oldData) || isOpen(newData)) {
            return failWith(isamInUse);
        }
        if (!isamnormalise(oldPath, ".IDX", oldIndex) || !isamnormalise(newPath, ".IDX", newIndex)) {
            return failWith(isamBadName);
        }
    } catch (const std::bad_alloc&) {
        return failWith(isamNoMemory);
    }
    if (fileRename(oldData, newData) != 0) {
        return failWith(isamCannotRename);
    }
    if (fileRename(oldIndex, newIndex) != 0) {
        fileRename(newData, oldData);
        return failWith(isamCannotRename);
    }
    return 1;
}
