// Block files: open, flush and close.
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "engine/blockstore/internal.h"
#include "platform/endian.h"
#include "platform/files.h"

using namespace blockstore;

namespace {

BlockFile* openBlockFile(const char* path, BufferPool* pool, bool readOnly) {
    // The pool's buffer size is read below, so a pool that is gone must be refused first.
    if (listfind(poolRegistry, pool) == 0) {
        blkerr = blkBadPool;
        return nullptr;
    }
    std::unique_ptr<BlockFile> file(new (std::nothrow) BlockFile{});
    if (file == nullptr) {
        blkerr = blkNoMemory;
        return nullptr;
    }
    const int descriptor = path == nullptr ? -1 : readOnly ? fileOpenReading(path) : fileOpen(path);
    if (descriptor < 0) {
        blkerr = blkIoError;
        return nullptr;
    }
    // Buffers record the descriptor in 16 bits; a larger one could not be told apart from others.
    if (descriptor > std::numeric_limits<int16_t>::max()) {
        fileClose(descriptor);
        blkerr = blkIoError;
        return nullptr;
    }
    uint8_t sizeBytes[2];
    if (blkread(descriptor, 0, 2, sizeBytes) != 1) {
        fileClose(descriptor);
        blkerr = blkIoError;
        return nullptr;
    }
    // A size of 0 or below (above 32767 when read unsigned) could address nothing or overrun a buffer.
    const int16_t blockSize = loadI16(sizeBytes);
    if (blockSize <= 0 || blockSize > pool->bufferSize) {
        fileClose(descriptor);
        blkerr = blkTooBig;
        return nullptr;
    }
    file->descriptor = static_cast<int16_t>(descriptor);
    file->pool = pool;
    file->blockSize = blockSize;
    file->readOnly = readOnly;
    listinsert(fileRegistry, file.get());
    blkerr = blkOk;
    return file.release();
}

} // namespace

BlockFile* blkopen(const char* path, BufferPool* pool) {
    return openBlockFile(path, pool, false);
}

BlockFile* blkopenreading(const char* path, BufferPool* pool) {
    return openBlockFile(path, pool, true);
}

int blkflush(BlockFile* file) {
    blkerr = blkOk;
    if (listfind(fileRegistry, file) == 0) {
        blkerr = blkBadFile;
        return -1;
    }
    if (listfind(poolRegistry, file->pool) == 0) {
        blkerr = blkBadPool;
        return -1;
    }
    int result = 1;
    for (BlockBuffer* buffer = file->pool->leastRecent; buffer != nullptr; buffer = buffer->newer) {
        if (buffer->descriptor == file->descriptor && buffer->dirty != 0 && writeBack(buffer) != 1) {
            result = -1;
        }
    }
    return result;
}

int blkclose(BlockFile* file) {
    if (listfind(fileRegistry, file) == 0) {
        blkerr = blkBadFile;
        return -1;
    }
    // A failed flush leaves its blkerr, which the steps below do not change, as the call's error.
    const bool flushed = blkflush(file) == 1;
    bool pinned = false;
    // Once the descriptor is closed the system may hand it to the next file opened, so no buffer may
    // keep it: every buffer of this file is detached, a pinned one too (it keeps its pin until the
    // holder releases it), and contents that a failed flush left dirty are dropped.
    if (listfind(poolRegistry, file->pool) != 0) {
        for (BlockBuffer* buffer = file->pool->leastRecent; buffer != nullptr; buffer = buffer->newer) {
            if (buffer->descriptor == file->descriptor) {
                pinned = pinned || buffer->pinCount != 0;
                detachBuffer(file->pool, buffer);
            }
        }
    }
    if (checkedFile == file) {
        checkedFile = nullptr;
    }
    fileClose(file->descriptor);
    listremove(fileRegistry, file);
    delete file;
    if (!flushed) {
        return -1;
    }
    if (pinned) {
        blkerr = blkStillPinned;
        return -1;
    }
    blkerr = blkOk;
    return 1;
}
