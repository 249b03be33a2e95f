// Raw block I/O. A block's offset is block x size, taken in 64 bits so that it never wraps; the files'
// offsets are 32-bit, so a block that does not end within them is refused, never read or written
// elsewhere.
#include "engine/blockstore/blockstore.h"
#include "platform/files.h"

int blkread(int descriptor, BlockAddress block, int16_t size, uint8_t* destination) {
    if (size < 0 || !blkaddressable(block, size)) {
        return -1;
    }
    const auto offset = static_cast<uint32_t>(uint64_t{block} * static_cast<uint64_t>(size));
    return fileReadAt(descriptor, offset, destination, static_cast<uint32_t>(size)) == size ? 1 : -1;
}

int blkwrite(int descriptor, BlockAddress block, int16_t size, const uint8_t* source) {
    if (size < 0 || !blkaddressable(block, size)) {
        return -1;
    }
    const auto offset = static_cast<uint32_t>(uint64_t{block} * static_cast<uint64_t>(size));
    return fileWriteAt(descriptor, offset, source, static_cast<uint32_t>(size)) == size ? 1 : -1;
}
