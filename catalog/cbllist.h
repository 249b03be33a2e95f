// The CbL list: a binary file that lists every volume of the catalog and, under each volume, the files
// recorded on it. All integers are little-endian.
//
// The file:
//   offset  size    content
//   0       16      header
//   16      2       0x5C 0x0A (a backslash and a line feed)
//   18      31 x n  the entries, each volume entry followed by the file entries of that volume
//
// Header:
//   offset  size    value
//   0       u16     6317
//   2       u16     256
//   4       u16     number of volume entries
//   6       u16     number of file entries
//   8       u16     0
//   10      u16     1
//   12      4       "CbL" and a NUL
//
// Volume entry:
//   offset  size    value
//   0       u32     999999999 minus the serial number (mod 2^32), or 0 when the serial number is 0
//   4       u32     bytes 1 to 4 of the volume's VolumeInfo
//   8       u16     0xFFFF
//   10      u16     512
//   12      u16     0xFFFF
//   14      u16     0xFFFF
//   16      u16     6317
//   18      13      volume name, at most 12 characters, NUL bytes after it
//
// File entry:
//   offset  size    value
//   0       u32     file size
//   4       u16     257
//   6       u16     6362
//   8       u16     position of the file's volume entry among all entries, counting from 0
//   10      u16     0xFFFF
//   12      u16     0xFFFF
//   14      u16     0xFFFF
//   16      u16     0
//   18      9       base name: the full file name up to its first dot, at most 8 characters, NUL
//                   bytes after it
//   27      4       extension: at most 4 characters after the first dot, NUL bytes after them; four
//                   NUL bytes for a name without a dot
//
// A name longer than its field is cut to fit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr size_t cblHeaderSize = 16;
inline constexpr size_t cblSeparatorSize = 2;
inline constexpr size_t cblEntrySize = 31;

using CblHeader = std::array<uint8_t, cblHeaderSize>;
using CblEntry = std::array<uint8_t, cblEntrySize>;

// The two bytes between the header and the first entry.
inline constexpr std::array<uint8_t, cblSeparatorSize> cblSeparator = {0x5C, 0x0A};

CblHeader encodeCblHeader(uint16_t volumeCount, uint16_t fileCount);

// serialValue is the value that cblSerialValue gives for the volume's serial number; listValue is
// bytes 1 to 4 of its VolumeInfo.
CblEntry encodeCblVolumeEntry(uint32_t serialValue, uint32_t listValue, std::string_view volumeName);

// fullName is the file's full name (stored name and the extension of its type code); it is split at
// its first dot into base name and extension.
CblEntry encodeCblFileEntry(uint32_t size, uint16_t volumePosition, std::string_view fullName);

// The serial number field of a volume record read as a signed decimal number: leading white space
// and one sign are allowed, reading stops at the first non-digit, a text without digits is 0. Digits
// beyond 32 bits wrap modulo 2^32.
int32_t parseSerialNumber(std::string_view text);

// The first word of a volume entry: 999999999 minus the serial number, modulo 2^32; 0 for a serial
// number of 0.
uint32_t cblSerialValue(std::string_view serialText);

// Whether a catalog record's volume name names the volume: equal in their first 11 characters, letter
// case counting.
bool cblSameVolume(std::string_view catalogVolumeName, std::string_view volumeName);
