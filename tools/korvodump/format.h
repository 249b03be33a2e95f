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

#include <boost/json/object.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

// One JSON object with a member per column and one serializer, kept from line to line so that
// writing a line reuses the members' storage.
struct JsonLineFormat {
    boost::json::object object;
    std::vector<boost::json::value*> members; // one per column, in column order
    boost::json::serializer serializer;
};

// The object for the columns of a layout.
void startJsonLines(JsonLineFormat& format, const std::vector<std::string>& columns);

// Appends the row as one JSON object and "\n". The row has a value per column.
void appendJsonLine(JsonLineFormat& format, const DumpRow& row, std::string& out);

// Appends the header line of the columns, then a row, each ended by CR LF.
void appendCsvHeader(const std::vector<std::string>& columns, std::string& out);
void appendCsvRow(const DumpRow& row, std::string& out);
