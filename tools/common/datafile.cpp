#include "tools/common/datafile.h"

#include "engine/isam/format.h"
#include "platform/endian.h"
#include "platform/files.h"

#include <algorithm>
#include <cstring>

namespace {

// The most slack the engine leaves after a record's last value.
constexpr uint32_t maximumSlack = 2;

class Walk {
  public:
    Walk(FileWindow& file, const DataFileHeader& header, const std::vector<KnownFreeBlock>& knownFree)
        : file_(file), size_(file.size()), fieldCount_(header.fieldNames.size()), knownFree_(knownFree) {}

    // The bytes [address, address + count), which the caller has found inside the file; null only
    // when they cannot be read. They may move the window: earlier pointers are then stale.
    const uint8_t* bytes(uint64_t address, uint32_t count) {
        static constexpr uint8_t none = 0;
        if (count == 0) {
            return &none;
        }
        return file_.reach(address, count) ? file_.bytes(address, count) : nullptr;
    }

    // The length word at address when its block lies inside the file: its body size and whether it
    // is a free block. False for a zero length word or a block cut by the end of the file.
    bool blockAt(uint64_t address, uint32_t& size, bool& free) {
        if (address + isamLengthWordBytes > size_) {
            return false;
        }
        const uint8_t* word = bytes(address, isamLengthWordBytes);
        if (word == nullptr) {
            return false;
        }
        const int16_t length = loadI16(word);
        if (length == 0) {
            return false;
        }
        size =
            length < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(length)) : static_cast<uint32_t>(length);
        free = length < 0;
        return address + isamLengthWordBytes + size <= size_;
    }

    // Whether a live record whose body splits exactly starts at address.
    bool exactRecordAt(uint64_t address, uint32_t& size) {
        bool free = false;
        if (!blockAt(address, size, free) || free) {
            return false;
        }
        const uint8_t* body = bytes(address + isamLengthWordBytes, size);
        if (body == nullptr) {
            return false;
        }
        splitRecordBody(body, size, fieldCount_, scratch_);
        return scratch_.exact;
    }

    // Whether the chain goes on soundly at address: it is the end of the file, or an exact record, or a
    // free block inside the file that the index file lists or after which the end of the file or an
    // exact record follows. One block of evidence is enough, so that damage does not cost the records
    // just before it, and a free block (whose bytes mean nothing) never vouches for itself alone.
    bool chainGoesOn(uint64_t address) {
        if (address == size_) {
            return true;
        }
        uint32_t size = 0;
        bool free = false;
        if (!blockAt(address, size, free)) {
            return false;
        }
        if (!free) {
            return exactRecordAt(address, size);
        }
        if (isKnownFree(address, size)) {
            return true;
        }
        const uint64_t next = address + isamLengthWordBytes + size;
        uint32_t nextSize = 0;
        return next == size_ || exactRecordAt(next, nextSize);
    }

    // Whether the index file lists a free block of that size at address.
    bool isKnownFree(uint64_t address, uint32_t size) const {
        const auto found =
            std::lower_bound(knownFree_.begin(), knownFree_.end(), address,
                             [](const KnownFreeBlock& block, uint64_t at) { return block.address < at; });
        return found != knownFree_.end() && found->address == address && found->size == size;
    }

    // Whether address lies inside a free block that the index file lists.
    bool insideKnownFree(uint64_t address) const {
        auto after =
            std::upper_bound(knownFree_.begin(), knownFree_.end(), address,
                             [](uint64_t at, const KnownFreeBlock& block) { return at < block.address; });
        if (after == knownFree_.begin()) {
            return false;
        }
        const KnownFreeBlock& block = *(after - 1);
        return address < uint64_t{block.address} + isamLengthWordBytes + block.size;
    }

    // The next address after damage at address where an exact record starts, outside the listed free
    // blocks, after which the chain goes on; the end of the file when there is none.
    uint64_t resynchronise(uint64_t address) {
        for (uint64_t candidate = address + 1; candidate + isamLengthWordBytes <= size_ && !file_.failed();
             ++candidate) {
            uint32_t size = 0;
            if (exactRecordAt(candidate, size) && !insideKnownFree(candidate) &&
                chainGoesOn(candidate + isamLengthWordBytes + size)) {
                return candidate;
            }
        }
        return size_;
    }

    void run(uint64_t start, const DataAreaVisitor& visitor) {
        uint64_t address = start;
        RecordShape shape;
        while (address < size_) {
            uint32_t size = 0;
            bool free = false;
            bool sound = blockAt(address, size, free);
            const uint64_t next = address + isamLengthWordBytes + size;
            if (sound && !free) {
                const uint8_t* body = bytes(address + isamLengthWordBytes, size);
                if (body == nullptr) {
                    return;
                }
                splitRecordBody(body, size, fieldCount_, shape);
                // A record that does not split exactly is still a record when the chain goes on after
                // it; otherwise its length word is the damage. Looking ahead may move the window, so
                // the record is split again for the visitor.
                if (!shape.exact) {
                    sound = chainGoesOn(next);
                    if (sound) {
                        body = bytes(address + isamLengthWordBytes, size);
                        if (body == nullptr) {
                            return;
                        }
                        splitRecordBody(body, size, fieldCount_, shape);
                    }
                }
                if (file_.failed()) {
                    return;
                }
                if (sound) {
                    visitor.record(static_cast<RecordAddress>(address), shape);
                }
            } else if (sound) {
                sound = isKnownFree(address, size) || chainGoesOn(next);
            }
            if (file_.failed()) {
                return;
            }
            if (sound) {
                address = next;
                continue;
            }
            const uint64_t resumed = resynchronise(address);
            if (file_.failed()) {
                return;
            }
            visitor.damage(static_cast<RecordAddress>(address), static_cast<uint32_t>(resumed - address));
            address = resumed;
        }
    }

  private:
    FileWindow& file_;
    uint64_t size_;
    size_t fieldCount_;
    const std::vector<KnownFreeBlock>& knownFree_;
    RecordShape scratch_;
};

} // namespace

DataFileReader::DataFileReader(const std::string& name, uint32_t pieceBytes) {
    fd_ = fileOpenReading(name);
    if (fd_ < 0) {
        return;
    }
    const int64_t size = fileSeekEnd(fd_);
    if (size >= 0 && size <= UINT32_MAX) {
        window_.emplace(fd_, static_cast<uint64_t>(size), pieceBytes);
    }
}

DataFileReader::~DataFileReader() {
    if (fd_ >= 0) {
        fileClose(fd_);
    }
}

std::span<const uint8_t> DataFileReader::headerBytes() {
    // The two header words and a names block of up to 65535 bytes.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(window_->size(), isamHeaderBytes + 0xFFFF));
    if (count == 0) {
        return {};
    }
    if (!window_->reach(0, count)) {
        return {};
    }
    return {window_->bytes(0, count), count};
}

bool parseDataFileHeader(std::span<const uint8_t> bytes, DataFileHeader& header, std::string& problem) {
    header = {};
    if (bytes.size() < isamHeaderBytes) {
        problem = "header cut off: the file holds " + std::to_string(bytes.size()) + " bytes";
        return false;
    }
    const uint32_t namesLength = loadU16(bytes.data());
    const int16_t fieldCount = loadI16(bytes.data() + 2);
    if (fieldCount <= 0) {
        problem = "header gives " + std::to_string(fieldCount) + " fields";
        return false;
    }
    if (isamHeaderBytes + namesLength > bytes.size()) {
        problem = "header's names block runs past the end of the file";
        return false;
    }
    const auto* names = reinterpret_cast<const char*>(bytes.data() + isamHeaderBytes);
    uint32_t at = 0;
    while (at < namesLength) {
        const auto* end = static_cast<const char*>(std::memchr(names + at, 0, namesLength - at));
        if (end == nullptr) {
            problem = "header's last field name has no NUL";
            return false;
        }
        header.fieldNames.emplace_back(names + at, end);
        at = static_cast<uint32_t>(end - names) + 1;
    }
    if (header.fieldNames.size() != static_cast<size_t>(fieldCount)) {
        problem = "header gives " + std::to_string(fieldCount) + " fields but names " +
                  std::to_string(header.fieldNames.size());
        header.fieldNames.clear();
        return false;
    }
    header.firstBlockAddress = isamHeaderBytes + namesLength;
    return true;
}

void splitRecordBody(const uint8_t* body, uint32_t length, size_t fieldCount, RecordShape& shape) {
    shape.values.clear();
    uint32_t at = 0;
    while (shape.values.size() < fieldCount && at < length) {
        const auto* end = static_cast<const uint8_t*>(std::memchr(body + at, 0, length - at));
        if (end == nullptr) {
            break;
        }
        shape.values.emplace_back(reinterpret_cast<const char*>(body + at),
                                  static_cast<size_t>(end - body - at));
        at = static_cast<uint32_t>(end - body) + 1;
    }
    shape.exact = shape.values.size() == fieldCount && length - at <= maximumSlack;
}

void walkDataArea(FileWindow& file, const DataFileHeader& header,
                  const std::vector<KnownFreeBlock>& knownFree, const DataAreaVisitor& visitor) {
    Walk(file, header, knownFree).run(header.firstBlockAddress, visitor);
}
