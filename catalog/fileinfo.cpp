/*
 * Decodes the packed FileInfo and VolumeInfo blocks, and maps file names to and from a stored name
 * plus a type code through one 16-entry extension table. classifyFileName and fullFileName both go
 * through that table, so a name that classifyFileName cuts comes back whole from fullFileName.
 */
#include "catalog/fileinfo.h"

#include "platform/endian.h"

#include <array>

namespace {

// Indexed by type code; 0 and 15 carry no extension.
constexpr std::array<std::string_view, 16> extensions = {
    "",     ".ZIP", ".PAK", ".COM", ".LZH", ".EXE", ".ARC", ".SDN",
    ".GIF", ".ARJ", ".TXT", ".DOC", ".ZOO", ".BAT", ".SYS", "",
};

} // namespace

FileInfo unpackFileInfo(std::span<const uint8_t, fileInfoSize> bytes) {
    // Example: bytes 0x2F 0x56 0x01 make 0x01562F, which unpacks to day 15, type 1 (".ZIP"), month
    // 11 and year 10, that is 1990.
    const uint32_t packed = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                            (static_cast<uint32_t>(bytes[2]) << 16);
    return FileInfo{
        .day = static_cast<uint8_t>(packed & 0x1F),
        .typeCode = static_cast<uint8_t>((packed >> 5) & 0x0F),
        .month = static_cast<uint8_t>((packed >> 9) & 0x0F),
        .yearSince1980 = static_cast<uint8_t>((packed >> 13) & 0x1F),
        .size = loadU32(bytes.data() + 3),
    };
}

VolumeInfo unpackVolumeInfo(std::span<const uint8_t, volumeInfoSize> bytes) {
    // Byte 0 and bytes 9 to 13 are skipped.
    return VolumeInfo{.listValue = loadU32(bytes.data() + 1), .filesValue = loadU32(bytes.data() + 5)};
}

std::string_view typeExtension(uint8_t typeCode) {
    // Codes from 16 up fall outside the table and give "", the same as codes 0 and 15.
    return typeCode < extensions.size() ? extensions[typeCode] : std::string_view();
}

StoredFileName classifyFileName(std::string_view fileName) {
    // Only the first dot counts: for "A.B.ZIP" the extension is ".B.ZIP", which matches nothing,
    // so the whole name is kept with code 0.
    const size_t dot = fileName.find('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = fileName.substr(dot);
        for (uint8_t code = 1; code < extensions.size(); ++code) {
            // The match is exact and case-sensitive, so "foo.zip" is stored whole. The search
            // starts at code 1, and the empty check skips code 15.
            if (!extensions[code].empty() && extension == extensions[code]) {
                return StoredFileName{std::string(fileName.substr(0, dot)), code};
            }
        }
    }
    return StoredFileName{std::string(fileName), 0};
}

std::string fullFileName(std::string_view storedName, uint8_t typeCode) {
    std::string name(storedName);
    name += typeExtension(typeCode);
    return name;
}
