// Free space of the data file: finding room for a record body and giving a block back. A free block
// of S body bytes at address A is the length word -S in the data file and two entries reached through
// the space handle, the free-size entry (0xFF, S -> A) and the free-address entry (0xFE, A -> S). The
// last entry of the whole index file is thus the free-size entry of the largest free block, and the
// free neighbours of an address lie next to its free-address key.
//
// Before a free-space entry leads to a write, the length word it describes is read back: an index
// file that no longer matches its data file is reported (9) instead of overwriting a live record.
#include <cstdint>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"
#include "platform/endian.h"
#include "platform/files.h"

namespace {

// Free blocks hold at most this many body bytes: the length word is a signed 16-bit number.
constexpr uint32_t largestBlock = 32767;

// Bytes of the free-space keys: the tag, then the size (2) or the address (4), most significant first.
constexpr uint16_t sizeKeyBytes = 3;
constexpr uint16_t addressKeyBytes = 5;
// Longest key read back from the space handle: longer keys are no free-space entries anyway.
constexpr int16_t keyReadBytes = 10;

struct SpaceKey {
    uint8_t bytes[addressKeyBytes];
    uint16_t length;
};

SpaceKey sizeKey(uint32_t size) {
    return {{isamFreeSizeTag, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF), 0, 0},
            sizeKeyBytes};
}

SpaceKey addressKey(RecordAddress address) {
    return {{isamFreeAddressTag, static_cast<uint8_t>(address >> 24),
             static_cast<uint8_t>((address >> 16) & 0xFF), static_cast<uint8_t>((address >> 8) & 0xFF),
             static_cast<uint8_t>(address & 0xFF)},
            addressKeyBytes};
}

// One free block as its entries describe it.
struct FreeBlock {
    RecordAddress address;
    uint32_t size;
};

int failWith(int16_t code) {
    isamerr = code;
    return -1;
}

// Reads the entry under the space handle's cursor: 1 with its key and data, 0 when the cursor is on
// no entry or the key cannot be read.
int readEntry(CbtHandle* space, uint8_t* key, uint16_t* keyLength, uint32_t* data) {
    if (cbtkeylen(space, keyLength) != 1 || cbtkey(space, key, keyReadBytes) != 1 ||
        cbtdata(space, data) != 1) {
        return 0;
    }
    return 1;
}

// The free block whose free-address entry is under the space handle's cursor: true with it, false
// when the entry is of another kind or cannot be read.
bool addressEntry(CbtHandle* space, FreeBlock* block) {
    uint8_t key[keyReadBytes];
    uint16_t keyLength = 0;
    uint32_t data = 0;
    if (readEntry(space, key, &keyLength, &data) != 1 || keyLength != addressKeyBytes ||
        key[0] != isamFreeAddressTag) {
        return false;
    }
    block->address = (static_cast<uint32_t>(key[1]) << 24) | (static_cast<uint32_t>(key[2]) << 16) |
                     (static_cast<uint32_t>(key[3]) << 8) | key[4];
    block->size = data & 0xFFFF;
    return true;
}

// Whether the data file holds a free block of that size at that address, as its entries claim.
bool matchesDataFile(const IsamDatabase* database, const FreeBlock& block) {
    int16_t length = 0;
    return block.size >= 1 && block.size <= largestBlock && block.address >= database->firstBlockAddress &&
           isamreadlength(database, block.address, &length) == 1 &&
           length == -static_cast<int32_t>(block.size);
}

// Replaces the two entries of a free block by those of another, free-size entry first.
int replaceEntries(CbtHandle* space, const FreeBlock& old, const FreeBlock& replacement) {
    const SpaceKey oldSize = sizeKey(old.size);
    const SpaceKey newSize = sizeKey(replacement.size);
    const SpaceKey oldAddress = addressKey(old.address);
    const SpaceKey newAddress = addressKey(replacement.address);
    if (cbtreplace(space, oldSize.bytes, oldSize.length, old.address, newSize.bytes, newSize.length,
                   replacement.address, 1) != 1 ||
        cbtreplace(space, oldAddress.bytes, oldAddress.length, old.size, newAddress.bytes, newAddress.length,
                   replacement.size, 1) != 1) {
        return failWith(isamCbtError);
    }
    return 1;
}

int deleteEntries(CbtHandle* space, const FreeBlock& block) {
    const SpaceKey size = sizeKey(block.size);
    const SpaceKey address = addressKey(block.address);
    if (cbtdelete(space, size.bytes, size.length, block.address) != 1 ||
        cbtdelete(space, address.bytes, address.length, block.size) != 1) {
        return failWith(isamCbtError);
    }
    return 1;
}

// The largest free block: its free-size entry is the last entry of the index file. 1 with it, 0 when
// there is none (no space handle, or the last entry is of another kind), -1 with 9 when the cbt layer
// fails or the entry does not describe a free block of the data file.
int largestFreeBlock(IsamDatabase* database, FreeBlock* block) {
    CbtHandle* space = database->spaceHandle;
    if (space == nullptr) {
        return 0;
    }
    uint32_t data = 0;
    const int last = cbtlast(space, &data);
    if (last == -1) {
        return failWith(isamCbtError);
    }
    if (last != 1) {
        return 0;
    }
    uint8_t key[keyReadBytes];
    uint16_t keyLength = 0;
    if (readEntry(space, key, &keyLength, &data) != 1) {
        return failWith(isamCbtError);
    }
    if (keyLength == 0 || key[0] != isamFreeSizeTag) {
        return 0;
    }
    *block = {data, keyLength == sizeKeyBytes ? (key[1] << 8u) | key[2] : 0u};
    return matchesDataFile(database, *block) ? 1 : failWith(isamCbtError);
}

// The address right after a block of size body bytes at address, in 64 bits so that nothing wraps.
uint64_t after(RecordAddress address, uint32_t size) {
    return static_cast<uint64_t>(address) + size + isamLengthWordBytes;
}

} // namespace

int isamwritelength(IsamDatabase* database, RecordAddress address, int16_t length) {
    uint8_t word[isamLengthWordBytes];
    storeI16(word, length);
    if (isamwritedata(database, address, word, isamLengthWordBytes) !=
        static_cast<int32_t>(isamLengthWordBytes)) {
        return failWith(isamIoError);
    }
    return 1;
}

int isamallocate(IsamDatabase* database, uint16_t bodyBytes, RecordAddress* address, uint16_t* blockBytes) {
    FreeBlock largest{};
    const int found = largestFreeBlock(database, &largest);
    if (found == -1) {
        return -1;
    }
    if (found == 1 && bodyBytes <= largest.size) {
        if (bodyBytes + isamLengthWordBytes < largest.size) {
            // The record takes the front of the block; the rest stays free behind it.
            const FreeBlock rest{static_cast<RecordAddress>(after(largest.address, bodyBytes)),
                                 largest.size - bodyBytes - isamLengthWordBytes};
            if (isamwritelength(database, rest.address,
                                static_cast<int16_t>(-static_cast<int32_t>(rest.size))) != 1 ||
                replaceEntries(database->spaceHandle, largest, rest) != 1) {
                return -1;
            }
            *blockBytes = bodyBytes;
        } else {
            // Up to 2 bytes would be left, too few for a block of their own: they become slack.
            if (deleteEntries(database->spaceHandle, largest) != 1) {
                return -1;
            }
            *blockBytes = static_cast<uint16_t>(largest.size);
        }
        *address = largest.address;
        return 1;
    }
    return isamallocateend(database, bodyBytes, address, blockBytes);
}

int isamallocateend(IsamDatabase* database, uint16_t bodyBytes, RecordAddress* address,
                    uint16_t* blockBytes) {
    const int64_t end = isamdataend(database);
    if (end < 0 || static_cast<uint64_t>(end) + isamLengthWordBytes + bodyBytes > UINT32_MAX) {
        return failWith(isamIoError);
    }
    *address = static_cast<RecordAddress>(end);
    *blockBytes = bodyBytes;
    return 1;
}

int isamfreeblock(IsamDatabase* database, RecordAddress address, uint16_t size) {
    CbtHandle* space = database->spaceHandle;
    if (space == nullptr) {
        return failWith(isamCbtError);
    }
    const SpaceKey key = addressKey(address);
    uint32_t data = 0;
    const int found = cbtfind(space, key.bytes, key.length, &data);
    // An entry that already calls this block free can only come from a damaged index file.
    if (found == -1 || found == 2) {
        return failWith(isamCbtError);
    }
    FreeBlock next{};
    const bool hasNext = found == 3 && addressEntry(space, &next);
    const int back = cbtprev(space, &data);
    if (back == -1) {
        return failWith(isamCbtError);
    }
    FreeBlock previous{};
    const bool hasPrevious = back == 1 && addressEntry(space, &previous);

    const bool touchesPrevious = hasPrevious && after(previous.address, previous.size) == address;
    const bool touchesNext = hasNext && after(address, size) == next.address;
    if ((touchesPrevious && !matchesDataFile(database, previous)) ||
        (touchesNext && !matchesDataFile(database, next))) {
        return failWith(isamCbtError);
    }

    const uint32_t mergedSize = (touchesPrevious ? previous.size + isamLengthWordBytes : 0) + size +
                                (touchesNext ? next.size + isamLengthWordBytes : 0);
    if ((touchesPrevious || touchesNext) && mergedSize <= largestBlock) {
        const auto word = static_cast<int16_t>(-static_cast<int32_t>(mergedSize));
        if (touchesPrevious) {
            // The block before grows over this one (and the next); this block's own length word stays
            // as it was, inside the grown block.
            if (isamwritelength(database, previous.address, word) != 1 ||
                replaceEntries(space, previous, {previous.address, mergedSize}) != 1 ||
                (touchesNext && deleteEntries(space, next) != 1)) {
                return -1;
            }
            return 1;
        }
        if (isamwritelength(database, address, word) != 1 ||
            replaceEntries(space, next, {address, mergedSize}) != 1) {
            return -1;
        }
        return 1;
    }

    // On its own: no free neighbour touches it, or the merged block would be too large.
    const SpaceKey sizeEntry = sizeKey(size);
    if (isamwritelength(database, address, static_cast<int16_t>(-static_cast<int32_t>(size))) != 1) {
        return -1;
    }
    if (cbtinsert(space, sizeEntry.bytes, sizeEntry.length, address, 1) != 1 ||
        cbtinsert(space, key.bytes, key.length, size, 0) != 1) {
        return failWith(isamCbtError);
    }
    return 1;
}
