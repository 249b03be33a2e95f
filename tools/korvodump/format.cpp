/*
 * Turns dump rows into JSON Lines or CSV text appended to a caller's string. For JSON,
 * startJsonLines must run first: it builds each column's member prefix once, and appendJsonLine
 * then pairs the prefixes with the row's values. One boost::json serializer in JsonLineFormat is
 * reset for every name and value. CSV writes numbers with to_chars and hands text to appendCsvText
 * for quoting.
 */
#include "tools/korvodump/format.h"

#include "tools/korvodump/text.h"

#include <algorithm>
#include <charconv>

namespace {

// Appends what the serializer writes for the value it was reset to. Most values take one piece.
void appendSerialized(boost::json::serializer& serializer, std::string& out) {
    // A read gives at most sizeof piece bytes, so a long string comes out over several turns of
    // the loop, until done().
    char piece[4096];
    while (!serializer.done()) {
        const boost::json::string_view written = serializer.read(piece, sizeof piece);
        out.append(written.data(), written.size());
    }
}

void appendString(JsonLineFormat& format, std::string_view text, std::string& out) {
    format.serializer.reset(boost::json::string_view(text.data(), text.size()));
    appendSerialized(format.serializer, out);
}

void appendValue(JsonLineFormat& format, const DumpValue& value, std::string& out) {
    switch (value.kind) {
    case ValueKind::null:
        // Null, number and boolean go into format.scalar and are serialized by the shared step
        // after the switch. The serializer reads scalar through a pointer, which is why it lives
        // in the format and not on the stack.
        format.scalar = nullptr;
        break;
    case ValueKind::text:
        appendString(format, value.text, out);
        return;
    case ValueKind::number:
        format.scalar = value.number;
        break;
    case ValueKind::boolean:
        format.scalar = value.flag;
        break;
    case ValueKind::list:
        out += '[';
        for (size_t i = 0; i < value.listSize; ++i) {
            if (i != 0) {
                out += ',';
            }
            appendString(format, value.list[i], out);
        }
        out += ']';
        return;
    }
    format.serializer.reset(&format.scalar);
    appendSerialized(format.serializer, out);
}

void appendNumber(uint64_t number, std::string& out) {
    // 24 bytes hold the 20 digits of the largest uint64_t (18446744073709551615), so to_chars
    // cannot run out of room.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr);
}

} // namespace

void startJsonLines(JsonLineFormat& format, const std::vector<std::string>& columns) {
    format.memberStarts.clear();
    for (const std::string& column : columns) {
        // The first column's prefix carries the opening brace: columns a and b give {"a": and
        // ,"b":.
        std::string start(format.memberStarts.empty() ? "{" : ",");
        appendString(format, column, start);
        start += ':';
        format.memberStarts.push_back(std::move(start));
    }
}

void appendJsonLine(JsonLineFormat& format, const DumpRow& row, std::string& out) {
    const size_t members = std::min(format.memberStarts.size(), row.size());
    // With no member, no prefix opens the object, so the brace is written here and the line is
    // "{}".
    if (members == 0) {
        out += '{';
    }
    for (size_t i = 0; i < members; ++i) {
        out += format.memberStarts[i];
        appendValue(format, row[i], out);
    }
    out += "}\n";
}

void appendCsvHeader(const std::vector<std::string>& columns, std::string& out) {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        appendCsvText(columns[i], out);
    }
    out += "\r\n";
}

void appendCsvRow(const DumpRow& row, std::string& out) {
    std::string joined;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        const DumpValue& value = row[i];
        switch (value.kind) {
        // Nothing is written, which leaves an empty, unquoted field between the commas.
        case ValueKind::null:
            break;
        case ValueKind::text:
            appendCsvText(value.text, out);
            break;
        case ValueKind::number:
            appendNumber(value.number, out);
            break;
        case ValueKind::boolean:
            out += value.flag ? "true" : "false";
            break;
        case ValueKind::list:
            // The list entries are joined with ';' and then quoted once as a single text.
            joined.clear();
            for (size_t entry = 0; entry < value.listSize; ++entry) {
                if (entry != 0) {
                    joined += ';';
                }
                joined += value.list[entry];
            }
            appendCsvText(joined, out);
            break;
        }
    }
    out += "\r\n";
}
