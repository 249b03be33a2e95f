// The index catalog: loading the indexes of an index file, the "Physical Index", looking an index up
// by name, flushing, and the name tables.
#include <cstring>
#include <new>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"

namespace {

// Sets the error and returns null, so a failed build can end with a single `return corrupted();`.
IsamIndex* corrupted() {
    isamerr = isamCorrupted;
    return nullptr;
}

// Maps the field names of a catalog key (each with its NUL, from begin to end) to field numbers.
// False when a name matches no field of the database.
bool mapKeyFields(const IsamDatabase* database, const uint8_t* begin, const uint8_t* end,
                  std::vector<int16_t>& keyFields) {
    // Only names closed by a NUL count; bytes after the last NUL are not a field name.
    for (const uint8_t* name = begin; name < end;) {
        // A name with no NUL before end stops the scan: trailing bytes are ignored, not rejected.
        const void* close = std::memchr(name, 0, static_cast<size_t>(end - name));
        if (close == nullptr) {
            break;
        }
        int16_t field = 0;
        // Linear search by isamsamename. The first matching field wins, and the number stored is
        // that field's position in fieldNames.
        while (field < database->fieldCount &&
               !isamsamename(database->fieldNames[field], reinterpret_cast<const char*>(name))) {
            ++field;
        }
        if (field == database->fieldCount) {
            return false;
        }
        keyFields.push_back(field);
        // Steps past the NUL, so two NULs in a row give an empty name to match.
        name = static_cast<const uint8_t*>(close) + 1;
    }
    return true;
}

} // namespace

// Builds an IsamIndex from one catalog entry: key is the catalog tag byte, the index name with its
// NUL, then the key field names, each with its NUL; data carries the tag in its low 16 bits. The
// result is not linked into database->indexes; the caller inserts it and counts it. Null with
// isamerr set on any failure.
IsamIndex* isambuildindex(IsamDatabase* database, const uint8_t* key, uint16_t keyLength, uint32_t data) {
    if (keyLength < 1 || key[0] != isamCatalogTag) {
        return corrupted();
    }
    const uint8_t* end = key + keyLength;
    // keyLength is at least 1 here, so keyLength - 1 cannot wrap. A key of just the tag byte finds
    // no NUL and is reported as corrupted.
    const auto* nameEnd = static_cast<const uint8_t*>(std::memchr(key + 1, 0, keyLength - 1u));
    // Tags are handed out from 0 upward; a negative one would claim the free-space entries.
    const auto tag = static_cast<int16_t>(data & 0xFFFF);
    if (nameEnd == nullptr || tag < 0) {
        return corrupted();
    }
    IsamIndex* index = nullptr;
    try {
        index = new IsamIndex{};
        index->tag = tag;
        index->name.assign(reinterpret_cast<const char*>(key + 1), reinterpret_cast<const char*>(nameEnd));
        index->database = database;
        index->cursorState = isamBeforeFirst;
        if (tag == isamPhysicalIndexTag) {
            for (int16_t field = 0; field < database->fieldCount; ++field) {
                index->keyFields.push_back(field);
            }
        } else if (!mapKeyFields(database, nameEnd + 1, end, index->keyFields)) {
            delete index;
            return corrupted();
        }
        // keyFieldCount must stay equal to keyFields.size().
        index->keyFieldCount = static_cast<int16_t>(index->keyFields.size());
    } catch (const std::bad_alloc&) {
        delete index;
        isamerr = isamNoMemory;
        return nullptr;
    }
    // The physical index gets no cbt handle of its own. Code that uses handle checks the tag or
    // null first, as isamflush does.
    if (tag != isamPhysicalIndexTag) {
        // Each named index has its own handle on the index file, and so its own cursor.
        index->handle = cbtopen(database->indexFileName.c_str(), isamcompare);
        if (index->handle == nullptr) {
            delete index;
            isamerr = isamCbtError;
            return nullptr;
        }
    }
    return index;
}

// Opens the catalog and space handles, then walks the catalog handle from its start, building and
// linking one index per entry. It stops at the end of the tree or at the first key without the
// catalog tag, so catalog entries must sort ahead of every other key. The last key read stays in
// isamstate.keyBuffer and isamstate.keyLength.
int isamloadcatalog(IsamDatabase* database) {
    // The later handles on the file share what this first one opened, for reading only or not.
    database->catalogHandle = database->readOnly
                                  ? cbtopenreading(database->indexFileName.c_str(), isamcompare)
                                  : cbtopen(database->indexFileName.c_str(), isamcompare);
    if (database->catalogHandle != nullptr) {
        database->spaceHandle = cbtopen(database->indexFileName.c_str(), isamcompare);
    }
    // Also catches a failed catalog open, provided spaceHandle is null on entry.
    if (database->spaceHandle == nullptr) {
        isamerr = isamCorrupted;
        return -1;
    }
    uint8_t* key = isamstate.keyBuffer;
    for (;;) {
        uint32_t data = 0;
        const int step = cbtnext(database->catalogHandle, &data);
        if (step == isamAfterLast) {
            return 1;
        }
        uint16_t keyLength = 0;
        if (step != 1 || cbtkeylen(database->catalogHandle, &keyLength) != 1 ||
            cbtkey(database->catalogHandle, key, isamstate.keyBufferSize) != 1) {
            isamerr = isamCbtError;
            return -1;
        }
        // Checked before the key is used, so a key too long for the buffer is never treated as
        // read.
        if (keyLength > isamstate.keyBufferSize) {
            isamerr = isamCorrupted; // no key of a readable tree is longer than a buffer
            return -1;
        }
        isamstate.keyLength = static_cast<int16_t>(keyLength);
        if (keyLength == 0 || key[0] != isamCatalogTag) {
            return 1; // past the catalog
        }
        // The index count is 16 bits wide; a catalog that long can only come from a damaged file.
        if (database->indexCount == INT16_MAX) {
            isamerr = isamCorrupted;
            return -1;
        }
        IsamIndex* index = isambuildindex(database, key, keyLength, data);
        if (index == nullptr) {
            return -1;
        }
        listinsert(database->indexes, index);
        ++database->indexCount;
    }
}

// Closes every handle and frees every index, going on past failed closes. It reports -1 with
// isamCbtError if any close failed. The cleared indexFileName is what makes isamindex later report
// isamCorrupted.
int isamunloadindexes(IsamDatabase* database) {
    int result = 1;
    database->indexFileName.clear();
    for (CbtHandle** handle : {&database->catalogHandle, &database->spaceHandle}) {
        if (*handle != nullptr && cbtclose(*handle) != 1) {
            result = -1;
        }
        *handle = nullptr;
    }
    while (database->indexes != nullptr) {
        IsamIndex* index = database->indexes;
        database->indexes = index->next;
        if (index->handle != nullptr && cbtclose(index->handle) != 1) {
            result = -1;
        }
        delete index;
    }
    database->indexCount = 0;
    if (result != 1) {
        isamerr = isamCbtError;
    }
    return result;
}

// For a database without an index file: a single physical index with no handle. indexCount is set
// to 1 rather than incremented, so the list is expected to be empty.
int isamphysicalonly(IsamDatabase* database) {
    IsamIndex* index = nullptr;
    try {
        index = new IsamIndex{};
        index->tag = isamPhysicalIndexTag;
        index->name = isamPhysicalIndexName;
        index->database = database;
        for (int16_t field = 0; field < database->fieldCount; ++field) {
            index->keyFields.push_back(field);
        }
    } catch (const std::bad_alloc&) {
        delete index;
        isamerr = isamNoMemory;
        return -1;
    }
    index->keyFieldCount = database->fieldCount;
    index->cursorState = isamBeforeFirst;
    listinsert(database->indexes, index);
    database->indexCount = 1;
    return 1;
}

// A null name skips the loop and fails. The code is isamCorrupted when no index file was loaded,
// and isamUnknownIndex otherwise.
IsamIndex* isamindex(IsamDatabase* database, const char* name) {
    isamerr = isamOk;
    if (isamcheckdatabase(database) != 1) {
        return nullptr;
    }
    for (IsamIndex* index = database->indexes; index != nullptr && name != nullptr; index = index->next) {
        if (isamsamename(index->name.c_str(), name)) {
            return index;
        }
    }
    isamerr = database->indexFileName.empty() ? isamCorrupted : isamUnknownIndex;
    return nullptr;
}

// Flushes the handle of each named index and carries on after a failure. The catalog and space
// handles are not flushed here.
int isamflush(IsamDatabase* database) {
    isamerr = isamOk;
    if (isamcheckdatabase(database) != 1) {
        return -1;
    }
    int result = 1;
    for (IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
        if (index->tag != isamPhysicalIndexTag && index->handle != nullptr && cbtflush(index->handle) != 1) {
            isamerr = isamCbtError;
            result = -1;
        }
    }
    return result;
}

// The table lives in isamstate and is rebuilt on each call. Its entries point into the index
// names, so they go stale when an index is freed. A null database releases the table's memory.
const char* const* isamindexnames(IsamDatabase* database) {
    isamerr = isamOk;
    std::vector<const char*>& table = isamstate.indexNamesTable;
    if (database == nullptr) {
        std::vector<const char*>().swap(table);
        return nullptr;
    }
    if (isamcheckdatabase(database) != 1) {
        return nullptr;
    }
    try {
        table.clear();
        for (const IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
            table.push_back(index->name.c_str());
        }
        table.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        isamerr = isamNoMemory;
        return nullptr;
    }
    return table.data();
}

// Entries point into database->fieldNames, in key order, and end with a null. The table is
// overwritten by the next call.
const char* const* isamindexfields(IsamDatabase* database, IsamIndex* index) {
    isamerr = isamOk;
    if (isamcheckindex(database, index) != 1) {
        return nullptr;
    }
    std::vector<const char*>& table = isamstate.indexFieldsTable;
    try {
        table.clear();
        for (const int16_t field : index->keyFields) {
            table.push_back(database->fieldNames[field]);
        }
        table.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        isamerr = isamNoMemory;
        return nullptr;
    }
    return table.data();
}
