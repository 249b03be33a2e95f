// Raw block I/O, at block x size as a 32-bit product (the files' offsets are 32-bit).
#include "engine/blockstore/blockstore.h"
#include "platform/files.h"

int blkread(int descriptor, BlockAddress block, int16_t size, uint8_t* destination) {
    if (size < 0) {
        return -1;
    }
    const uint32_t offset = block * static_cast<uint32_t>(size);
    return fileReadAt(descriptor, offset, destination, static_cast<uint32_t>(size)) == size ? 1 : -1;
}

int blkwrite(int descriptor, BlockAddress block, int16_t size, const uint8_t* source) {
    if (size < 0) {
        return -1;
    }
    const uint32_t offset = block * static_cast<uint32_t>(size);
    return fileWriteAt(descriptor, offset, source, static_cast<uint32_t>(size)) == size ? 1 : -1;
}
