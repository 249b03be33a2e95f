// ISAM databases: records of named text fields in a ".DB" data file, with every named index, the
// catalog of the indexes and the free-space entries in one cbt tree, the ".IDX" file (layout in
// format.h). Records are addressed by the offset of their length word in the data file; each index
// has one cursor, shared by every caller that holds it; the built-in "Physical Index" walks the data
// file in file order.
//
// Every call reports through its result and isamerr: 1 success, -1 failure (or a null pointer);
// cursor calls also return -2 (before the first record) and -3 (past the last record) without an
// error code, and isamfind returns 2 (exact key) or 3 (not found). Every public call except
// isaminit, isamerrmsg and isamperror sets isamerr to 0 first. The engine never prints, except
// isamperror. One engine per process, single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cbt/cbt.h"

// File offset of a record's length word in a ".DB" file; the data of every index entry.
using RecordAddress = uint32_t;

// isamerr codes; isamerrmsg gives their texts.
enum : int16_t {
    isamOk = 0,
    isamBadDatabase = 1, // the database is not open
    isamBadIndex = 2,    // the index does not belong to the database
    isamInUse = 3,       // the database is open; cannot perform operation
    isamNoCurrent = 4,   // no current record
    isamNoMemory = 5,
    isamNotAllowed = 6,   // a key search on the "Physical Index"
    isamIoError = 7,      // a data file could not be read, written, created, opened or closed
    isamUnknownIndex = 8, // no index of that name (index file loaded)
    isamCbtError = 9,     // a cbt call failed
    isamNotFound = 10,    // a data file could not be opened or deleted
    isamKeyTooLong = 11,  // a built key does not fit the shared key buffer
    isamCorrupted = 12,   // the index file is unusable
    isamTooManyIndexes = 13,
    isamNoMarked = 14,
    isamCannotRename = 15,
    isamBadName = 16, // a ".DB" or ".IDX" name cannot be built
    isamDuplicateIndex = 17,
    isamUnknownField = 18,
    isamCopyToSelf = 19,
    isamBlockTooBig = 20,
    isamCannotOverwrite = 21,
    isamInitCalled = 22,
};

// Cursor states of an IsamIndex.
enum : int16_t {
    isamOnRecord = 1,
    isamBeforeFirst = -2, // never positioned
    isamAfterLast = -3,
};

struct IsamDatabase;

// One index of an open database, owned by the database from its opening (or the index's definition)
// until the database is closed. Every caller that looks the index up gets this one object and shares
// its cursor.
struct IsamIndex {
    IsamIndex* next;                // the database's index list, newest first
    int16_t tag;                    // 0 = "Physical Index"; the low 8 bits begin every key of the index
    std::string name;               // as stored in the catalog
    CbtHandle* handle;              // own handle on the ".IDX" file; null for the "Physical Index"
    IsamDatabase* database;         // the owner
    int16_t keyFieldCount;          // number of key fields
    std::vector<int16_t> keyFields; // field numbers in key order; all fields for the "Physical Index"
    int16_t cursorState;            // isamOnRecord, isamBeforeFirst or isamAfterLast
    RecordAddress currentAddress;   // the "Physical Index"'s current record; 0 = none
};

// One open database, owned by the engine from isamopen until isamclose or isamcloseall.
struct IsamDatabase {
    IsamDatabase* next;                  // the engine's list of open databases, newest first
    std::string dataFileName;            // normalised ".DB" name; the key of the in-use check
    int16_t dataFile;                    // descriptor of the ".DB" file; -1 while not open
    int16_t fieldCount;                  // F from the header
    std::vector<const char*> fieldNames; // F + 1 entries pointing into namesBlock; the last is null
    std::vector<char> namesBlock;        // the N bytes of the header's names block
    RecordAddress firstBlockAddress;     // 4 + N
    std::string indexFileName;           // normalised ".IDX" name; empty when the index file is not loaded
    CbtHandle* catalogHandle;            // reads and writes catalog entries; null without an index file
    CbtHandle* spaceHandle;              // reads and writes free-space entries; null without an index file
    int16_t indexCount;                  // number of indexes on the list below
    IsamIndex* indexes;                  // every index, the "Physical Index" included, newest first
};

// Error code of the last ISAM call; 0 = no error.
extern int16_t isamerr;

// Initialises the engine: registers isamcloseall to run at exit and passes both values to cbtinit.
// 1; -1 with 22 when the engine is initialised already (nothing changes), or 9 when cbtinit fails.
int isaminit(int16_t bufferCount, int16_t blockSize);

// Opens a database by its path (any extension). Initialises the engine with (5, 512) when needed.
// Null with 3 (already open), 5, 7 (header unreadable), 10 (no data file) or 16 (bad name). When the
// index file cannot be loaded the database is still returned, with the "Physical Index" as its only
// index and isamerr left at the loading failure's code (12, 9 or 5).
IsamDatabase* isamopen(const char* path);

// Closes a database; it is off the open list afterwards whatever the result. 1; -1 with 1, or with
// the first failure met (9 from the cbt layer, 7 from the data file).
int isamclose(IsamDatabase* database);

// Closes every database newest first, shuts the cbt layer down and frees the engine's memory; the
// engine can be initialised anew. 1; -1 with the first close failure, or 9 when cbtcloseall fails.
int isamcloseall();

// Normalised ".DB" or ".IDX" name of a database path, in buffer (capacity bytes, NUL included).
// Returns buffer, or null with 16 when the name cannot be built or does not fit.
char* isamdbname(const char* path, char* buffer, int16_t capacity);
char* isamidxname(const char* path, char* buffer, int16_t capacity);

// The message text of an error code; "Unknown isam error number" outside 0 to 22.
const char* isamerrmsg(int16_t code);

// Writes the text of the current isamerr and "\n" to standard output.
void isamperror();

// The index of that name (letter case ignored). Null with 1, or 8 (no such index), or 12 when the
// database's index file was not loaded.
IsamIndex* isamindex(IsamDatabase* database, const char* name);

// Flushes the handle of every named index; the others are flushed after a failure. 1; -1 with 1 or 9.
int isamflush(IsamDatabase* database);

// The number of fields, or -1 with 1.
int isamfieldcount(IsamDatabase* database);

// The database's field-name table, null-terminated and owned by the database; null with 1.
const char* const* isamfieldnames(IsamDatabase* database);

// A null-terminated table of the names of all the database's indexes, newest first; null with 1 or
// 5. The table belongs to the engine and is reused by the next call; a null database releases it.
const char* const* isamindexnames(IsamDatabase* database);

// A null-terminated table of the index's key field names in key order; null with 1, 2 or 5. The
// table belongs to the engine and is reused by the next call.
const char* const* isamindexfields(IsamDatabase* database, IsamIndex* index);

// Puts the index's cursor on its first record: 1, -3 (no records), -1.
int isamfirst(IsamDatabase* database, IsamIndex* index);

// Moves the index's cursor to the next record: 1, -3 (no further record), -1. From a cursor that was
// never positioned it acts as isamfirst.
int isamnext(IsamDatabase* database, IsamIndex* index);

// Positions a named index on the first record whose key equals the values (one per key field, in
// key order; an absent value ends the key): 2 when found; 3 when not, the cursor then on the next
// greater record of the index (state 1) or past its end (state -3 or -2); -1 with 6 on the "Physical
// Index", 11 when the key does not fit, 9.
int isamfind(IsamDatabase* database, IsamIndex* index, const char* const* values);

// The length word of the current record (length set to 0 first): 1; -2 or -3 without a current
// record (isamerr 0); -1 with 7 when the length word cannot be read or names no live record, 9.
int isamreclen(IsamDatabase* database, IsamIndex* index, uint16_t* length);

// Reads the current record into buffer and points fields[0 .. field count] at its values; values the
// buffer does not hold, and the entry at field count, are null. The buffer takes as much of the body
// as fits, the last value held closed by a NUL: a value cut by the buffer's end gives its last byte to
// that NUL, and a buffer of the length word's size holds every value. 1; -2 or -3 without a current
// record (isamerr 0); -1 with 4 (the "Physical Index" has no current address), 7, 9.
int isamread(IsamDatabase* database, IsamIndex* index, char** fields, char* buffer, uint16_t bufferSize);
