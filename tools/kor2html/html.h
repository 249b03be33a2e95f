// The pieces of kor2html's pages that do not depend on a database: text of the catalog made safe for
// HTML and for the search script's data, the names of pages and anchors, sizes and line art.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends CP437 text as UTF-8 escaped for HTML, in text and in a quoted attribute alike: '&', '<',
// '>', '"' and '\'' as character references; the control bytes 0x01 to 0x1F and 0x7F as the symbols
// the code page draws for them on screen (HTML has no place for control characters); a NUL byte as
// U+FFFD; every other byte as its character (tools/common/text.h). cp437Ready() must be true.
void appendHtml(std::string_view cp437, std::string& out);

// Appends text that is already UTF-8 (the title given on the command line) escaped for HTML.
void appendHtmlUtf8(std::string_view utf8, std::string& out);

// Appends CP437 text as the inside of a JavaScript string literal in double quotes, in ASCII only:
// each character as appendHtml's text would show it, '"' and '\\' escaped, and every character
// outside printable ASCII as \uXXXX (a surrogate pair above U+FFFF), so that a shard file is the same
// in any encoding the browser assumes and can never end its string or its script early.
void appendScriptString(std::string_view cp437, std::string& out);

// The part of a page's file name that names a group: the CP437 name with every byte other than A-Z,
// 0-9 and '-' written as '_' and two upper-case hex digits, so that the name never leaves the site's
// directory and two names never differ only in letter case (hosts that ignore case serve them
// alike). A result of more than 64 characters is cut to its first 40, then '~' and the 16 hex digits
// of a 64-bit FNV-1a hash of the whole name.
std::string pageNamePart(std::string_view cp437);

// The anchor of a file's row: "f-" and the full name with every byte other than A-Z, a-z, 0-9, '.'
// and '-' written as '_' and two upper-case hex digits; copy 2 and later of a name that repeats get
// "~" and the copy's number. Safe in an id and in the fragment of a link without further escaping.
std::string fileAnchor(std::string_view fullNameCp437, uint32_t copy = 1);

// The file name of page number page (from 1) of a group whose names start with base: base, '-', the
// number, ".html".
std::string pageFileName(std::string_view base, uint32_t page);

// A size in bytes with its thousands separated by commas: "1,234,567".
std::string exactSize(uint64_t bytes);

// A size as a reader takes it in at a glance, in units of 1024: "512 bytes", "1.5 KB", "121 KB",
// "8.0 MB", "3.1 GB" (one decimal below 10 units, none from 10 on; rounded to the nearest).
std::string readableSize(uint64_t bytes);

// Whether a description is line art, to be shown in a monospace block that keeps its spaces: it
// holds a shade, line or block character of the code page (0xB0 to 0xDF), a run of three spaces, or
// a run of eight of one punctuation character ("========").
bool isLineArt(std::string_view cp437);

// The key that orders the search shards: the name with a-z folded to A-Z (as the index "bbsfiles"
// compares names), each byte as two lower-case hex digits. Comparing two keys as text compares the
// names as the index does.
std::string searchKey(std::string_view cp437);

// The file name of search shard number shard (from 1), in the site's directory "search".
std::string shardFileName(uint32_t shard);
