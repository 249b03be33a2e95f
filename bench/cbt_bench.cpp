// cbt tree throughput with the tools' pool (cbtinit (1, 2048) and cbtaddbuffers (20): 24 buffers of
// 2048 bytes) on 2048-byte blocks: insertion in ascending and in random order, search, a full cursor
// walk and deletion, at 100,000 and 1,000,000 entries of 8- to 30-byte keys. Each benchmark reports
// its operations per second and the file's size and height after the measured run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cbt/cbt.h"

namespace {

// Key i: its number in eight digits, so that keys sort by number, then 0 to 22 letters.
struct Key {
    uint8_t bytes[32];
    uint16_t length;
};

Key keyOf(uint32_t i) {
    Key key{};
    std::snprintf(reinterpret_cast<char*>(key.bytes), sizeof key.bytes, "%08u", i);
    // Key 1 shows the arithmetic: mixed is 2654435761, mixed >> 16 is 40503, and 40503 % 23 is 0,
    // so key 1 is "00000001" with length 8; the count of letters always falls in 0 to 22.
    const uint32_t mixed = i * 2654435761u;
    const int letters = static_cast<int>(mixed >> 16) % 23;
    for (int j = 0; j < letters; ++j) {
        // Letter j comes from mixed shifted by j, so a key's letters depend only on i. The eight
        // leading digits differ for every i below 100,000,000, so keys stay unique whatever their
        // letters.
        key.bytes[8 + j] = static_cast<uint8_t>('a' + (mixed >> j) % 26);
    }
    key.length = static_cast<uint16_t>(8 + letters);
    return key;
}

// A fixed seed gives every run and every benchmark the same order. Remove passes a second seed so
// that deletions do not follow the insertion order.
std::vector<uint32_t> shuffled(uint32_t count, uint32_t seed = 12345) {
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    return order;
}

// A tree file in a fresh temporary directory with the tools' pool; removed afterwards.
class Tree {
  public:
    Tree() {
        // mkdtemp rewrites the X's in place, so pattern afterwards names the created directory.
        char pattern[] = "/tmp/kvb.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("no temporary directory");
        }
        directory_ = pattern;
        if (cbtinit(1, 2048) != 1 || cbtaddbuffers(20) != 20) {
            throw std::runtime_error("cbtinit failed");
        }
        // The 2048-byte block size matches the 2048-byte buffers given to cbtinit on the line
        // before.
        handle_ = cbtcreate((directory_ + "/b.idx").c_str(), nullptr, 2048);
        if (handle_ == nullptr) {
            throw std::runtime_error("cbtcreate failed");
        }
    }
    ~Tree() {
        // Closing comes before the removal so that the tree file is shut before its directory is
        // deleted.
        cbtcloseall();
        std::filesystem::remove_all(directory_);
    }
    // A copy would make two destructors close and remove the same directory.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    CbtHandle* handle() const { return handle_; }

    void insert(uint32_t i) {
        const Key key = keyOf(i);
        // The stored data is the key's own number, which find later checks against.
        if (cbtinsert(handle_, key.bytes, key.length, i, 1) != 1) {
            throw std::runtime_error("cbtinsert failed");
        }
    }

    void report(benchmark::State& state, uint32_t operations) {
        // The flush comes before the file's size is read.
        cbtflush(handle_);
        // kIsRate divides by the measured time; for example, 100,000 inserts over 0.5 s report
        // 200,000 per second.
        state.counters["ops_per_s"] = benchmark::Counter(operations, benchmark::Counter::kIsRate);
        state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(directory_ + "/b.idx"));
        state.counters["height"] = handle_->file->height;
    }

  private:
    std::string directory_;
    CbtHandle* handle_ = nullptr;
};

void insertAscending(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        // Each iteration starts from a new, empty file. The Tree's construction and its
        // destruction at the end of the loop body both fall inside the timed region.
        Tree tree;
        for (uint32_t i = 0; i < count; ++i) {
            tree.insert(i);
        }
        state.PauseTiming();
        tree.report(state, count);
        state.ResumeTiming();
    }
}

void insertRandom(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    // The shuffle is done before the loop, so its cost is not timed.
    const std::vector<uint32_t> order = shuffled(count);
    for (auto _ : state) {
        Tree tree;
        for (const uint32_t i : order) {
            tree.insert(i);
        }
        state.PauseTiming();
        tree.report(state, count);
        state.ResumeTiming();
    }
}

void find(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const std::vector<uint32_t> order = shuffled(count);
    // The tree is filled before the measured loop, so only lookups are timed.
    Tree tree;
    for (const uint32_t i : order) {
        tree.insert(i);
    }
    for (auto _ : state) {
        for (const uint32_t i : order) {
            const Key key = keyOf(i);
            uint32_t data = 0;
            // Only a result of 2 that also carries data equal to i counts as a hit.
            if (cbtfind(tree.handle(), key.bytes, key.length, &data) != 2 || data != i) {
                state.SkipWithError("cbtfind missed");
                return;
            }
        }
    }
    tree.report(state, count);
}

void walk(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    Tree tree;
    for (const uint32_t i : shuffled(count)) {
        tree.insert(i);
    }
    for (auto _ : state) {
        uint32_t data = 0;
        uint32_t seen = 0;
        CbtHandle* walker = tree.handle();
        cbtfind(walker, reinterpret_cast<const uint8_t*>(""), 0, &data);
        // The first pass of the body runs before any cbtnext. So seen ends one above the number of
        // cbtnext calls that returned 1, and the check requires that to equal count.
        for (int result = 1; result == 1; result = cbtnext(walker, &data)) {
            ++seen;
        }
        if (seen != count) {
            state.SkipWithError("walk missed entries");
            return;
        }
    }
    tree.report(state, count);
}

void remove(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const std::vector<uint32_t> order = shuffled(count);
    const std::vector<uint32_t> deletions = shuffled(count, 678);
    for (auto _ : state) {
        state.PauseTiming();
        // Heap allocation lets reset destroy the tree while timing is paused. This keeps the close
        // and the directory removal out of the deletion figure.
        auto tree = std::make_unique<Tree>();
        for (const uint32_t i : order) {
            tree->insert(i);
        }
        state.ResumeTiming();
        for (const uint32_t i : deletions) {
            const Key key = keyOf(i);
            if (cbtdelete(tree->handle(), key.bytes, key.length, i) != 1) {
                state.SkipWithError("cbtdelete failed");
                return;
            }
        }
        state.PauseTiming();
        tree->report(state, count);
        tree.reset();
        state.ResumeTiming();
    }
}

// Each case runs exactly once; the argument becomes state.range(0), the entry count.
BENCHMARK(insertAscending)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(insertRandom)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(find)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(walk)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(remove)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
