// Reading a ".DB" data file as it lies on disk, without its index file: the header with the field
// names, and the chain of blocks of the data area, read past damage. Where a length word is damaged
// (zero, running past the end of the file, or giving a block after which no plausible block follows),
// the walk resynchronises on the next plausible record instead of stopping, and reports the bytes it
// had to skip. Records are never taken from inside a free block that the index file still lists.
#pragma once

#include "engine/isam/isam.h"
#include "platform/window.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A data file open for reading, read front to back through a window of pieces, so that a file of any
// size is walked in the memory of about one piece.
class DataFileReader {
  public:
    explicit DataFileReader(const std::string& name, uint32_t pieceBytes = 1u << 20);
    ~DataFileReader();
    DataFileReader(const DataFileReader&) = delete;
    DataFileReader& operator=(const DataFileReader&) = delete;

    // Whether the file could be opened and its size read.
    bool opened() const { return window_.has_value(); }
    // Whether a read failed: what was walked is then incomplete.
    bool failed() const { return window_.has_value() && window_->failed(); }
    FileWindow& window() { return *window_; }
    // The bytes at the start of the file that a header can take (the whole file when it is shorter);
    // empty when they cannot be read. Valid until the window next moves.
    std::span<const uint8_t> headerBytes();

  private:
    int fd_ = -1;
    std::optional<FileWindow> window_;
};

// The header of a data file.
struct DataFileHeader {
    std::vector<std::string> fieldNames;
    RecordAddress firstBlockAddress = 0;
};

// Parses the header: true, or false with problem set when its words do not describe a names block
// of exactly that many names inside the file.
bool parseDataFileHeader(std::span<const uint8_t> bytes, DataFileHeader& header, std::string& problem);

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

// Walks the data area from the header's first block address to the end of the file. knownFree lists
// the free blocks of the index file, sorted by address (may be empty); a record that lies inside one
// of them is never resynchronised on. A read that fails ends the walk (file.failed() then tells).
void walkDataArea(FileWindow& file, const DataFileHeader& header,
                  const std::vector<KnownFreeBlock>& knownFree, const DataAreaVisitor& visitor);
