// The cursor calls: find by key or by key and data, step forward and backward, go to the last entry,
// and read the entry under the cursor.
#include <algorithm>
#include <cstring>

#include "engine/cbt/internal.h"
#include "engine/cbt/node.h"

namespace {

void setCursor(CbtHandle* handle, int16_t state, BlockAddress block, int slot) {
    handle->cursorState = state;
    handle->cursorBlock = block;
    handle->cursorSlot = static_cast<int16_t>(slot);
}

int beforeFirst(CbtHandle* handle) {
    setCursor(handle, cbtBeforeFirst, noBlock, -1);
    return cbtBeforeFirst;
}

int afterLast(CbtHandle* handle) {
    setCursor(handle, cbtAfterLast, noBlock, -1);
    return cbtAfterLast;
}

// Keeps the entry at slot of the pinned leaf under the cursor's block as the handle's memo.
void remember(CbtHandle* handle, const uint8_t* leaf, int slot) {
    CbtEntryMemo& memo = handle->memo;
    memo.block = handle->cursorBlock;
    memo.slot = static_cast<int16_t>(slot);
    memo.changes = handle->file->blockFile->changes;
    memo.data = slotData(leaf, slot);
    memo.keyLength = slotKeyLength(leaf, slot);
    const int kept = std::min<int>(memo.keyLength, CbtEntryMemo::keyStartBytes);
    std::memcpy(memo.keyStart, slotKey(leaf, slot), static_cast<size_t>(kept));
}

// The memo when it stands for the entry under the cursor; null otherwise.
const CbtEntryMemo* remembered(const CbtHandle* handle) {
    const CbtEntryMemo& memo = handle->memo;
    if (handle->cursorState == cbtOnEntry && memo.block == handle->cursorBlock &&
        memo.slot == handle->cursorSlot && memo.changes == handle->file->blockFile->changes) {
        return &memo;
    }
    return nullptr;
}

// Pins a leaf the cursor rests on or moves to: null with cbterr 6, or 20 when the block is not a
// sound leaf; cbtwhere = where.
uint8_t* pinLeaf(CbtHandle* handle, BlockAddress block, int16_t where) {
    uint8_t* leaf = cbtpinnode(handle, block, where);
    if (leaf != nullptr && !nodeIsLeaf(leaf)) {
        blkrelease(handle->file->blockFile, leaf);
        cbtfail(20, where);
        return nullptr;
    }
    return leaf;
}

uint8_t* pinCursorLeaf(CbtHandle* handle, int16_t where) {
    return pinLeaf(handle, handle->cursorBlock, where);
}

bool slotInLeaf(const CbtHandle* handle, const uint8_t* leaf) {
    return handle->cursorSlot >= 0 && handle->cursorSlot < nodeCount(leaf);
}

// Pins the leaf under the cursor for reading the entry at the cursor's slot: null with cbterr 6 or
// 20 as pinLeaf gives them, or 16 when the slot lies outside the leaf; cbtwhere = where.
uint8_t* pinCursorEntry(CbtHandle* handle, int16_t where) {
    uint8_t* leaf = pinCursorLeaf(handle, where);
    if (leaf != nullptr && !slotInLeaf(handle, leaf)) {
        blkrelease(handle->file->blockFile, leaf);
        cbtfail(16, where);
        return nullptr;
    }
    return leaf;
}

// Counts one leaf crossing of a walk; false when the walk has crossed more leaves in one direction
// than the file has blocks, which only sibling links that loop allow.
bool crossLeaf(CbtHandle* handle, int16_t direction) {
    const CbtFile* file = handle->file;
    CbtWalkGuard& walk = handle->walk;
    if (walk.direction != direction || walk.highestBlock != file->highestBlock ||
        walk.freeList != file->freeList) {
        walk = CbtWalkGuard{0, direction, file->highestBlock, file->freeList};
    }
    return ++walk.crossings <= file->highestBlock;
}

// The data of the entry under the cursor: 1, the cursor state when not on an entry, or -1.
int dataAtCursor(CbtHandle* handle, uint32_t* data) {
    if (handle->cursorState != cbtOnEntry) {
        return handle->cursorState;
    }
    if (const CbtEntryMemo* memo = remembered(handle)) {
        *data = memo->data;
        return 1;
    }
    uint8_t* leaf = pinCursorEntry(handle, 13);
    if (leaf == nullptr) {
        return -1;
    }
    remember(handle, leaf, handle->cursorSlot);
    *data = handle->memo.data;
    return cbtunpin(handle, leaf, 13);
}

// Whether the key under the cursor equals the key under the handle's comparison: 1, 0, or -1.
int keyAtCursorEquals(CbtHandle* handle, const uint8_t* key, uint16_t keyLength) {
    uint8_t* leaf = pinCursorEntry(handle, 19);
    if (leaf == nullptr) {
        return -1;
    }
    const int slot = handle->cursorSlot;
    const int equal =
        handle->compare(key, keyLength, slotKey(leaf, slot), slotKeyLength(leaf, slot)) == 0 ? 1 : 0;
    blkrelease(handle->file->blockFile, leaf);
    return equal;
}

// The search of the find calls: puts the cursor where the entry belongs and reads the entry it lands
// on. 1 with that entry's data and 1 or 0 in equal as its key equals the entry's key; otherwise the
// descent's result, or -1 when the entry cannot be read: a position whose entry cannot be read is a
// failure, not an inexact match, or the caller would take the data of some other entry for it.
int landOnEntry(CbtHandle* handle, const CbtEntry& entry, uint32_t* data, int* equal) {
    const int descended = cbtdescend(handle, entry);
    if (descended != 1) {
        return descended;
    }
    if (dataAtCursor(handle, data) != 1) {
        return -1;
    }
    *equal = keyAtCursorEquals(handle, entry.key, entry.keyLength);
    return *equal < 0 ? -1 : 1;
}

int goToLast(CbtHandle* handle) {
    const CbtFile* file = handle->file;
    if (file->root == 0) {
        return beforeFirst(handle);
    }
    uint8_t* leaf = pinLeaf(handle, file->lastLeaf, 14);
    if (leaf == nullptr) {
        return -1;
    }
    setCursor(handle, cbtOnEntry, file->lastLeaf, nodeCount(leaf) - 1);
    handle->walk = CbtWalkGuard{};
    blkrelease(file->blockFile, leaf);
    return 1;
}

// Steps the cursor to the next entry. When the step stays in the cursor's leaf, *data
// receives the new entry's data from the same pin and *read is set; otherwise *read stays false and
// the caller reads the data itself.
int stepForward(CbtHandle* handle, uint32_t* data, bool* read) {
    if (handle->cursorState == cbtAfterLast) {
        return cbtAfterLast;
    }
    if (handle->cursorState == cbtBeforeFirst) {
        if (handle->file->root == 0) {
            return afterLast(handle);
        }
        setCursor(handle, cbtOnEntry, handle->file->firstLeaf, 0);
        handle->walk = CbtWalkGuard{};
        return 1;
    }
    uint8_t* leaf = pinCursorLeaf(handle, 16);
    if (leaf == nullptr) {
        return -1;
    }
    const bool inLeaf = slotInLeaf(handle, leaf);
    const bool last = handle->cursorSlot == nodeCount(leaf) - 1;
    const BlockAddress next = nodeNext(leaf);
    if (inLeaf && !last) {
        remember(handle, leaf, handle->cursorSlot + 1);
        *data = handle->memo.data;
        *read = true;
    }
    blkrelease(handle->file->blockFile, leaf);
    if (!inLeaf) {
        return cbtfail(16, 16);
    }
    if (!last) {
        ++handle->cursorSlot;
        return 1;
    }
    if (next == 0) {
        return afterLast(handle);
    }
    if (!cbtlinkvalid(handle->file, next) || !crossLeaf(handle, 1)) {
        return cbtfail(20, 16);
    }
    setCursor(handle, cbtOnEntry, next, 0);
    return 1;
}

int stepBackward(CbtHandle* handle) {
    if (handle->cursorState == cbtBeforeFirst) {
        return cbtBeforeFirst;
    }
    if (handle->cursorState == cbtAfterLast) {
        return goToLast(handle);
    }
    uint8_t* leaf = pinCursorLeaf(handle, 17);
    if (leaf == nullptr) {
        return -1;
    }
    const bool inLeaf = slotInLeaf(handle, leaf);
    const BlockAddress previous = nodePrevious(leaf);
    blkrelease(handle->file->blockFile, leaf);
    if (!inLeaf) {
        return cbtfail(16, 17);
    }
    if (handle->cursorSlot != 0) {
        --handle->cursorSlot;
        return 1;
    }
    if (previous == 0) {
        return beforeFirst(handle);
    }
    if (!cbtlinkvalid(handle->file, previous) || !crossLeaf(handle, -1)) {
        return cbtfail(20, 17);
    }
    // The cursor stays on slot 0 of its leaf until the previous leaf has been read.
    uint8_t* previousLeaf = pinLeaf(handle, previous, 17);
    if (previousLeaf == nullptr) {
        return -1;
    }
    setCursor(handle, cbtOnEntry, previous, nodeCount(previousLeaf) - 1);
    blkrelease(handle->file->blockFile, previousLeaf);
    return 1;
}

// Hands the data to the caller, who may pass no variable when only the position matters.
int withData(CbtHandle* handle, int result, uint32_t* data) {
    if (result != 1) {
        return result;
    }
    uint32_t value = 0;
    result = dataAtCursor(handle, &value);
    if (result == 1 && data != nullptr) {
        *data = value;
    }
    return result;
}

} // namespace

int cbtfind(CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t* data) {
    cbtop = 17;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    const CbtEntry entry{key, keyLength, 0, 0, 0};
    uint32_t value = 0;
    int equal = 0;
    const int landed = landOnEntry(handle, entry, &value, &equal);
    if (landed != 1) {
        return landed;
    }
    if (data != nullptr) {
        *data = value;
    }
    return equal == 1 ? 2 : 3;
}

int cbtfindentry(CbtHandle* handle, const uint8_t* key, uint16_t keyLength, uint32_t* data) {
    cbtop = 18;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    const CbtEntry entry{key, keyLength, *data, 0, 0};
    uint32_t value = 0;
    int equal = 0;
    const int landed = landOnEntry(handle, entry, &value, &equal);
    if (landed != 1) {
        return landed;
    }
    const int result = equal == 1 && value == *data ? 2 : 3;
    *data = value;
    return result;
}

int cbtnext(CbtHandle* handle, uint32_t* data) {
    cbtop = 9;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    // A step within the leaf reads the data under the same pin; the release in between would
    // change nothing that a second pin could see.
    uint32_t value = 0;
    bool read = false;
    const int result = stepForward(handle, &value, &read);
    if (!read) {
        return withData(handle, result, data);
    }
    if (data != nullptr) {
        *data = value;
    }
    return 1;
}

int cbtprev(CbtHandle* handle, uint32_t* data) {
    cbtop = 10;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    return withData(handle, stepBackward(handle), data);
}

int cbtlast(CbtHandle* handle, uint32_t* data) {
    cbtop = 8;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    return withData(handle, goToLast(handle), data);
}

int cbtdata(CbtHandle* handle, uint32_t* data) {
    cbtop = 11;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    return withData(handle, cbtOnEntry, data);
}

int cbtkey(CbtHandle* handle, uint8_t* buffer, int16_t bufferSize) {
    cbtop = 12;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    if (handle->cursorState != cbtOnEntry) {
        return handle->cursorState;
    }
    const auto copyKey = [buffer, bufferSize](const uint8_t* key, int keyLength) {
        const int copied = keyLength < bufferSize ? keyLength : bufferSize;
        if (copied > 0) {
            std::memcpy(buffer, key, static_cast<size_t>(copied));
        }
        // A key shorter than the buffer is terminated; one that fills it is not.
        if (keyLength < bufferSize) {
            buffer[keyLength] = 0;
        }
    };
    // The start of a key, as the index layer reads its tag byte, comes from the memo.
    if (const CbtEntryMemo* memo = remembered(handle);
        memo != nullptr &&
        (memo->keyLength <= CbtEntryMemo::keyStartBytes || bufferSize <= CbtEntryMemo::keyStartBytes)) {
        copyKey(memo->keyStart, memo->keyLength);
        return 1;
    }
    uint8_t* leaf = pinCursorEntry(handle, 15);
    if (leaf == nullptr) {
        return -1;
    }
    copyKey(slotKey(leaf, handle->cursorSlot), slotKeyLength(leaf, handle->cursorSlot));
    return cbtunpin(handle, leaf, 15);
}

int cbtkeylen(CbtHandle* handle, uint16_t* length) {
    cbtop = 13;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    if (handle->cursorState != cbtOnEntry) {
        return handle->cursorState;
    }
    if (const CbtEntryMemo* memo = remembered(handle)) {
        *length = memo->keyLength;
        return 1;
    }
    uint8_t* leaf = pinCursorEntry(handle, 15);
    if (leaf == nullptr) {
        return -1;
    }
    *length = slotKeyLength(leaf, handle->cursorSlot);
    blkrelease(handle->file->blockFile, leaf);
    return 1;
}
