// A tree file as input. The file is opened and walked both ways, a few entries are looked up, and
// entries are inserted, deleted and replaced. Nothing may crash, hang or touch memory outside its
// buffers. When the verifier accepts the file, both walks give the same entries, every entry is
// found, and after each update that succeeds the verifier still accepts the file and it holds
// exactly the entries expected. On a file the verifier refuses, no call makes it grow by more than
// one split per tree level and two blocks (a sound tree may split a node more than once for one long
// key, and is checked against its model instead); no write goes past the file-size limit.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "engine/cbt/cbt.h"
#include "engine/cbt/verify.h"
#include "fuzz/fuzz_support.h"

namespace {

using Entry = std::pair<std::string, uint32_t>;

// The walks stop here; a longer file only costs time.
constexpr size_t walkLimit = 1000;

std::string keyUnderCursor(CbtHandle* handle) {
    static std::array<uint8_t, 32767> buffer; // room for the longest key
    uint16_t length = 0;
    if (cbtkeylen(handle, &length) != 1 || cbtkey(handle, buffer.data(), 32767) != 1) {
        return {};
    }
    return std::string(buffer.begin(), buffer.begin() + std::min<size_t>(length, buffer.size()));
}

// Walks the entries from the first forward (or from the last backward): true with the entries when
// the walk reached the end, false when it failed or was cut off. The forward walk starts from a
// fresh handle, which is before the first entry (a search for the empty key would pass over entries
// with negative data).
bool walk(CbtHandle* handle, bool forward, std::vector<Entry>& entries) {
    entries.clear();
    CbtHandle* walker = forward ? cbtopen("T.IDX", nullptr) : handle;
    if (walker == nullptr) {
        return false;
    }
    uint32_t data = 0;
    int result = forward ? cbtnext(walker, &data) : cbtlast(walker, &data);
    while (result == 1 && entries.size() < walkLimit) {
        entries.emplace_back(keyUnderCursor(walker), data);
        result = forward ? cbtnext(walker, &data) : cbtprev(walker, &data);
    }
    if (forward) {
        cbtclose(walker);
    }
    // An empty tree has no last entry: the backward walk ends at once, before or after it.
    return result == (forward ? -3 : -2) || (entries.empty() && (result == -2 || result == -3));
}

// What one call may add to the file, damaged or not: the blocks of one split per level and two more
// (a new root, and the block of a split that the level above splits for). The levels are the tree's
// height, but no more than its blocks: every level needs one of its own. A call whose splits reach the
// root adds a level that may split in turn (with entries near a small block's size, the new root
// takes the separator of a split below and splits again), so the height counted is the larger of the
// heights before and after the call.
uint64_t growthBound(uint16_t blockSize, int16_t heightBefore, int16_t heightAfter,
                     BlockAddress highestBefore) {
    const int16_t height = std::max(heightBefore, heightAfter);
    const uint64_t addedLevels = static_cast<uint64_t>(std::max(0, heightAfter - heightBefore));
    const uint64_t levels = std::min<uint64_t>(height > 0 ? static_cast<uint64_t>(height) : 0,
                                               uint64_t{highestBefore} + 1 + addedLevels);
    return (levels + 2) * blockSize;
}

// Runs one call on the file and, when the file is damaged, requires that it grew by no more than the
// bound. closes: the call closes the file, so that its height is only known from before.
template <typename Call> int bounded(const CbtHandle* handle, bool damaged, Call call, bool closes = false) {
    const CbtFile* file = handle->file;
    const uint64_t lengthBefore = fuzz::fileLength("T.IDX");
    const uint16_t blockSize = file->blockSize;
    const int16_t heightBefore = file->height;
    const BlockAddress highestBefore = file->highestBlock;
    const int result = call();
    const int16_t heightAfter = closes ? heightBefore : file->height;
    fuzz::require(!damaged ||
                      fuzz::fileLength("T.IDX") <=
                          lengthBefore + growthBound(blockSize, heightBefore, heightAfter, highestBefore),
                  "one call grows the tree file by at most one split per level and two blocks");
    return result;
}

bool verified(CbtHandle* handle) {
    return cbtverify(handle).ok;
}

const uint8_t* bytesOf(const std::string& key) {
    return reinterpret_cast<const uint8_t*>(key.data());
}

// The entries a verified file holds after a successful update match the model, in either order.
void requireEntries(CbtHandle* handle, std::vector<Entry> model) {
    std::vector<Entry> forward;
    if (!walk(handle, true, forward)) {
        return; // too long to compare
    }
    std::sort(forward.begin(), forward.end());
    std::sort(model.begin(), model.end());
    fuzz::require(forward == model, "the entries after an update are the ones expected");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::limitFileSize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::InScratchDirectory scratch;
    fuzz::writeFile("T.IDX", data, size);
    if (cbtinit(6, 2048) != 1) {
        return 0;
    }
    CbtHandle* handle = cbtopen("T.IDX", nullptr);
    if (handle != nullptr) {
        std::vector<Entry> forward;
        std::vector<Entry> backward;
        const bool forwardDone = walk(handle, true, forward);
        const bool backwardDone = walk(handle, false, backward);
        bool sound = verified(handle);
        if (sound && forward.size() < walkLimit) {
            fuzz::require(forwardDone && backwardDone, "a verified file walks to its ends");
            std::reverse(backward.begin(), backward.end());
            fuzz::require(forward == backward, "a verified file walks the same entries both ways");
            for (const Entry& entry : forward) {
                uint32_t found = entry.second;
                fuzz::require(cbtfindentry(handle, bytesOf(entry.first),
                                           static_cast<uint16_t>(entry.first.size()), &found) == 2,
                              "every entry of a verified file is found");
            }
        }
        // Updates: new keys (one of them equal to an existing key), then deletions and a replacement.
        // On a verified file whose entries are all known, every update, failed or not, leaves the file
        // verified, and at the end it holds the entries expected (a failed update changes nothing).
        std::vector<Entry> model = forward;
        const bool checked = sound && forwardDone;
        const auto after = [&](const char* what) {
            if (checked) {
                fuzz::require(verified(handle), what);
            }
        };
        std::vector<Entry> inserts = {{"", 7}, {"m", 1u << 31}, {std::string(40, 'z'), 5}};
        if (!forward.empty()) {
            inserts.emplace_back(forward[forward.size() / 2].first, 0x7FFFFFF0u);
        }
        for (const Entry& entry : inserts) {
            if (bounded(handle, !sound, [&] {
                    return cbtinsert(handle, bytesOf(entry.first), static_cast<uint16_t>(entry.first.size()),
                                     entry.second, 1);
                }) == 1) {
                model.push_back(entry);
            }
            after("a verified file stays verified after an insertion");
        }
        for (const size_t at : {size_t{0}, forward.size() / 3, forward.size() - 1}) {
            if (at >= forward.size()) {
                continue;
            }
            const Entry entry = forward[at];
            if (bounded(handle, !sound, [&] {
                    return cbtdelete(handle, bytesOf(entry.first), static_cast<uint16_t>(entry.first.size()),
                                     entry.second);
                }) == 1) {
                const auto present = std::find(model.begin(), model.end(), entry);
                fuzz::require(!checked || present != model.end(), "only a present entry is deleted");
                if (present != model.end()) {
                    model.erase(present);
                }
            }
            after("a verified file stays verified after a deletion");
        }
        if (!model.empty()) {
            const Entry old = model.back();
            const Entry replacement{old.first + "r", old.second};
            if (bounded(handle, !sound, [&] {
                    return cbtreplace(handle, bytesOf(old.first), static_cast<uint16_t>(old.first.size()),
                                      old.second, bytesOf(replacement.first),
                                      static_cast<uint16_t>(replacement.first.size()), replacement.second, 1);
                }) == 1) {
                model.back() = replacement;
            }
            after("a verified file stays verified after a replacement");
        }
        if (checked) {
            requireEntries(handle, model);
        }
        bounded(
            handle, !sound, [] { return cbtcloseall(); }, true);
    }
    cbtcloseall();
    return 0;
}
