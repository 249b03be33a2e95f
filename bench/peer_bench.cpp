// The engine's tree file beside SQLite and Berkeley DB on the same work: 16-byte keys with 4-byte
// data, blocks and pages of 2048 bytes, no syncs, each store given the same cache bytes.
//
// Workloads: fill with keys in order, fill in random order (one transaction for SQLite), find every
// key in random order, walk every entry in key order. Each figure is CPU seconds (user + system) of
// this process for the workload, the median of the rounds; the stores take turns within each
// workload of each round, in a rotating order, so that a slow spell of a shared machine falls on all
// of them alike. Finds and walks open the file that the random fill of the same round made, with a
// cold cache.
//
// Usage: peer_bench [KEYS [ROUNDS [STORE]]]   (default 1,000,000 keys, 3 rounds, every store)
//   STORE  engine, sqlite or bdb: run that store alone (for profiling; the others print 0)
// Output: per cache size, one line per workload with each store's median seconds and the engine's
// ratio to the better peer (below 1: the engine is faster).
#include <db.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cbt/cbt.h"

namespace {

constexpr int keyBytes = 16;
constexpr int pageBytes = 2048;

using Key = std::array<uint8_t, keyBytes>;

// Key i: its number in 16 decimal digits, so that byte order is number order for every store.
Key keyOf(uint32_t i) {
    char text[keyBytes + 1];
    std::snprintf(text, sizeof text, "%016u", i * 7u);
    Key key;
    std::memcpy(key.data(), text, keyBytes);
    return key;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// One store under test: each call does one whole workload on the file at `path`.
struct Store {
    const char* name;
    std::function<void(const std::string& path, size_t cacheBytes, const std::vector<uint32_t>& order)> fill;
    std::function<void(const std::string& path, size_t cacheBytes, const std::vector<uint32_t>& order)> find;
    std::function<void(const std::string& path, size_t cacheBytes, uint32_t count)> walk;
};

// The engine: a pool of cacheBytes / 2048 buffers, a tree file of 2048-byte blocks.
void engineInit(size_t cacheBytes) {
    check(cbtinit(static_cast<int16_t>(cacheBytes / pageBytes), pageBytes) == 1, "cbtinit");
}

void engineFill(const std::string& path, size_t cacheBytes, const std::vector<uint32_t>& order) {
    engineInit(cacheBytes);
    CbtHandle* handle = cbtcreate(path.c_str(), nullptr, pageBytes);
    check(handle != nullptr, "cbtcreate");
    for (const uint32_t i : order) {
        const Key key = keyOf(i);
        check(cbtinsert(handle, key.data(), keyBytes, i, 1) == 1, "cbtinsert");
    }
    check(cbtcloseall() == 1, "cbtcloseall");
}

void engineFind(const std::string& path, size_t cacheBytes, const std::vector<uint32_t>& order) {
    engineInit(cacheBytes);
    CbtHandle* handle = cbtopen(path.c_str(), nullptr);
    check(handle != nullptr, "cbtopen");
    for (const uint32_t i : order) {
        const Key key = keyOf(i);
        uint32_t data = 0;
        check(cbtfind(handle, key.data(), keyBytes, &data) == 2 && data == i, "cbtfind");
    }
    check(cbtcloseall() == 1, "cbtcloseall");
}

void engineWalk(const std::string& path, size_t cacheBytes, uint32_t count) {
    engineInit(cacheBytes);
    CbtHandle* handle = cbtopen(path.c_str(), nullptr);
    check(handle != nullptr, "cbtopen");
    uint32_t data = 0;
    uint32_t seen = 0;
    for (int result = cbtfind(handle, reinterpret_cast<const uint8_t*>(""), 0, &data); result > 0;
         result = cbtnext(handle, &data)) {
        ++seen;
    }
    check(seen == count, "walk count");
    check(cbtcloseall() == 1, "cbtcloseall");
}

// SQLite: a table with a primary key, pages of 2048 bytes, no journal, no syncs.
sqlite3* sqliteOpen(const std::string& path, size_t cacheBytes) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    const std::string pragmas = "PRAGMA page_size=2048; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                                "PRAGMA cache_size=-" +
                                std::to_string(cacheBytes / 1024) + ";";
    check(sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite pragmas");
    return db;
}

void sqliteFill(const std::string& path, size_t cacheBytes, const std::vector<uint32_t>& order) {
    sqlite3* db = sqliteOpen(path, cacheBytes);
    check(sqlite3_exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v INTEGER) WITHOUT ROWID; BEGIN;", nullptr,
                       nullptr, nullptr) == SQLITE_OK,
          "sqlite create");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr) == SQLITE_OK, "prepare");
    for (const uint32_t i : order) {
        const Key key = keyOf(i);
        sqlite3_bind_blob(insert, 1, key.data(), keyBytes, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, i);
        check(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    sqlite3_close(db);
}

void sqliteFind(const std::string& path, size_t cacheBytes, const std::vector<uint32_t>& order) {
    sqlite3* db = sqliteOpen(path, cacheBytes);
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &select, nullptr) == SQLITE_OK,
          "prepare");
    for (const uint32_t i : order) {
        const Key key = keyOf(i);
        sqlite3_bind_blob(select, 1, key.data(), keyBytes, SQLITE_STATIC);
        check(sqlite3_step(select) == SQLITE_ROW && sqlite3_column_int64(select, 0) == i, "sqlite find");
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
}

void sqliteWalk(const std::string& path, size_t cacheBytes, uint32_t count) {
    sqlite3* db = sqliteOpen(path, cacheBytes);
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &select, nullptr) == SQLITE_OK,
          "prepare");
    uint32_t seen = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        ++seen;
    }
    check(seen == count, "sqlite walk count");
    sqlite3_finalize(select);
    sqlite3_close(db);
}

// Berkeley DB: a btree with sorted duplicates, pages of 2048 bytes, its own cache, no environment.
DB* bdbOpen(const std::string& path, size_t cacheBytes, bool create) {
    DB* db = nullptr;
    check(db_create(&db, nullptr, 0) == 0, "db_create");
    check(db->set_cachesize(db, 0, static_cast<uint32_t>(cacheBytes), 1) == 0, "set_cachesize");
    check(db->set_pagesize(db, pageBytes) == 0, "set_pagesize");
    check(db->set_flags(db, DB_DUPSORT) == 0, "set_flags");
    check(db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, create ? DB_CREATE : 0, 0644) == 0,
          "db open");
    return db;
}

void bdbFill(const std::string& path, size_t cacheBytes, const std::vector<uint32_t>& order) {
    DB* db = bdbOpen(path, cacheBytes, true);
    for (const uint32_t i : order) {
        Key key = keyOf(i);
        uint32_t value = i;
        DBT k{};
        DBT v{};
        k.data = key.data();
        k.size = keyBytes;
        v.data = &value;
        v.size = sizeof value;
        check(db->put(db, nullptr, &k, &v, 0) == 0, "db put");
    }
    check(db->close(db, 0) == 0, "db close");
}

void bdbFind(const std::string& path, size_t cacheBytes, const std::vector<uint32_t>& order) {
    DB* db = bdbOpen(path, cacheBytes, false);
    for (const uint32_t i : order) {
        Key key = keyOf(i);
        uint32_t value = 0;
        DBT k{};
        DBT v{};
        k.data = key.data();
        k.size = keyBytes;
        v.data = &value;
        v.ulen = sizeof value;
        v.flags = DB_DBT_USERMEM;
        check(db->get(db, nullptr, &k, &v, 0) == 0 && value == i, "db get");
    }
    check(db->close(db, 0) == 0, "db close");
}

void bdbWalk(const std::string& path, size_t cacheBytes, uint32_t count) {
    DB* db = bdbOpen(path, cacheBytes, false);
    DBC* cursor = nullptr;
    check(db->cursor(db, nullptr, &cursor, 0) == 0, "db cursor");
    DBT k{};
    DBT v{};
    uint32_t seen = 0;
    while (cursor->get(cursor, &k, &v, DB_NEXT) == 0) {
        ++seen;
    }
    check(seen == count, "db walk count");
    cursor->close(cursor);
    check(db->close(db, 0) == 0, "db close");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string only = argc > 3 ? argv[3] : "";
    char pattern[] = "/tmp/kvp.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("peer_bench: mkdtemp");
        return 2;
    }
    const std::string directory = pattern;

    std::vector<uint32_t> ascending(count);
    std::iota(ascending.begin(), ascending.end(), 0u);
    std::vector<uint32_t> random = ascending;
    std::shuffle(random.begin(), random.end(), std::mt19937(12345));
    std::vector<uint32_t> probes = ascending;
    std::shuffle(probes.begin(), probes.end(), std::mt19937(678));

    const std::vector<Store> stores{{"engine", engineFill, engineFind, engineWalk},
                                    {"sqlite", sqliteFill, sqliteFind, sqliteWalk},
                                    {"bdb", bdbFill, bdbFind, bdbWalk}};
    const char* workloads[] = {"fill, keys in order", "fill, random order", "find, random order",
                               "walk in order"};
    const size_t caches[] = {48 * 1024, 4 * 1024 * 1024};
    // seconds[cache][workload][store] over the rounds.
    std::vector<double> seconds[2][4][3];
    try {
        for (int round = 0; round < rounds; ++round) {
            for (int c = 0; c < 2; ++c) {
                for (int w = 0; w < 4; ++w) {
                    for (size_t turn = 0; turn < stores.size(); ++turn) {
                        const size_t s = (turn + static_cast<size_t>(round + w)) % stores.size();
                        const Store& store = stores[s];
                        if (!only.empty() && only != store.name) {
                            seconds[c][w][s].push_back(0);
                            continue;
                        }
                        const std::string ordered = directory + "/" + store.name + ".asc";
                        const std::string filled = directory + "/" + store.name + ".rnd";
                        if (w <= 1) {
                            std::filesystem::remove(w == 0 ? ordered : filled);
                        }
                        const double start = cpuSeconds();
                        switch (w) {
                        case 0:
                            store.fill(ordered, caches[c], ascending);
                            break;
                        case 1:
                            store.fill(filled, caches[c], random);
                            break;
                        case 2:
                            store.find(filled, caches[c], probes);
                            break;
                        default:
                            store.walk(filled, caches[c], count);
                            break;
                        }
                        seconds[c][w][s].push_back(cpuSeconds() - start);
                    }
                }
            }
            std::fprintf(stderr, "peer_bench: round %d of %d done\n", round + 1, rounds);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "peer_bench: %s failed\n", failure.what());
        std::filesystem::remove_all(directory);
        return 1;
    }
    std::filesystem::remove_all(directory);

    std::printf("%u keys of %d bytes, 4-byte data, %d-byte pages, CPU seconds (median of %d)\n", count,
                keyBytes, pageBytes, rounds);
    for (int c = 0; c < 2; ++c) {
        std::printf("\ncache %zu bytes\n%-22s %9s %9s %9s %7s\n", caches[c], "workload", "engine", "sqlite",
                    "bdb", "ratio");
        for (int w = 0; w < 4; ++w) {
            const double engine = median(seconds[c][w][0]);
            const double peer = std::min(median(seconds[c][w][1]), median(seconds[c][w][2]));
            std::printf("%-22s %9.3f %9.3f %9.3f %7.2f\n", workloads[w], engine, median(seconds[c][w][1]),
                        median(seconds[c][w][2]), peer > 0 ? engine / peer : 0.0);
        }
    }
    return 0;
}
