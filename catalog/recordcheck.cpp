/*
 * Checks the zero-run encoded fields of one record against what their readers expect.
 * checkPackedValues walks the layout's packed fields in turn. It first measures each text with
 * decodedLength, which also rejects encodings the encoder never produces, and compares that length
 * with the value's size. Only then does it decode the text into a zero-filled array and check the
 * unpacked contents. Every finding is appended to problems as a text, and no finding stops the
 * walk.
 */
#include "catalog/recordcheck.h"

#include "catalog/categories.h"
#include "catalog/fileinfo.h"
#include "catalog/zerorun.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint8_t escapeByte = 0x80;
// The encoder splits longer runs into several escapes, so a single run above this is refused here.
constexpr uint8_t longestRun = 127;

// The decoded length of a zero-run text, or -1 when it is not as an encoder writes it: an escape
// without its second byte, or a run longer than 127.
long decodedLength(std::string_view text) {
    // Counts decoded bytes without writing them. For example, the bytes 'a', 0x80, 0x03, 'b' give
    // 1 + 3 + 1 = 5, and 0x80 0x80 counts as a single byte.
    long length = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<uint8_t>(text[at]);
        if (byte != escapeByte) {
            ++length;
            continue;
        }
        // An escape as the last byte is refused here, although decodeZeroRun would silently drop
        // it.
        if (at + 1 >= text.size()) {
            return -1;
        }
        const auto second = static_cast<uint8_t>(text[++at]);
        if (second == escapeByte) {
            ++length;
        } else if (second <= longestRun) {
            length += second;
        } else {
            return -1;
        }
    }
    return length;
}

std::string decimal(long value) {
    return std::to_string(value);
}

void checkFileInfo(std::string_view text, int16_t field, std::vector<std::string>& problems) {
    // Zero-filled because decodeZeroRun leaves bytes after the decoded ones untouched, so a
    // shorter FileInfo unpacks with trailing zeros.
    std::array<uint8_t, fileInfoSize> bytes{};
    decodeZeroRun(text, bytes);
    const FileInfo info = unpackFileInfo(bytes);
    const auto report = [&](const char* what, long value) {
        problems.push_back("field " + decimal(field) + " FileInfo: " + what + " " + decimal(value));
    };
    if (info.day < 1 || info.day > 31) {
        report("day", info.day);
    }
    if (info.month < 1 || info.month > 12) {
        report("month", info.month);
    }
    if (info.typeCode > 14) {
        report("type code", info.typeCode);
    }
}

void checkCategorySet(std::string_view text, int16_t field, int16_t inUse,
                      std::vector<std::string>& problems) {
    std::array<uint8_t, categorySetSize> bytes{};
    decodeZeroRun(text, bytes);
    const CategorySet set = loadCategorySet(bytes);
    // Only slots from the first unused one upward are checked; a flag set on any of them names a
    // category the table lacks.
    for (int16_t category = inUse; category < categorySlotCount; ++category) {
        if (categoryFlag(set, category)) {
            problems.push_back("field " + decimal(field) + " CategorySet: flag of category " +
                               decimal(category) + ", which the category table does not hold");
        }
    }
}

} // namespace

int16_t categoriesInUse(const CatalogConfig& config) {
    int16_t slot = 0;
    // Stops at the first empty name. With names "A", "B", "", "C" the result is 2, and slot 3 is
    // not counted.
    while (slot < categorySlotCount && !categoryName(config, slot).empty()) {
        ++slot;
    }
    return slot;
}

void checkPackedValues(const StandardLayout& layout, const CatalogConfig& config,
                       std::span<const std::string_view> values, std::vector<std::string>& problems) {
    for (const PackedField& packed : layout.packed) {
        // A record with fewer values than the layout names is skipped here, not reported.
        if (static_cast<size_t>(packed.field) >= values.size()) {
            continue;
        }
        const std::string_view text = values[static_cast<size_t>(packed.field)];
        const long length = decodedLength(text);
        const auto where = [&] { return "field " + decimal(packed.field); };
        if (length < 0) {
            problems.push_back(where() + ": malformed zero-run encoding");
            continue;
        }
        // A VolumeInfo gets only its length checked; its contents are never unpacked.
        switch (packed.value) {
        case PackedValue::fileInfo:
            if (length > static_cast<long>(fileInfoSize)) {
                problems.push_back(where() + ": FileInfo of " + decimal(length) + " bytes, more than 8");
            } else {
                checkFileInfo(text, packed.field, problems);
            }
            break;
        case PackedValue::categorySet:
            // A CategorySet must decode to exactly its size, while a FileInfo or VolumeInfo may be
            // shorter than its size.
            if (length != static_cast<long>(categorySetSize)) {
                problems.push_back(where() + ": CategorySet of " + decimal(length) + " bytes, not 2");
            } else {
                checkCategorySet(text, packed.field, categoriesInUse(config), problems);
            }
            break;
        case PackedValue::volumeInfo:
            if (length > static_cast<long>(volumeInfoSize)) {
                problems.push_back(where() + ": VolumeInfo of " + decimal(length) + " bytes, more than 14");
            }
            break;
        }
    }
}
