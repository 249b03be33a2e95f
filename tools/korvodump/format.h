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

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

// The library's serializer writing to the end of whichever string appendJsonLine is given.
class JsonAppender;

// One JSON object with a member per column and one serializer, kept from line to line so that
// writing a line reuses the members' storage and writes straight into the output.
struct JsonLineFormat {
    nlohmann::ordered_json object;
    std::vector<nlohmann::ordered_json*> members; // one per column, in column order
    std::shared_ptr<JsonAppender> appender;
    std::unique_ptr<nlohmann::detail::serializer<nlohmann::ordered_json>> serializer;

    JsonLineFormat();
    ~JsonLineFormat();
};

// The object for the columns of a layout.
void startJsonLines(JsonLineFormat& format, const std::vector<std::string>& columns);

// Appends the row as one JSON object and "\n". The row has a value per column. Its texts and lists
// are moved into the object (their storage is swapped with the previous line's, so that neither is
// copied): they are to be filled again before the row is written again.
void appendJsonLine(JsonLineFormat& format, DumpRow& row, std::string& out);

// Appends the header line of the columns, then a row, each ended by CR LF.
void appendCsvHeader(const std::vector<std::string>& columns, std::string& out);
void appendCsvRow(const DumpRow& row, std::string& out);
