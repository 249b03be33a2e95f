// The database verifier: checks that the data file, the index file and the open database agree. It
// reads the data area front to back in pieces, keeps the keys that the records call for, walks every
// entry of the index file through the catalog handle (whose cursor nothing else uses once the catalog
// is loaded, and which is put back afterwards), and compares each entry with those keys as it meets
// it. Its memory is one piece of the data file and the expected keys, never the whole of either file.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/cbt/verify.h"
#include "engine/isam/format.h"
#include "engine/isam/internal.h"
#include "platform/endian.h"
#include "platform/files.h"
#include "platform/window.h"

namespace {

struct Entry {
    std::vector<uint8_t> key;
    uint32_t data;
};

IsamVerifyProgress verifyProgress = nullptr;

void reportProgress(IsamVerifyStage stage, uint64_t done, uint64_t total) {
    if (verifyProgress != nullptr) {
        verifyProgress(stage, done, total);
    }
}

IsamVerifyResult problem(std::string text, RecordAddress address = 0) {
    return {false, address, std::move(text)};
}

// The data file is read in pieces of this size; a block (length word and body) is at most
// 2 + 32768 bytes and always lies whole in the piece it is read from.
constexpr uint32_t pieceBytes = 1 << 20;

// The entries that one named index must hold, one per record: the key bytes back to back in one
// buffer and 16 bytes per entry, instead of a buffer of its own for every key.
class ExpectedEntries {
  public:
    struct Item {
        uint64_t offset;
        uint32_t data;
        uint16_t length;
    };

    void add(const uint8_t* key, int length, uint32_t data) {
        items_.push_back({keyBytes_.size(), data, static_cast<uint16_t>(length)});
        keyBytes_.insert(keyBytes_.end(), key, key + length);
    }

    // Into the order of the tree: by key as the index compares keys, then by the record address
    // taken as a signed number, as the tree orders its data.
    void sort() {
        std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
            const int order = isamcompare(key(a), a.length, key(b), b.length);
            return order != 0 ? order < 0 : static_cast<int32_t>(a.data) < static_cast<int32_t>(b.data);
        });
    }

    const uint8_t* key(const Item& item) const { return keyBytes_.data() + item.offset; }
    const std::vector<Item>& items() const { return items_; }

  private:
    std::vector<uint8_t> keyBytes_;
    std::vector<Item> items_;
};

// One named index: its expected entries, sorted, met one by one by the entries of its tag in tree
// order. The first difference is kept; the walk of the index file goes on for the other indexes.
class IndexCheck {
  public:
    explicit IndexCheck(const IsamIndex* index) : index_(index) {}

    const IsamIndex* index() const { return index_; }
    ExpectedEntries& expected() { return expected_; }

    void meet(const uint8_t* key, uint16_t length, uint32_t data) {
        if (!found_.ok) {
            return;
        }
        const auto& items = expected_.items();
        if (next_ == items.size()) {
            found_ = problem("index " + index_->name + " holds an entry that matches no record", data);
            return;
        }
        const ExpectedEntries::Item& want = items[next_++];
        if (isamcompare(expected_.key(want), want.length, key, length) != 0 || want.data != data) {
            found_ = problem("index " + index_->name + " lacks the entry of the record, or holds a wrong one",
                             want.data);
        }
    }

    // After the walk: the first difference, or an expected entry that no entry met.
    IsamVerifyResult result() const {
        if (!found_.ok) {
            return found_;
        }
        if (next_ < expected_.items().size()) {
            return problem("index " + index_->name + " lacks the entry of the record",
                           expected_.items()[next_].data);
        }
        return {true, 0, {}};
    }

  private:
    const IsamIndex* index_;
    ExpectedEntries expected_;
    size_t next_ = 0;
    IsamVerifyResult found_{true, 0, {}};
};

struct FreeBlock {
    RecordAddress address;
    uint32_t size;
};

// What the index file holds, sorted into its key groups.
struct IndexFileContents {
    std::vector<Entry> catalog;
    std::vector<FreeBlock> bySize;    // free-size entries, in tree order
    std::vector<FreeBlock> byAddress; // free-address entries, in tree order
    // Entries whose tag byte is no named index's: per tag, the data of the first one in tree order.
    std::array<std::optional<uint32_t>, 256> unknownFirst{};
};

// Keeps isamerr, the cbt error triple and the catalog handle's cursor as the caller left them.
class Untouched {
  public:
    explicit Untouched(CbtHandle* handle)
        : handle_(handle), isamError_(isamerr), cbtError_(cbterr), cbtWhere_(cbtwhere), cbtOp_(cbtop) {
        if (handle_ != nullptr) {
            state_ = handle_->cursorState;
            block_ = handle_->cursorBlock;
            slot_ = handle_->cursorSlot;
            walk_ = handle_->walk;
        }
    }
    ~Untouched() {
        if (handle_ != nullptr) {
            handle_->cursorState = state_;
            handle_->cursorBlock = block_;
            handle_->cursorSlot = slot_;
            handle_->walk = walk_;
        }
        isamerr = isamError_;
        cbterr = cbtError_;
        cbtwhere = cbtWhere_;
        cbtop = cbtOp_;
    }
    Untouched(const Untouched&) = delete;
    Untouched& operator=(const Untouched&) = delete;

  private:
    CbtHandle* handle_;
    int16_t isamError_, cbtError_, cbtWhere_, cbtOp_;
    int16_t state_ = 0;
    BlockAddress block_ = 0;
    int16_t slot_ = 0;
    CbtWalkGuard walk_{};
};

std::string decimal(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%u", value);
    return text;
}

// The open indexes: exactly one "Physical Index" with tag 0, a handle for every other index, no tag
// used twice, key fields that are fields of the database, and the index count.
IsamVerifyResult checkIndexList(const IsamDatabase* database) {
    int count = 0;
    int physical = 0;
    std::vector<bool> used(256, false);
    for (const IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
        if (++count > database->indexCount) {
            return problem("index list longer than the index count");
        }
        if (index->database != database) {
            return problem("index " + index->name + " belongs to another database");
        }
        if (index->tag == isamPhysicalIndexTag) {
            ++physical;
        } else if (index->tag < 0 || index->tag > 0xFF || index->handle == nullptr) {
            return problem("index " + index->name + " has a bad tag or no handle");
        }
        if (index->tag >= 0 && index->tag <= 0xFF) {
            if (used[static_cast<size_t>(index->tag)]) {
                return problem("index tag " + decimal(static_cast<uint32_t>(index->tag)) + " used twice");
            }
            used[static_cast<size_t>(index->tag)] = true;
        }
        if (index->keyFieldCount != static_cast<int>(index->keyFields.size())) {
            return problem("index " + index->name + " key field count differs from its fields");
        }
        for (const int16_t field : index->keyFields) {
            if (field < 0 || field >= database->fieldCount) {
                return problem("index " + index->name + " names a field the database lacks");
            }
        }
    }
    if (count != database->indexCount) {
        return problem("index count differs from the index list");
    }
    if (physical != 1) {
        return problem("not exactly one Physical Index");
    }
    return {true, 0, {}};
}

// Walks the data area: every block's length word and body lie inside the file and the last block ends
// at its end. Calls record(address, body, length) for each live record and collects the free blocks.
template <typename OnRecord>
IsamVerifyResult walkDataArea(const IsamDatabase* database, FileWindow& file,
                              std::vector<FreeBlock>& freeBlocks, OnRecord record) {
    const auto unreadable = [&]() { return problem("data file cannot be read"); };
    const bool headerRead = file.reach(0, isamHeaderBytes);
    if (file.failed()) {
        return unreadable();
    }
    const uint8_t* header = headerRead ? file.bytes(0, isamHeaderBytes) : nullptr;
    if (header == nullptr || loadU16(header) != database->namesBlock.size() ||
        loadI16(header + 2) != database->fieldCount || database->firstBlockAddress > file.size()) {
        return problem("data file header differs from the open database");
    }
    uint64_t at = database->firstBlockAddress;
    while (at < file.size()) {
        const auto address = static_cast<RecordAddress>(at);
        if (file.size() - at < isamLengthWordBytes) {
            return problem("length word cut off by the end of the file", address);
        }
        if (!file.reach(at, isamLengthWordBytes)) {
            return unreadable();
        }
        const int16_t length = loadI16(file.bytes(at, isamLengthWordBytes));
        if (length == 0 && database->fieldCount > 0) {
            return problem("length word 0", address);
        }
        const uint32_t size =
            length < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(length)) : static_cast<uint32_t>(length);
        if (file.size() - at - isamLengthWordBytes < size) {
            return problem("block runs past the end of the file", address);
        }
        if (length < 0) {
            freeBlocks.push_back({address, size});
        } else {
            if (!file.reach(at, isamLengthWordBytes + size)) {
                return unreadable();
            }
            record(address, file.bytes(at, isamLengthWordBytes + size) + isamLengthWordBytes, size);
        }
        at += isamLengthWordBytes + size;
    }
    return {true, 0, {}};
}

// Reads every entry of the index file in tree order through the handle, handing each entry of a named
// index to the check of its tag. An entry that cannot be read is a problem; so is a key of a
// free-space entry of the wrong length.
IsamVerifyResult readIndexFile(CbtHandle* handle, IndexFileContents& contents,
                               const std::array<IndexCheck*, 256>& checks, uint64_t expectedEntries) {
    uint64_t entriesRead = 0;
    const uint8_t start = 0;
    uint32_t data = 0;
    // An empty key sorts before every key: the search lands on the first entry of the tree.
    int step = cbtfind(handle, &start, 0, &data);
    if (step == -3) {
        return problem("index file holds no entry");
    }
    std::vector<uint8_t> key(static_cast<size_t>(std::max<int16_t>(cbtbuffersize(), 1)));
    while (step == 1 || step == 2 || step == 3) {
        uint16_t keyLength = 0;
        if (cbtkeylen(handle, &keyLength) != 1 || keyLength == 0 || keyLength > key.size() ||
            cbtkey(handle, key.data(), static_cast<int16_t>(key.size())) != 1 ||
            cbtdata(handle, &data) != 1) {
            return problem("index file entry cannot be read (cbterr " +
                           decimal(static_cast<uint32_t>(cbterr)) + ")");
        }
        const uint8_t group = key[0];
        if (group == isamCatalogTag) {
            contents.catalog.push_back({std::vector<uint8_t>(key.begin(), key.begin() + keyLength), data});
        } else if (group == isamFreeAddressTag) {
            if (keyLength != 5) {
                return problem("free-address entry with a key of the wrong length");
            }
            const RecordAddress address = (static_cast<uint32_t>(key[1]) << 24) |
                                          (static_cast<uint32_t>(key[2]) << 16) |
                                          (static_cast<uint32_t>(key[3]) << 8) | key[4];
            contents.byAddress.push_back({address, data});
        } else if (group == isamFreeSizeTag) {
            if (keyLength != 3) {
                return problem("free-size entry with a key of the wrong length");
            }
            contents.bySize.push_back({data, (static_cast<uint32_t>(key[1]) << 8) | key[2]});
        } else if (checks[group] != nullptr) {
            checks[group]->meet(key.data(), keyLength, data);
        } else if (!contents.unknownFirst[group]) {
            contents.unknownFirst[group] = data;
        }
        reportProgress(IsamVerifyStage::indexFile, ++entriesRead, expectedEntries);
        step = cbtnext(handle, &data);
    }
    if (step != -3) {
        return problem("index file cannot be walked (cbterr " + decimal(static_cast<uint32_t>(cbterr)) + ")");
    }
    return {true, 0, {}};
}

// The catalog names exactly the open indexes, with their tags and key fields.
IsamVerifyResult checkCatalog(const IsamDatabase* database, const std::vector<Entry>& catalog) {
    std::vector<const IsamIndex*> matched;
    for (const Entry& entry : catalog) {
        const auto* begin = reinterpret_cast<const char*>(entry.key.data()) + 1;
        const auto* end = reinterpret_cast<const char*>(entry.key.data()) + entry.key.size();
        if (entry.key.size() < 2 || end[-1] != 0) {
            return problem("catalog entry without its closing NUL");
        }
        const std::string name(begin);
        const auto tag = static_cast<int16_t>(entry.data & 0xFFFF);
        if (entry.data != static_cast<uint32_t>(static_cast<int32_t>(tag))) {
            return problem("catalog entry of " + name + " holds a tag that is not sign-extended");
        }
        std::vector<int16_t> fields;
        for (const char* field = begin + name.size() + 1; field < end; field += std::strlen(field) + 1) {
            int16_t number = 0;
            while (number < database->fieldCount &&
                   !isamsamename(database->fieldNames[static_cast<size_t>(number)], field)) {
                ++number;
            }
            if (number == database->fieldCount) {
                return problem("catalog entry of " + name + " names an unknown field");
            }
            fields.push_back(number);
        }
        const IsamIndex* index = database->indexes;
        while (index != nullptr && (index->name != name || index->tag != tag)) {
            index = index->next;
        }
        if (index == nullptr) {
            return problem("catalog entry of " + name + " matches no open index");
        }
        if (std::find(matched.begin(), matched.end(), index) != matched.end()) {
            return problem("index " + name + " has two catalog entries");
        }
        if (tag == isamPhysicalIndexTag ? !fields.empty() : fields != index->keyFields) {
            return problem("catalog entry of " + name + " names other fields than the open index");
        }
        matched.push_back(index);
    }
    if (static_cast<int>(matched.size()) != database->indexCount) {
        return problem("an open index has no catalog entry");
    }
    return {true, 0, {}};
}

// The free-space entries describe exactly the free blocks of the data area, both kinds.
IsamVerifyResult checkFreeSpace(std::vector<FreeBlock> blocks, const IndexFileContents& contents) {
    // The data area lists the blocks by address, as the free-address entries are sorted.
    for (size_t i = 0; i < std::max(blocks.size(), contents.byAddress.size()); ++i) {
        if (i >= contents.byAddress.size()) {
            return problem("free block without a free-address entry", blocks[i].address);
        }
        if (i >= blocks.size() || blocks[i].address != contents.byAddress[i].address ||
            blocks[i].size != contents.byAddress[i].size) {
            return problem("free-address entry that matches no free block", contents.byAddress[i].address);
        }
    }
    std::sort(blocks.begin(), blocks.end(), [](const FreeBlock& a, const FreeBlock& b) {
        return a.size != b.size ? a.size < b.size
                                : static_cast<int32_t>(a.address) < static_cast<int32_t>(b.address);
    });
    for (size_t i = 0; i < std::max(blocks.size(), contents.bySize.size()); ++i) {
        if (i >= contents.bySize.size()) {
            return problem("free block without a free-size entry", blocks[i].address);
        }
        if (i >= blocks.size() || blocks[i].address != contents.bySize[i].address ||
            blocks[i].size != contents.bySize[i].size) {
            return problem("free-size entry that matches no free block", contents.bySize[i].address);
        }
    }
    return {true, 0, {}};
}

IsamVerifyResult verify(IsamDatabase* database) {
    if (IsamVerifyResult result = checkIndexList(database); !result.ok) {
        return result;
    }
    const int64_t end = fileSeekEnd(database->dataFile);
    if (end < 0 || end > UINT32_MAX) {
        return problem("data file size cannot be read");
    }
    FileWindow file(database->dataFile, static_cast<uint64_t>(end), pieceBytes);

    // Without an index file only the data area and the lone "Physical Index" can be checked.
    const bool indexed = database->catalogHandle != nullptr;
    std::vector<const IsamIndex*> named;
    for (const IsamIndex* index = database->indexes; index != nullptr; index = index->next) {
        if (index->tag != isamPhysicalIndexTag) {
            named.push_back(index);
        }
    }
    if (!indexed && !named.empty()) {
        return problem("named indexes without an index file");
    }

    std::vector<IndexCheck> checks(named.begin(), named.end());
    std::vector<FreeBlock> freeBlocks;
    std::vector<char> body;
    std::vector<char*> fields(static_cast<size_t>(database->fieldCount) + 1);
    std::vector<uint8_t> key(static_cast<size_t>(std::max<int16_t>(isamstate.keyBufferSize, 1)));
    IsamVerifyResult keyProblem{true, 0, {}};
    IsamVerifyResult walked = walkDataArea(
        database, file, freeBlocks, [&](RecordAddress address, const uint8_t* bytes, uint32_t length) {
            // The values as isamread splits them: a NUL after the body closes the last one.
            reportProgress(IsamVerifyStage::dataFile, address, static_cast<uint64_t>(end));
            body.assign(bytes, bytes + length);
            body.push_back(0);
            isamsplit(body.data(), static_cast<int>(length), database->fieldCount, fields.data());
            for (size_t i = 0; i < named.size(); ++i) {
                const int keyLength =
                    isamindexkey(named[i], fields.data(), key.data(), static_cast<int>(key.size()));
                if (keyLength < 0) {
                    if (keyProblem.ok) {
                        keyProblem = problem("record's key does not fit index " + named[i]->name, address);
                    }
                    continue;
                }
                checks[i].expected().add(key.data(), keyLength, address);
            }
        });
    if (!walked.ok) {
        return walked;
    }
    reportProgress(IsamVerifyStage::dataFile, static_cast<uint64_t>(end), static_cast<uint64_t>(end));
    if (!keyProblem.ok) {
        return keyProblem;
    }
    if (!indexed) {
        return {true, 0, {}};
    }

    const CbtVerifyResult tree = cbtverify(database->catalogHandle);
    if (!tree.ok) {
        return problem("index file block " + decimal(tree.block) + ": " + tree.problem);
    }
    std::array<IndexCheck*, 256> byTag{};
    // A sound index file holds an entry per named index and record, a catalog entry per index and two
    // entries per free block.
    uint64_t expectedEntries = static_cast<uint64_t>(database->indexCount) + 2 * freeBlocks.size();
    for (IndexCheck& check : checks) {
        check.expected().sort();
        byTag[static_cast<size_t>(check.index()->tag & 0xFF)] = &check;
        expectedEntries += check.expected().items().size();
    }
    IndexFileContents contents;
    if (IsamVerifyResult result = readIndexFile(database->catalogHandle, contents, byTag, expectedEntries);
        !result.ok) {
        return result;
    }
    if (IsamVerifyResult result = checkCatalog(database, contents.catalog); !result.ok) {
        return result;
    }
    for (const IndexCheck& check : checks) {
        if (IsamVerifyResult result = check.result(); !result.ok) {
            return result;
        }
    }
    for (size_t group = 0; group < contents.unknownFirst.size(); ++group) {
        if (const std::optional<uint32_t> first = contents.unknownFirst[group]) {
            return problem("entries with tag " + decimal(static_cast<uint32_t>(group)) + " of no open index",
                           *first);
        }
    }
    return checkFreeSpace(std::move(freeBlocks), contents);
}

} // namespace

void isamverifyprogress(IsamVerifyProgress callback) {
    verifyProgress = callback;
}

IsamVerifyResult isamverify(IsamDatabase* database) {
    if (database == nullptr || !listfind(isamstate.databases, database)) {
        return problem("not an open database");
    }
    const Untouched keep(database->catalogHandle);
    try {
        return verify(database);
    } catch (const std::bad_alloc&) {
        return problem("out of memory");
    }
}
