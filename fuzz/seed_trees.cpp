// Writes small tree files for the seed corpus of fuzz_cbt_file: several block sizes, from an empty
// tree to trees of a few levels with runs of equal keys, long keys and blocks on the free list.
// Usage: fuzz_seed_trees DIRECTORY
#include <cstdio>
#include <string>

#include "engine/cbt/cbt.h"

namespace {

bool buildTree(const std::string& path, int16_t blockSize, int entries, unsigned seed) {
    CbtHandle* handle = cbtcreate(path.c_str(), nullptr, blockSize);
    if (handle == nullptr) {
        return false;
    }
    unsigned state = seed;
    const auto next = [&]() {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7FFF;
    };
    for (int i = 0; i < entries; ++i) {
        const unsigned length = next() % 8 == 0 ? next() % static_cast<unsigned>(blockSize - 29) : next() % 5;
        std::string key(length, 'a');
        for (char& c : key) {
            c = static_cast<char>('a' + next() % 4);
        }
        cbtinsert(handle, reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint16_t>(key.size()),
                  static_cast<uint32_t>(i), 1);
        // Every third key goes again, so that nodes merge and blocks reach the free list.
        if (i % 3 == 2) {
            cbtdelete(handle, reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint16_t>(key.size()),
                      static_cast<uint32_t>(i));
        }
    }
    return cbtclose(handle) == 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || cbtinit(8, 2048) != 1) {
        std::fprintf(stderr, "usage: fuzz_seed_trees DIRECTORY\n");
        return 2;
    }
    const std::string directory = argv[1];
    int made = 0;
    for (const int16_t blockSize : {37, 64, 128, 512}) {
        for (const int entries : {0, 1, 12, 60, 200}) {
            const std::string path =
                directory + "/tree-" + std::to_string(blockSize) + "-" + std::to_string(entries) + ".idx";
            if (!buildTree(path, blockSize, entries, static_cast<unsigned>(blockSize * 1000 + entries))) {
                std::fprintf(stderr, "fuzz_seed_trees: cannot build %s\n", path.c_str());
                return 1;
            }
            ++made;
        }
    }
    cbtcloseall();
    std::printf("%d trees in %s\n", made, directory.c_str());
    return 0;
}
