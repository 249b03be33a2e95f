// The default key comparison of the cbt layer.
#include "engine/cbt/cbt.h"

namespace {

uint8_t foldCase(uint8_t byte) {
    return byte >= 'a' && byte <= 'z' ? static_cast<uint8_t>(byte - ('a' - 'A')) : byte;
}

} // namespace

int16_t cbtdefaultcompare(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2) {
    if (length1 == 0) {
        return length2 == 0 ? 0 : -1;
    }
    if (length2 == 0) {
        return 1;
    }
    const uint16_t common = length1 < length2 ? length1 : length2;
    for (uint16_t i = 0; i < common; ++i) {
        const uint8_t byte1 = foldCase(key1[i]);
        const uint8_t byte2 = foldCase(key2[i]);
        if (byte1 != byte2) {
            return byte1 < byte2 ? -1 : 1;
        }
    }
    if (length1 == length2) {
        return 0;
    }
    return length1 < length2 ? -1 : 1;
}
