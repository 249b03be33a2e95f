// On-disk layout of an ISAM database: the ".DB" data file and the key space of the ".IDX" file.
//
// Data file (all integers little-endian; u = unsigned, i = signed):
//
// Header, written once when the database is created:
//   offset  size  field
//   0       u16   N: length of the names block
//   2       u16   F: number of fields (at most 32767)
//   4       N     the F field names in field order, each followed by one NUL byte
//   4 + N         first block of the data area: the database's first block address
//
// Data area: from the first block address to the end of the file, a gapless chain of blocks:
//   offset in block  size     field
//   0                i16      length word L
//   2                abs(L)   body
//   - L > 0: a live record. The body holds the field values in field order, each followed by one NUL;
//     bytes after the last value's NUL are slack without meaning.
//   - L < 0: a free block of abs(L) body bytes whose contents have no meaning.
//   - L = 0: never written for a database with fields; the first block of the walk treats it as the
//     end of the data, a later step as an empty record.
//   The next block starts at the block's address + abs(L) + 2; the chain ends at the end of the file.
//   A record's address (RecordAddress) is the file offset of its length word.
//
// Index file: one cbt tree. The first byte of every key tells what the entry belongs to:
//   first byte   entries               rest of the key                            data (32 bits)
//   0x00         catalog, one per      index name, NUL, then each key field       index tag, sign-
//                index                 name followed by NUL, in key order         extended
//   tag & 0xFF   one named index, one  each key field value followed by NUL, in   RecordAddress of the
//                entry per record      key order; ends early at an absent value   record
//   0xFE         free-address entries  block address, u32, most significant      size of the free
//                                      byte first (5-byte key)                    block, sign-extended
//   0xFF         free-size entries     block size, u16, most significant byte     address of the free
//                                      first (3-byte key)                         block
//
// The catalog always holds the entry of the "Physical Index": 0x00 "Physical Index" 0x00 (16 bytes),
// data 0. Every handle on the index file orders keys with isamcompare: letters folded when both keys
// begin below 0xFE (catalog and index entries), plain unsigned bytes otherwise (free-space entries),
// so each index's entries lie together after the catalog and before the free-space entries.
#pragma once

#include <cstdint>

// Header words before the names block.
inline constexpr uint32_t isamHeaderBytes = 4;

// The length word before every block of the data area.
inline constexpr uint32_t isamLengthWordBytes = 2;

// First key bytes of the index file's key groups.
inline constexpr uint8_t isamCatalogTag = 0x00;
inline constexpr uint8_t isamFreeAddressTag = 0xFE;
inline constexpr uint8_t isamFreeSizeTag = 0xFF;

// The name and tag of the index that walks the data file in file order.
inline constexpr const char* isamPhysicalIndexName = "Physical Index";
inline constexpr int16_t isamPhysicalIndexTag = 0;

// Name limits of the paths a caller gives (the names stored in korvo.cfg): the directory part at most
// 63 characters, the name at most 8 and the extension at most 4 including its dot. The current
// directory that a relative directory continues is the host's and may be as deep as the host allows:
// a normalised name holds at most isamNameCapacity bytes with its NUL.
inline constexpr int isamDirectoryLimit = 64;
inline constexpr int isamBaseNameLimit = 8;
inline constexpr int isamExtensionLimit = 4;
