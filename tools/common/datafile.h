// Reading a ".DB" data file as it lies on disk, without its index file: the header with the field
// names, and the chain of blocks of the data area, read past damage. Where a length word is damaged
// (zero, running past the end of the file, or giving a block after which no plausible block follows),
// the walk resynchronises on the next plausible record instead of stopping, and reports the bytes it
// had to skip. Records are never taken from inside a free block that the index file still lists.
#pragma once

#include "engine/isam/isam.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reads the whole file into bytes through the platform's file calls: true, or false when it cannot
// be opened or read (bytes then empty).
bool readWholeFile(const std::string& name, std::vector<uint8_t>& bytes);

// The header of a data file.
struct DataFileHeader {
    std::vector<std::string> fieldNames;
    RecordAddress firstBlockAddress = 0;
};

// Parses the header: true, or false with problem set when its words do not describe a names block
// of exactly that many names inside the file.
bool parseDataFileHeader(const std::vector<uint8_t>& bytes, DataFileHeader& header, std::string& problem);

// How a record body splits into values: the first values, each ended by a NUL inside the body, at
// most fieldCount of them. exact: all fieldCount values were found and at most 2 bytes of slack
// follow the last one, as the engine writes every record.
struct RecordShape {
    std::vector<std::string_view> values;
    bool exact = false;
};
void splitRecordBody(const uint8_t* body, uint32_t length, size_t fieldCount, RecordShape& shape);

// A free block as the index file's free-address entries list it.
struct KnownFreeBlock {
    RecordAddress address;
    uint32_t size;
};

// What the walk meets, in file order.
struct DataAreaVisitor {
    // A live record at address; shape.exact is false for a record whose chain is sound but whose body
    // does not split into exactly the database's fields.
    std::function<void(RecordAddress address, const RecordShape& shape)> record;
    // Damage at address: skipped bytes could not be read as blocks; the walk goes on after them (at
    // the end of the file when the damage runs to it).
    std::function<void(RecordAddress address, uint32_t skipped)> damage;
};

// Walks the data area from the header's first block address to the end of bytes. knownFree lists the
// free blocks of the index file, sorted by address (may be empty); a record that lies inside one of
// them is never resynchronised on.
void walkDataArea(const std::vector<uint8_t>& bytes, const DataFileHeader& header,
                  const std::vector<KnownFreeBlock>& knownFree, const DataAreaVisitor& visitor);
