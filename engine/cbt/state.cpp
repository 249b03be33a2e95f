// Module state of the cbt layer: the buffer pool, the registries, the error triple, the pool calls
// and cbtcloseall.
#include <vector>

#include "engine/cbt/internal.h"
#include "engine/cbt/node.h"

CbtState cbtstate{};
int16_t cbterr = 0;
int16_t cbtwhere = 0;
int16_t cbtop = 0;

namespace {

// Below this many buffers a tree operation could run out of pins.
constexpr int16_t minimumBuffers = 4;

} // namespace

int cbtfail(int16_t error, int16_t where) {
    cbterr = error;
    cbtwhere = where;
    return -1;
}

int cbtvalidate(const CbtHandle* handle) {
    if (handle != nullptr && handle == cbtstate.checkedHandle) {
        return 1;
    }
    if (listfind(cbtstate.handles, handle) == 0) {
        return cbtfail(15, 10);
    }
    if (listfind(cbtstate.files, handle->file) == 0) {
        return cbtfail(14, 10);
    }
    cbtstate.checkedHandle = handle;
    return 1;
}

int cbtinit(int16_t bufferCount, int16_t bufferSize) {
    cbtop = 1;
    if (cbtstate.pool != nullptr) {
        return cbtfail(4, 4);
    }
    if (bufferCount == 0) {
        bufferCount = 5;
    }
    if (bufferSize == 0) {
        bufferSize = 512;
    }
    if (bufferCount < minimumBuffers) {
        bufferCount = minimumBuffers;
    }
    if (bufferSize < cbtHeaderBytes) {
        bufferSize = 512;
    }
    BufferPool* pool = blkpoolcreate(bufferSize, bufferCount);
    if (pool == nullptr) {
        return cbtfail(5, 4);
    }
    cbtstate.pool = pool;
    cbtstate.bufferSize = bufferSize;
    cbtstate.bufferCount = bufferCount;
    return 1;
}

int16_t cbtbuffersize() {
    cbtop = 22;
    return cbtstate.bufferSize;
}

int16_t cbtbuffercount() {
    cbtop = 21;
    return cbtstate.bufferCount;
}

int16_t cbtaddbuffers(int16_t count) {
    cbtop = 23;
    if (cbtstate.pool == nullptr) {
        cbtfail(3, 4);
        return 0;
    }
    const int16_t added = blkpooladd(cbtstate.pool, count);
    if (added < count) {
        cbtfail(5, 4);
    }
    cbtstate.bufferCount = static_cast<int16_t>(cbtstate.bufferCount + added);
    return added;
}

int16_t cbtremovebuffers(int16_t count) {
    cbtop = 24;
    if (cbtstate.pool == nullptr) {
        cbtfail(3, 4);
        return 0;
    }
    if (cbtstate.bufferCount - count < minimumBuffers) {
        count = static_cast<int16_t>(cbtstate.bufferCount - minimumBuffers);
    }
    const int16_t removed = blkpoolremove(cbtstate.pool, count);
    cbtstate.bufferCount = static_cast<int16_t>(cbtstate.bufferCount - removed);
    return removed;
}

int cbtcloseall() {
    cbtop = 2;
    cbterr = 0;
    cbtwhere = 0;
    if (cbtstate.pool == nullptr) {
        return cbtfail(3, 3);
    }
    int16_t firstError = 0;
    int16_t firstWhere = 0;
    // Each handle is visited once: a handle whose close fails is discarded after the attempt, so that
    // a file that cannot be flushed cannot keep the loop going.
    std::vector<CbtHandle*> handles;
    for (CbtHandle* handle = cbtstate.handles; handle != nullptr; handle = handle->next) {
        handles.push_back(handle);
    }
    for (CbtHandle* handle : handles) {
        if (cbtclose(handle) != 1) {
            if (firstError == 0) {
                firstError = cbterr;
                firstWhere = cbtwhere;
            }
            // A close that failed after the handle was freed (closing the block file) left
            // nothing to discard.
            if (listfind(cbtstate.handles, handle) == 1) {
                cbtdiscard(handle);
            }
        }
        cbtop = 2;
    }
    if (blkpooldestroy(cbtstate.pool) != 1 && firstError == 0) {
        firstError = 4;
        firstWhere = 5;
    }
    cbtstate.pool = nullptr;
    cbtstate.bufferSize = 0;
    cbtstate.bufferCount = 0;
    if (firstError != 0) {
        return cbtfail(firstError, firstWhere);
    }
    cbterr = 0;
    return 1;
}
