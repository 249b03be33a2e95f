#include "tools/common/packed.h"

#include "catalog/zerorun.h"

#include <array>
#include <cstring>

namespace {

// Decodes a packed field into exactly size bytes (zero bytes after a shorter value). False when the
// field is absent or decodes to more than size bytes, or, with exact, to fewer.
template <size_t size> bool decodePacked(const char* field, std::array<uint8_t, size>& bytes, bool exact) {
    if (field == nullptr) {
        return false;
    }
    std::array<uint8_t, size + 1> decoded{};
    const size_t count = decodeZeroRun(field, decoded);
    if (count > size || (exact && count != size)) {
        return false;
    }
    std::memcpy(bytes.data(), decoded.data(), size);
    return true;
}

} // namespace

bool readFileInfo(const char* field, FileInfo& info) {
    std::array<uint8_t, fileInfoSize> bytes{};
    if (!decodePacked(field, bytes, false)) {
        return false;
    }
    info = unpackFileInfo(bytes);
    return true;
}

bool readCategorySet(const char* field, CategorySet& set) {
    std::array<uint8_t, categorySetSize> bytes{};
    if (!decodePacked(field, bytes, true)) {
        return false;
    }
    set = loadCategorySet(bytes);
    return true;
}

bool readVolumeInfo(const char* field, VolumeInfo& info) {
    std::array<uint8_t, volumeInfoSize> bytes{};
    if (!decodePacked(field, bytes, false)) {
        return false;
    }
    info = unpackVolumeInfo(bytes);
    return true;
}
