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
    Walk(const std::vector<uint8_t>& bytes, const DataFileHeader& header,
         const std::vector<KnownFreeBlock>& knownFree)
        : bytes_(bytes), fieldCount_(header.fieldNames.size()), knownFree_(knownFree) {}

    // The length word at address when its block lies inside the file: its body size and whether it
    // is a free block. False for a zero length word or a block cut by the end of the file.
    bool blockAt(uint64_t address, uint32_t& size, bool& free) const {
        if (address + isamLengthWordBytes > bytes_.size()) {
            return false;
        }
        const int16_t length = loadI16(bytes_.data() + address);
        if (length == 0) {
            return false;
        }
        size =
            length < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(length)) : static_cast<uint32_t>(length);
        free = length < 0;
        return address + isamLengthWordBytes + size <= bytes_.size();
    }

    // Whether a live record whose body splits exactly starts at address.
    bool exactRecordAt(uint64_t address, uint32_t& size) {
        bool free = false;
        if (!blockAt(address, size, free) || free) {
            return false;
        }
        splitRecordBody(bytes_.data() + address + isamLengthWordBytes, size, fieldCount_, scratch_);
        return scratch_.exact;
    }

    // Whether the chain goes on soundly at address: it is the end of the file, or an exact record, or a
    // free block inside the file that the index file lists or after which the end of the file or an
    // exact record follows. One block of evidence is enough, so that damage does not cost the records
    // just before it, and a free block (whose bytes mean nothing) never vouches for itself alone.
    bool chainGoesOn(uint64_t address) {
        if (address == bytes_.size()) {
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
        return next == bytes_.size() || exactRecordAt(next, nextSize);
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
        for (uint64_t candidate = address + 1; candidate + isamLengthWordBytes <= bytes_.size();
             ++candidate) {
            uint32_t size = 0;
            if (exactRecordAt(candidate, size) && !insideKnownFree(candidate) &&
                chainGoesOn(candidate + isamLengthWordBytes + size)) {
                return candidate;
            }
        }
        return bytes_.size();
    }

    void run(uint64_t start, const DataAreaVisitor& visitor) {
        uint64_t address = start;
        RecordShape shape;
        while (address < bytes_.size()) {
            uint32_t size = 0;
            bool free = false;
            bool sound = blockAt(address, size, free);
            const uint64_t next = address + isamLengthWordBytes + size;
            if (sound && !free) {
                splitRecordBody(bytes_.data() + address + isamLengthWordBytes, size, fieldCount_, shape);
                // A record that does not split exactly is still a record when the chain goes on after
                // it; otherwise its length word is the damage.
                sound = shape.exact || chainGoesOn(next);
                if (sound) {
                    visitor.record(static_cast<RecordAddress>(address), shape);
                }
            } else if (sound) {
                sound = isKnownFree(address, size) || chainGoesOn(next);
            }
            if (sound) {
                address = next;
                continue;
            }
            const uint64_t resumed = resynchronise(address);
            visitor.damage(static_cast<RecordAddress>(address), static_cast<uint32_t>(resumed - address));
            address = resumed;
        }
    }

  private:
    const std::vector<uint8_t>& bytes_;
    size_t fieldCount_;
    const std::vector<KnownFreeBlock>& knownFree_;
    RecordShape scratch_;
};

} // namespace

bool readWholeFile(const std::string& name, std::vector<uint8_t>& bytes) {
    bytes.clear();
    const int fd = fileOpen(name);
    if (fd < 0) {
        return false;
    }
    const int64_t size = fileSeekEnd(fd);
    bool read = size >= 0 && size <= UINT32_MAX;
    if (read) {
        bytes.resize(static_cast<size_t>(size));
        uint64_t done = 0;
        while (read && done < bytes.size()) {
            const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(bytes.size() - done, 1u << 24));
            const int32_t got = fileReadAt(fd, static_cast<uint32_t>(done), bytes.data() + done, chunk);
            read = got > 0;
            done += read ? static_cast<uint64_t>(got) : 0;
        }
    }
    if (fileClose(fd) != 0 || !read) {
        bytes.clear();
        return false;
    }
    return true;
}

bool parseDataFileHeader(const std::vector<uint8_t>& bytes, DataFileHeader& header, std::string& problem) {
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

void walkDataArea(const std::vector<uint8_t>& bytes, const DataFileHeader& header,
                  const std::vector<KnownFreeBlock>& knownFree, const DataAreaVisitor& visitor) {
    Walk(bytes, header, knownFree).run(header.firstBlockAddress, visitor);
}
