// md2man: turns a program's page in docs/ (Markdown) into its manual page in roff, section 1, so that
// the text has one source. It knows the Markdown that the pages use: the title "# name — summary" (or
// "# name: summary"), "##" and "###" headings, paragraphs, "- " and "1. " list items with indented
// continuation lines, code blocks (indented by four spaces or fenced with ```), tables of "|" rows
// (made into tbl tables) and, inside text, `code`, **bold**, *italic*, [text](link) and backslash
// escapes.
//
// Usage: md2man PAGE.md NAME VERSION OUTPUT.1
// Exit codes: 0 the page is written; 1 a wrong command line, an unreadable page, a page without its
// title line, or a failed write (a message on standard error, and no OUTPUT is left).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool isBlank(std::string_view line) {
    return trim(line).empty();
}

// The length of a "1. " marker at the start of the line, or 0.
size_t numberMarker(std::string_view line) {
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits + 1 >= line.size() || line[digits] != '.' || line[digits + 1] != ' ') {
        return 0;
    }
    return digits + 2;
}

bool isBullet(std::string_view line) {
    return startsWith(line, "- ") || startsWith(line, "* ");
}

bool isFence(std::string_view line) {
    return startsWith(line, "```");
}

bool isCode(std::string_view line) {
    return startsWith(line, "    ");
}

bool isTableRow(std::string_view line) {
    return startsWith(line, "|");
}

// A line that begins a block of its own, and so ends a paragraph or a list item.
bool beginsBlock(std::string_view line) {
    return startsWith(line, "#") || isFence(line) || isTableRow(line) || isBullet(line) ||
           numberMarker(line) != 0;
}

// Roff text for plain characters: backslashes and minus signs escaped, characters beyond ASCII as
// named Unicode characters so that the page reads the same in every locale.
void appendPlain(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\e";
        } else if (byte == '-') {
            out += "\\-";
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            // A UTF-8 sequence: the lead byte tells its length.
            const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            uint32_t codePoint = byte & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
            for (size_t k = 1; k < length && i + 1 < text.size(); ++k) {
                codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
            }
            char name[16];
            std::snprintf(name, sizeof name, "\\[u%04X]", static_cast<unsigned>(codePoint));
            out += name;
        }
    }
}

bool isPunctuation(char c) {
    return std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").find(c) != std::string_view::npos;
}

// Roff text for a run of Markdown text: code spans in bold (literal, as typed), **bold**, *italic*,
// links shown by their text, backslash escapes resolved.
std::string inlineText(std::string_view text) {
    std::string out;
    std::string plain;
    auto flush = [&] {
        appendPlain(out, plain);
        plain.clear();
    };
    bool bold = false;
    bool italic = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && isPunctuation(text[i + 1])) {
            plain += text[++i];
        } else if (c == '`') {
            const size_t end = text.find('`', i + 1);
            if (end == std::string_view::npos) {
                plain += c;
                continue;
            }
            flush();
            out += "\\fB";
            appendPlain(out, text.substr(i + 1, end - i - 1));
            out += bold ? "" : italic ? "\\fI" : "\\fR";
            i = end;
        } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
            flush();
            bold = !bold;
            out += bold ? "\\fB" : italic ? "\\fI" : "\\fR";
            ++i;
        } else if (c == '*') {
            flush();
            italic = !italic;
            out += italic ? "\\fI" : bold ? "\\fB" : "\\fR";
        } else if (c == '[') {
            const size_t close = text.find("](", i);
            const size_t end = close == std::string_view::npos ? close : text.find(')', close);
            if (end == std::string_view::npos) {
                plain += c;
                continue;
            }
            flush();
            out += inlineText(text.substr(i + 1, close - i - 1));
            i = end;
        } else {
            plain += c;
        }
    }
    flush();
    if (bold || italic) {
        out += "\\fR";
    }
    return out;
}

// A text line of the output: a leading '.' or '\'' would be read as a request.
std::string textLine(const std::string& text) {
    if (!text.empty() && (text[0] == '.' || text[0] == '\'')) {
        return "\\&" + text;
    }
    return text;
}

std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

// The cells of a "| a | b |" row, split at the bars that are not escaped.
std::vector<std::string> tableCells(std::string_view row) {
    row = trim(row);
    if (startsWith(row, "|")) {
        row.remove_prefix(1);
    }
    if (!row.empty() && row.back() == '|' && !(row.size() >= 2 && row[row.size() - 2] == '\\')) {
        row.remove_suffix(1);
    }
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 0; i < row.size(); ++i) {
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cell += "\\|";
            ++i;
        } else if (row[i] == '|') {
            cells.emplace_back(trim(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    cells.emplace_back(trim(cell));
    return cells;
}

bool isSeparatorRow(const std::vector<std::string>& cells) {
    for (const std::string& cell : cells) {
        if (cell.empty() || cell.find_first_not_of("-: ") != std::string::npos) {
            return false;
        }
    }
    return true;
}

// A table for tbl: short columns as they are, long ones as text blocks that share the line's width.
void writeTable(std::ostream& out, const std::vector<std::string_view>& rows) {
    std::vector<std::vector<std::string>> table;
    for (const std::string_view row : rows) {
        std::vector<std::string> cells = tableCells(row);
        if (!isSeparatorRow(cells)) {
            table.push_back(std::move(cells));
        }
    }
    size_t columns = 0;
    for (const auto& cells : table) {
        columns = std::max(columns, cells.size());
    }
    std::vector<bool> wide(columns, false);
    for (const auto& cells : table) {
        for (size_t c = 0; c < cells.size(); ++c) {
            wide[c] = wide[c] || cells[c].size() > 20;
        }
    }
    // Room for the table first: with man's continuous rendering, a text block that begins close to the
    // end of the (virtual) page draws groff's warning that it "will not fit on one page".
    out << ".ne 40v\n.TS\ntab(\t);\n";
    for (size_t c = 0; c < columns; ++c) {
        out << (c == 0 ? "" : " ") << "lB";
    }
    out << "\n";
    for (size_t c = 0; c < columns; ++c) {
        out << (c == 0 ? "" : " ") << (wide[c] ? "lx" : "l");
    }
    out << ".\n";
    for (size_t r = 0; r < table.size(); ++r) {
        for (size_t c = 0; c < columns; ++c) {
            const std::string cell = c < table[r].size() ? inlineText(table[r][c]) : std::string();
            out << (c == 0 ? "" : "\t");
            if (wide[c] && r > 0) {
                out << "T{\n" << textLine(cell) << "\nT}";
            } else {
                out << textLine(cell);
            }
        }
        out << "\n";
        if (r == 0) {
            out << "_\n";
        }
    }
    out << ".TE\n";
}

void writeCode(std::ostream& out, const std::vector<std::string_view>& lines) {
    out << ".PP\n.RS 4\n.nf\n";
    for (const std::string_view line : lines) {
        std::string text;
        appendPlain(text, line);
        out << textLine(text) << "\n";
    }
    out << ".fi\n.RE\n";
}

// Converts the page. False when its first line is not the title.
bool convert(const std::vector<std::string>& lines, std::string_view name, std::string_view version,
             std::ostream& out) {
    if (lines.empty() || !startsWith(lines[0], "# ")) {
        return false;
    }
    // "name — summary" or "name: summary": the summary is what follows the name and the separator.
    std::string_view title = trim(std::string_view(lines[0]).substr(2));
    std::string_view summary = title.substr(std::min(title.size(), title.find_first_of(" :")));
    while (!summary.empty() && (summary[0] == ' ' || summary[0] == ':')) {
        summary.remove_prefix(1);
    }
    if (startsWith(summary, "\u2014") || startsWith(summary, "-")) {
        summary = trim(summary.substr(startsWith(summary, "-") ? 1 : 3));
    }

    out << "'\\\" t\n";
    out << ".TH " << upper(name) << " 1 \"\" \"korvo " << version << "\" \"korvo manual\"\n";
    // No hyphenation: words and option names stay whole for searching and copying.
    out << ".nh\n";
    out << ".SH NAME\n" << name << " \\- " << inlineText(summary) << "\n";

    size_t i = 1;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        if (isBlank(line)) {
            ++i;
        } else if (startsWith(line, "### ")) {
            out << ".SS " << inlineText(trim(line.substr(4))) << "\n";
            ++i;
        } else if (startsWith(line, "## ")) {
            out << ".SH " << inlineText(upper(trim(line.substr(3)))) << "\n";
            ++i;
        } else if (isFence(line)) {
            std::vector<std::string_view> code;
            for (++i; i < lines.size() && !isFence(lines[i]); ++i) {
                code.push_back(lines[i]);
            }
            ++i;
            writeCode(out, code);
        } else if (isCode(line)) {
            std::vector<std::string_view> code;
            for (; i < lines.size() && (isCode(lines[i]) || isBlank(lines[i])); ++i) {
                code.push_back(isBlank(lines[i]) ? std::string_view() : std::string_view(lines[i]).substr(4));
            }
            while (!code.empty() && code.back().empty()) {
                code.pop_back();
            }
            writeCode(out, code);
        } else if (isTableRow(line)) {
            std::vector<std::string_view> rows;
            for (; i < lines.size() && isTableRow(lines[i]); ++i) {
                rows.push_back(lines[i]);
            }
            writeTable(out, rows);
        } else {
            // A paragraph or a list item, with the lines that continue it.
            std::string text;
            const size_t marker = isBullet(line) ? 2 : numberMarker(line);
            if (isBullet(line)) {
                out << ".IP \\(bu 2\n";
            } else if (marker != 0) {
                out << ".IP " << line.substr(0, marker - 1) << " 4\n";
            } else {
                out << ".PP\n";
            }
            text = trim(line.substr(marker));
            for (++i; i < lines.size() && !isBlank(lines[i]) && !beginsBlock(lines[i]); ++i) {
                text += " ";
                text += trim(lines[i]);
            }
            out << textLine(inlineText(text)) << "\n";
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "Usage: md2man PAGE.md NAME VERSION OUTPUT.1\n";
        return 1;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "md2man: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    std::ostringstream page;
    if (!convert(lines, argv[2], argv[3], page)) {
        std::cerr << "md2man: " << argv[1] << " does not begin with its title line \"# NAME — summary\"\n";
        return 1;
    }
    std::ofstream out(argv[4], std::ios::binary);
    out << page.str();
    out.close();
    if (!out) {
        std::cerr << "md2man: cannot write " << argv[4] << "\n";
        std::remove(argv[4]);
        return 1;
    }
    return 0;
}
