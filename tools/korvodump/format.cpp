#include "tools/korvodump/format.h"

#include "tools/korvodump/text.h"

#include <charconv>

using nlohmann::ordered_json;

class JsonAppender final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    std::string* out = nullptr;

    void write_character(char c) override { out->push_back(c); }
    void write_characters(const char* s, std::size_t length) override { out->append(s, length); }
};

JsonLineFormat::JsonLineFormat() = default;
JsonLineFormat::~JsonLineFormat() = default;

void startJsonLines(JsonLineFormat& format, const std::vector<std::string>& columns) {
    // The serializer dump() would make for every line, made once: the same output, without a new
    // string, serializer and copy per line.
    format.appender = std::make_shared<JsonAppender>();
    format.serializer = std::make_unique<nlohmann::detail::serializer<ordered_json>>(
        format.appender, ' ', nlohmann::detail::error_handler_t::strict);
    format.object = ordered_json::object();
    for (const std::string& column : columns) {
        format.object[column] = nullptr;
    }
    // The members stay where they are as long as no member is added.
    format.members.clear();
    for (auto& member : format.object.items()) {
        format.members.push_back(&member.value());
    }
}

namespace {

// Moves text into a member, giving the member's former string to the text.
void setString(ordered_json& member, std::string& text) {
    if (!member.is_string()) {
        member = std::string();
    }
    member.get_ref<std::string&>().swap(text);
}

void setMember(ordered_json& member, DumpValue& value) {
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
            member = ordered_json::array();
        }
        auto& entries = member.get_ref<ordered_json::array_t&>();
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

void appendJsonLine(JsonLineFormat& format, DumpRow& row, std::string& out) {
    for (size_t i = 0; i < format.members.size() && i < row.size(); ++i) {
        setMember(*format.members[i], row[i]);
    }
    format.appender->out = &out;
    format.serializer->dump(format.object, false, false, 0);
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
