// isamerr and its message table.
#include <cstdio>

#include "engine/isam/isam.h"

// Keeps the last error code and turns codes into texts. The message table is indexed by code, so
// its order must follow the isamerr enumeration from 0 to 22.
int16_t isamerr = isamOk;

namespace {

constexpr const char* messages[] = {
    "No Isam error",
    "Invalid database handle",
    "Invalid index handle",
    "Database in use; cannot perform operation",
    "No current record",
    "Out of memory",
    "Operation not allowed for this index",
    "Error reading or writing file",
    "Unknown index name",
    "Error from cbt level",
    "File not found",
    "Key too long for current buffer size",
    "Isam index file possibly corrupted",
    "Too many indexes for one database",
    "No marked record",
    "Cannot rename data base",
    "Cannot construct name of file",
    "New index name duplicates existing index name",
    "Field name is not name of existing field",
    "Cannot copy database to itself",
    "Block size too big for buffer pool",
    "Cannot overwrite existing index file",
    "isaminit already called",
};

// Derived from the table, so it is 23 and follows any entry added.
constexpr int messageCount = sizeof messages / sizeof messages[0];

} // namespace

const char* isamerrmsg(int16_t code) {
    // Negative codes and codes of 23 or more get the fixed text instead of reading outside the
    // table.
    if (code < 0 || code >= messageCount) {
        return "Unknown isam error number";
    }
    return messages[code];
}

// Leaves isamerr unchanged and writes to standard output, not standard error.
void isamperror() {
    std::fputs(isamerrmsg(isamerr), stdout);
    std::fputs("\n", stdout);
}
