// Tree files and handles: create, open, flush, close, the header procedures and the check word.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/cbt/internal.h"
#include "engine/cbt/node.h"
#include "platform/files.h"

namespace {

// The smallest block that holds a node header, one internal slot and a key of 9 bytes.
constexpr int16_t minimumBlockSize = 37;

// The highest block the header block is to hold: the header's own value while the highest block
// taken from the file's length is not needed (see CbtFile), else the live one.
BlockAddress storedHighestBlock(const CbtFile& file) {
    const BlockAddress own = file.headerHighestBlock;
    if (file.highestFromLength && file.root <= own && file.firstLeaf <= own && file.lastLeaf <= own &&
        file.freeList <= own) {
        return own;
    }
    return file.highestBlock;
}

void storeHeaderWords(const CbtFile& file, uint8_t* header) {
    storeU16(header, file.blockSize);
    storeU32(header + 2, file.root);
    storeU32(header + 6, storedHighestBlock(file));
    storeU32(header + 10, file.firstLeaf);
    storeU32(header + 14, file.lastLeaf);
    storeU32(header + 18, file.freeList);
    storeI16(header + 22, file.height);
}

void loadHeaderWords(CbtFile& file, const uint8_t* header) {
    file.blockSize = loadU16(header);
    file.root = loadU32(header + 2);
    file.highestBlock = loadU32(header + 6);
    file.firstLeaf = loadU32(header + 10);
    file.lastLeaf = loadU32(header + 14);
    file.freeList = loadU32(header + 18);
    file.height = loadI16(header + 22);
    file.checkWord = loadU16(header + 24);
}

// Stores the file's header words and their check word into the pinned header block and writes the
// block out at once: 1, or -1 with cbterr 8; cbtwhere = where.
int putHeader(CbtFile* file, uint8_t* header, int16_t where) {
    storeHeaderWords(*file, header);
    file->checkWord = cbtcheckword(header);
    storeU16(header + 24, file->checkWord);
    if (blkput(file->blockFile, header, 1) != 1) {
        return cbtfail(8, where);
    }
    if (loadU32(header + 6) == file->highestBlock) {
        file->highestFromLength = false;
    }
    return 1;
}

CbtFile* findFile(const char* path) {
    for (CbtFile* file = cbtstate.files; file != nullptr; file = file->next) {
        if (std::strcmp(file->path, path) == 0) {
            return file;
        }
    }
    return nullptr;
}

// Every handle and file leaves the registries through these three steps, which make cbtvalidate
// forget what they free.
void freeFile(CbtFile* file) {
    if (cbtstate.checkedHandle != nullptr && cbtstate.checkedHandle->file == file) {
        cbtstate.checkedHandle = nullptr;
    }
    listremove(cbtstate.files, file);
    delete[] file->path;
    delete file;
}

// A new CbtFile for the path, on the registry, with no handle and no block file; null when out of
// memory.
CbtFile* makeFile(const char* path) {
    CbtFile* file = new (std::nothrow) CbtFile{};
    if (file == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(path);
    file->path = new (std::nothrow) char[length + 1];
    if (file->path == nullptr) {
        delete file;
        return nullptr;
    }
    std::memcpy(file->path, path, length + 1);
    listinsert(cbtstate.files, file);
    return file;
}

// A new handle on the file, before the first entry, on the registry; null when out of memory.
CbtHandle* makeHandle(CbtFile* file, CbtCompare compare) {
    CbtHandle* handle = new (std::nothrow) CbtHandle{};
    if (handle == nullptr) {
        return nullptr;
    }
    handle->file = file;
    handle->compare = compare != nullptr ? compare : cbtdefaultcompare;
    handle->cursorState = cbtBeforeFirst;
    handle->cursorBlock = noBlock;
    handle->cursorSlot = -1;
    listinsert(cbtstate.handles, handle);
    return handle;
}

int freeHandle(CbtHandle* handle) {
    if (cbtstate.checkedHandle == handle) {
        cbtstate.checkedHandle = nullptr;
    }
    if (listremove(cbtstate.handles, handle) == 0) {
        return cbtfail(15, 12);
    }
    delete handle;
    return 1;
}

// Undoes a failing create or open: the handle made by the call goes, and the file too when the call
// made it.
CbtHandle* abandon(CbtHandle* handle, CbtFile* file, bool madeFile) {
    if (handle != nullptr) {
        if (cbtstate.checkedHandle == handle) {
            cbtstate.checkedHandle = nullptr;
        }
        listremove(cbtstate.handles, handle);
        delete handle;
    }
    if (madeFile) {
        freeFile(file);
    }
    return nullptr;
}

// The header's block numbers against the file: root, first and last leaf and free-list head name
// blocks up to the highest block, and the highest block is the file's last whole block (blocks past
// 32-bit offsets do not count: they cannot be read). A header that names blocks the file lacks is a
// damaged tree (cbterr 20, cbtwhere 7). A file holding blocks past the header's highest block is
// what a run stopped before its header write leaves: the highest block is taken from the file, so
// that no block it holds is handed out as new, and the verifier reports the disagreement (see
// CbtFile).
int checkAgainstLength(CbtFile* file) {
    const BlockAddress highest = file->highestBlock;
    if (file->root > highest || file->firstLeaf > highest || file->lastLeaf > highest ||
        file->freeList > highest) {
        return cbtfail(20, 7);
    }
    const int64_t length = fileSeekEnd(file->blockFile->descriptor);
    if (length < 0) {
        return cbtfail(6, 7);
    }
    const uint64_t blocks = std::min(static_cast<uint64_t>(length), blkAddressableBytes) /
                            static_cast<uint64_t>(file->blockFile->blockSize);
    if (uint64_t{highest} >= blocks) {
        return cbtfail(20, 7);
    }
    if (uint64_t{highest} + 1 < blocks) {
        file->headerHighestBlock = highest;
        file->highestBlock = static_cast<BlockAddress>(blocks - 1);
        file->highestFromLength = true;
    }
    return 1;
}

} // namespace

uint16_t cbtcheckword(const uint8_t* header) {
    uint16_t word = 0;
    for (int offset = 0; offset < 24; offset += 2) {
        word = static_cast<uint16_t>(word ^ loadU16(header + offset));
    }
    return word;
}

int cbtheaderread(CbtFile* file) {
    // The block store has refused a block size above its buffers already. One below the smallest
    // node cannot be a tree file, and its header block would not even fill the 26 header bytes.
    if (file->blockFile->blockSize < minimumBlockSize) {
        return cbtfail(20, 7);
    }
    uint8_t* header = blkget(file->blockFile, 0);
    if (header == nullptr) {
        return cbtfail(6, 7);
    }
    if (cbtcheckword(header) != loadU16(header + 24)) {
        blkrelease(file->blockFile, header);
        return cbtfail(12, 7);
    }
    loadHeaderWords(*file, header);
    if (blkrelease(file->blockFile, header) != 1) {
        return cbtfail(9, 7);
    }
    return checkAgainstLength(file);
}

int cbtheaderwrite(CbtFile* file) {
    uint8_t* header = blkget(file->blockFile, 0);
    if (header == nullptr) {
        return cbtfail(6, 8);
    }
    // A header whose words have not changed is not written again: a reader that only walked the tree
    // writes nothing to the file when it flushes or closes it.
    uint8_t words[cbtHeaderBytes];
    std::memcpy(words, header, cbtHeaderBytes);
    storeHeaderWords(*file, words);
    storeU16(words + 24, cbtcheckword(words));
    if (std::memcmp(words, header, cbtHeaderBytes) == 0) {
        if (blkrelease(file->blockFile, header) != 1) {
            return cbtfail(9, 8);
        }
        return 1;
    }
    return putHeader(file, header, 8);
}

int cbtheaderinit(CbtFile* file, uint16_t blockSize) {
    file->blockSize = blockSize;
    file->root = 0;
    file->highestBlock = 0;
    file->firstLeaf = 0;
    file->lastLeaf = 0;
    file->freeList = 0;
    file->height = 0;
    uint8_t* header = blknew(file->blockFile, 0);
    if (header == nullptr) {
        return cbtfail(7, 9);
    }
    return putHeader(file, header, 9);
}

CbtHandle* cbtcreate(const char* path, CbtCompare compare, int16_t blockSize) {
    cbtop = 4;
    cbterr = 0;
    cbtwhere = 0;
    if (blockSize == 0) {
        blockSize = 512;
    }
    if (blockSize < minimumBlockSize) {
        blockSize = minimumBlockSize;
    }
    if (cbtstate.pool == nullptr) {
        cbtfail(3, 1);
        return nullptr;
    }
    const int16_t bufferSize = cbtbuffersize();
    cbtop = 4;
    if (bufferSize < blockSize) {
        cbtfail(13, 9);
        return nullptr;
    }
    // Truncating a file under its open handles would leave them and their cached blocks on a tree
    // that no longer exists, so a path that is open is refused.
    if (findFile(path) != nullptr) {
        cbtfail(1, 1);
        return nullptr;
    }
    CbtFile* file = makeFile(path);
    if (file == nullptr) {
        cbtfail(5, 6);
        return nullptr;
    }
    CbtHandle* handle = makeHandle(file, compare);
    if (handle == nullptr) {
        cbtfail(5, 11);
        return abandon(nullptr, file, true);
    }
    const int descriptor = fileCreate(file->path);
    if (descriptor < 0) {
        cbtfail(1, 1);
        return abandon(handle, file, true);
    }
    uint8_t sizeBytes[2];
    storeU16(sizeBytes, static_cast<uint16_t>(blockSize));
    const bool written = fileWrite(descriptor, sizeBytes, 2) == 2;
    fileClose(descriptor);
    if (!written) {
        cbtfail(8, 1);
        return abandon(handle, file, true);
    }
    file->blockFile = blkopen(file->path, cbtstate.pool);
    if (file->blockFile == nullptr) {
        cbtfail(2, 2);
        return abandon(handle, file, true);
    }
    if (cbtheaderinit(file, static_cast<uint16_t>(blockSize)) != 1) {
        blkclose(file->blockFile);
        return abandon(handle, file, true);
    }
    file->openCount = 1;
    return handle;
}

namespace {

CbtHandle* openTree(const char* path, CbtCompare compare, bool readOnly) {
    cbtop = 6;
    cbterr = 0;
    cbtwhere = 0;
    if (cbtstate.pool == nullptr) {
        cbtfail(3, 2);
        return nullptr;
    }
    CbtFile* file = findFile(path);
    const bool madeFile = file == nullptr;
    if (madeFile) {
        file = makeFile(path);
        if (file == nullptr) {
            cbtfail(5, 6);
            return nullptr;
        }
    }
    CbtHandle* handle = makeHandle(file, compare);
    if (handle == nullptr) {
        cbtfail(5, 11);
        return abandon(nullptr, file, madeFile);
    }
    if (file->openCount == 0) {
        file->blockFile =
            readOnly ? blkopenreading(file->path, cbtstate.pool) : blkopen(file->path, cbtstate.pool);
        if (file->blockFile == nullptr) {
            cbtfail(blkerr == blkTooBig ? 13 : 2, 2);
            return abandon(handle, file, madeFile);
        }
        if (cbtheaderread(file) != 1) {
            blkclose(file->blockFile);
            file->blockFile = nullptr;
            return abandon(handle, file, madeFile);
        }
    }
    ++file->openCount;
    return handle;
}

} // namespace

CbtHandle* cbtopen(const char* path, CbtCompare compare) {
    return openTree(path, compare, false);
}

CbtHandle* cbtopenreading(const char* path, CbtCompare compare) {
    return openTree(path, compare, true);
}

int cbtflush(CbtHandle* handle) {
    cbtop = 5;
    cbterr = 0;
    cbtwhere = 0;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    CbtFile* file = handle->file;
    bool failed = false;
    if (blkflush(file->blockFile) != 1) {
        cbtfail(10, 49);
        failed = true;
    }
    // The header goes last, after the nodes it points to.
    const int16_t error = cbterr;
    const int16_t where = cbtwhere;
    if (cbtheaderwrite(file) != 1) {
        if (failed) {
            cbtfail(error, where);
        }
        failed = true;
    }
    return failed ? -1 : 1;
}

int cbtclose(CbtHandle* handle) {
    cbtop = 3;
    cbterr = 0;
    cbtwhere = 0;
    if (cbtvalidate(handle) != 1) {
        return -1;
    }
    const int flushed = cbtflush(handle);
    cbtop = 3;
    if (flushed != 1) {
        return -1;
    }
    CbtFile* file = handle->file;
    if (freeHandle(handle) != 1) {
        return -1;
    }
    int result = 1;
    if (--file->openCount == 0) {
        if (blkclose(file->blockFile) != 1) {
            result = cbtfail(11, 18);
        }
        freeFile(file);
    }
    return result;
}

void cbtdiscard(CbtHandle* handle) {
    CbtFile* file = handle->file;
    if (freeHandle(handle) != 1) {
        return;
    }
    if (--file->openCount == 0) {
        blkclose(file->blockFile);
        freeFile(file);
    }
}

int32_t cbtblocksize(const char* path) {
    cbtop = 26;
    const int descriptor = fileOpen(path);
    if (descriptor < 0) {
        return cbtfail(2, 7);
    }
    uint8_t header[cbtHeaderBytes];
    const int32_t count = fileRead(descriptor, header, cbtHeaderBytes);
    fileClose(descriptor);
    if (count != cbtHeaderBytes) {
        return cbtfail(6, 7);
    }
    if (cbtcheckword(header) != loadU16(header + 24)) {
        return cbtfail(12, 7);
    }
    return loadU16(header);
}
