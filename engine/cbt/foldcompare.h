// The default key comparison of the cbt layer, inline for the comparisons built on it (the index
// files' comparison calls it for every pair of ordinary keys).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cbtfold {

// Each byte with the letters a-z folded to A-Z, every other byte as it is.
inline constexpr std::array<uint8_t, 256> foldTable = [] {
    std::array<uint8_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        table[byte] = static_cast<uint8_t>(byte >= 'a' && byte <= 'z' ? byte - ('a' - 'A') : byte);
    }
    return table;
}();

} // namespace cbtfold

// cbtdefaultcompare (cbt.h): letters a-z fold to A-Z; a proper prefix sorts first. -1, 0 or 1.
inline int16_t cbtfoldcompare(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2) {
    if (length1 == 0) {
        return length2 == 0 ? 0 : -1;
    }
    if (length2 == 0) {
        return 1;
    }
    const size_t common = length1 < length2 ? length1 : length2;
    // Bytes that are equal are equal once folded, so the equal prefix is skipped eight bytes at a
    // time. In the first eight bytes that differ, the folding starts at the first differing byte:
    // on a little-endian host the lowest differing byte of the two words; elsewhere the loop below
    // steps up to it.
    size_t i = 0;
    while (common - i >= 8) {
        uint64_t word1;
        uint64_t word2;
        std::memcpy(&word1, key1 + i, 8);
        std::memcpy(&word2, key2 + i, 8);
        if (word1 != word2) {
            if constexpr (std::endian::native == std::endian::little) {
                i += static_cast<size_t>(std::countr_zero(word1 ^ word2) / 8);
            }
            break;
        }
        i += 8;
    }
    for (; i < common; ++i) {
        const uint8_t byte1 = cbtfold::foldTable[key1[i]];
        const uint8_t byte2 = cbtfold::foldTable[key2[i]];
        if (byte1 != byte2) {
            return byte1 < byte2 ? -1 : 1;
        }
    }
    if (length1 == length2) {
        return 0;
    }
    return length1 < length2 ? -1 : 1;
}
