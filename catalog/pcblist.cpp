#include "catalog/pcblist.h"

#include <algorithm>
#include <cstdint>

namespace {

// Spaces that lead a continuation line up to its two-character prefix.
constexpr std::string_view continuationIndent = "                               ";
static_assert(continuationIndent.size() == 31);

std::string_view continuationPrefix(PcbContinuation continuation) {
    return continuation == PcbContinuation::bar ? "| " : "  ";
}

// Appends the number in decimal, right-aligned in `width` columns (wider when it needs more digits).
void appendNumber(std::string& out, uint32_t value, size_t width) {
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (count < width) {
        out.append(width - count, ' ');
    }
    while (count > 0) {
        out += digits[--count];
    }
}

// Appends the number with at least two digits, leading zeros first.
void appendTwoDigits(std::string& out, unsigned value) {
    if (value < 10) {
        out += '0';
    }
    appendNumber(out, value, 0);
}

// The head as "%-12.12s  %7lu  %.2d-%.2d-%.2d  " formats it: the name ends at its first NUL, is cut to
// 12 characters and padded with spaces. Formatted by hand: the list writes one head per file.
void appendHead(std::string& out, std::string_view displayName, const FileInfo& info) {
    const std::string_view name = displayName.substr(0, std::min(displayName.find('\0'), size_t{12}));
    out += name;
    out.append(12 - name.size() + 2, ' ');
    appendNumber(out, info.size, 7);
    out += "  ";
    appendTwoDigits(out, info.month);
    out += '-';
    appendTwoDigits(out, info.day);
    out += '-';
    appendTwoDigits(out, (info.yearSince1980 + 80u) % 100);
    out += "  ";
}

} // namespace

bool appendPcbListEntry(std::string& out, std::string_view displayName, const FileInfo& info,
                        std::string_view description, PcbContinuation continuation) {
    const size_t entryStart = out.size();
    appendHead(out, displayName, info);
    int column = pcbDescriptionColumn;
    bool firstWord = true;
    const size_t size = description.size();
    size_t position = 0;
    while (true) {
        // Over the spaces before the next word; a word ends at a space or with the description.
        while (position < size && description[position] == ' ') {
            ++position;
        }
        if (position == size) {
            break;
        }
        const size_t start = position;
        while (position < size && description[position] != ' ') {
            ++position;
        }
        const std::string_view word = description.substr(start, position - start);
        if (word.size() > pcbLongestWord) {
            out.resize(entryStart);
            return false;
        }
        const int length = static_cast<int>(word.size());
        if (column + length > pcbLastColumn) {
            out += '\n';
            out += continuationIndent;
            out += continuationPrefix(continuation);
            column = pcbDescriptionColumn;
        } else if (column != pcbDescriptionColumn) {
            out += ' ';
            ++column;
        }
        // The first character of the description is raised to upper case.
        const size_t wordStart = out.size();
        out += word;
        if (firstWord && word[0] >= 'a' && word[0] <= 'z') {
            out[wordStart] = static_cast<char>(word[0] - 'a' + 'A');
        }
        firstWord = false;
        column += length;
    }
    return true;
}

std::optional<std::string> pcbListEntry(std::string_view displayName, const FileInfo& info,
                                        std::string_view description, PcbContinuation continuation) {
    std::string entry;
    if (!appendPcbListEntry(entry, displayName, info, description, continuation)) {
        return std::nullopt;
    }
    return entry;
}

size_t pcbTooLongWord(std::string_view description) {
    size_t position = 0;
    while (position < description.size()) {
        const size_t end = std::min(description.find(' ', position), description.size());
        if (end - position > pcbLongestWord) {
            return end - position;
        }
        position = end + 1;
    }
    return 0;
}
