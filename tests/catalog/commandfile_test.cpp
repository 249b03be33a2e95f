/*
 * Checks readCommandFile, which reads a file of category edits line by line. It applies each
 * accepted line to the catalog's category table at once, records it as a CategoryCommand, and
 * prints the line with OK or an error message to the given stream. Each case builds a table from
 * names, writes the file, captures the printed text in memory, and compares it, the return value
 * and the table's names afterwards. The return value is the count of recorded commands when every
 * line was accepted, and 0 when any line was rejected, while accepted edits stay in the table.
 */
#include "catalog/commandfile.h"

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Names go into the leading slots in order; an empty string gives an empty slot, as the gap case
// needs.
CatalogConfig tableOf(const std::vector<std::string>& names) {
    CatalogConfig config;
    for (size_t slot = 0; slot < names.size(); ++slot) {
        setConfigText(config, categoryNameField(static_cast<int16_t>(slot)), names[slot]);
    }
    return config;
}

std::vector<std::string> namesOf(const CatalogConfig& config) {
    std::vector<std::string> names;
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        names.emplace_back(categoryName(config, slot));
    }
    // Only trailing empty slots are dropped, so a gap inside the table still shows as an empty
    // name.
    while (!names.empty() && names.back().empty()) {
        names.pop_back();
    }
    return names;
}

// Collects what a call prints to its output stream.
class Capture {
  public:
    // open_memstream grows its buffer as text is written. buffer_ and size_ are brought up to date
    // on fflush or fclose, which is why text() flushes before reading them.
    Capture() : stream_(open_memstream(&buffer_, &size_)) {}
    // The stream is closed before the buffer is freed, because closing can still write into and
    // update that buffer.
    ~Capture() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
        std::free(buffer_);
    }
    // A copy would leave two objects closing the same stream and freeing the same buffer.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    FILE* stream() { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

  private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

struct CommandCase {
    const char* what;
    std::vector<std::string> table;
    std::string file;
    std::string output;
    int result;
    std::vector<std::string> tableAfter;
};

const std::vector<std::string> threeNames = {"NEWS", "GAMES", "UTILS"};

const std::vector<std::string> fifteenNames = {"C0", "C1", "C2",  "C3",  "C4",  "C5",  "C6", "C7",
                                               "C8", "C9", "C10", "C11", "C12", "C13", "C14"};

std::string repeated(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += line;
    }
    return text;
}

class CommandFile : public ::testing::Test {
  protected:
    // readCommandFile takes no path, so the tests write the command file by a bare name. The
    // fixture's TempDir, built with TempDir::enter, is made anew for each test.
    TempDir dir{TempDir::enter};
};

TEST_F(CommandFile, LinesAreCheckedAppliedAndReported) {
    // 68 spaces plus an 11-character command make 79 characters, the longest line read in one
    // piece; the 12 characters appended in a later case are read as a second line.
    const std::string padded79 = std::string(68, ' ').append("DELETE NEWS");
    // Output echoes each non-empty line without its CR or LF, followed by OK, or preceded by an
    // error message. A rejected line makes the result 0, but lines accepted before or after it
    // still change the table. Names are compared without regard to case and may be at most 8
    // characters. Lookup stops at the first empty slot. Ten commands fill the list, and an
    // eleventh line fails the whole file.
    const std::vector<CommandCase> cases = {
        {"move then delete",
         threeNames,
         "MOVE UTILS BEFORE NEWS\nDELETE GAMES\n",
         "MOVE UTILS BEFORE NEWS OK\nDELETE GAMES OK\n",
         2,
         {"UTILS", "NEWS"}},
        {"later lines see earlier ones",
         threeNames,
         "DELETE GAMES\nDELETE GAMES\n",
         "DELETE GAMES OK\nInvalid source #1 on DELETE GAMES\n",
         0,
         {"NEWS", "UTILS"}},
        {"any letter case",
         threeNames,
         "delete news\nReplace games with Info\nswap UTILS with info\n",
         "delete news OK\nReplace games with Info OK\nswap UTILS with info OK\n",
         3,
         {"UTILS", "Info"}},
        {"word counts", threeNames, "DELETE NEWS WITH GAMES\nSWAP NEWS\nDELETE NEWS GAMES\nMOVE\n",
         "Error on DELETE NEWS WITH GAMES\nError on SWAP NEWS\nError on DELETE NEWS GAMES\nError on MOVE\n",
         0, threeNames},
        {"words after the fourth ignored",
         threeNames,
         "SWAP NEWS WITH GAMES and more words\n",
         "SWAP NEWS WITH GAMES and more words OK\n",
         1,
         {"GAMES", "NEWS", "UTILS"}},
        {"white space runs and tabs",
         threeNames,
         "\t SWAP\tNEWS  \t WITH GAMES \t\n",
         "\t SWAP\tNEWS  \t WITH GAMES \t OK\n",
         1,
         {"GAMES", "NEWS", "UTILS"}},
        {"CR LF lines",
         threeNames,
         "DELETE NEWS\r\nDELETE GAMES\r\n",
         "DELETE NEWS OK\nDELETE GAMES OK\n",
         2,
         {"UTILS"}},
        {"last line without a break keeps its last character",
         threeNames,
         "DELETE UTILS\nDELETE NEWS",
         "DELETE UTILS OK\nDELETE NEWS OK\n",
         2,
         {"GAMES"}},
        {"79-character line keeps its last character",
         threeNames,
         padded79 + "\n",
         padded79 + " OK\n",
         1,
         {"GAMES", "UTILS"}},
        {"longer line is read in pieces",
         threeNames,
         padded79 + "DELETE GAMES\n",
         padded79 + " OK\nDELETE GAMES OK\n",
         2,
         {"UTILS"}},
        {"empty lines skipped",
         threeNames,
         "\n\nDELETE NEWS\n\r\n\n",
         "DELETE NEWS OK\n",
         1,
         {"GAMES", "UTILS"}},
        {"empty file", threeNames, "", "", 0, threeNames},
        {"rejected line after accepted ones",
         threeNames,
         "DELETE NEWS\nBOGUS\nDELETE GAMES\n",
         "DELETE NEWS OK\nMissing or invalid command BOGUS\nDELETE GAMES OK\n",
         0,
         {"UTILS"}},
        {"source name too long",
         threeNames,
         "DELETE VERYLONGNAME\nSWAP NEWS WITH ABCDEFGHI\nINSERT ABCDEFGHI BEFORE NEWS\nXX ABCDEFGHI\n"
         "INSERT ABCDEFGH BEFORE NEWS\n",
         "Source name error DELETE VERYLONGNAME\nSource name error SWAP NEWS WITH ABCDEFGHI\n"
         "Source name error INSERT ABCDEFGHI BEFORE NEWS\nSource name error XX ABCDEFGHI\n"
         "INSERT ABCDEFGH BEFORE NEWS OK\n",
         0,
         {"ABCDEFGH", "NEWS", "GAMES", "UTILS"}},
        {"unknown commands", threeNames, "DEL NEWS\nDELETEX NEWS\n \t \nMOVENEWS BEFORE GAMES\n",
         "Missing or invalid command DEL NEWS\nMissing or invalid command DELETEX NEWS\n"
         "Missing or invalid command  \t \nMissing or invalid command MOVENEWS BEFORE GAMES\n",
         0, threeNames},
        {"source and destination equal", threeNames, "SWAP news WITH NEWS\nMOVE GAMES BEFORE GAMES\n",
         "Source and dest are equal SWAP news WITH NEWS\nSource and dest are equal MOVE GAMES BEFORE GAMES\n",
         0, threeNames},
        {"connectors", threeNames,
         "SWAP NEWS BEFORE GAMES\nREPLACE NEWS TO INFO\nMOVE NEWS WITH GAMES\nINSERT X AFTER NEWS\n"
         "SWAP NEWS WITHX GAMES\nmove news before games\n",
         "WITH connector missing SWAP NEWS BEFORE GAMES\nWITH connector missing REPLACE NEWS TO INFO\n"
         "BEFORE connector missing MOVE NEWS WITH GAMES\nBEFORE connector missing INSERT X AFTER NEWS\n"
         "WITH connector missing SWAP NEWS WITHX GAMES\nmove news before games OK\n",
         0, threeNames},
        {"lookups", threeNames,
         "INSERT GAMES BEFORE NEWS\nSWAP FOO WITH NEWS\nREPLACE NEWS WITH games\nSWAP NEWS WITH FOO\n"
         "MOVE NEWS BEFORE FOO\nINSERT FOO BEFORE BAR\nDELETE FOO\nREPLACE FOO WITH BAR\n",
         "Error insert source exists on INSERT GAMES BEFORE NEWS\nInvalid source #1 on SWAP FOO WITH NEWS\n"
         "Error replace source exists on REPLACE NEWS WITH games\nInvalid source #2 on SWAP NEWS WITH FOO\n"
         "Invalid source #2 on MOVE NEWS BEFORE FOO\nInvalid source #2 on INSERT FOO BEFORE BAR\n"
         "Invalid source #1 on DELETE FOO\nInvalid source #1 on REPLACE FOO WITH BAR\n",
         0, threeNames},
        {"name after an empty slot is not found",
         {"NEWS", "", "LOST"},
         "DELETE LOST\n",
         "Invalid source #1 on DELETE LOST\n",
         0,
         {"NEWS", "", "LOST"}},
        {"insert into a full table drops slot 14",
         fifteenNames,
         "INSERT NEW BEFORE C0\nDELETE C14\n",
         "INSERT NEW BEFORE C0 OK\nInvalid source #1 on DELETE C14\n",
         0,
         {"NEW", "C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9", "C10", "C11", "C12", "C13"}},
        {"ten commands fill the list", threeNames, repeated("SWAP NEWS WITH GAMES\n", 10),
         repeated("SWAP NEWS WITH GAMES OK\n", 10), 10, threeNames},
        {"an eleventh command fails the file", threeNames, repeated("SWAP NEWS WITH GAMES\n", 11),
         repeated("SWAP NEWS WITH GAMES OK\n", 10) + "Error on SWAP NEWS WITH GAMES\n", 0, threeNames},
    };
    // Each case writes over the previous file and starts with a fresh table, command list and
    // capture. Only fully empty lines are skipped; a line of blanks and tabs is reported as a
    // missing command. The name length is checked before the command word, as the XX ABCDEFGHI
    // line shows.
    for (const CommandCase& c : cases) {
        writeFile("korvo.cmd", c.file);
        CatalogConfig config = tableOf(c.table);
        std::vector<CategoryCommand> commands;
        Capture out;
        EXPECT_EQ(readCommandFile(config, commands, out.stream()), c.result) << c.what;
        EXPECT_EQ(out.text(), c.output) << c.what;
        EXPECT_EQ(namesOf(config), c.tableAfter) << c.what;
    }
}

TEST_F(CommandFile, RecordsTheSlotsAsTheyStoodForEachLine) {
    // Each command records slots as the table stood when its line was read. The table goes NEWS
    // GAMES UTILS, then UTILS NEWS GAMES after the MOVE (M 2 0), UTILS NEWS after the DELETE (D 2
    // 0), UTILS NEW NEWS after the INSERT (I -1 1), U2 NEW NEWS after the REPLACE (R 0 -1), and
    // NEWS NEW U2 after the SWAP (S 2 0).
    writeFile("KORVO.CMD",
              "MOVE UTILS BEFORE NEWS\nDELETE GAMES\nINSERT NEW BEFORE NEWS\nREPLACE UTILS WITH U2\n"
              "SWAP NEWS WITH U2\n");
    CatalogConfig config = tableOf(threeNames);
    std::vector<CategoryCommand> commands;
    Capture out;
    ASSERT_EQ(readCommandFile(config, commands, out.stream()), 5);
    struct Expected {
        char letter;
        int16_t source;
        int16_t destination;
    };
    const std::vector<Expected> expected = {
        {'M', 2, 0}, {'D', 2, 0}, {'I', -1, 1}, {'R', 0, -1}, {'S', 2, 0}};
    ASSERT_EQ(commands.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(commands[i].letter, expected[i].letter) << i;
        EXPECT_EQ(commands[i].source, expected[i].source) << i;
        EXPECT_EQ(commands[i].destination, expected[i].destination) << i;
    }
    EXPECT_EQ(namesOf(config), (std::vector<std::string>{"NEWS", "NEW", "U2"}));
    // REPLACE wrote U2 with the new-slot tag PCB, and the SWAP carried the whole slot, tag
    // included, to slot 2.
    EXPECT_EQ(categoryTag(config, 2), "PCB");
}

TEST_F(CommandFile, MissingFileFailsSilently) {
    // No command file is written here, so the call must return 0, print nothing and record no
    // command.
    CatalogConfig config = tableOf(threeNames);
    std::vector<CategoryCommand> commands;
    Capture out;
    EXPECT_EQ(readCommandFile(config, commands, out.stream()), 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(commands.empty());
}

TEST_F(CommandFile, ALineWithANulIsCheckedUpToIt) {
    // The explicit length 32 keeps the bytes after the NUL. The first line is checked only up to
    // the NUL, so it is the two-word DELETE NEWS and is echoed without the rest.
    writeFile("korvo.cmd", std::string("DELETE NEWS\0 GAMES\nDELETE GAMES\n", 32));
    CatalogConfig config = tableOf(threeNames);
    std::vector<CategoryCommand> commands;
    Capture out;
    EXPECT_EQ(readCommandFile(config, commands, out.stream()), 2);
    EXPECT_EQ(out.text(), "DELETE NEWS OK\nDELETE GAMES OK\n");
}

} // namespace
