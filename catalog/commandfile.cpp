/*
 * Reads korvo.cmd line by line, splits each line into at most four words and checks them in a
 * fixed order against the category table as it currently stands. A line that passes is recorded as
 * a CategoryCommand and applied to the table at once through the category edits, so each later
 * line is checked against the table left by the earlier accepted lines. The recorded commands keep
 * the slot numbers found at check time, the form in which applyCategoryCommands repeats the same
 * edits on each record's flags.
 */
#include "catalog/commandfile.h"

#include "platform/streams.h"

#include <array>
#include <cstring>
#include <string>

namespace {

constexpr std::string_view commandFileName = "korvo.cmd";

// Lines are read into an 80-byte buffer: at most 79 characters and the NUL.
constexpr int lineBufferSize = 80;

// The longest category name (9-byte fields with their NUL).
constexpr size_t longestCategoryName = configField::categoryNames.width - 1;

struct Keyword {
    std::string_view word;
    char letter;
};

constexpr std::array<Keyword, 5> keywords = {{
    {"DELETE", 'D'},
    {"SWAP", 'S'},
    {"REPLACE", 'R'},
    {"INSERT", 'I'},
    {"MOVE", 'M'},
}};

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The first four words of a line and how many there are.
struct Words {
    std::array<std::string_view, 4> word;
    size_t count = 0;
};

// Words beyond the fourth are never split off, so a line with extra words counts as four; a line
// of only white space gives count 0 and empty words.
Words splitWords(std::string_view line) {
    Words words;
    size_t position = 0;
    while (words.count < words.word.size()) {
        while (position < line.size() && isWhiteSpace(line[position])) {
            ++position;
        }
        if (position == line.size()) {
            break;
        }
        const size_t start = position;
        while (position < line.size() && !isWhiteSpace(line[position])) {
            ++position;
        }
        words.word[words.count++] = line.substr(start, position - start);
    }
    return words;
}

// The line is copied into a std::string because a string_view need not end in NUL, which %s
// requires.
void report(FILE* out, const char* format, std::string_view line) {
    const std::string text(line);
    std::fprintf(out, format, text.c_str());
}

void applyToTable(CatalogConfig& config, const CategoryCommand& command, const Words& words) {
    switch (command.letter) {
    case 'D':
        deleteCategory(config, command.source);
        break;
    case 'S':
        swapCategories(config, command.source, command.destination);
        break;
    case 'R':
        // REPLACE takes its new name from the fourth word and INSERT from the second, the words
        // whose findCategory lookup had to fail.
        replaceCategory(config, command.source, words.word[3]);
        break;
    case 'I':
        insertCategory(config, command.destination, words.word[1]);
        break;
    case 'M':
        moveCategory(config, command.source, command.destination);
        break;
    }
}

} // namespace

bool acceptCommandLine(CatalogConfig& config, std::vector<CategoryCommand>& commands, std::string_view line,
                       FILE* out) {
    const Words words = splitWords(line);
    const std::string_view first = words.word[0];
    const std::string_view second = words.word[1];
    const std::string_view third = words.word[2];
    const std::string_view fourth = words.word[3];

    // Name lengths are checked before the keyword, so an over-long name reports a name error even
    // when the command word is also wrong.
    if ((words.count >= 2 && second.size() > longestCategoryName) ||
        (words.count == 4 && fourth.size() > longestCategoryName)) {
        report(out, "Source name error %s\n", line);
        return false;
    }
    char letter = 0;
    for (const Keyword& keyword : keywords) {
        if (equalIgnoringCase(first, keyword.word)) {
            letter = keyword.letter;
        }
    }
    if (letter == 0) {
        report(out, "Missing or invalid command %s\n", line);
        return false;
    }
    // DELETE needs exactly two words and every other command four; "DELETE a b" has three and is
    // refused.
    if (words.count != (letter == 'D' ? 2U : 4U)) {
        report(out, "Error on %s\n", line);
        return false;
    }
    if (words.count == 4) {
        // Names compare without case, so "SWAP Misc WITH MISC" is refused here before any lookup.
        if (equalIgnoringCase(second, fourth)) {
            report(out, "Source and dest are equal %s\n", line);
            return false;
        }
        if ((letter == 'S' || letter == 'R') && !equalIgnoringCase(third, "WITH")) {
            report(out, "WITH connector missing %s\n", line);
            return false;
        }
        if ((letter == 'I' || letter == 'M') && !equalIgnoringCase(third, "BEFORE")) {
            report(out, "BEFORE connector missing %s\n", line);
            return false;
        }
    }

    CategoryCommand command{letter, findCategory(config, second), 0};
    // A negative findCategory result is taken as a name not in the table: INSERT's second word
    // must be new, every other command's must exist.
    if (letter == 'I' && command.source >= 0) {
        report(out, "Error insert source exists on %s\n", line);
        return false;
    }
    if (letter != 'I' && command.source < 0) {
        report(out, "Invalid source #1 on %s\n", line);
        return false;
    }
    if (words.count == 4) {
        command.destination = findCategory(config, fourth);
        // REPLACE's fourth word is the new name and must be absent; for SWAP, INSERT and MOVE it
        // must be present.
        if (letter == 'R' && command.destination >= 0) {
            report(out, "Error replace source exists on %s\n", line);
            return false;
        }
        if (letter != 'R' && command.destination < 0) {
            report(out, "Invalid source #2 on %s\n", line);
            return false;
        }
    }
    // The list is full: taking the command would lose it from the records while the table kept it.
    if (commands.size() >= maxCategoryCommands) {
        report(out, "Error on %s\n", line);
        return false;
    }

    report(out, "%s OK\n", line);
    // The table is edited only after every check has passed, so a refused line leaves both table
    // and list as they were.
    commands.push_back(command);
    applyToTable(config, command, words);
    return true;
}

int readCommandFile(CatalogConfig& config, std::vector<CategoryCommand>& commands, FILE* out) {
    Stream* stream = streamOpen(commandFileName, StreamMode::textRead);
    if (stream == nullptr) {
        return 0;
    }
    bool failed = false;
    int accepted = 0;
    char buffer[lineBufferSize];
    // Each call reads at most 79 characters, so a longer line comes back in several pieces.
    while (streamGetLine(stream, buffer, lineBufferSize)) {
        std::string_view line(buffer, std::strlen(buffer));
        // Only the line break goes: a piece cut from a longer line, or a last line without a break,
        // keeps its last character.
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        if (acceptCommandLine(config, commands, line, out)) {
            ++accepted;
        } else {
            // A refused line does not stop reading: later lines are still checked and may still
            // edit the table.
            failed = true;
        }
    }
    // A read error ends the lines early: the commands after it were never checked.
    if (streamError(stream)) {
        failed = true;
    }
    streamClose(stream);
    // Any failure makes the result 0 even though accepted lines have already changed the table and
    // the list.
    return failed ? 0 : accepted;
}
