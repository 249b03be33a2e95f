/*
 * Builds a 256-entry table of UTF-8 strings once per process by asking iconv to convert each CP437
 * byte on its own, and marks the table ready only if every byte converts and the ASCII half maps
 * to itself. Conversion then copies ASCII runs unchanged and substitutes a table entry for each
 * high byte. isoDate checks the day against the real length of the month before writing the digits
 * into a fixed "0000-00-00" template.
 */
#include "tools/common/text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <utility>

namespace {

// ready stays false until all 256 entries are filled; utf8 is indexed by the byte value.
struct Cp437Table {
    bool ready = false;
    std::array<std::string, 256> utf8;
};

Cp437Table buildCp437Table() {
    Cp437Table table;
    const iconv_t converter = iconv_open("UTF-8", "CP437");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return table;
    }
    table.ready = true;
    for (unsigned byte = 0; byte < 256; ++byte) {
        char in = static_cast<char>(byte);
        char out[8];
        char* inAt = &in;
        size_t inLeft = 1;
        char* outAt = out;
        size_t outLeft = sizeof out;
        // Resetting the converter's state before each byte keeps one byte's conversion from
        // affecting the next.
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        // A failure keeps the entries already assigned, but ready stays false.
        if (iconv(converter, &inAt, &inLeft, &outAt, &outLeft) == static_cast<size_t>(-1) || inLeft != 0 ||
            outAt == out || (byte < 0x80 && (outAt - out != 1 || out[0] != in))) {
            // appendCp437AsUtf8 copies the ASCII half as it is.
            table.ready = false;
            break;
        }
        table.utf8[byte].assign(out, outAt);
    }
    iconv_close(converter);
    return table;
}

const Cp437Table& cp437Table() {
    // A function-local static is built on the first call only, and that initialisation is
    // thread-safe.
    static const Cp437Table table = buildCp437Table();
    return table;
}

bool isLeapYear(int year) {
    // For example, 1900 is divisible by 100 but not by 400, so it is not a leap year; 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The caller must have checked that month is between 1 and 12, since month - 1 indexes the
    // array.
    return month == 2 && isLeapYear(year) ? 29 : days[static_cast<size_t>(month - 1)];
}

} // namespace

bool cp437Ready() {
    return cp437Table().ready;
}

void appendCp437AsUtf8(std::string_view cp437, std::string& out) {
    const Cp437Table& table = cp437Table();
    // Runs of ASCII, most of the catalog's text, are copied whole.
    size_t runStart = 0;
    size_t i = 0;
    for (;;) {
        // Eight bytes at a time while none of them has its high bit set.
        while (i + 8 <= cp437.size()) {
            uint64_t word;
            // memcpy avoids an unaligned read, and byte order does not matter because the mask
            // tests all eight bytes.
            std::memcpy(&word, cp437.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) != 0) {
                break;
            }
            i += 8;
        }
        // Trace for 10 bytes with only the last one high: the word test passes bytes 0 to 7, so i
        // is 8. Byte 8 is ASCII, so i becomes 9. Byte 9 appends bytes 0 to 8, then its table
        // entry, and sets runStart to 10. The loop then ends at i == 10.
        if (i == cp437.size()) {
            break;
        }
        const auto byte = static_cast<unsigned char>(cp437[i]);
        if (byte >= 0x80) {
            out.append(cp437.data() + runStart, i - runStart);
            out += table.utf8[byte];
            runStart = i + 1;
        }
        ++i;
    }
    // This is the tail run after the last high byte; it is empty when the text ends with a high
    // byte.
    out.append(cp437.data() + runStart, cp437.size() - runStart);
}

std::string cp437ToUtf8(std::string_view cp437) {
    std::string out;
    appendCp437AsUtf8(cp437, out);
    return out;
}

std::optional<std::string> isoDate(const FileInfo& info) {
    const int year = 1980 + info.yearSince1980;
    const int month = info.month;
    const int day = info.day;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
        return std::nullopt;
    }
    std::string text = "0000-00-00";
    for (const auto& [value, end] : {std::pair{year, 4}, std::pair{month, 7}, std::pair{day, 10}}) {
        // Digits are written from the field's right end, so untouched places stay '0': month 3
        // writes only position 6, giving "-03-".
        for (int at = end - 1, rest = value; rest > 0; --at, rest /= 10) {
            text[static_cast<size_t>(at)] = static_cast<char>('0' + rest % 10);
        }
    }
    return text;
}

// This indexes the table without checking it is ready; an entry the build did not reach is empty.
std::string_view cp437Character(uint8_t byte) {
    return cp437Table().utf8[byte];
}
