#include "tools/korvodump/format.h"

#include "tools/korvodump/text.h"

#include <charconv>

void startJsonLines(JsonLineFormat& format, const std::vector<std::string>& columns) {
    format.object.clear();
    for (const std::string& column : columns) {
        format.object[column] = nullptr;
    }
    // The members stay where they are as long as no member is added.
    format.members.clear();
    for (auto& member : format.object) {
        format.members.push_back(&member.value());
    }
}

namespace {

// Copies text into a member, into the storage of the member's former string where it fits.
void setString(boost::json::value& member, const std::string& text) {
    if (member.is_string()) {
        member.get_string().assign(text);
    } else {
        member = boost::json::string_view(text);
    }
}

void setMember(boost::json::value& member, const DumpValue& value) {
    switch (value.kind) {
    case ValueKind::null:
        member = nullptr;
        break;
    case ValueKind::text:
        setString(member, value.text);
        break;
    case ValueKind::number:
        member = value.number;
        break;
    case ValueKind::boolean:
        member = value.flag;
        break;
    case ValueKind::list: {
        if (!member.is_array()) {
            member = boost::json::array();
        }
        boost::json::array& entries = member.get_array();
        entries.resize(value.listSize);
        for (size_t i = 0; i < value.listSize; ++i) {
            setString(entries[i], value.list[i]);
        }
        break;
    }
    }
}

void appendNumber(uint64_t number, std::string& out) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr);
}

} // namespace

void appendJsonLine(JsonLineFormat& format, const DumpRow& row, std::string& out) {
    for (size_t i = 0; i < format.members.size() && i < row.size(); ++i) {
        setMember(*format.members[i], row[i]);
    }
    // The serializer writes the line in pieces of at most the room given; most lines take one.
    char piece[4096];
    format.serializer.reset(&format.object);
    while (!format.serializer.done()) {
        const boost::json::string_view written = format.serializer.read(piece, sizeof piece);
        out.append(written.data(), written.size());
    }
    out += '\n';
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
