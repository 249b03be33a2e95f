// Loads the four databases of a catalog into one SQLite file, for the programs' peer figures
// (bench/peers.sh): one table per database named after its data file, one text column per field in
// field order plus an integer column FLAG (0), and one SQLite index per named index of the database
// on the same fields. Rows go in in file order. Nothing is timed here.
//
// Usage: catalog_sqlite OUTPUT.sqlite DATABASE...   (database paths as isamopen takes them)
// Exit 0 when every row was loaded; 1 with a message otherwise.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/isam/isam.h"

namespace {

std::string quoted(const std::string& name) {
    std::string result = "\"";
    for (const char c : name) {
        result += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return result + "\"";
}

bool exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "catalog_sqlite: %s: %s\n", sql.c_str(), message != nullptr ? message : "");
        sqlite3_free(message);
        return false;
    }
    return true;
}

// The table name of a database path: its base name without directory or extension.
std::string tableOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.substr(0, base.find('.'));
}

bool load(sqlite3* db, const std::string& path) {
    IsamDatabase* database = isamopen(path.c_str());
    if (database == nullptr) {
        std::fprintf(stderr, "catalog_sqlite: cannot open %s (isamerr %d)\n", path.c_str(), isamerr);
        return false;
    }
    const std::string table = tableOf(path);
    const int fieldCount = isamfieldcount(database);
    const char* const* names = isamfieldnames(database);
    std::vector<std::string> fieldNames(names, names + fieldCount);
    std::string create = "CREATE TABLE " + quoted(table) + "(";
    std::string insert = "INSERT INTO " + quoted(table) + " VALUES(";
    for (int i = 0; i < fieldCount; ++i) {
        create += quoted(fieldNames[static_cast<size_t>(i)]) + " TEXT, ";
        insert += "?, ";
    }
    create += "FLAG INTEGER)";
    insert += "0)";
    if (!exec(db, create) || !exec(db, "BEGIN")) {
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, insert.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    IsamIndex* physical = isamindex(database, "Physical Index");
    std::vector<char> buffer;
    std::vector<char*> fields(static_cast<size_t>(fieldCount) + 1);
    int step = isamfirst(database, physical);
    for (; step == 1; step = isamnext(database, physical)) {
        uint16_t length = 0;
        if (isamreclen(database, physical, &length) != 1) {
            break;
        }
        buffer.assign(length + 1u, 0);
        if (isamread(database, physical, fields.data(), buffer.data(), length) != 1) {
            break;
        }
        for (int i = 0; i < fieldCount; ++i) {
            const char* value =
                fields[static_cast<size_t>(i)] != nullptr ? fields[static_cast<size_t>(i)] : "";
            sqlite3_bind_text(statement, i + 1, value, static_cast<int>(std::strlen(value)), SQLITE_STATIC);
        }
        if (sqlite3_step(statement) != SQLITE_DONE) {
            break;
        }
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    if (step != -3) {
        std::fprintf(stderr, "catalog_sqlite: reading %s failed (isamerr %d)\n", path.c_str(), isamerr);
        return false;
    }
    // The named indexes, on the same fields.
    std::vector<std::string> indexNames;
    for (const char* const* name = isamindexnames(database); *name != nullptr; ++name) {
        indexNames.emplace_back(*name);
    }
    for (const std::string& name : indexNames) {
        if (name == "Physical Index") {
            continue;
        }
        const char* const* indexFields = isamindexfields(database, isamindex(database, name.c_str()));
        std::string columns;
        for (const char* const* field = indexFields; field != nullptr && *field != nullptr; ++field) {
            columns += (columns.empty() ? "" : ", ") + quoted(*field);
        }
        if (!exec(db, "CREATE INDEX " + quoted(table + "_" + name) + " ON " + quoted(table) + "(" + columns +
                          ")")) {
            return false;
        }
    }
    isamclose(database);
    return exec(db, "COMMIT");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: catalog_sqlite OUTPUT.sqlite DATABASE...\n");
        return 1;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK ||
        !exec(db, "PRAGMA page_size=2048; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF")) {
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        if (!load(db, argv[i])) {
            sqlite3_close(db);
            return 1;
        }
    }
    sqlite3_close(db);
    return 0;
}
