#include "catalog/pcblist.h"

#include <algorithm>
#include <cstdio>

namespace {

// Spaces that lead a continuation line up to its two-character prefix.
constexpr std::string_view continuationIndent = "                               ";
static_assert(continuationIndent.size() == 31);

std::string_view continuationPrefix(PcbContinuation continuation) {
    return continuation == PcbContinuation::bar ? "| " : "  ";
}

std::string entryHead(std::string_view displayName, const FileInfo& info) {
    const std::string name(displayName);
    // Room for the name (12), a size of 10 digits, three date fields of 3 digits, the separators and
    // the NUL.
    char head[40];
    std::snprintf(head, sizeof head, "%-12.12s  %7lu  %.2d-%.2d-%.2d  ", name.c_str(),
                  static_cast<unsigned long>(info.size), info.month, info.day,
                  (info.yearSince1980 + 80) % 100);
    return head;
}

} // namespace

std::optional<std::string> pcbListEntry(std::string_view displayName, const FileInfo& info,
                                        std::string_view description, PcbContinuation continuation) {
    std::string entry = entryHead(displayName, info);
    int column = pcbDescriptionColumn;
    bool firstWord = true;
    size_t position = 0;
    while (true) {
        const size_t start = description.find_first_not_of(' ', position);
        if (start == std::string_view::npos) {
            break;
        }
        const size_t end = std::min(description.find(' ', start), description.size());
        std::string word(description.substr(start, end - start));
        position = end;
        if (firstWord && word[0] >= 'a' && word[0] <= 'z') {
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        }
        firstWord = false;

        if (word.size() > pcbLongestWord) {
            return std::nullopt;
        }
        const int length = static_cast<int>(word.size());
        if (column + length > pcbLastColumn) {
            entry += '\n';
            entry += continuationIndent;
            entry += continuationPrefix(continuation);
            column = pcbDescriptionColumn;
        } else if (column != pcbDescriptionColumn) {
            entry += ' ';
            ++column;
        }
        entry += word;
        column += length;
    }
    return entry;
}
