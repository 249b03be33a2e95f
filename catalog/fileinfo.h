// The packed values of the catalog's records (each stored zero-run encoded in a text field) and the
// rule by which file names are stored.
//
// FileInfo, decoded (at most 8 bytes); bits of the 24-bit little-endian value of bytes 0 to 2:
//   bits 0-4    day of month, 1 to 31
//   bits 5-8    type code (the extension table below)
//   bits 9-12   month, 1 to 12
//   bits 13-17  year minus 1980
//   bits 18-23  not read
//   bytes 3-6   file size in bytes, u32 little-endian
//   byte 7      not read
//
// VolumeInfo, decoded (at most 14 bytes):
//   byte 0      not read
//   bytes 1-4   u32 little-endian, copied into the volume's entry of a CbL list
//   bytes 5-8   u32 little-endian, zero when the volume has no files to list
//
// Extension table, by type code: 0 none, 1 ".ZIP", 2 ".PAK", 3 ".COM", 4 ".LZH", 5 ".EXE", 6 ".ARC",
// 7 ".SDN", 8 ".GIF", 9 ".ARJ", 10 ".TXT", 11 ".DOC", 12 ".ZOO", 13 ".BAT", 14 ".SYS"; 15 none (it
// does not occur in valid data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr size_t fileInfoSize = 8;
inline constexpr size_t volumeInfoSize = 14;

struct FileInfo {
    uint8_t day;
    uint8_t typeCode;
    uint8_t month;
    uint8_t yearSince1980;
    uint32_t size;
};

// Unpacks the decoded bytes of a FileInfo.
FileInfo unpackFileInfo(std::span<const uint8_t, fileInfoSize> bytes);

struct VolumeInfo {
    uint32_t listValue;  // bytes 1 to 4
    uint32_t filesValue; // bytes 5 to 8; 0 when the volume has no files to list
};

// Unpacks the decoded bytes of a VolumeInfo.
VolumeInfo unpackVolumeInfo(std::span<const uint8_t, volumeInfoSize> bytes);

// The extension of a type code, with its dot; "" for 0, 15 and anything outside the table.
std::string_view typeExtension(uint8_t typeCode);

// A file name as the catalog stores it.
struct StoredFileName {
    std::string name;
    uint8_t typeCode;
};

// How a file name is stored: when the characters after its first dot are exactly one of the 14
// extensions of the table (capital letters, nothing after the third letter), the name is cut at the
// dot and the type code says which; otherwise the name is stored whole with type code 0.
StoredFileName classifyFileName(std::string_view fileName);

// The stored name followed by the extension of its type code: the inverse of classifyFileName.
std::string fullFileName(std::string_view storedName, uint8_t typeCode);
