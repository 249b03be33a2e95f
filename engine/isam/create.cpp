// Creating a database: a data file holding only the header with the field names, and an index file
// whose only entry is the catalog entry of the "Physical Index". The new database is then opened.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"
#include "platform/endian.h"
#include "platform/files.h"

namespace {

IsamDatabase* failWith(int16_t code) {
    isamerr = code;
    return nullptr;
}

// The data file header for the field names: N, F and the names block. False when the names do not
// fit the header's 16-bit words.
bool buildHeader(const char* const* fieldNames, std::vector<uint8_t>& header) {
    header.assign(isamHeaderBytes, 0);
    size_t fieldCount = 0;
    for (; fieldNames != nullptr && fieldNames[fieldCount] != nullptr; ++fieldCount) {
        const char* name = fieldNames[fieldCount];
        header.insert(header.end(), name, name + std::strlen(name) + 1);
        if (header.size() - isamHeaderBytes > UINT16_MAX || fieldCount >= INT16_MAX) {
            return false;
        }
    }
    storeU16(header.data(), static_cast<uint16_t>(header.size() - isamHeaderBytes));
    storeU16(header.data() + 2, static_cast<uint16_t>(fieldCount));
    return true;
}

// Creates the data file with its header: 1, or -1 with 7 (a file that was created is deleted again).
int createDataFile(const std::string& name, const std::vector<uint8_t>& header) {
    const int created = fileCreate(name);
    if (created < 0 || fileClose(created) != 0) {
        isamerr = isamIoError;
        return -1;
    }
    const int file = fileOpen(name);
    if (file < 0) {
        fileDelete(name);
        isamerr = isamIoError;
        return -1;
    }
    const bool written = fileWriteAt(file, 0, header.data(), static_cast<uint32_t>(header.size())) ==
                         static_cast<int32_t>(header.size());
    if (fileClose(file) != 0 || !written) {
        fileDelete(name);
        isamerr = isamIoError;
        return -1;
    }
    return 1;
}

// Creates the index file with the catalog entry of the "Physical Index": 1, or -1 with 20 (block size
// above the buffer size, checked before anything is created) or 9; an index file that holds no
// catalog is deleted again.
int createIndexFile(const std::string& name, int16_t blockSize) {
    CbtHandle* handle = cbtcreate(name.c_str(), isamcompare, blockSize);
    if (handle == nullptr) {
        isamerr = cbterr == 13 ? isamBlockTooBig : isamCbtError;
        return -1;
    }
    uint8_t key[sizeof "Physical Index" + 1];
    const int keyLength = isamcatalogkey(isamPhysicalIndexName, nullptr, key, static_cast<int>(sizeof key));
    const bool inserted = keyLength > 0 && cbtinsert(handle, key, static_cast<uint16_t>(keyLength),
                                                     static_cast<uint32_t>(isamPhysicalIndexTag), 0) == 1;
    if (cbtclose(handle) != 1 || !inserted) {
        isamerr = isamCbtError;
        fileDelete(name);
        return -1;
    }
    return 1;
}

} // namespace

IsamDatabase* isamcreate(const char* path, int16_t blockSize, const char* const* fieldNames) {
    isamerr = isamOk;
    if (cbtbuffersize() == 0 && isaminit(5, 512) != 1) {
        return nullptr;
    }
    try {
        std::string dataFileName;
        std::string indexFileName;
        if (!isamnormalise(path, ".DB", dataFileName)) {
            return failWith(isamBadName);
        }
        for (const IsamDatabase* open = isamstate.databases; open != nullptr; open = open->next) {
            if (open->dataFileName == dataFileName) {
                return failWith(isamInUse);
            }
        }
        if (!isamnormalise(path, ".IDX", indexFileName)) {
            return failWith(isamBadName);
        }
        std::vector<uint8_t> header;
        if (!buildHeader(fieldNames, header)) {
            return failWith(isamIoError);
        }
        if (createDataFile(dataFileName, header) != 1) {
            return nullptr;
        }
        if (createIndexFile(indexFileName, blockSize) != 1) {
            fileDelete(dataFileName);
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return failWith(isamNoMemory);
    }
    return isamopen(path);
}
