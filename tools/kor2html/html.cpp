/*
 * Turns code page 437 bytes into the text that pages and search data are made of, and makes the
 * file names, anchors and size strings that the pages use. Two tables drive the escaping:
 * plainHtml marks the bytes copied unchanged, and htmlForms holds the UTF-8 or character reference
 * for every byte, taking the high half from cp437Character. shownCharacter gives the same
 * characters back as code points for script strings, so a byte looks alike in the HTML and in a
 * search result.
 */
#include "tools/kor2html/html.h"

#include "tools/common/text.h"

#include <array>

namespace {

// The symbols the code page draws on screen for the bytes 0x01 to 0x1F.
constexpr std::array<char16_t, 32> controlSymbols{
    0xFFFD, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr char16_t deleteSymbol = 0x2302; // 0x7F

// Writes one code point as one to three UTF-8 bytes, so it covers only points below 0x10000. For
// U+00E9: 0xE9 >> 6 = 3 gives 0xC3, then 0x80 | 0x29 gives 0xA9.
void appendUtf8(char32_t point, std::string& out) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// Whether a byte is written as it is in HTML text and attributes.
constexpr std::array<bool, 256> plainHtml = [] {
    std::array<bool, 256> plain{};
    // Only printable ASCII can be plain. The zero-filled array leaves control bytes, 0x7F and
    // every byte from 0x80 false, so those go through htmlForms.
    for (int byte = 0x20; byte < 0x7F; ++byte) {
        plain[static_cast<size_t>(byte)] =
            byte != '&' && byte != '<' && byte != '>' && byte != '"' && byte != '\'';
    }
    return plain;
}();

// The HTML form of every byte.
const std::array<std::string, 256>& htmlForms() {
    static const std::array<std::string, 256> forms = [] {
        std::array<std::string, 256> table;
        for (int byte = 0; byte < 256; ++byte) {
            std::string& form = table[static_cast<size_t>(byte)];
            if (byte < 0x20) {
                appendUtf8(controlSymbols[static_cast<size_t>(byte)], form);
            } else if (byte == 0x7F) {
                appendUtf8(deleteSymbol, form);
            } else if (byte >= 0x80) {
                form = cp437Character(static_cast<uint8_t>(byte));
            } else if (byte == '&') {
                form = "&amp;";
            } else if (byte == '<') {
                form = "&lt;";
            } else if (byte == '>') {
                form = "&gt;";
            } else if (byte == '"') {
                form = "&quot;";
            } else if (byte == '\'') {
                form = "&#39;";
            } else {
                form = static_cast<char>(byte);
            }
        }
        return table;
    }();
    return forms;
}

// The character of a byte as the pages show it (not escaped), as a code point.
char32_t shownCharacter(uint8_t byte) {
    if (byte < 0x20) {
        return controlSymbols[byte];
    }
    if (byte == 0x7F) {
        return deleteSymbol;
    }
    if (byte < 0x80) {
        return byte;
    }
    // The UTF-8 of the code page's characters is two or three bytes long.
    const std::string_view utf8 = cp437Character(byte);
    const auto unit = [&utf8](size_t at) { return static_cast<char32_t>(static_cast<uint8_t>(utf8[at])); };
    if (utf8.size() == 2) {
        return ((unit(0) & 0x1F) << 6) | (unit(1) & 0x3F);
    }
    return ((unit(0) & 0x0F) << 12) | ((unit(1) & 0x3F) << 6) | (unit(2) & 0x3F);
}

constexpr char hexDigits[] = "0123456789ABCDEF";

void appendHexByte(uint8_t byte, std::string& out, const char* digits = hexDigits) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

uint64_t fnv1a(std::string_view bytes) {
    uint64_t hash = 0xCBF29CE484222325u;
    for (const char byte : bytes) {
        hash = (hash ^ static_cast<uint8_t>(byte)) * 0x100000001B3u;
    }
    return hash;
}

} // namespace

void appendHtml(std::string_view cp437, std::string& out) {
    const std::array<std::string, 256>& forms = htmlForms();
    // runStart marks the first byte of the run not yet written. Each special byte first writes
    // that run in one append, then its own form.
    size_t runStart = 0;
    for (size_t i = 0; i < cp437.size(); ++i) {
        const auto byte = static_cast<uint8_t>(cp437[i]);
        if (!plainHtml[byte]) {
            out.append(cp437.data() + runStart, i - runStart);
            out += forms[byte];
            runStart = i + 1;
        }
    }
    out.append(cp437.data() + runStart, cp437.size() - runStart);
}

void appendHtmlUtf8(std::string_view utf8, std::string& out) {
    for (const char c : utf8) {
        const auto byte = static_cast<uint8_t>(c);
        // Bytes from 0x80 pass unchanged, so a multi-byte UTF-8 sequence stays whole. Control
        // bytes become spaces rather than the code page's symbols, because this text is not CP437.
        if (byte >= 0x80 || plainHtml[byte]) {
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += ' ';
        } else {
            out += htmlForms()[byte];
        }
    }
}

void appendScriptString(std::string_view cp437, std::string& out) {
    for (const char c : cp437) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7F && byte != '<' && byte != '>') {
            out += c;
        } else {
            const char32_t point = shownCharacter(byte);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += "0123456789abcdef"[(point >> shift) & 0x0F];
            }
        }
    }
}

std::string pageNamePart(std::string_view cp437) {
    std::string part;
    for (const char c : cp437) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            part += c;
        } else {
            part += '_';
            appendHexByte(static_cast<uint8_t>(c), part);
        }
    }
    // Each escaped byte takes three characters, so a name can grow threefold. A cut result is 40 +
    // 1 + 16 = 57 characters, and the hash of the whole uncut name is what separates names that
    // share those first 40 characters.
    if (part.size() > 64) {
        part.resize(40);
        part += '~';
        const uint64_t hash = fnv1a(cp437);
        for (int shift = 56; shift >= 0; shift -= 8) {
            appendHexByte(static_cast<uint8_t>(hash >> shift), part);
        }
    }
    return part;
}

std::string fileAnchor(std::string_view fullNameCp437, uint32_t copy) {
    std::string anchor = "f-";
    // Unlike pageNamePart, this keeps lower case and '.': "a b.zip" with copy 2 gives
    // "f-a_20b.zip~2".
    for (const char c : fullNameCp437) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-') {
            anchor += c;
        } else {
            anchor += '_';
            appendHexByte(static_cast<uint8_t>(c), anchor);
        }
    }
    if (copy > 1) {
        anchor += '~';
        anchor += std::to_string(copy);
    }
    return anchor;
}

std::string pageFileName(std::string_view base, uint32_t page) {
    std::string name(base);
    name += '-';
    name += std::to_string(page);
    name += ".html";
    return name;
}

std::string exactSize(uint64_t bytes) {
    const std::string digits = std::to_string(bytes);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it. In
        // "1234567" that is at i = 1 and i = 4; values 0 to 999 get no comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

std::string readableSize(uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    size_t unit = 0;
    uint64_t size = 1024;
    while (unit + 1 < std::size(units) && bytes / size >= 1024) {
        size *= 1024;
        ++unit;
    }
    // Tenths of the unit, rounded to the nearest, without overflow.
    const uint64_t whole = bytes / size;
    // The remainder is below size, at most 2^60, so ten times it still fits in 64 bits. For 1536
    // bytes: whole 1, remainder 512, (5120 + 512) / 1024 = 5, so tenths is 15 and the text is "1.5
    // KB".
    const uint64_t tenths = whole * 10 + ((bytes % size) * 10 + size / 2) / size;
    // Rounding can reach 100 tenths. For 10199 bytes, tenths is 100, so the text is "10 KB" with
    // no decimal.
    if (tenths < 100) {
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
    }
    return std::to_string((tenths + 5) / 10) + " " + units[unit];
}

namespace {

// How a byte counts towards line art: the length of a run of it that makes line art (0: none).
// Spaces, the most common byte after letters, are looked for apart.
constexpr std::array<uint8_t, 256> artRun = [] {
    std::array<uint8_t, 256> run{};
    for (int byte = 0; byte < 256; ++byte) {
        const bool punctuation = (byte >= 0x21 && byte <= 0x2F) || (byte >= 0x3A && byte <= 0x40) ||
                                 (byte >= 0x5B && byte <= 0x60) || (byte >= 0x7B && byte <= 0x7E);
        // Bytes 0xB0 to 0xDF count on their own (run length 1). The four ASCII punctuation ranges
        // around digits and letters need a run of eight of one byte. Letters, digits, spaces and
        // all other bytes get 0.
        run[static_cast<size_t>(byte)] = byte >= 0xB0 && byte <= 0xDF ? 1 : punctuation ? 8 : 0;
    }
    return run;
}();

} // namespace

bool isLineArt(std::string_view cp437) {
    if (cp437.find("   ") != std::string_view::npos) {
        return true;
    }
    for (size_t i = 0; i < cp437.size(); ++i) {
        const uint8_t needed = artRun[static_cast<uint8_t>(cp437[i])];
        if (needed == 0) {
            continue;
        }
        size_t end = i + 1;
        // Only repeats of this exact byte count, so "=-=-=-=-" is never a run of eight.
        while (end < cp437.size() && cp437[end] == cp437[i]) {
            ++end;
        }
        if (end - i >= needed) {
            return true;
        }
        i = end - 1;
    }
    return false;
}

std::string searchKey(std::string_view cp437) {
    std::string key;
    // Each byte becomes two lower-case hex digits, the same form the search script's key() builds
    // with toString(16). Because every byte has the same width, comparing keys as text orders them
    // as the bytes: "AB" gives "4142", and a key that is a prefix of another sorts first.
    key.reserve(cp437.size() * 2);
    for (const char c : cp437) {
        const auto byte = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
        appendHexByte(byte, key, "0123456789abcdef");
    }
    return key;
}

std::string shardFileName(uint32_t shard) {
    return "search/s" + std::to_string(shard) + ".js";
}
