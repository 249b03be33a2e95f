#include "tools/korvodump/text.h"

#include <array>
#include <set>

namespace {

// The bytes that make a CSV field need quotes.
constexpr std::array<bool, 256> csvQuoted = [] {
    std::array<bool, 256> quoted{};
    for (const unsigned char c : {',', '"', '\r', '\n'}) {
        quoted[c] = true;
    }
    return quoted;
}();

} // namespace

void appendCsvText(std::string_view text, std::string& out) {
    size_t plain = 0;
    while (plain < text.size() && !csvQuoted[static_cast<unsigned char>(text[plain])]) {
        ++plain;
    }
    if (!text.empty() && plain == text.size()) {
        out += text;
        return;
    }
    out += '"';
    // Every quote is written twice: each run is written up to and with its quote, and the next run
    // starts at the quote again.
    size_t runStart = 0;
    for (size_t at = plain; at < text.size(); ++at) {
        if (text[at] == '"') {
            out.append(text.data() + runStart, at + 1 - runStart);
            runStart = at;
        }
    }
    out.append(text.data() + runStart, text.size() - runStart);
    out += '"';
}

std::vector<std::string> uniqueColumnNames(const std::vector<std::string>& names) {
    std::vector<std::string> unique;
    std::set<std::string> taken;
    for (const std::string& name : names) {
        std::string candidate = name;
        for (int number = 2; taken.contains(candidate); ++number) {
            candidate = name + "#" + std::to_string(number);
        }
        taken.insert(candidate);
        unique.push_back(candidate);
    }
    return unique;
}
