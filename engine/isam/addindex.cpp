// Defining a named index: its catalog entry, its IsamIndex with a tag and a handle of its own, and one
// entry per existing record, found by walking the data file in physical order.
#include <new>
#include <vector>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"

namespace {

// Tags begin the keys of their index in one byte, compared with the letters folded and as a signed
// number: tags 97 to 122 would collide with 65 to 90, and tags from 128 up with the free-space
// entries or with nothing, so the highest tag handed out is 96.
constexpr int16_t highestTag = 96;

int failWith(int16_t code) {
    isamerr = code;
    return -1;
}

bool fieldExists(const IsamDatabase* database, const char* name) {
    for (int16_t field = 0; field < database->fieldCount; ++field) {
        if (isamsamename(database->fieldNames[static_cast<size_t>(field)], name)) {
            return true;
        }
    }
    return false;
}

// The smallest tag that no index of the database uses, or -1 when every tag up to highestTag is taken.
int16_t freeTag(const IsamDatabase* database) {
    for (int16_t tag = 0; tag <= highestTag; ++tag) {
        bool taken = false;
        for (const IsamIndex* index = database->indexes; index != nullptr && !taken; index = index->next) {
            taken = index->tag == tag;
        }
        if (!taken) {
            return tag;
        }
    }
    return -1;
}

IsamIndex* physicalIndex(IsamDatabase* database) {
    IsamIndex* index = database->indexes;
    while (index != nullptr && index->tag != isamPhysicalIndexTag) {
        index = index->next;
    }
    return index;
}

// Inserts the entry of every record into the new index, walking the "Physical Index" from the first
// record to past the last. A record that cannot be read, keyed or inserted fails the build, and the
// walk goes on with the next one; a failure of the walk itself ends it. 1, or -1 with the code of the
// last failure (5 when memory runs out).
int fillIndex(IsamDatabase* database, IsamIndex* index) try {
    IsamIndex* physical = physicalIndex(database);
    if (physical == nullptr) {
        return failWith(isamBadIndex);
    }
    std::vector<char> buffer;
    std::vector<char*> fields(static_cast<size_t>(database->fieldCount) + 1, nullptr);
    int16_t failure = isamOk;
    uint32_t count = 0;
    int step = isamfirst(database, physical);
    while (step == 1) {
        ++count;
        uint16_t length = 0;
        if (isamreclen(database, physical, &length) != 1) {
            failure = isamerr;
        } else {
            // One byte more than the body, for the NUL isamread puts after it.
            buffer.resize(static_cast<size_t>(length) + 1);
            if (isamread(database, physical, fields.data(), buffer.data(),
                         static_cast<uint16_t>(buffer.size())) != 1) {
                failure = isamerr;
            } else {
                const int keyLength =
                    isamindexkey(index, fields.data(), isamstate.keyBuffer, isamstate.keyBufferSize);
                if (keyLength < 0) {
                    failure = isamerr;
                } else if (cbtinsert(index->handle, isamstate.keyBuffer, static_cast<uint16_t>(keyLength),
                                     physical->currentAddress, 1) != 1) {
                    failure = isamCbtError;
                }
            }
        }
        if (isamprogresscallback != nullptr) {
            isamprogresscallback(count);
        }
        step = isamnext(database, physical);
    }
    if (step == -1) {
        failure = isamerr;
    }
    if (failure != isamOk) {
        return failWith(failure);
    }
    return 1;
} catch (const std::bad_alloc&) {
    return failWith(isamNoMemory);
}

// Deletes every entry that begins with the index's tag, through its own handle. Best effort: it stops
// at the first cbt failure.
void emptyIndex(IsamIndex* index) try {
    const uint8_t tag = static_cast<uint8_t>(index->tag & 0xFF);
    uint32_t data = 0;
    int found = cbtfind(index->handle, &tag, 1, &data);
    std::vector<uint8_t> key(static_cast<size_t>(isamstate.keyBufferSize));
    while (found == 2 || found == 3 || found == 1) {
        uint16_t keyLength = 0;
        if (cbtkeylen(index->handle, &keyLength) != 1 || keyLength == 0 || keyLength > key.size() ||
            cbtkey(index->handle, key.data(), static_cast<int16_t>(key.size())) != 1 ||
            cbtdata(index->handle, &data) != 1 || key[0] != tag ||
            cbtdelete(index->handle, key.data(), keyLength, data) != 1) {
            return;
        }
        // The cursor on the deleted entry has moved on to the entry that followed it.
        found = cbtdata(index->handle, &data);
    }
} catch (const std::bad_alloc&) {
    // Entries left behind keep a tag no index has; the verifier reports them.
}

// Takes back a definition that failed after its catalog entry was written: the index's entries, its
// IsamIndex (if it was made) and the catalog entry go again, and isamerr keeps the failure's code.
void undoDefinition(IsamDatabase* database, IsamIndex* index, const std::vector<uint8_t>& catalogKey,
                    int16_t tag) {
    const int16_t failure = isamerr;
    if (index != nullptr) {
        emptyIndex(index);
        listremove(database->indexes, index);
        --database->indexCount;
        cbtclose(index->handle);
        delete index;
    }
    cbtdelete(database->catalogHandle, catalogKey.data(), static_cast<uint16_t>(catalogKey.size()),
              static_cast<uint32_t>(static_cast<int32_t>(tag)));
    isamerr = failure;
}

} // namespace

int isamaddindex(IsamDatabase* database, const char* name, const char* const* fieldNames) {
    isamerr = isamOk;
    if (isamcheckdatabase(database) != 1 || isamcheckwritable(database) != 1) {
        return -1;
    }
    if (name == nullptr) {
        name = "";
    }
    for (const IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
        if (isamsamename(index->name.c_str(), name)) {
            return failWith(isamDuplicateIndex);
        }
    }
    for (size_t i = 0; fieldNames != nullptr && fieldNames[i] != nullptr; ++i) {
        if (!fieldExists(database, fieldNames[i])) {
            return failWith(isamUnknownField);
        }
    }
    const int keyLength = isamcatalogkey(name, fieldNames, isamstate.keyBuffer, isamstate.keyBufferSize);
    if (keyLength < 0) {
        return -1;
    }
    const int16_t tag = freeTag(database);
    if (tag < 0) {
        return failWith(isamTooManyIndexes);
    }
    if (database->catalogHandle == nullptr) {
        return failWith(isamCbtError); // the database was opened without its index file
    }
    std::vector<uint8_t> catalogKey;
    try {
        // The shared key buffer serves the record keys next; the catalog key is kept apart.
        catalogKey.assign(isamstate.keyBuffer, isamstate.keyBuffer + keyLength);
    } catch (const std::bad_alloc&) {
        return failWith(isamNoMemory);
    }
    if (cbtinsert(database->catalogHandle, catalogKey.data(), static_cast<uint16_t>(keyLength),
                  static_cast<uint32_t>(static_cast<int32_t>(tag)), 0) != 1) {
        return failWith(isamCbtError);
    }
    IsamIndex* index = isambuildindex(database, catalogKey.data(), static_cast<uint16_t>(keyLength),
                                      static_cast<uint32_t>(static_cast<int32_t>(tag)));
    if (index != nullptr) {
        listinsert(database->indexes, index);
        ++database->indexCount;
    }
    if (index == nullptr || fillIndex(database, index) != 1 || isamfirst(database, index) == -1) {
        undoDefinition(database, index, catalogKey, tag);
        return -1;
    }
    return 1;
}
