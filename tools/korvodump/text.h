// Text of the catalog as korvodump writes it: DOS code page 437 turned into UTF-8, and the small
// pieces of the output formats that do not depend on a database.
#pragma once

#include "catalog/fileinfo.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Builds the code page 437 table with the C library's iconv on the first call. False when iconv
// cannot convert from "CP437" or leaves a byte without a character; appendCp437AsUtf8 must not be
// used then.
bool cp437Ready();

// Appends the UTF-8 form of CP437 text. Every byte has its own character (0x00 to 0x7F as in ASCII,
// 0x80 to 0xFF the accented letters, box-drawing and other characters of the code page), so the
// result converted back to CP437 gives exactly the bytes given.
void appendCp437AsUtf8(std::string_view cp437, std::string& out);
std::string cp437ToUtf8(std::string_view cp437);

// The date of a FileInfo as ISO 8601 ("1990-11-15"); nothing when day, month and year do not make
// a date of the calendar (a day 0, a month 13, the 30th of February).
std::optional<std::string> isoDate(const FileInfo& info);

// Appends one CSV field as RFC 4180 has it: in double quotes, its quotes doubled, when it holds a
// comma, a double quote, a carriage return or a line feed, or when it is empty (an empty field
// without quotes is an absent value).
void appendCsvText(std::string_view text, std::string& out);

// The names given, each one that has appeared before followed by "#2", "#3" and so on (the first
// free number), so that no two columns of a dump share a name.
std::vector<std::string> uniqueColumnNames(const std::vector<std::string>& names);
