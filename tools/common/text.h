// Text of the catalog as the programs that publish it write it: DOS code page 437 turned into UTF-8,
// and the dates of the catalog as ISO 8601.
#pragma once

#include "catalog/fileinfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Builds the code page 437 table with the C library's iconv on the first call. False when iconv
// cannot convert from "CP437" or leaves a byte without a character; appendCp437AsUtf8 and
// cp437Character must not be used then.
bool cp437Ready();

// Appends the UTF-8 form of CP437 text. Every byte has its own character (0x00 to 0x7F as in ASCII,
// 0x80 to 0xFF the accented letters, box-drawing and other characters of the code page), so the
// result converted back to CP437 gives exactly the bytes given.
void appendCp437AsUtf8(std::string_view cp437, std::string& out);
std::string cp437ToUtf8(std::string_view cp437);

// The UTF-8 form of one byte, as appendCp437AsUtf8 writes it.
std::string_view cp437Character(uint8_t byte);

// The date of a FileInfo as ISO 8601 ("1990-11-15"); nothing when day, month and year do not make
// a date of the calendar (a day 0, a month 13, the 30th of February).
std::optional<std::string> isoDate(const FileInfo& info);
