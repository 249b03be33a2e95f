// Record access: positioning an index's cursor (in key order through its handle, or in file order
// over the data area for the "Physical Index"), and reading the current record.
#include <cstdint>
#include <cstring>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"
#include "platform/endian.h"
#include "platform/files.h"

namespace {

bool isPhysical(const IsamIndex* index) {
    return index->tag == isamPhysicalIndexTag;
}

// The address of the block after the one at address with length word length; false when it lies
// beyond the 32-bit offsets a data file can have. Every step moves forward by at least 2 bytes, so
// a walk over a finite file ends.
bool nextBlock(RecordAddress address, int16_t length, RecordAddress* next) {
    const uint64_t size = length < 0 ? -static_cast<int32_t>(length) : length;
    const uint64_t at = static_cast<uint64_t>(address) + size + isamLengthWordBytes;
    if (at > UINT32_MAX) {
        return false;
    }
    *next = static_cast<RecordAddress>(at);
    return true;
}

int failWith(int16_t code) {
    isamerr = code;
    return -1;
}

// The first live record of the data area, skipping free blocks; a length word of 0 there, or the end
// of the file, means there is none.
int physicalFirst(IsamDatabase* database, IsamIndex* index) {
    RecordAddress address = database->firstBlockAddress;
    for (;;) {
        int16_t length = 0;
        if (isamreadlength(database, address, &length) != 1 || length == 0) {
            break;
        }
        if (length > 0) {
            index->cursorState = isamOnRecord;
            index->currentAddress = address;
            return 1;
        }
        if (!nextBlock(address, length, &address)) {
            break;
        }
    }
    index->cursorState = isamAfterLast;
    index->currentAddress = 0;
    return isamAfterLast;
}

// Takes the cursor from the entry a named index's handle found or stepped to: on the index when the
// entry begins with its tag, past its end otherwise.
int settle(IsamIndex* index) {
    const int belongs = isamentrybelongs(index);
    if (belongs == 1) {
        index->cursorState = isamOnRecord;
        return 1;
    }
    if (belongs == 0) {
        index->cursorState = isamAfterLast;
        return isamAfterLast;
    }
    return failWith(belongs == -1 ? isamCbtError : isamNoCurrent);
}

int first(IsamDatabase* database, IsamIndex* index) {
    if (isPhysical(index)) {
        return physicalFirst(database, index);
    }
    const uint8_t tag = static_cast<uint8_t>(index->tag & 0xFF);
    uint32_t data = 0;
    const int found = cbtfind(index->handle, &tag, 1, &data);
    if (found == 2 || found == 3) {
        return settle(index);
    }
    if (found == isamAfterLast) {
        index->cursorState = isamAfterLast;
        return isamAfterLast;
    }
    return failWith(isamCbtError);
}

} // namespace

void isamsplit(char* body, int length, int16_t fieldCount, char** fields) {
    int remaining = length;
    char* at = body;
    int16_t field = 0;
    for (; field < fieldCount && remaining > 0; ++field) {
        fields[field] = at;
        // The value ends at its NUL, or with the body.
        const auto* end = static_cast<const char*>(std::memchr(at, 0, static_cast<size_t>(remaining)));
        const int valueBytes = end != nullptr ? static_cast<int>(end - at) : remaining;
        at += valueBytes + 1; // over the NUL
        remaining -= valueBytes + 1;
    }
    for (; field <= fieldCount; ++field) {
        fields[field] = nullptr;
    }
}

int isamreadlength(const IsamDatabase* database, RecordAddress address, int16_t* length) {
    uint8_t word[isamLengthWordBytes];
    if (isamreaddata(database, address, word, isamLengthWordBytes) !=
        static_cast<int32_t>(isamLengthWordBytes)) {
        return 0;
    }
    *length = loadI16(word);
    return 1;
}

int isamentrybelongs(IsamIndex* index) {
    uint8_t firstByte = 0;
    const int result = cbtkey(index->handle, &firstByte, 1);
    if (result != 1) {
        return result;
    }
    return static_cast<int8_t>(firstByte) == index->tag ? 1 : 0;
}

int isamcurrentaddress(IsamIndex* index, RecordAddress* address) {
    if (index->cursorState != isamOnRecord) {
        return index->cursorState;
    }
    if (isPhysical(index)) {
        *address = index->currentAddress;
        return 1;
    }
    uint32_t data = 0;
    const int result = cbtdata(index->handle, &data);
    if (result == 1) {
        *address = data;
        return 1;
    }
    if (result == isamBeforeFirst || result == isamAfterLast) {
        index->cursorState = static_cast<int16_t>(result);
        return result;
    }
    return failWith(isamCbtError);
}

int isamphysicalnext(IsamDatabase* database, IsamIndex* index) {
    int16_t length = 0;
    if (isamreadlength(database, index->currentAddress, &length) != 1) {
        return failWith(isamIoError);
    }
    RecordAddress address = index->currentAddress;
    do {
        // At the end the cursor keeps the last block it looked at, from which a later step (after a
        // change to the data file) can go on.
        if (!nextBlock(address, length, &address) || isamreadlength(database, address, &length) != 1) {
            index->cursorState = isamAfterLast;
            return isamAfterLast;
        }
        index->currentAddress = address;
    } while (length < 0);
    index->cursorState = isamOnRecord;
    return 1;
}

int isamfirst(IsamDatabase* database, IsamIndex* index) {
    isamerr = isamOk;
    if (isamcheckindex(database, index) != 1) {
        return -1;
    }
    return first(database, index);
}

int isamnext(IsamDatabase* database, IsamIndex* index) {
    isamerr = isamOk;
    if (isamcheckindex(database, index) != 1) {
        return -1;
    }
    if (index->cursorState == isamBeforeFirst) {
        return first(database, index);
    }
    if (index->cursorState == isamAfterLast) {
        return isamAfterLast;
    }
    if (isPhysical(index)) {
        return isamphysicalnext(database, index);
    }
    uint32_t data = 0;
    const int step = cbtnext(index->handle, &data);
    if (step == 1) {
        return settle(index);
    }
    if (step == isamBeforeFirst || step == isamAfterLast) {
        index->cursorState = static_cast<int16_t>(step);
        return step;
    }
    return failWith(isamCbtError);
}

int isamfind(IsamDatabase* database, IsamIndex* index, const char* const* values) {
    isamerr = isamOk;
    if (isamcheckindex(database, index) != 1) {
        return -1;
    }
    if (isPhysical(index)) {
        return failWith(isamNotAllowed);
    }
    const int keyLength = isamsearchkey(index, values, isamstate.keyBuffer, isamstate.keyBufferSize);
    if (keyLength < 0) {
        return -1;
    }
    uint32_t data = 0;
    const int found = cbtfind(index->handle, isamstate.keyBuffer, static_cast<uint16_t>(keyLength), &data);
    if (found == 2) {
        index->cursorState = isamOnRecord;
        return 2;
    }
    if (found == 3) {
        return settle(index) == -1 ? -1 : 3;
    }
    if (found == isamBeforeFirst || found == isamAfterLast) {
        index->cursorState = static_cast<int16_t>(found);
        return 3;
    }
    return failWith(isamCbtError);
}

int isamreclen(IsamDatabase* database, IsamIndex* index, uint16_t* length) {
    isamerr = isamOk;
    if (length != nullptr) {
        *length = 0;
    }
    if (isamcheckindex(database, index) != 1) {
        return -1;
    }
    RecordAddress address = 0;
    const int current = isamcurrentaddress(index, &address);
    if (current != 1) {
        return current;
    }
    index->cursorState = isamOnRecord;
    int16_t word = 0;
    // A negative length word is a free block: an index entry that leads there is damaged.
    if (isamreadlength(database, address, &word) != 1 || word < 0) {
        return failWith(isamIoError);
    }
    if (length != nullptr) {
        *length = static_cast<uint16_t>(word);
    }
    return 1;
}

int isamread(IsamDatabase* database, IsamIndex* index, char** fields, char* buffer, uint16_t bufferSize) {
    isamerr = isamOk;
    if (isamcheckindex(database, index) != 1) {
        return -1;
    }
    RecordAddress address = 0;
    const int current = isamcurrentaddress(index, &address);
    if (current != 1) {
        return current;
    }
    if (isPhysical(index) && address == 0) {
        return failWith(isamNoCurrent);
    }
    index->cursorState = isamOnRecord;
    int16_t word = 0;
    if (isamreadlength(database, address, &word) != 1 || word < 0) {
        return failWith(isamIoError);
    }
    return isamreadbody(database, address, word, fields, buffer, bufferSize);
}

int isamreadbody(const IsamDatabase* database, RecordAddress address, int16_t word, char** fields,
                 char* buffer, uint16_t bufferSize) {
    if (address > UINT32_MAX - isamLengthWordBytes) {
        return failWith(isamIoError);
    }
    // As much of the body as the buffer holds. A value cut by the end of the buffer is closed by a
    // NUL in the buffer's last byte; when that byte is a NUL of the record already, it is kept as read,
    // so that a buffer of the length word's size loses nothing, an empty last value included.
    int body = 0;
    if (buffer != nullptr && bufferSize > 0) {
        const int wanted = word < bufferSize ? word : bufferSize;
        if (wanted > 0 && isamreaddata(database, address + isamLengthWordBytes, buffer,
                                       static_cast<uint32_t>(wanted)) != wanted) {
            return failWith(isamIoError);
        }
        body = wanted;
        if (body == bufferSize && buffer[body - 1] != 0) {
            --body;
        }
        if (body < bufferSize) {
            buffer[body] = 0;
        }
    }
    if (fields == nullptr) {
        return 1;
    }
    isamsplit(buffer, body, database->fieldCount, fields);
    return 1;
}
