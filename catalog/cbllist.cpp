/*
 * Builds the fixed binary pieces of the CbL list: the header, a volume entry and a file entry,
 * each a zero-filled array into which little-endian integers and NUL-padded text are stored at
 * fixed offsets. parseSerialNumber and cblSerialValue turn a volume record's serial-number text
 * into the first word of its volume entry, and cblSameVolume compares catalog and volume names.
 * None of the functions keeps state.
 */
#include "catalog/cbllist.h"

#include "platform/endian.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t cblMagic = 6317;
constexpr uint16_t noValue = 0xFFFF;
constexpr uint32_t serialBase = 999999999;
constexpr size_t volumeNameCompared = 11;

constexpr size_t volumeNameOffset = 18;
constexpr size_t volumeNameWidth = 13;
constexpr size_t baseNameOffset = 18;
constexpr size_t baseNameWidth = 9;
constexpr size_t extensionOffset = 27;
constexpr size_t extensionWidth = 4;

// Copies at most width bytes of text into a field. The entry arrives zero-filled, so the rest of the
// field holds NUL bytes; a NUL-terminated field is passed with one byte less than its width.
void putText(CblEntry& entry, size_t offset, size_t width, std::string_view text) {
    // Text longer than width is cut, e.g. a 15-character volume name keeps its first 12, so the
    // 13th byte of that field stays NUL.
    std::memcpy(entry.data() + offset, text.data(), std::min(text.size(), width));
}

bool isWhiteSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

CblHeader encodeCblHeader(uint16_t volumeCount, uint16_t fileCount) {
    CblHeader header{};
    storeU16(header.data() + 0, cblMagic);
    storeU16(header.data() + 2, 256);
    storeU16(header.data() + 4, volumeCount);
    storeU16(header.data() + 6, fileCount);
    storeU16(header.data() + 8, 0);
    storeU16(header.data() + 10, 1);
    std::memcpy(header.data() + 12, "CbL", 4);
    return header;
}

CblEntry encodeCblVolumeEntry(uint32_t serialValue, uint32_t listValue, std::string_view volumeName) {
    CblEntry entry{};
    storeU32(entry.data() + 0, serialValue);
    storeU32(entry.data() + 4, listValue);
    storeU16(entry.data() + 8, noValue);
    storeU16(entry.data() + 10, 512);
    storeU16(entry.data() + 12, noValue);
    storeU16(entry.data() + 14, noValue);
    storeU16(entry.data() + 16, cblMagic);
    putText(entry, volumeNameOffset, volumeNameWidth - 1, volumeName);
    return entry;
}

CblEntry encodeCblFileEntry(uint32_t size, uint16_t volumePosition, std::string_view fullName) {
    CblEntry entry{};
    storeU32(entry.data() + 0, size);
    storeU16(entry.data() + 4, 257);
    storeU16(entry.data() + 6, 6362);
    storeU16(entry.data() + 8, volumePosition);
    storeU16(entry.data() + 10, noValue);
    storeU16(entry.data() + 12, noValue);
    storeU16(entry.data() + 14, noValue);
    storeU16(entry.data() + 16, 0);
    // Split at the first dot: "ARCHIVE.TAR.GZ" gives base "ARCHIVE" and extension "TAR." cut to
    // four characters; with no dot, substr(0, npos) takes the whole name as base and the extension
    // stays four NUL bytes.
    const size_t dot = fullName.find('.');
    putText(entry, baseNameOffset, baseNameWidth - 1, fullName.substr(0, dot));
    if (dot != std::string_view::npos) {
        putText(entry, extensionOffset, extensionWidth, fullName.substr(dot + 1));
    }
    return entry;
}

int32_t parseSerialNumber(std::string_view text) {
    size_t position = 0;
    while (position < text.size() && isWhiteSpace(text[position])) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    uint32_t value = 0;
    // Digits are added in unsigned arithmetic, so a long digit string wraps modulo 2^32 instead of
    // overflowing a signed value.
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        value = value * 10 + static_cast<uint32_t>(text[position] - '0');
    }
    // Negation is unsigned too; " -12x" reads 12 and yields -12 after the cast.
    return static_cast<int32_t>(negative ? 0u - value : value);
}

uint32_t cblSerialValue(std::string_view serialText) {
    const auto serial = static_cast<uint32_t>(parseSerialNumber(serialText));
    // "5" gives 999999994; "-12" becomes 4294967284 unsigned and the subtraction wraps to
    // 1000000011; "0" or text without digits gives 0.
    return serial == 0 ? 0 : serialBase - serial;
}

bool cblSameVolume(std::string_view catalogVolumeName, std::string_view volumeName) {
    // substr keeps a shorter name whole, so "VOL" matches only "VOL", while two names over 11
    // characters match when their first 11 agree.
    return catalogVolumeName.substr(0, volumeNameCompared) == volumeName.substr(0, volumeNameCompared);
}
