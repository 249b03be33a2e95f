// Writing rows as JSON Lines (one JSON object per line, its members the columns of the layout in
// order) or as CSV (RFC 4180: a header line of the column names, then one row per record, lines
// ended by CR LF). The rows hold their text as UTF-8 already.
//
//   value     JSON                    CSV
//   text      string                  the text, quoted when needed; "" when empty
//   number    number                  decimal digits
//   boolean   true / false            true / false
//   null      null                    nothing (an empty field without quotes)
//   list      array of strings        the entries joined by ";"
#pragma once

#include "tools/korvodump/rows.h"

#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

// What writing JSON lines keeps from line to line: each column's member name as the library
// serializes it, with the punctuation before its value, and one serializer for the values.
struct JsonLineFormat {
    std::vector<std::string> memberStarts; // '{' or ',', the name as a JSON string, ':'
    boost::json::serializer serializer;
    boost::json::value scalar; // holds a number, flag or null while it is serialized
};

// The member names for the columns of a layout.
void startJsonLines(JsonLineFormat& format, const std::vector<std::string>& columns);

// Appends the row as one JSON object, its members in column order, and "\n". The row has a value
// per column. Every name and value is serialized by the library; a text goes through it as it is.
void appendJsonLine(JsonLineFormat& format, const DumpRow& row, std::string& out);

// Appends the header line of the columns, then a row, each ended by CR LF.
void appendCsvHeader(const std::vector<std::string>& columns, std::string& out);
void appendCsvRow(const DumpRow& row, std::string& out);
