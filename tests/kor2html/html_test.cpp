// The pieces of kor2html's pages: escaping of the catalog's text for HTML and for the search data,
// the names of pages, anchors and shards, sizes, dates, line art, and the paging of the groups.
#include "tools/common/text.h"
#include "tools/kor2html/groups.h"
#include "tools/kor2html/html.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <set>
#include <string>
#include <vector>

namespace {

// appendHtml appends, so starting from an empty string leaves exactly the escaped form of the
// given bytes.
std::string html(std::string_view cp437) {
    std::string out;
    appendHtml(cp437, out);
    return out;
}

std::string script(std::string_view cp437) {
    std::string out;
    appendScriptString(cp437, out);
    return out;
}

// The code point of the one UTF-8 character of text.
char32_t onlyCharacter(const std::string& text) {
    // Bytes are read as unsigned so that a lead byte such as 0xE2 does not sign-extend. For
    // example, "☺" is E2 98 BA, which gives (0x2 << 12) | (0x18 << 6) | 0x3A = 0x263A.
    const auto unit = [&text](size_t at) { return static_cast<char32_t>(static_cast<uint8_t>(text[at])); };
    if (text.size() == 1) {
        return unit(0);
    }
    if (text.size() == 2) {
        return ((unit(0) & 0x1F) << 6) | (unit(1) & 0x3F);
    }
    EXPECT_EQ(text.size(), 3u) << text;
    return ((unit(0) & 0x0F) << 12) | ((unit(1) & 0x3F) << 6) | (unit(2) & 0x3F);
}

TEST(Html, EveryCp437ByteBecomesOneSafeCharacter) {
    ASSERT_TRUE(cp437Ready());
    std::set<std::string> seen;
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        const std::string form = html(one);
        SCOPED_TRACE(byte);
        // Nothing that could open a tag, end an attribute or start a reference, and no control
        // character, which HTML does not allow.
        if (form.front() == '&') {
            EXPECT_EQ(form.back(), ';');
        } else {
            // The unsigned compare lets UTF-8 lead and continuation bytes through, while C0
            // controls fail.
            for (const char c : form) {
                EXPECT_TRUE(static_cast<uint8_t>(c) >= 0x20 && c != 0x7F && c != '<' && c != '>' &&
                            c != '"' && c != '\'' && c != '&');
            }
        }
        // A failed insert means an earlier byte gave the same form, so two catalog bytes would
        // look the same on the page.
        EXPECT_TRUE(seen.insert(form).second) << "two bytes look alike: " << form;
        if (byte >= 0x80) {
            EXPECT_EQ(form, cp437ToUtf8(one));
        }
        // The search data shows the same character, in ASCII.
        const std::string data = script(one);
        for (const char c : data) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F);
        }
        if (data.starts_with("\\u")) {
            const char32_t point = std::stoul(data.substr(2), nullptr, 16);
            if (form.front() != '&') {
                EXPECT_EQ(point, onlyCharacter(form));
            }
        }
    }
    EXPECT_EQ(html("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
    EXPECT_EQ(html("\x01\x7F"), "\xE2\x98\xBA\xE2\x8C\x82"); // the smiling face and the house
    EXPECT_EQ(html("\xC9\xCD\xBB"), "╔═╗");
    EXPECT_EQ(script("a\"b\\c</script>"), "a\\\"b\\\\c\\u003c/script\\u003e");
    EXPECT_EQ(script("\x8E"), "\\u00c4");
    std::string title;
    // appendHtmlUtf8 takes text that is already UTF-8: "Ä" passes unchanged, the tag is escaped,
    // and the control byte 0x07 becomes a space.
    appendHtmlUtf8("Ä <b>\x07", title);
    EXPECT_EQ(title, "Ä &lt;b&gt; ");
}

// Lowercase letters escape like any other byte, to '_' and two capital hex digits. So "Abc" gives
// "A_62_63", and no two names differ by case alone.
TEST(Html, PageAndAnchorNamesStayInTheSiteAndNeverDifferByLetterCaseAlone) {
    EXPECT_EQ(pageNamePart("CDROM-00017"), "CDROM-00017");
    EXPECT_EQ(pageNamePart("../a b"), "_2E_2E_2F_61_20_62");
    EXPECT_EQ(pageNamePart("Abc"), "A_62_63");
    EXPECT_NE(pageNamePart("ABC"), pageNamePart("abc"));
    const std::string longName(200, '\\');
    const std::string cut = pageNamePart(longName);
    EXPECT_EQ(cut.size(), 57u);
    // Each backslash becomes "_5C", and both names start with 199 of them. So the 57-character cut
    // must still depend on bytes past the part it keeps.
    EXPECT_NE(cut, pageNamePart(std::string(199, '\\') + "/"));
    for (const std::string& name : {pageNamePart("x/y\\z:*?\"<>|\x01\xFF"), cut}) {
        for (const char c : name) {
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~')
                << name;
        }
    }
    EXPECT_EQ(pageFileName("v-CDROM-1", 12), "v-CDROM-1-12.html");
    // Anchors keep '.', which page name parts escape.
    EXPECT_EQ(fileAnchor("QUIKED31.ZIP"), "f-QUIKED31.ZIP");
    EXPECT_EQ(fileAnchor("a b#\"<"), "f-a_20b_23_22_3C");
    EXPECT_EQ(fileAnchor("README", 2), "f-README~2");
    EXPECT_EQ(shardFileName(7), "search/s7.js");
}

TEST(Html, SearchKeysOrderNamesAsTheIndexDoes) {
    EXPECT_EQ(searchKey("ab"), "4142");
    EXPECT_EQ(searchKey("AB"), "4142");
    EXPECT_EQ(searchKey("\xFF_"), "ff5f");
    // A proper prefix first; '_' (0x5F) after the letters, as "bbsfiles" folds to capitals.
    EXPECT_LT(searchKey("AB"), searchKey("ABC"));
    // Keys are the hex of the folded bytes: "abz" gives 41425a and "AB_" gives 41425f, and 5a
    // sorts before 5f.
    EXPECT_LT(searchKey("abz"), searchKey("AB_"));
}

TEST(Html, SizesExactAndReadable) {
    // Readable sizes step by 1024 and show one decimal only while the rounded value is below 10.
    // For example, 10189 / 1024 = 9.950 rounds to 10.0 and shows as "10", and 1048575 stays in KB
    // as "1024".
    const struct {
        uint64_t bytes;
        const char* exact;
        const char* readable;
    } cases[] = {
        {0, "0", "0 bytes"},
        {1, "1", "1 byte"},
        {999, "999", "999 bytes"},
        {1023, "1,023", "1023 bytes"},
        {1024, "1,024", "1.0 KB"},
        {1536, "1,536", "1.5 KB"},
        {10188, "10,188", "9.9 KB"},
        {10189, "10,189", "10 KB"},
        {123456, "123,456", "121 KB"},
        {1048575, "1,048,575", "1024 KB"},
        {8388608, "8,388,608", "8.0 MB"},
        {4294967295u, "4,294,967,295", "4.0 GB"},
        {1234567890123456789u, "1,234,567,890,123,456,789", "1.1 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exactSize(c.bytes), c.exact);
        EXPECT_EQ(readableSize(c.bytes), c.readable) << c.bytes;
    }
}

TEST(Html, DatesOfTheCatalogsFieldsAsIso8601) {
    // Years count from 1980, so 10 is 1990 and 127 is 2107. Year 20 (2000) has a February 29, but
    // year 120 (2100) does not.
    const struct {
        uint8_t day, month, year;
        const char* iso; // "" when it is no date
    } cases[] = {
        {15, 11, 10, "1990-11-15"},
        {1, 1, 0, "1980-01-01"},
        {31, 12, 127, "2107-12-31"},
        {29, 2, 20, "2000-02-29"},
        {29, 2, 120, ""},
        {30, 2, 12, ""},
        {0, 5, 5, ""},
        {1, 0, 5, ""},
        {1, 13, 5, ""},
    };
    for (const auto& c : cases) {
        // value_or turns a missing date into the empty string that the cases expect.
        const FileInfo info{c.day, 1, c.month, c.year, 0};
        EXPECT_EQ(isoDate(info).value_or(""), c.iso)
            << int(c.day) << "." << int(c.month) << "." << int(c.year);
    }
}

TEST(Html, LineArt) {
    // Among these lines, a run of three spaces or eight '=' marks line art. Two spaces, seven '='
    // or an alternating pattern do not.
    EXPECT_FALSE(isLineArt("Quick editor, version 3.1. Two  spaces after a full stop."));
    EXPECT_FALSE(isLineArt("Disk #1 of 3 -- see README!!!"));
    EXPECT_TRUE(isLineArt("\xC9\xCD\xBB Box"));
    EXPECT_TRUE(isLineArt("\xB0"));
    EXPECT_TRUE(isLineArt("A   B"));
    EXPECT_TRUE(isLineArt("========"));
    EXPECT_FALSE(isLineArt("======="));
    EXPECT_FALSE(isLineArt("=-=-=-=-=-=-"));
}

// The pages a run of addRow hands out: per group, its pages in order.
struct Handed {
    size_t group;
    uint32_t page;
    bool last;
    std::string rows;
};

TEST(Groups, PagesEndAtTheirSizeOrTheirBytesAndKeepTheirRowsThroughTheSpill) {
    // A budget of 1 << 30 keeps every row in memory, while budgets of 1 and 6 force rows out to
    // spillDirectory. The spill must not change what the sink receives.
    for (const size_t budget : {size_t{1} << 30, size_t{1}, size_t{6}}) {
        SCOPED_TRACE(budget);
        std::vector<Handed> handed;
        PageGroups groups;
        groups.budget = budget;
        groups.spillDirectory = "/tmp";
        groups.sink = [&handed](size_t group, uint32_t page, bool last, const std::string& rows) {
            handed.push_back({group, page, last, rows});
            return true;
        };
        groups.groups.resize(3);
        groups.groups[0].limits = {3, 1000};
        groups.groups[1].limits = {100, 10}; // rows of 4 bytes: two to a page
        groups.groups[2].limits = {3, 1000}; // no rows
        std::vector<uint32_t> pages;
        for (int i = 0; i < 7; ++i) {
            const std::string row = "r" + std::to_string(i) + ";";
            pages.push_back(addRow(groups, 0, row));
            pages.push_back(addRow(groups, 1, row + "."));
        }
        // addRow returns the page each row lands on. Group 0 gives 1,1,1,2,2,2,3. Group 1 fits two
        // 4-byte rows to a page, since a third would make 12 > 10, and gives 1,1,2,2,3,3,4. The
        // two sequences are interleaved.
        EXPECT_EQ(pages, (std::vector<uint32_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 2, 3, 3, 4}));
        // finishGroups hands out the pages still open, including one empty last page for group 2,
        // which got no rows.
        ASSERT_TRUE(finishGroups(groups));
        closeSpill(groups);
        // The rows total 21 + 28 = 49 bytes, so only the budgets of 1 and 6 spill.
        EXPECT_EQ(groups.spilledBytes > 0, budget < 100);
        std::vector<std::string> first;
        std::vector<std::string> second;
        for (const Handed& page : handed) {
            (page.group == 0 ? first : page.group == 1 ? second : first).push_back(page.rows);
            if (page.group == 2) {
                EXPECT_EQ(page.page, 1u);
                EXPECT_TRUE(page.last);
                EXPECT_EQ(page.rows, "");
            }
        }
        EXPECT_EQ(handed.size(), 3u + 4u + 1u);
        EXPECT_EQ(second, (std::vector<std::string>{"r0;.r1;.", "r2;.r3;.", "r4;.r5;.", "r6;."}));
        EXPECT_EQ(first, (std::vector<std::string>{"r0;r1;r2;", "r3;r4;r5;", "r6;", ""}));
        for (const Handed& page : handed) {
            const uint32_t pagesOfGroup = page.group == 0 ? 3 : page.group == 1 ? 4 : 1;
            EXPECT_EQ(page.last, page.page == pagesOfGroup);
        }
    }
}

// With room for only 5 bytes, the 10-byte row joins neither neighbour and is not split.
TEST(Groups, ARowLargerThanThePageBytesStandsAloneOnItsPage) {
    std::vector<std::string> handed;
    PageGroups groups;
    groups.sink = [&handed](size_t, uint32_t, bool, const std::string& rows) {
        handed.push_back(rows);
        return true;
    };
    groups.groups.resize(1);
    groups.groups[0].limits = {10, 5};
    addRow(groups, 0, "ab");
    addRow(groups, 0, "0123456789");
    addRow(groups, 0, "cd");
    ASSERT_TRUE(finishGroups(groups));
    EXPECT_EQ(handed, (std::vector<std::string>{"ab", "0123456789", "cd"}));
}

} // namespace
