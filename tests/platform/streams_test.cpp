/*
 * Tests the stream layer in a fresh temporary working directory per test. Text modes add a CR
 * before each newline on write and drop the CR of each CR LF on read. Binary modes pass bytes
 * unchanged. Names are opened regardless of case: a file written as IN.CMD is opened as in.cmd.
 * Write truncates, append creates and then appends, and writes to /dev/full set the error
 * indicator and make close report failure. readLines calls streamGetLine repeatedly the way a
 * caller would call fgets.
 */
#include "platform/streams.h"

#include "tests/platform/platform_test.h"

#include <string>
#include <vector>

namespace {

using StreamsTest = PlatformTest;

// Reads lines with streamGetLine into a list, each line as the bytes placed in the buffer.
std::vector<std::string> readLines(const std::string& name, StreamMode mode, int size) {
    std::vector<std::string> lines;
    Stream* stream = streamOpen(name, mode);
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr) {
        return lines;
    }
    // The 'X' fill shows any bytes the call did not write; each line is taken up to the terminator
    // that streamGetLine places, as fgets does.
    std::vector<char> buffer(static_cast<size_t>(size), 'X');
    // The loop ends when streamGetLine returns false; the streamError check below shows this was
    // end of file rather than a failure.
    while (streamGetLine(stream, buffer.data(), size)) {
        lines.emplace_back(buffer.data());
    }
    EXPECT_FALSE(streamError(stream));
    EXPECT_TRUE(streamClose(stream));
    return lines;
}

// "b\r\n" becomes "b\r\r\n": the CR that was already there is kept and another is added, so a CR
// goes before every newline with no check of what precedes it. "%6lu" pads 42 to "    42".
TEST_F(StreamsTest, TextWriteTurnsNewlinesIntoCrLf) {
    Stream* stream = streamOpen("OUT.LST", StreamMode::textWrite);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(streamWrite(stream, "a\nb\r\n", 5), 5u);
    streamPrintf(stream, "%6lu|%s\n", 42UL, "x");
    EXPECT_FALSE(streamError(stream));
    EXPECT_TRUE(streamClose(stream));
    EXPECT_EQ(get("OUT.LST"), "a\r\nb\r\r\n    42|x\r\n");
}

// Only a CR directly before LF is dropped, so "x\r\r\n" reads as "x\r\n" and the final lone "\r"
// stays. The seek offset 2 is a file byte offset: it lands on the CR of "ab\r\n", and the read
// translates from there, giving "\ncd".
TEST_F(StreamsTest, TextReadTurnsCrLfIntoNewlineAndKeepsLoneCr) {
    writeFile("IN.CMD", "ab\r\ncd\rx\r\r\nlast\r");
    Stream* stream = streamOpen("in.cmd", StreamMode::textRead);
    ASSERT_NE(stream, nullptr);
    char buffer[64];
    const uint32_t count = streamRead(stream, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, count), "ab\ncd\rx\r\nlast\r");
    EXPECT_TRUE(streamSeek(stream, 2));
    EXPECT_EQ(streamRead(stream, buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "\ncd");
    EXPECT_TRUE(streamClose(stream));
}

// Size n yields at most n - 1 bytes plus a terminator per call, and a newline ends a line. In text
// mode the CR LF is first reduced to "\n", so size 3 splits "hello\r\n" into "he", "ll", "o\n". In
// binary mode size 4 gives "hel", "lo\r", "\n". A last line without a newline comes back as it is,
// and an empty file gives no lines.
TEST_F(StreamsTest, GetLineKeepsTheLimitsOfFgets) {
    writeFile("lines", "hello\r\nab\r\nworld\nlast\r");
    const struct {
        StreamMode mode;
        int size;
        std::vector<std::string> lines;
    } cases[] = {
        {StreamMode::textRead, 80, {"hello\n", "ab\n", "world\n", "last\r"}},
        {StreamMode::textRead, 3, {"he", "ll", "o\n", "ab", "\n", "wo", "rl", "d\n", "la", "st", "\r"}},
        {StreamMode::textRead, 2, {"h", "e", "l", "l", "o",  "\n", "a", "b", "\n", "w",
                                   "o", "r", "l", "d", "\n", "l",  "a", "s", "t",  "\r"}},
        {StreamMode::binaryRead, 80, {"hello\r\n", "ab\r\n", "world\n", "last\r"}},
        {StreamMode::binaryRead, 4, {"hel", "lo\r", "\n", "ab\r", "\n", "wor", "ld\n", "las", "t\r"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readLines("LINES", c.mode, c.size), c.lines) << c.size;
    }
    writeFile("empty", "");
    EXPECT_EQ(readLines("empty", StreamMode::textRead, 80), std::vector<std::string>{});
}

// The bytes include a NUL and 0xff. Reading into a 16-byte buffer returns only the 9 bytes that
// exist.
TEST_F(StreamsTest, BinaryModeChangesNothing) {
    const std::string bytes("a\nb\r\nc\r\0\xff", 9);
    Stream* out = streamOpen("bin.dat", StreamMode::binaryWrite);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(streamWrite(out, bytes.data(), 9), 9u);
    EXPECT_TRUE(streamClose(out));
    EXPECT_EQ(get("bin.dat"), bytes);

    Stream* in = streamOpen("BIN.DAT", StreamMode::binaryRead);
    ASSERT_NE(in, nullptr);
    char buffer[16];
    EXPECT_EQ(streamRead(in, buffer, sizeof buffer), 9u);
    EXPECT_EQ(std::string(buffer, 9), bytes);
    EXPECT_TRUE(streamClose(in));
}

// Both spellings of the append name reach the one file that the first open created. Writing
// "LIST.TXT" truncates the existing List.Txt instead of creating a second file. A failed read-open
// returns null and leaves no file behind.
TEST_F(StreamsTest, WriteTruncatesAndAppendCreatesThenAppends) {
    writeFile("List.Txt", "previous contents");
    for (const char* name : {"warning.tmp", "WARNING.TMP"}) {
        Stream* stream = streamOpen(name, StreamMode::textAppend);
        ASSERT_NE(stream, nullptr);
        streamPrintf(stream, "%s\n", name);
        EXPECT_TRUE(streamClose(stream));
    }
    EXPECT_EQ(get("warning.tmp"), "warning.tmp\r\nWARNING.TMP\r\n");

    Stream* stream = streamOpen("LIST.TXT", StreamMode::textWrite);
    ASSERT_NE(stream, nullptr);
    streamPrintf(stream, "new\n");
    EXPECT_TRUE(streamClose(stream));
    EXPECT_EQ(get("List.Txt"), "new\r\n");
    EXPECT_EQ(get("LIST.TXT"), "<missing>");

    EXPECT_EQ(streamOpen("missing.cmd", StreamMode::textRead), nullptr);
    EXPECT_EQ(get("missing.cmd"), "<missing>");
}

TEST_F(StreamsTest, FailedWritesSetTheErrorIndicator) {
    // A short list fits the buffer: the failure shows at the latest when the stream is closed.
    Stream* small = streamOpen("/dev/full", StreamMode::textWrite);
    ASSERT_NE(small, nullptr);
    streamPrintf(small, "one line\n");
    EXPECT_FALSE(streamClose(small));

    // A longer one shows it as soon as the buffer is written out.
    Stream* large = streamOpen("/dev/full", StreamMode::textWrite);
    ASSERT_NE(large, nullptr);
    const std::string line(79, 'x');
    bool failed = false;
    // Each entry is 81 bytes after translation. The 1000-entry cap bounds the loop, and it ends at
    // the first entry whose buffer flush fails.
    for (int entry = 0; entry < 1000 && !failed; ++entry) {
        streamPrintf(large, "%s\n", line.c_str());
        failed = streamError(large);
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(streamClose(large));

    Stream* binary = streamOpen("/dev/full", StreamMode::binaryWrite);
    ASSERT_NE(binary, nullptr);
    const std::string block(1 << 16, 'b');
    EXPECT_LT(streamWrite(binary, block.data(), static_cast<uint32_t>(block.size())), block.size());
    EXPECT_TRUE(streamError(binary));
    EXPECT_FALSE(streamClose(binary));
}

} // namespace
