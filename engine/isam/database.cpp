// The engine state, initialisation and shutdown, and opening and closing databases: the data file
// header and the handle checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"
#include "platform/endian.h"
#include "platform/files.h"

// Holds the engine state and the life of open databases. isaminit starts the cbt layer once.
// openDatabase puts a new IsamDatabase on isamstate.databases before it opens any file, so every
// failure path can hand it to discard; isamclose and isamcloseall take it off again. Opening reads
// the header into a names block and a field-name table pointing into it, then loads the catalog,
// or falls back to the "Physical Index" alone. The handle checks accept only pointers found on
// these lists.
IsamState isamstate{};

namespace {

// isamcloseall returns int, and atexit needs a function returning void, so this wrapper drops the
// result.
void closeAllAtExit() {
    isamcloseall();
}

// Takes a half-opened database off the open list and frees it with everything it holds.
void discard(IsamDatabase* database) {
    // Works on a half-built database too: dataFile may still be -1, which the check below skips.
    isamforgetreads(database);
    isamunloadindexes(database);
    if (database->dataFile >= 0) {
        fileClose(database->dataFile);
    }
    listremove(isamstate.databases, database);
    delete database;
}

// Reads the data file header: the names block and the field-name table pointing into it. 1, or -1
// with 7 when the header cannot be read or does not hold its F names (5 when memory runs out).
int readHeader(IsamDatabase* database) {
    uint8_t words[isamHeaderBytes];
    if (fileReadAt(database->dataFile, 0, words, isamHeaderBytes) != static_cast<int32_t>(isamHeaderBytes)) {
        isamerr = isamIoError;
        return -1;
    }
    const uint16_t namesBytes = loadU16(words);
    const int16_t fieldCount = loadI16(words + 2);
    // F is read signed, so a word above 32767 comes out negative and is refused; fieldCount then
    // always fits int16_t.
    if (fieldCount < 0) {
        isamerr = isamIoError; // more fields than the layer can number
        return -1;
    }
    database->namesBlock.resize(namesBytes);
    if (fileReadAt(database->dataFile, isamHeaderBytes, database->namesBlock.data(), namesBytes) !=
        namesBytes) {
        isamerr = isamIoError; // the names block runs past the end of the file
        return -1;
    }
    database->fieldCount = fieldCount;
    // For the names "a" and "bc" the block is "a\0bc\0": N = 5, F = 2, and the first block starts
    // at 4 + 5 = 9.
    database->firstBlockAddress = isamHeaderBytes + namesBytes;
    database->fieldNames.reserve(static_cast<size_t>(fieldCount) + 1);
    size_t at = 0;
    for (int16_t field = 0; field < fieldCount; ++field) {
        const char* name = database->namesBlock.data() + at;
        // The search stays inside the block. With N = 5 and F = 3 over "a\0bc\0", the third name
        // starts at 5 == N and is refused.
        const void* end = at < namesBytes ? std::memchr(name, 0, namesBytes - at) : nullptr;
        if (end == nullptr) {
            isamerr = isamIoError; // a name without its NUL inside the block
            return -1;
        }
        database->fieldNames.push_back(name);
        at = static_cast<size_t>(static_cast<const char*>(end) - database->namesBlock.data()) + 1;
    }
    // The entries point into namesBlock, so the block must not be resized after this. The closing
    // null makes the table that isamfieldnames returns null-terminated.
    database->fieldNames.push_back(nullptr);
    return 1;
}

} // namespace

int isamcheckdatabase(IsamDatabase* database) {
    if (database == nullptr || !listfind(isamstate.databases, database)) {
        isamerr = isamBadDatabase;
        return -1;
    }
    return 1;
}

int isamcheckindex(IsamDatabase* database, IsamIndex* index) {
    if (isamcheckdatabase(database) != 1) {
        return -1;
    }
    if (index == nullptr || !listfind(database->indexes, index)) {
        isamerr = isamBadIndex;
        return -1;
    }
    return 1;
}

int isaminit(int16_t bufferCount, int16_t blockSize) {
    // A nonzero cbt buffer size is the sign of an initialised engine.
    if (cbtbuffersize() != 0) {
        isamerr = isamInitCalled;
        return -1;
    }
    static bool registered = false;
    if (!registered) {
        // Set only when atexit succeeds, so a failed registration is tried again on the next
        // isaminit, even one whose cbtinit later fails.
        registered = std::atexit(closeAllAtExit) == 0;
    }
    if (cbtinit(bufferCount, blockSize) != 1) {
        isamerr = isamCbtError;
        return -1;
    }
    isamerr = isamOk;
    return 1;
}

namespace {

IsamDatabase* openDatabase(const char* path, bool readOnly) {
    isamerr = isamOk;
    if (cbtbuffersize() == 0 && isaminit(5, 512) != 1) {
        return nullptr;
    }
    std::string dataFileName;
    std::string indexFileName;
    IsamDatabase* database = nullptr;
    try {
        if (!isamnormalise(path, ".DB", dataFileName)) {
            isamerr = isamBadName;
            return nullptr;
        }
        for (const IsamDatabase* open = isamstate.databases; open != nullptr; open = open->next) {
            if (open->dataFileName == dataFileName) {
                isamerr = isamInUse;
                return nullptr;
            }
        }
        // The shared key buffer is sized from the cbt buffers on the first open. It is kept for
        // later databases and freed only by isamcloseall.
        if (isamstate.keyBuffer == nullptr) {
            const int16_t size = cbtbuffersize();
            isamstate.keyBuffer = new uint8_t[static_cast<size_t>(size)];
            isamstate.keyBufferSize = size;
            isamstate.keyLength = 0;
        }
        database = new IsamDatabase{};
        database->dataFile = -1;
        database->readOnly = readOnly;
        // Listed before anything can fail, so every failure below uniformly calls discard.
        listinsert(isamstate.databases, database);

        if (!isamnormalise(path, ".IDX", indexFileName)) {
            isamerr = isamBadName;
            discard(database);
            return nullptr;
        }
        database->dataFileName = dataFileName;
        // The data file's descriptor is kept in 16 bits.
        const int descriptor = readOnly ? fileOpenReading(dataFileName) : fileOpen(dataFileName);
        // A descriptor above INT16_MAX is closed again and reported as isamNotFound.
        if (descriptor < 0 || descriptor > INT16_MAX) {
            if (descriptor >= 0) {
                fileClose(descriptor);
            }
            isamerr = isamNotFound;
            discard(database);
            return nullptr;
        }
        database->dataFile = static_cast<int16_t>(descriptor);
        if (readHeader(database) != 1) {
            discard(database);
            return nullptr;
        }

        database->indexFileName = indexFileName;
        if (isamloadcatalog(database) != 1) {
            // Without its index file the database is still readable in file order; the caller learns
            // from the nonzero isamerr that only the "Physical Index" is there.
            const int16_t code = isamerr;
            // The load leaves its partial work to the caller. isamerr is saved first because these
            // calls may set it.
            isamunloadindexes(database);
            if (isamphysicalonly(database) != 1) {
                discard(database);
                return nullptr;
            }
            isamerr = code;
        }
        return database;
    } catch (const std::bad_alloc&) {
        if (database != nullptr) {
            discard(database);
        }
        isamerr = isamNoMemory;
        return nullptr;
    }
}

} // namespace

IsamDatabase* isamopen(const char* path) {
    return openDatabase(path, false);
}

IsamDatabase* isamopenreading(const char* path) {
    return openDatabase(path, true);
}

// Reads readOnly without a null test, so the database must already have passed isamcheckdatabase.
int isamcheckwritable(IsamDatabase* database) {
    if (database->readOnly) {
        isamerr = isamIoError;
        return -1;
    }
    return 1;
}

int isamclose(IsamDatabase* database) {
    isamerr = isamOk;
    if (isamcheckdatabase(database) != 1) {
        return -1;
    }
    // Each step runs even after a failure, so the database is always freed. Only the first
    // failure's code is kept: a failed flush (9) followed by a failed fileClose reports 9.
    int16_t first = isamOk;
    if (isamflush(database) != 1) {
        first = isamCbtError;
    }
    if (isamunloadindexes(database) != 1 && first == isamOk) {
        first = isamCbtError;
    }
    if (isamendappends(database) != 1 && first == isamOk) {
        first = isamIoError;
    }
    if (database->dataFile >= 0 && fileClose(database->dataFile) != 0 && first == isamOk) {
        first = isamIoError;
    }
    // Runs after isamendappends, so gathered appends are written before they are forgotten.
    isamforgetreads(database);
    listremove(isamstate.databases, database);
    delete database;
    isamerr = first;
    return first == isamOk ? 1 : -1;
}

int isamcloseall() {
    isamerr = isamOk;
    // A null database releases the index-names table. The swap frees the fields table's memory.
    isamindexnames(nullptr);
    std::vector<const char*>().swap(isamstate.indexFieldsTable);
    int16_t first = isamOk;
    // isamclose takes the head off the list even when it fails, so the loop always ends.
    while (isamstate.databases != nullptr) {
        if (isamclose(isamstate.databases) != 1 && first == isamOk) {
            first = isamerr;
        }
    }
    if (cbtbuffersize() != 0 && cbtcloseall() != 1) {
        // A cbtcloseall failure replaces any earlier close code.
        first = isamCbtError;
    }
    // Freed only after every database is closed, because the databases build their keys in it.
    delete[] isamstate.keyBuffer;
    isamstate.keyBuffer = nullptr;
    isamstate.keyBufferSize = 0;
    isamstate.keyLength = 0;
    isamerr = first;
    return first == isamOk ? 1 : -1;
}

int isamfieldcount(IsamDatabase* database) {
    isamerr = isamOk;
    if (isamcheckdatabase(database) != 1) {
        return -1;
    }
    return database->fieldCount;
}

const char* const* isamfieldnames(IsamDatabase* database) {
    isamerr = isamOk;
    if (isamcheckdatabase(database) != 1) {
        return nullptr;
    }
    return database->fieldNames.data();
}
