// Block access: pinning blocks through the cache and releasing them.
#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/blockstore/internal.h"

using namespace blockstore;

namespace {

// The check of usable for a file that has not just passed it: walks the registries.
bool usableAfterSearch(const BlockFile* file) {
    if (listfind(fileRegistry, file) == 0) {
        blkerr = blkBadFile;
        return false;
    }
    if (listfind(poolRegistry, file->pool) == 0) {
        blkerr = blkBadPool;
        return false;
    }
    checkedFile = file;
    return true;
}

// The check that every block call makes first: the file is open and its pool registered. Inline, since
// nearly every call is for the file that passed it last.
inline bool usable(const BlockFile* file) {
    return (file != nullptr && file == checkedFile) || usableAfterSearch(file);
}

// The pinned buffer of the pool whose data area is data, or null. The buffer is found through the
// pool's data index rather than by stepping back from data to the header, so a pointer that was never
// handed out (or was released already) is refused instead of corrupting memory or a pin count.
BlockBuffer* pinnedBuffer(BufferPool* pool, const uint8_t* data) {
    BlockBuffer* buffer = bufferOfData(pool, data);
    return buffer != nullptr && buffer->pinCount > 0 ? buffer : nullptr;
}

// The first step of every call that takes a pinned block: the buffer that holds data, pinned, in the
// pool of a usable file; null with blkerr as usable sets it, or blkNotPinned.
inline BlockBuffer* pinnedBlock(const BlockFile* file, const uint8_t* data) {
    if (!usable(file)) {
        return nullptr;
    }
    BlockBuffer* buffer = pinnedBuffer(file->pool, data);
    if (buffer == nullptr) {
        blkerr = blkNotPinned;
    }
    return buffer;
}

// Gives a free buffer the file's block and the caller's pin.
uint8_t* pinFor(BlockFile* file, BlockBuffer* buffer, BlockAddress block) {
    assignBlock(file->pool, buffer, file->descriptor, block);
    buffer->byteCount = file->blockSize;
    buffer->dirty = 0;
    buffer->mark = 0;
    ++buffer->pinCount;
    makeMostRecent(file->pool, buffer);
    return buffer->data;
}

// pinBlock's work for a block that no buffer holds: a free buffer filled from the file, pinned; or
// null. Apart, so that the common case stays short.
[[gnu::noinline]] BlockBuffer* pinFromFile(BlockFile* file, BlockAddress block) {
    BlockBuffer* buffer = pickReplacement(file->pool);
    if (buffer == nullptr) {
        return nullptr;
    }
    // The buffer is free at this point, and stays free when the read fails.
    if (blkread(file->descriptor, block, file->blockSize, buffer->data) != 1) {
        blkerr = blkIoError;
        return nullptr;
    }
    pinFor(file, buffer, block);
    return buffer;
}

// blkget's work: the pinned buffer of the block, or null.
inline BlockBuffer* pinBlock(BlockFile* file, BlockAddress block) {
    if (!usable(file)) {
        return nullptr;
    }
    blkerr = blkOk;
    BufferPool* pool = file->pool;
    if (BlockBuffer* cached = findBlock(pool, file->descriptor, block); cached != nullptr) {
        if (cached->pinCount == std::numeric_limits<int16_t>::max()) {
            blkerr = blkNoBuffer;
            return nullptr;
        }
        ++cached->pinCount;
        makeMostRecent(pool, cached);
        return cached;
    }
    return pinFromFile(file, block);
}

} // namespace

uint8_t* blkget(BlockFile* file, BlockAddress block) {
    BlockBuffer* buffer = pinBlock(file, block);
    return buffer != nullptr ? buffer->data : nullptr;
}

uint8_t* blkgetmarked(BlockFile* file, BlockAddress block, int16_t* mark) {
    BlockBuffer* buffer = pinBlock(file, block);
    if (buffer == nullptr) {
        return nullptr;
    }
    *mark = buffer->mark;
    return buffer->data;
}

int blksetmark(BlockFile* file, uint8_t* data, int16_t mark) {
    BlockBuffer* buffer = pinnedBlock(file, data);
    if (buffer == nullptr) {
        return -1;
    }
    buffer->mark = mark;
    blkerr = blkOk;
    return 1;
}

uint8_t* blknew(BlockFile* file, BlockAddress block) {
    if (!usable(file)) {
        return nullptr;
    }
    blkerr = blkOk;
    BlockBuffer* buffer = pickReplacement(file->pool);
    if (buffer == nullptr) {
        return nullptr;
    }
    std::memset(buffer->data, 0, static_cast<size_t>(file->pool->bufferSize));
    return pinFor(file, buffer, block);
}

int blkput(BlockFile* file, uint8_t* data, int writeNow) {
    BlockBuffer* buffer = pinnedBlock(file, data);
    if (buffer == nullptr) {
        return -1;
    }
    ++file->changes;
    --buffer->pinCount;
    // Detached by blkclose while pinned: the file is gone and its descriptor may be another file's now.
    if (buffer->descriptor < 0) {
        blkerr = blkBadFile;
        return -1;
    }
    // A file opened for reading takes no change: the changed bytes leave the cache, so that no later
    // caller reads them as the file's.
    if (file->readOnly) {
        detachBuffer(file->pool, buffer);
        errno = EBADF;
        blkerr = blkIoError;
        return -1;
    }
    // Marked dirty before the write, so that a failed write leaves the change to a later flush rather
    // than letting the buffer pass for clean and be reused without it.
    buffer->dirty = 1;
    if (writeNow != 0 && writeBack(buffer) != 1) {
        return -1;
    }
    makeMostRecent(file->pool, buffer);
    blkerr = blkOk;
    return 1;
}

int blkdiscard(BlockFile* file, uint8_t* data) {
    BlockBuffer* buffer = pinnedBlock(file, data);
    if (buffer == nullptr) {
        return -1;
    }
    if (--buffer->pinCount == 0) {
        detachBuffer(file->pool, buffer);
    }
    blkerr = blkOk;
    return 1;
}

int blkrelease(BlockFile* file, uint8_t* data) {
    BlockBuffer* buffer = pinnedBlock(file, data);
    if (buffer == nullptr) {
        return -1;
    }
    --buffer->pinCount;
    makeMostRecent(file->pool, buffer);
    blkerr = blkOk;
    return 1;
}
