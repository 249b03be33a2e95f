// The layer frame: pool set-up, creating, opening, flushing and closing tree files, the header and
// its check word, handle validation and the error triple.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine/blockstore/blockstore.h"
#include "platform/endian.h"
#include "tests/cbt/layer.h"

namespace {

using Files = CbtLayer;

// Each case runs cbtinit and reads back the pool it made. A count of 0 gives 5 buffers and any
// other count below 4 gives 4. A size of 0, 20 or -1 falls back to 512, while 2048 is kept. So (1,
// 2048) gives 4 x 2048 and (-3, -1) gives 4 x 512.
TEST_F(Files, InitSizesThePoolAndRefusesASecondInit) {
    struct Case {
        int16_t count, size, expectedCount, expectedSize;
    };
    for (const Case& c :
         {Case{0, 0, 5, 512}, Case{1, 2048, 4, 2048}, Case{5, 20, 5, 512}, Case{-3, -1, 4, 512}}) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
        ASSERT_EQ(cbtinit(c.count, c.size), 1);
        EXPECT_EQ(cbtbuffercount(), c.expectedCount);
        EXPECT_EQ(cbtbuffersize(), c.expectedSize);
        EXPECT_EQ(cbtstate.pool->bufferSize, c.expectedSize);
        // A second cbtinit while the pool exists is refused with cbterr 4 at cbtwhere 4. cbtop 1
        // names cbtinit as the failing call.
        EXPECT_EQ(cbtinit(5, 512), -1);
        EXPECT_EQ(cbterr, 4);
        EXPECT_EQ(cbtwhere, 4);
        EXPECT_EQ(cbtop, 1);
        // cbtcloseall drops the pool (buffer size back to 0), which lets the next case call
        // cbtinit again.
        ASSERT_EQ(cbtcloseall(), 1);
        EXPECT_EQ(cbtbuffersize(), 0);
    }
}

// init(1, 2048) already gives the 4-buffer floor. Adding 20 gives 24. Asking to remove 100 removes
// only the 20 above the floor, and a further removal removes none: the return value is the count
// actually changed.
TEST_F(Files, BufferCountsKeepAtLeastFour) {
    init(1, 2048);
    EXPECT_EQ(cbtaddbuffers(20), 20);
    // cbtop records the last call: 23 for cbtaddbuffers and 24 for cbtremovebuffers.
    EXPECT_EQ(cbtop, 23);
    EXPECT_EQ(cbtbuffercount(), 24);
    EXPECT_EQ(cbtremovebuffers(100), 20);
    EXPECT_EQ(cbtop, 24);
    EXPECT_EQ(cbtbuffercount(), 4);
    EXPECT_EQ(cbtremovebuffers(1), 0);
    EXPECT_EQ(cbtbuffercount(), 4);
}

// Without a pool, the buffer calls return a count of 0 and the others return nullptr or -1. All
// report cbterr 3, each with its own cbtwhere and cbtop (create 4, open 6, closeall 2), so a
// caller can tell which call met the missing pool.
TEST_F(Files, CallsBeforeInitFail) {
    EXPECT_EQ(cbtaddbuffers(3), 0);
    EXPECT_EQ(cbterr, 3);
    EXPECT_EQ(cbtwhere, 4);
    EXPECT_EQ(cbtremovebuffers(3), 0);
    EXPECT_EQ(cbterr, 3);
    EXPECT_EQ(cbtop, 24);
    EXPECT_EQ(cbtcreate(path().c_str(), nullptr, 512), nullptr);
    EXPECT_EQ(cbterr, 3);
    EXPECT_EQ(cbtwhere, 1);
    EXPECT_EQ(cbtop, 4);
    EXPECT_EQ(cbtopen(path().c_str(), nullptr), nullptr);
    EXPECT_EQ(cbterr, 3);
    EXPECT_EQ(cbtwhere, 2);
    EXPECT_EQ(cbtop, 6);
    EXPECT_EQ(cbtcloseall(), -1);
    EXPECT_EQ(cbterr, 3);
    EXPECT_EQ(cbtwhere, 3);
    EXPECT_EQ(cbtop, 2);
}

TEST_F(Files, NewFileIsOneHeaderBlock) {
    init();
    CbtHandle* handle = cbtcreate(path().c_str(), nullptr, 512);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(cbterr, 0);
    EXPECT_EQ(cbtop, 4);
    // A new 512-byte file is one header block. Its block size 512 is stored as bytes 00 02 at
    // offset 0, and the check word at offset 24 gets the same 00 02, because every other header
    // word is zero. The file holds no other block.
    std::vector<uint8_t> expected(512, 0);
    expected[1] = 0x02;
    expected[25] = 0x02;
    EXPECT_EQ(readBytes(path(), 0, 512), expected);
    EXPECT_EQ(fileLength(path()), 512u);
    EXPECT_EQ(handle->cursorState, cbtBeforeFirst);
    uint32_t data = 99;
    // A cursor that has read nothing answers -2 for data. Stepping forward in an empty tree
    // answers -3 and leaves the caller's value untouched.
    EXPECT_EQ(cbtdata(handle, &data), -2);
    EXPECT_EQ(cbtnext(handle, &data), -3);
    EXPECT_EQ(data, 99u);
    EXPECT_EQ(cbtclose(handle), 1);
    EXPECT_EQ(cbtblocksize(path().c_str()), 512);
}

// Asked sizes of 0 fall back to 512. Sizes below 37, including negative ones, are raised to 37.
// Sizes from 37 to 2048 are kept. The file length is always exactly one block of the made size.
TEST_F(Files, CreateAdjustsTheBlockSize) {
    init(8, 2048);
    const struct { int16_t asked, made; } cases[] = {{0, 512}, {10, 37}, {-5, 37}, {37, 37}, {2048, 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        CbtHandle* handle = cbtcreate(path().c_str(), nullptr, c.asked);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->file->blockSize, c.made);
        EXPECT_EQ(fileLength(path()), static_cast<uint64_t>(c.made));
        ASSERT_EQ(cbtclose(handle), 1);
        EXPECT_EQ(cbtblocksize(path().c_str()), c.made);
    }
    // 4096 is past the largest block size. It is refused with cbterr 13 at cbtwhere 9, and no file
    // is left behind.
    EXPECT_EQ(cbtcreate(path("big.idx").c_str(), nullptr, 4096), nullptr);
    EXPECT_EQ(cbterr, 13);
    EXPECT_EQ(cbtwhere, 9);
    EXPECT_EQ(cbtop, 4);
    EXPECT_FALSE(std::filesystem::exists(path("big.idx")));
}

TEST_F(Files, CheckWordIsTheXorOfTheHeaderWords) {
    const std::vector<uint8_t> header = {0x00, 0x02, 3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0,
                                         0,    2,    0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    // The words are read little-endian from the 24 bytes before the check word, whose own bytes
    // are zero here: 0x0200 ^ 3 ^ 3 ^ 1 ^ 2 ^ 2 gives 0x0201.
    EXPECT_EQ(cbtcheckword(header.data()), 0x0201);
}

TEST_F(Files, EveryChangedHeaderByteIsRefused) {
    init();
    CbtHandle* handle = cbtcreate(path().c_str(), nullptr, 512);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(cbtclose(handle), 1);
    const std::vector<uint8_t> good = readBytes(path(), 0, 26);
    // Every header byte from offset 2 to 25 gets bit 4 flipped, one at a time, so the XOR no
    // longer matches. Both cbtblocksize and cbtopen refuse the file with cbterr 12 at cbtwhere 7,
    // and nothing stays registered.
    for (uint32_t offset = 2; offset < 26; ++offset) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> bad = good;
        bad[offset] ^= 0x10;
        writeBytes(path(), 0, bad);
        EXPECT_EQ(cbtblocksize(path().c_str()), -1);
        EXPECT_EQ(cbterr, 12);
        EXPECT_EQ(cbtwhere, 7);
        EXPECT_EQ(cbtop, 26);
        EXPECT_EQ(cbtopen(path().c_str(), nullptr), nullptr);
        EXPECT_EQ(cbterr, 12);
        EXPECT_EQ(cbtwhere, 7);
        EXPECT_EQ(cbtstate.files, nullptr);
        EXPECT_EQ(cbtstate.handles, nullptr);
    }
}

TEST_F(Files, OpenFailures) {
    init(8, 2048);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int16_t error, where;
    };
    // Block sizes 4096 and 40000 (the second above what an int16 holds) are refused with cbterr
    // 13. Size 20 passes that check but is smaller than a node, so it is refused as damage (20 at
    // 7). Its file is padded to 40 bytes so that it is not simply too short to read.
    HeaderFields tooBig;
    tooBig.blockSize = 4096;
    HeaderFields tooSmall;
    tooSmall.blockSize = 20;
    HeaderFields unsignedHuge;
    unsignedHuge.blockSize = 40000;
    std::vector<uint8_t> smallFile = encodeHeader(tooSmall);
    smallFile.resize(40, 0);
    const Case cases[] = {
        {"missing", {}, 2, 2},
        {"one byte", {0x00}, 2, 2},
        {"4096-byte blocks", encodeHeader(tooBig), 13, 2},
        {"block size above 32767", encodeHeader(unsignedHuge), 13, 2},
        {"block size below a node", smallFile, 20, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name is taken from the first four characters of the case name. The "missing"
        // case writes no bytes, so its file never exists.
        const std::string file = path(std::string(c.name).substr(0, 4) + ".idx");
        if (!c.bytes.empty()) {
            writeBytes(file, 0, c.bytes);
        }
        EXPECT_EQ(cbtopen(file.c_str(), nullptr), nullptr);
        EXPECT_EQ(cbterr, c.error);
        EXPECT_EQ(cbtwhere, c.where);
        EXPECT_EQ(cbtop, 6);
        EXPECT_EQ(cbtstate.files, nullptr);
        EXPECT_EQ(cbtstate.handles, nullptr);
    }
}

// cbtblocksize reads the header straight from the file and needs no pool: the buffer size is still
// 0 afterwards. A missing file reports cbterr 2 and a 10-byte file reports cbterr 6, both at
// cbtwhere 7.
TEST_F(Files, BlockSizeOfAFileWithoutInit) {
    {
        TempDir other;
        buildTree(other.file("a.idx"), {}, TreeShape{});
        EXPECT_EQ(cbtblocksize(other.file("a.idx").c_str()), 512);
        EXPECT_EQ(cbtblocksize(other.file("missing.idx").c_str()), -1);
        EXPECT_EQ(cbterr, 2);
        EXPECT_EQ(cbtwhere, 7);
        writeBytes(other.file("short.idx"), 0, std::vector<uint8_t>(10, 0));
        EXPECT_EQ(cbtblocksize(other.file("short.idx").c_str()), -1);
        EXPECT_EQ(cbterr, 6);
        EXPECT_EQ(cbtwhere, 7);
    }
    EXPECT_EQ(cbtbuffersize(), 0);
}

TEST_F(Files, HandlesOnOnePathShareTheFileAndEveryCloseFlushes) {
    init();
    const TreeLayout layout = buildTree(path(), {{"A", 1}, {"B", 2}}, TreeShape{});
    CbtHandle* first = cbtopen(path().c_str(), nullptr);
    CbtHandle* second = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // A second open of the same path reuses the first handle's CbtFile and raises its open count,
    // instead of opening the file again.
    EXPECT_EQ(first->file, second->file);
    EXPECT_EQ(first->file->openCount, 2);

    // A change made in the pool without writing reaches the file when the first handle closes.
    uint8_t* leaf = blkget(first->file->blockFile, layout.leaves()[0]);
    ASSERT_NE(leaf, nullptr);
    // Offset 20 is the first leaf slot's data word (slot table at 16, data at +4), which cbtnext
    // later returns as 77. blkput with 0 leaves the change in the pool only.
    storeU32(leaf + 16 + 4, 77);
    ASSERT_EQ(blkput(first->file->blockFile, leaf, 0), 1);
    EXPECT_EQ(cbtclose(first), 1);
    EXPECT_EQ(loadU32(readBlock(path(), 512, layout.leaves()[0]).data() + 20), 77u);
    EXPECT_EQ(second->file->openCount, 1);
    EXPECT_NE(cbtstate.files, nullptr);

    uint32_t data = 0;
    EXPECT_EQ(cbtnext(second, &data), 1);
    EXPECT_EQ(data, 77u);
    // The closed handle is no longer recognised: cbterr 15 at cbtwhere 10, with cbtop 9 for
    // cbtnext.
    EXPECT_EQ(cbtnext(first, &data), -1);
    EXPECT_EQ(cbterr, 15);
    EXPECT_EQ(cbtwhere, 10);
    EXPECT_EQ(cbtop, 9);
    // Closing the last handle takes the shared file off the registry.
    EXPECT_EQ(cbtclose(second), 1);
    EXPECT_EQ(cbtstate.files, nullptr);
}

TEST_F(Files, CreateOnAnOpenPathIsRefused) {
    init();
    buildTree(path(), {{"A", 1}, {"B", 2}}, TreeShape{});
    const std::vector<uint8_t> before = readBytes(path(), 0, 2 * 512);
    CbtHandle* open = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(open, nullptr);
    // A create on a path that a handle holds open is refused with cbterr 1 before anything is
    // truncated: length, bytes and the open handle stay as they were.
    EXPECT_EQ(cbtcreate(path().c_str(), nullptr, 512), nullptr);
    EXPECT_EQ(cbterr, 1);
    EXPECT_EQ(cbtwhere, 1);
    EXPECT_EQ(fileLength(path()), 2 * 512u);
    EXPECT_EQ(readBytes(path(), 0, 2 * 512), before);
    EXPECT_EQ(open->file->openCount, 1);
    uint32_t data = 0;
    EXPECT_EQ(cbtlast(open, &data), 1);
    EXPECT_EQ(data, 2u);
}

TEST_F(Files, FileOffTheRegistryIsRefused) {
    init();
    CbtHandle* handle = cbtcreate(path().c_str(), nullptr, 512);
    ASSERT_NE(handle, nullptr);
    CbtFile* file = handle->file;
    // Taking the file off the registry makes every call through its handle fail validation (cbterr
    // 14 at cbtwhere 10). It is put back so that cbtclose can find and release it.
    listremove(cbtstate.files, file);
    uint32_t data = 0;
    EXPECT_EQ(cbtdata(handle, &data), -1);
    EXPECT_EQ(cbterr, 14);
    EXPECT_EQ(cbtwhere, 10);
    EXPECT_EQ(cbtop, 11);
    listinsert(cbtstate.files, file);
    EXPECT_EQ(cbtclose(handle), 1);
}

// Closing a tree's descriptor behind the block store's back makes every write of it fail.
TEST_F(Files, FailingFlushKeepsTheHandleAndCloseAllReportsIt) {
    init();
    const TreeLayout layout = buildTree(path("a.idx"), {{"A", 1}}, TreeShape{});
    buildTree(path("b.idx"), {{"B", 2}}, TreeShape{});
    CbtHandle* broken = cbtopen(path("a.idx").c_str(), nullptr);
    CbtHandle* sound = cbtopen(path("b.idx").c_str(), nullptr);
    ASSERT_NE(broken, nullptr);
    ASSERT_NE(sound, nullptr);
    uint8_t* leaf = blkget(broken->file->blockFile, layout.leaves()[0]);
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(blkput(broken->file->blockFile, leaf, 0), 1);
    ASSERT_EQ(close(broken->file->blockFile->descriptor), 0);

    // The pinned leaf left the pool through blkput with 0, so the flush tries to write it to the
    // closed descriptor and fails with cbterr 10 at cbtwhere 49.
    EXPECT_EQ(cbtflush(broken), -1);
    EXPECT_EQ(cbterr, 10);
    EXPECT_EQ(cbtwhere, 49);
    EXPECT_EQ(cbtclose(broken), -1);
    EXPECT_EQ(cbterr, 10);
    EXPECT_EQ(cbtop, 3);
    uint32_t data = 0;
    // The failed close keeps the handle usable: it answers like an unread cursor (-2) instead of
    // as an unknown handle.
    EXPECT_EQ(cbtdata(broken, &data), -2);

    // cbtcloseall reports the same write failure but still releases every handle, file and the
    // pool, so a new cbtinit succeeds.
    EXPECT_EQ(cbtcloseall(), -1);
    EXPECT_EQ(cbterr, 10);
    EXPECT_EQ(cbtwhere, 49);
    EXPECT_EQ(cbtop, 2);
    EXPECT_EQ(cbtstate.handles, nullptr);
    EXPECT_EQ(cbtstate.files, nullptr);
    EXPECT_EQ(cbtbuffersize(), 0);
    EXPECT_EQ(cbtinit(0, 0), 1);
}

} // namespace

namespace {

// Leaves 1-6, internal nodes 7 and 8, root 9, at 512-byte blocks.
TreeLayout buildSixLeaves(const std::string& path) {
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < 24; ++i) {
        // Every number has three digits, so the keys sort in the order of i. The data is i + 1, so
        // key110 carries 11 and key123 carries 24.
        entries.push_back({"key" + std::to_string(100 + i), static_cast<uint32_t>(i + 1)});
    }
    TreeShape shape;
    shape.leafEntries = 4;
    shape.internalEntries = 2;
    return buildTree(path, entries, shape);
}

// Pins blocks 1 to 4 of the handle's file, which takes every buffer of a 4-buffer pool.
std::vector<uint8_t*> pinFour(CbtHandle* handle) {
    std::vector<uint8_t*> pinned;
    for (BlockAddress block = 1; block <= 4; ++block) {
        pinned.push_back(blkget(handle->file->blockFile, block));
        EXPECT_NE(pinned.back(), nullptr);
    }
    return pinned;
}

using NoBuffer = CbtLayer;

TEST_F(NoBuffer, EveryCallReportsWhereItCouldNotGetABlock) {
    init(4, 512);
    buildSixLeaves(path());
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    CbtHandle* fresh = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    uint32_t data = 0;
    ASSERT_EQ(cbtlast(handle, &data), 1);
    // The handle keeps the entry it has read; a change to the file sends it back to the leaf.
    uint8_t* header = blkget(handle->file->blockFile, 0);
    ASSERT_EQ(blkput(handle->file->blockFile, header, 0), 1);
    // The blocks are pinned after the cursor has been placed. From then on, any call that must
    // read a block finds no free buffer.
    const std::vector<uint8_t*> pinned = pinFour(handle);
    uint8_t key[8];
    uint16_t length = 0;
    const struct {
        const char* call;
        std::function<int()> run;
        int16_t op, where;
    } calls[] = {
        {"cbtfind", [&] { return cbtfind(fresh, keyBytes("key110"), 6, &data); }, 17, 20},
        {"cbtfindentry", [&] { return cbtfindentry(fresh, keyBytes("key110"), 6, &data); }, 18, 20},
        {"cbtlast", [&] { return cbtlast(fresh, &data); }, 8, 14},
        {"cbtdata", [&] { return cbtdata(handle, &data); }, 11, 13},
        {"cbtkey", [&] { return cbtkey(handle, key, 8); }, 12, 15},
        {"cbtkeylen", [&] { return cbtkeylen(handle, &length); }, 13, 15},
        {"cbtnext", [&] { return cbtnext(handle, &data); }, 9, 16},
        {"cbtprev", [&] { return cbtprev(handle, &data); }, 10, 17},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.call);
        EXPECT_EQ(call.run(), -1);
        EXPECT_EQ(cbterr, 6);
        EXPECT_EQ(cbtwhere, call.where);
        EXPECT_EQ(cbtop, call.op);
    }
    // The failed calls leave the cursor where cbtlast put it: the last of four slots in leaf 6.
    // The fresh handle stays before the first entry.
    EXPECT_EQ(handle->cursorBlock, 6u);
    EXPECT_EQ(handle->cursorSlot, 3);
    EXPECT_EQ(fresh->cursorState, cbtBeforeFirst);

    // A new file cannot get its header block: the file stays on disk, nothing stays open for it.
    EXPECT_EQ(cbtcreate(path("new.idx").c_str(), nullptr, 512), nullptr);
    EXPECT_EQ(cbterr, 7);
    EXPECT_EQ(cbtwhere, 9);
    EXPECT_TRUE(std::filesystem::exists(path("new.idx")));
    EXPECT_EQ(cbtstate.files->next, nullptr);

    for (uint8_t* block : pinned) {
        blkrelease(handle->file->blockFile, block);
    }
    // Once the buffers are released, the same cursor reads its entry again: key123, data 24.
    EXPECT_EQ(cbtdata(handle, &data), 1);
    EXPECT_EQ(data, 24u);
}

// The entry a handle has read stays with it: its data, key length and the start of its key are
// answered without the leaf while the cursor stays and the file does not change.
TEST_F(NoBuffer, TheEntryUnderTheCursorIsAnsweredWithoutItsLeaf) {
    init(4, 512);
    buildSixLeaves(path());
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    uint32_t data = 0;
    // key121 is an exact find (2) with data 22. The next step lands on key122, data 23, in leaf 6.
    ASSERT_EQ(cbtfind(handle, keyBytes("key121"), 6, &data), 2);
    ASSERT_EQ(cbtnext(handle, &data), 1);
    const std::vector<uint8_t*> pinned = pinFour(handle);
    uint16_t length = 0;
    uint8_t key[16] = {};
    // Leaf 6, not among the pinned blocks 1 to 4: no buffer is left for it.
    EXPECT_EQ(cbtdata(handle, &data), 1);
    EXPECT_EQ(data, 23u);
    EXPECT_EQ(cbtkeylen(handle, &length), 1);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(cbtkey(handle, key, sizeof key), 1);
    // The buffer was zeroed, so the six key bytes compare as a C string.
    EXPECT_STREQ(reinterpret_cast<const char*>(key), "key122");
    for (uint8_t* block : pinned) {
        blkrelease(handle->file->blockFile, block);
    }
}

TEST_F(Files, CloseWithAPinnedBlockReportsTheBlockFile) {
    init();
    buildSixLeaves(path());
    CbtHandle* handle = cbtopen(path().c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(blkget(handle->file->blockFile, 3), nullptr);
    // A pinned block makes the block file's close fail (cbterr 11 at cbtwhere 18). The handle and
    // its file are still taken off both registries.
    EXPECT_EQ(cbtclose(handle), -1);
    EXPECT_EQ(cbterr, 11);
    EXPECT_EQ(cbtwhere, 18);
    EXPECT_EQ(cbtop, 3);
    EXPECT_EQ(cbtstate.handles, nullptr);
    EXPECT_EQ(cbtstate.files, nullptr);
}

TEST_F(Files, CreateInAMissingDirectoryFails) {
    init();
    // The open fails in a directory that does not exist, reported like any create failure (cbterr
    // 1 at cbtwhere 1), and nothing is registered.
    EXPECT_EQ(cbtcreate(path("none/t.idx").c_str(), nullptr, 512), nullptr);
    EXPECT_EQ(cbterr, 1);
    EXPECT_EQ(cbtwhere, 1);
    EXPECT_EQ(cbtstate.files, nullptr);
    EXPECT_EQ(cbtstate.handles, nullptr);
}

} // namespace
