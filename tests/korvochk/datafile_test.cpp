// The data file reader that the repair salvages records with: its header parsing and its walk of the
// block chain past damage, on data files built byte by byte and read through windows of several sizes.
#include "tools/common/datafile.h"

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A data file of the fields "A" and "BC", built block by block.
class DataFile {
  public:
    DataFile() { bytes_ = {5, 0, 2, 0, 'A', 0, 'B', 'C', 0}; }

    // Appends a record of two values; returns its address.
    uint32_t record(const std::string& first, const std::string& second) {
        const std::string body = first + '\0' + second + '\0';
        return block(static_cast<int16_t>(body.size()), body);
    }
    // Appends a free block whose body holds the given bytes (such as an old record's).
    uint32_t freeBlock(const std::string& body) {
        return block(static_cast<int16_t>(-static_cast<int>(body.size())), body);
    }

    std::vector<uint8_t>& bytes() { return bytes_; }

  private:
    uint32_t block(int16_t length, const std::string& body) {
        const auto address = static_cast<uint32_t>(bytes_.size());
        bytes_.push_back(static_cast<uint8_t>(length & 0xFF));
        bytes_.push_back(static_cast<uint8_t>((length >> 8) & 0xFF));
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        return address;
    }

    std::vector<uint8_t> bytes_;
};

struct Walked {
    std::vector<std::string> records; // "address:first,second"
    std::vector<std::string> damage;  // "address+skipped"
};

// Walks the bytes as a file, read in pieces of pieceBytes.
Walked walkInPieces(const std::vector<uint8_t>& bytes, const std::vector<KnownFreeBlock>& knownFree,
                    uint32_t pieceBytes) {
    const TempDir directory;
    const std::string name = directory.file("DATA.DB");
    writeFile(name, std::string(bytes.begin(), bytes.end()));
    DataFileReader reader(name, pieceBytes);
    EXPECT_TRUE(reader.opened());
    DataFileHeader header;
    std::string problem;
    EXPECT_TRUE(parseDataFileHeader(reader.headerBytes(), header, problem)) << problem;
    Walked walked;
    DataAreaVisitor visitor;
    visitor.record = [&](RecordAddress address, const RecordShape& shape) {
        std::string text = std::to_string(address) + ":";
        for (size_t i = 0; i < shape.values.size(); ++i) {
            text += (i > 0 ? "," : "") + std::string(shape.values[i]);
        }
        walked.records.push_back(text + (shape.exact ? "" : "?"));
    };
    visitor.damage = [&](RecordAddress address, uint32_t skipped) {
        walked.damage.push_back(std::to_string(address) + "+" + std::to_string(skipped));
    };
    walkDataArea(reader.window(), header, knownFree, visitor);
    EXPECT_FALSE(reader.failed());
    return walked;
}

// Walks the bytes in pieces of one megabyte and again in pieces so small that nearly every read moves
// the window: both walks must find the same.
Walked walk(const std::vector<uint8_t>& bytes, const std::vector<KnownFreeBlock>& knownFree = {}) {
    Walked walked = walkInPieces(bytes, knownFree, 1u << 20);
    for (const uint32_t pieceBytes : {1u, 5u}) {
        SCOPED_TRACE(pieceBytes);
        const Walked small = walkInPieces(bytes, knownFree, pieceBytes);
        EXPECT_EQ(small.records, walked.records);
        EXPECT_EQ(small.damage, walked.damage);
    }
    return walked;
}

TEST(DataFileTest, Header) {
    DataFileHeader header;
    std::string problem;
    DataFile file;
    ASSERT_TRUE(parseDataFileHeader(file.bytes(), header, problem));
    EXPECT_EQ(header.fieldNames, (std::vector<std::string>{"A", "BC"}));
    EXPECT_EQ(header.firstBlockAddress, 9u);

    const std::vector<std::vector<uint8_t>> damaged = {
        {5, 0},                              // cut inside the words
        {9, 0, 2, 0, 'A', 0, 'B', 'C', 0},   // names block past the end
        {5, 0, 3, 0, 'A', 0, 'B', 'C', 0},   // three fields, two names
        {5, 0, 2, 0, 'A', 0, 'B', 'C', 'D'}, // last name without its NUL
        {5, 0, 0, 0, 'A', 0, 'B', 'C', 0},   // no fields
        {5, 0, 0xFF, 0xFF, 'A', 0, 'B', 'C', 0},
    };
    for (const std::vector<uint8_t>& bytes : damaged) {
        problem.clear();
        EXPECT_FALSE(parseDataFileHeader(bytes, header, problem));
        EXPECT_FALSE(problem.empty());
    }
}

TEST(DataFileTest, SoundChainWithFreeBlocksAndSlack) {
    DataFile file;
    const uint32_t first = file.record("one", "1");
    file.freeBlock(std::string("old\0gone\0", 9));
    const uint32_t third = file.record("three", "3");
    // Two bytes of slack after the last value, as the engine leaves them.
    file.bytes().push_back(0);
    file.bytes().push_back('x');
    file.bytes()[third] += 2;
    const uint32_t last = file.record("", "");
    const Walked walked = walk(file.bytes());
    EXPECT_EQ(walked.records,
              (std::vector<std::string>{std::to_string(first) + ":one,1", std::to_string(third) + ":three,3",
                                        std::to_string(last) + ":,"}));
    EXPECT_TRUE(walked.damage.empty());
}

TEST(DataFileTest, DamagedLengthWordsAreSkippedToTheNextRecord) {
    for (const int16_t badLength : {0, 1, 3, 200, -1, -30000, 32767}) {
        SCOPED_TRACE(badLength);
        DataFile file;
        file.record("one", "1");
        const uint32_t damaged = file.record("two", "2");
        const uint32_t third = file.record("three", "3");
        file.record("four", "4");
        file.record("five", "5");
        file.bytes()[damaged] = static_cast<uint8_t>(badLength & 0xFF);
        file.bytes()[damaged + 1] = static_cast<uint8_t>((badLength >> 8) & 0xFF);
        const Walked walked = walk(file.bytes());
        ASSERT_EQ(walked.damage.size(), 1u) << walked.records.size();
        EXPECT_EQ(walked.damage[0], std::to_string(damaged) + "+" + std::to_string(third - damaged));
        EXPECT_EQ(walked.records.size(), 4u);
    }
}

TEST(DataFileTest, CutFileEndsWithDamageToItsEnd) {
    DataFile file;
    file.record("one", "1");
    const uint32_t cut = file.record("two", "2");
    file.bytes().resize(cut + 4);
    const Walked walked = walk(file.bytes());
    EXPECT_EQ(walked.records.size(), 1u);
    EXPECT_EQ(walked.damage, (std::vector<std::string>{std::to_string(cut) + "+4"}));
}

// A record whose body is damaged but whose chain goes on is still a record, marked as not exact.
TEST(DataFileTest, RecordWithAMissingValueKeepsItsPlace) {
    DataFile file;
    const uint32_t damaged = file.record("one", "1");
    file.record("two", "2");
    file.record("three", "3");
    file.bytes()[damaged + 2 + 3] = '-'; // the NUL after "one"
    const Walked walked = walk(file.bytes());
    EXPECT_TRUE(walked.damage.empty());
    ASSERT_EQ(walked.records.size(), 3u);
    EXPECT_EQ(walked.records[0], std::to_string(damaged) + ":one-1?");
}

// The bytes of a deleted record remain in its free block; when the free block's own length word is
// damaged, the walk must not bring the record back if the index file still lists the block.
TEST(DataFileTest, DeletedRecordsInListedFreeSpaceStayDeleted) {
    DataFile file;
    file.record("one", "1");
    const std::string old = std::string("\x0A\x00", 2) + std::string("deleted\0x\0", 10);
    const uint32_t freed = file.freeBlock(old + old);
    const uint32_t next = file.record("two", "2");
    file.record("three", "3");
    file.record("four", "4");
    file.bytes()[freed] = 0;
    file.bytes()[freed + 1] = 0;

    const Walked listed = walk(file.bytes(), {{freed, static_cast<uint32_t>(next - freed - 2)}});
    EXPECT_EQ(listed.damage,
              (std::vector<std::string>{std::to_string(freed) + "+" + std::to_string(next - freed)}));
    EXPECT_EQ(listed.records.size(), 4u);

    // Without the index file's list the old record looks like any other.
    const Walked unlisted = walk(file.bytes());
    EXPECT_EQ(unlisted.records.size(), 6u);
}

// A read that fails part-way ends the walk: what came before it was met, nothing after it is reported
// as damage, and the reader says that the file was not read to its end.
TEST(DataFileTest, AFailedReadEndsTheWalk) {
    DataFile file;
    // Past the bytes that the header's read takes (up to 65539), so that the walk reads on its own.
    for (int i = 0; i < 2000; ++i) {
        file.record("name" + std::to_string(i), std::string(static_cast<size_t>(i % 97), 'd'));
    }
    ASSERT_GT(file.bytes().size(), 65539u * 1.5);
    const Walked whole = walk(file.bytes());
    ASSERT_EQ(whole.records.size(), 2000u);

    const TempDir directory;
    const std::string name = directory.file("DATA.DB");
    writeFile(name, std::string(file.bytes().begin(), file.bytes().end()));
    for (const uint64_t at : {1u, 2u, 5u, 200u}) {
        SCOPED_TRACE(at);
        DataFileReader reader(name, 256);
        ASSERT_TRUE(reader.opened());
        DataFileHeader header;
        std::string problem;
        faultArm({.action = FaultAction::fail, .call = FaultCall::read, .at = at});
        const bool parsed = parseDataFileHeader(reader.headerBytes(), header, problem);
        Walked walked;
        DataAreaVisitor visitor;
        visitor.record = [&](RecordAddress address, const RecordShape& shape) {
            walked.records.push_back(std::to_string(address) + ":" + std::string(shape.values.at(0)) + "," +
                                     std::string(shape.values.at(1)));
        };
        visitor.damage = [&](RecordAddress address, uint32_t) {
            walked.damage.push_back(std::to_string(address));
        };
        if (parsed) {
            walkDataArea(reader.window(), header, {}, visitor);
        }
        faultDisarm();
        EXPECT_TRUE(reader.failed());
        EXPECT_TRUE(walked.damage.empty());
        ASSERT_LT(walked.records.size(), whole.records.size());
        EXPECT_TRUE(std::equal(walked.records.begin(), walked.records.end(), whole.records.begin()));
    }
}

} // namespace
