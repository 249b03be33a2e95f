// Adding, updating and deleting records. Each change checks that every index key of the new record
// fits before it writes anything, writes the data file first, then brings every named index into step
// with the record's values and address; a failure in one index does not stop the others. Update and delete
// read the old record into a scratch record first, from which the old index keys are built.
#include <cstring>
#include <new>
#include <vector>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"
#include "platform/endian.h"
#include "platform/files.h"

namespace {

// The largest record body: its length word is a signed 16-bit number, and a negative one would mark
// the block as free and cut the data chain there.
constexpr size_t largestBody = 32767;

int failWith(int16_t code) {
    isamerr = code;
    return -1;
}

bool isPhysical(const IsamIndex* index) {
    return index->tag == isamPhysicalIndexTag;
}

// The values of a record, one per field: a null entry ends the caller's table, and it and every later
// field are written as empty values, so that the keys built from this table are the keys that a later
// update or delete builds from the record as read back.
// The table lives in recordValues, reused by every change (none runs inside another): the reference
// stays good until the next call.
std::vector<const char*> recordValues;

const std::vector<const char*>& completeValues(const IsamDatabase* database, const char* const* fields) {
    std::vector<const char*>& values = recordValues;
    values.assign(static_cast<size_t>(database->fieldCount) + 1, nullptr);
    bool ended = fields == nullptr;
    for (int16_t field = 0; field < database->fieldCount; ++field) {
        ended = ended || fields[field] == nullptr;
        values[static_cast<size_t>(field)] = ended ? "" : fields[field];
    }
    return values;
}

// The body bytes of the values: each value and its NUL. 1 with the total, or -1 with 7 when the
// record would be longer than a length word can tell.
int bodyBytes(const std::vector<const char*>& values, uint16_t* total) {
    size_t bytes = 0;
    for (const char* value : values) {
        if (value != nullptr) {
            bytes += std::strlen(value) + 1;
            if (bytes > largestBody) {
                return failWith(isamIoError);
            }
        }
    }
    *total = static_cast<uint16_t>(bytes);
    return 1;
}

// The image of the record being written, reused from one write to the next.
std::vector<uint8_t> recordImage;

// Writes a record at address: its length word (the body size of the block it occupies) and its values,
// each with its NUL. Bytes of the block after the last NUL are left as they are (slack). 1, or -1 with 7.
int writeRecord(IsamDatabase* database, RecordAddress address, uint16_t blockBytes,
                const std::vector<const char*>& values) {
    size_t imageBytes = isamLengthWordBytes;
    for (const char* value : values) {
        if (value != nullptr) {
            imageBytes += std::strlen(value) + 1;
        }
    }
    std::vector<uint8_t>& image = recordImage;
    image.resize(imageBytes);
    storeU16(image.data(), blockBytes);
    size_t at = isamLengthWordBytes;
    for (const char* value : values) {
        if (value != nullptr) {
            const size_t bytes = std::strlen(value) + 1;
            std::memcpy(image.data() + at, value, bytes);
            at += bytes;
        }
    }
    if (isamwritedata(database, address, image.data(), static_cast<uint32_t>(image.size())) !=
        static_cast<int32_t>(image.size())) {
        return failWith(isamIoError);
    }
    return 1;
}

// The old record of an update or delete: its length word, its body and its values split as isamread
// splits them (fields beyond the body are null).
struct Scratch {
    int16_t length = 0;
    std::vector<char> body; // the body and a NUL after it
    std::vector<char*> fields;
};

// The scratch of the change running (none runs inside another), reused from one to the next.
Scratch changeScratch;

// Reads the live record at address into the scratch. 1, or -1 with 7 when there is no live record
// there (a free block, a block past the end of the file, or an address inside the header: only a
// damaged index leads there), or 4 when the "Physical Index" has no current address.
int readScratch(IsamDatabase* database, RecordAddress address, Scratch& scratch) {
    if (address == 0) {
        return failWith(isamNoCurrent);
    }
    int16_t length = 0;
    if (address < database->firstBlockAddress || isamreadlength(database, address, &length) != 1 ||
        length <= 0) {
        return failWith(isamIoError);
    }
    scratch.length = length;
    scratch.body.assign(static_cast<size_t>(length) + 1, 0);
    if (isamreaddata(database, address + isamLengthWordBytes, scratch.body.data(),
                     static_cast<uint32_t>(length)) != length) {
        return failWith(isamIoError);
    }
    scratch.fields.assign(static_cast<size_t>(database->fieldCount) + 1, nullptr);
    isamsplit(scratch.body.data(), length, database->fieldCount, scratch.fields.data());
    return 1;
}

// Takes a named index's cursor from its handle after a change moved the handle: on the entry the
// handle is on when it belongs to the index, past the end otherwise. 1, or -1 with 9.
int settleCursor(IsamIndex* index) {
    const int belongs = isamentrybelongs(index);
    if (belongs == 1) {
        index->cursorState = isamOnRecord;
    } else if (belongs == 0) {
        index->cursorState = isamAfterLast;
    } else if (belongs == isamBeforeFirst || belongs == isamAfterLast) {
        index->cursorState = static_cast<int16_t>(belongs);
    } else {
        return failWith(isamCbtError);
    }
    return 1;
}

// Builds the key of the values for every named index and checks that it fits both the key buffer
// and its tree file's key limit, before the call writes anything: a key that does not fit would
// otherwise fail after the record is written, leaving it without that index's entry. When old is given
// (an update), the old record's keys are built too, since each entry is replaced through its old key.
// 1, or -1 with 11 (a key longer than the key buffer) or 9 (a key the tree file refuses).
int checkKeys(IsamDatabase* database, const std::vector<const char*>& values, const Scratch* old) {
    for (IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
        if (isPhysical(index)) {
            continue;
        }
        if (old != nullptr &&
            isamindexkey(index, old->fields.data(), isamstate.keyBuffer, isamstate.keyBufferSize) < 0) {
            return -1;
        }
        const int keyLength =
            isamindexkey(index, values.data(), isamstate.keyBuffer, isamstate.keyBufferSize);
        if (keyLength < 0) {
            return -1;
        }
        if (!cbtkeylengthok(index->handle, static_cast<uint16_t>(keyLength))) {
            return failWith(isamCbtError);
        }
    }
    return 1;
}

// Inserts the entry of a new record into every named index. 1, or -1 with 11 or 9 (the other indexes
// are still done).
int insertEntries(IsamDatabase* database, const std::vector<const char*>& values, RecordAddress address) {
    int result = 1;
    for (IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
        if (isPhysical(index)) {
            continue;
        }
        const int keyLength =
            isamindexkey(index, values.data(), isamstate.keyBuffer, isamstate.keyBufferSize);
        if (keyLength < 0) {
            result = -1;
        } else if (cbtinsert(index->handle, isamstate.keyBuffer, static_cast<uint16_t>(keyLength), address,
                             1) != 1) {
            result = failWith(isamCbtError);
        }
    }
    return result;
}

// Puts the cursor of the index passed to isamadd on the new record.
int positionOnNew(IsamIndex* index, const std::vector<const char*>& values, RecordAddress address) {
    index->cursorState = isamOnRecord;
    if (isPhysical(index)) {
        index->currentAddress = address;
        return 1;
    }
    const int keyLength = isamindexkey(index, values.data(), isamstate.keyBuffer, isamstate.keyBufferSize);
    if (keyLength < 0) {
        return -1;
    }
    uint32_t data = address;
    const int found =
        cbtfindentry(index->handle, isamstate.keyBuffer, static_cast<uint16_t>(keyLength), &data);
    if (found == 2) {
        return 1;
    }
    if (found == isamAfterLast) {
        index->cursorState = isamAfterLast;
    }
    return failWith(isamCbtError);
}

// Moves the "Physical Index" one record on as isamnext does, after the record it may be on was
// deleted, keeping an error code that an earlier index left. 1, or -1 with isamnext's code.
int advancePhysical(IsamDatabase* database, IsamIndex* index) {
    const int16_t kept = isamerr;
    if (isamnext(database, index) == -1) {
        return -1;
    }
    isamerr = kept;
    return 1;
}

// Rewrites the record at address in place with values of total bytes (at most its block size). A tail
// of 3 bytes or more becomes a free block; its length word is written before the record's new one, so
// that the data chain holds at every moment. 1 when the record is written, with *tailFreed telling
// whether the tail (if any) was recorded as free space; -1 with 7 when the record is not written.
int rewriteInPlace(IsamDatabase* database, RecordAddress address, uint16_t blockBytes, uint16_t total,
                   const std::vector<const char*>& values, bool* tailFreed) {
    *tailFreed = true;
    if (total + isamLengthWordBytes >= blockBytes) {
        return writeRecord(database, address, blockBytes, values);
    }
    const RecordAddress tail = address + total + isamLengthWordBytes;
    const auto tailBytes = static_cast<uint16_t>(blockBytes - total - isamLengthWordBytes);
    if (isamwritelength(database, tail, static_cast<int16_t>(-tailBytes)) != 1 ||
        writeRecord(database, address, total, values) != 1) {
        return -1;
    }
    *tailFreed = isamfreeblock(database, tail, tailBytes) == 1;
    return 1;
}

// Writes the record into new space and frees its old block. The freeing's result does not change the
// update's; when it fails, the old block still gets a free block's length word, so that the record is
// not met twice in file order. 1 with the new address, or -1 with 7 or 9.
int relocate(IsamDatabase* database, RecordAddress address, uint16_t blockBytes, uint16_t total,
             const std::vector<const char*>& values, RecordAddress* newAddress) {
    uint16_t newBlockBytes = 0;
    if (isamallocate(database, total, newAddress, &newBlockBytes) != 1 ||
        writeRecord(database, *newAddress, newBlockBytes, values) != 1) {
        return -1;
    }
    if (isamfreeblock(database, address, blockBytes) != 1) {
        isamwritelength(database, address, static_cast<int16_t>(-blockBytes));
        isamerr = isamOk;
    }
    return 1;
}

// The key buffer of the new keys of an update, reused from one update to the next.
std::vector<uint8_t> newKeyBuffer;

// Replaces every named index's entry of the record (old key and address by new key and address) and
// takes each cursor from its handle; the "Physical Index" is put on the new address. 1, or -1 with 11
// or 9 (the other indexes are still done).
int replaceEntries(IsamDatabase* database, const Scratch& old, RecordAddress oldAddress,
                   const std::vector<const char*>& values, RecordAddress newAddress) {
    // Filled by isamindexkey before every use: left uninitialised.
    const size_t newKeyBytes = static_cast<size_t>(isamstate.keyBufferSize);
    newKeyBuffer.resize(newKeyBytes);
    uint8_t* const newKey = newKeyBuffer.data();
    int result = 1;
    for (IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
        if (isPhysical(index)) {
            index->currentAddress = newAddress;
            index->cursorState = isamOnRecord;
            continue;
        }
        const int oldLength =
            isamindexkey(index, old.fields.data(), isamstate.keyBuffer, isamstate.keyBufferSize);
        const int newLength =
            oldLength < 0 ? -1 : isamindexkey(index, values.data(), newKey, static_cast<int>(newKeyBytes));
        if (newLength < 0) {
            result = -1;
            continue;
        }
        if (cbtreplace(index->handle, isamstate.keyBuffer, static_cast<uint16_t>(oldLength), oldAddress,
                       newKey, static_cast<uint16_t>(newLength), newAddress, 1) != 1) {
            result = failWith(isamCbtError);
        }
        if (settleCursor(index) != 1) {
            result = -1;
        }
    }
    return result;
}

// Removes the record from every index: each named index's entry is deleted and its cursor taken from
// its handle; the "Physical Index" advances one record. 1, or -1 with 11, 9 or 7.
int removeEntries(IsamDatabase* database, const Scratch& old, RecordAddress address) {
    int result = 1;
    for (IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
        if (isPhysical(index)) {
            if (advancePhysical(database, index) != 1) {
                result = -1;
            }
            continue;
        }
        const int keyLength =
            isamindexkey(index, old.fields.data(), isamstate.keyBuffer, isamstate.keyBufferSize);
        if (keyLength < 0) {
            result = -1;
            continue;
        }
        if (cbtdelete(index->handle, isamstate.keyBuffer, static_cast<uint16_t>(keyLength), address) != 1) {
            result = failWith(isamCbtError);
        }
        if (settleCursor(index) != 1) {
            result = -1;
        }
    }
    return result;
}

// isamadd's work once the handles are checked, with the room for the body found by allocate
// (isamallocate or isamallocateend).
int addRecord(IsamDatabase* database, IsamIndex* index, const char* const* fields,
              int (*allocate)(IsamDatabase*, uint16_t, RecordAddress*, uint16_t*)) {
    try {
        const std::vector<const char*>& values = completeValues(database, fields);
        uint16_t total = 0;
        RecordAddress address = 0;
        uint16_t blockBytes = 0;
        if (bodyBytes(values, &total) != 1 || checkKeys(database, values, nullptr) != 1 ||
            allocate(database, total, &address, &blockBytes) != 1 ||
            writeRecord(database, address, blockBytes, values) != 1) {
            return -1;
        }
        int result = insertEntries(database, values, address);
        if (index != nullptr && result == 1) {
            result = positionOnNew(index, values, address);
        }
        return result;
    } catch (const std::bad_alloc&) {
        return failWith(isamNoMemory);
    }
}

} // namespace

int isamadd(IsamDatabase* database, IsamIndex* index, const char* const* fields) {
    isamerr = isamOk;
    if (isamcheckdatabase(database) != 1 || (index != nullptr && isamcheckindex(database, index) != 1) ||
        isamcheckwritable(database) != 1) {
        return -1;
    }
    return addRecord(database, index, fields, isamallocate);
}

int isamappend(IsamDatabase* database, const char* const* fields) {
    isamerr = isamOk;
    if (isamcheckdatabase(database) != 1 || isamcheckwritable(database) != 1) {
        return -1;
    }
    return addRecord(database, nullptr, fields, isamallocateend);
}

int isamupdate(IsamDatabase* database, IsamIndex* index, const char* const* fields) {
    isamerr = isamOk;
    if (isamcheckindex(database, index) != 1 || isamcheckwritable(database) != 1) {
        return -1;
    }
    if (index->cursorState != isamOnRecord) {
        return index->cursorState;
    }
    RecordAddress address = 0;
    const int current = isamcurrentaddress(index, &address);
    if (current != 1) {
        return current;
    }
    try {
        Scratch& old = changeScratch;
        const std::vector<const char*>& values = completeValues(database, fields);
        uint16_t total = 0;
        if (readScratch(database, address, old) != 1 || bodyBytes(values, &total) != 1 ||
            checkKeys(database, values, &old) != 1) {
            return -1;
        }
        const auto blockBytes = static_cast<uint16_t>(old.length);
        RecordAddress newAddress = address;
        bool tailFreed = true;
        if (total <= blockBytes) {
            if (rewriteInPlace(database, address, blockBytes, total, values, &tailFreed) != 1) {
                return -1;
            }
        } else if (relocate(database, address, blockBytes, total, values, &newAddress) != 1) {
            return -1;
        }
        // The record is written: its index entries follow it even when its free tail could not be
        // recorded (the update then fails with the freeing's code).
        const int16_t freeingError = isamerr;
        if (replaceEntries(database, old, address, values, newAddress) != 1) {
            return -1;
        }
        isamerr = freeingError;
        return tailFreed ? 1 : -1;
    } catch (const std::bad_alloc&) {
        return failWith(isamNoMemory);
    }
}

int isamdelete(IsamDatabase* database, IsamIndex* index) {
    isamerr = isamOk;
    if (isamcheckindex(database, index) != 1 || isamcheckwritable(database) != 1) {
        return -1;
    }
    if (index->cursorState != isamOnRecord) {
        return failWith(isamNoCurrent);
    }
    RecordAddress address = 0;
    const int current = isamcurrentaddress(index, &address);
    if (current != 1) {
        return current;
    }
    try {
        Scratch& old = changeScratch;
        if (readScratch(database, address, old) != 1 ||
            isamfreeblock(database, address, static_cast<uint16_t>(old.length)) != 1) {
            return -1;
        }
        return removeEntries(database, old, address);
    } catch (const std::bad_alloc&) {
        return failWith(isamNoMemory);
    }
}
