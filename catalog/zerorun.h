// Zero-run encoding: how binary values (dates, sizes, flag words) are stored in the NUL-terminated
// text fields of a record. The encoding never holds a NUL byte before its terminator.
//
//   encoded bytes      decoded bytes
//   b (not 0x80)       b
//   0x80 0x80          0x80
//   0x80 n (n 1..127)  n zero bytes   (a decoder takes any n other than 0 and 0x80)
//   0x00               end of the text
//
// A run of more than 127 zeros is written as several runs: 128 zeros are 0x80 0x7F 0x80 0x01.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Decodes text up to its first NUL (or the end of the view) into output and returns the number of
// bytes written. Never writes past the end of output: a text that decodes to more is decoded as far
// as output holds. A lone 0x80 at the end of the text decodes to nothing. Bytes of output after the
// decoded ones keep their values; no terminator is written.
size_t decodeZeroRun(std::string_view text, std::span<uint8_t> output);

// Encodes count bytes into output and ends the encoding with a NUL; output must hold
// 2 x count + 1 bytes, the most the encoding can take. Returns output.
char* encodeZeroRun(const uint8_t* bytes, size_t count, char* output);
