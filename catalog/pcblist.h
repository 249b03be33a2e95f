// The PCBoard file list: one entry per file, a 33-character head (name, size, date) followed by the
// file's description wrapped into lines of at most 78 characters, continuation lines indented to
// column 34.
//
//   FOO.ZIP          1234  11-15-90  Ok
//
//   columns 1-12 the name, 15-21 the size, 24-31 the date (month-day-year), 34 on the description
//
// A continuation line is 31 spaces, the two-character continuation prefix ("  ", or "| " with the
// -c option), then words from column 34.
#pragma once

#include "catalog/fileinfo.h"

#include <optional>
#include <string>
#include <string_view>

// The two characters that stand in columns 32 and 33 of every continuation line.
enum class PcbContinuation {
    spaces, // "  "
    bar,    // "| "
};

// Column in which the description of an entry begins, and the last column a wrapped line may fill.
inline constexpr int pcbDescriptionColumn = 34;
inline constexpr int pcbLastColumn = 78;

// Longest word of a description; an entry holding a longer word is not listed at all.
inline constexpr size_t pcbLongestWord = 48;

// The entry of one file, its lines separated by "\n", without a line break after the last line.
//
// The head is "%-12.12s  %7lu  %.2d-%.2d-%.2d  " of the display name, the size, and month, day and
// (year field + 80) mod 100; it is 33 characters, wider only for a size of 10,000,000 or more. The
// description is split into words at runs of spaces; the first character of the first word is raised
// to upper case (ASCII a to z). A word goes on the current line when the column after it stays within
// pcbLastColumn, counting one separating space for every word but a line's first; otherwise it starts
// a continuation line. A description without words leaves the entry at its head.
//
// Returns nothing when a word is longer than pcbLongestWord: the whole entry is abandoned.
std::optional<std::string> pcbListEntry(std::string_view displayName, const FileInfo& info,
                                        std::string_view description, PcbContinuation continuation);

// The same entry appended to out, for a caller that reuses one buffer for every entry: true, or false
// with out as it was when a word is too long.
bool appendPcbListEntry(std::string& out, std::string_view displayName, const FileInfo& info,
                        std::string_view description, PcbContinuation continuation);

// The length of the first word of description that is longer than pcbLongestWord (the word that makes
// an entry be left out); 0 when there is none.
size_t pcbTooLongWord(std::string_view description);
