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
    bool readOnly;                       // opened by isamopenreading: every change is refused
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

// isamopen for a reader: both files are opened for reading only, so that a database on a read-only
// file system or of another user can be read, and nothing is ever written to them (closing writes
// nothing either). Every call that would change the database (isamadd, isamupdate, isamdelete,
// isamaddindex) fails with 7 and changes nothing.
IsamDatabase* isamopenreading(const char* path);

// Closes a database; it is off the open list afterwards whatever the result. 1; -1 with 1, or with
// the first failure met (9 from the cbt layer, 7 from the data file).
int isamclose(IsamDatabase* database);

// Closes every database newest first, shuts the cbt layer down and frees the engine's memory; the
// engine can be initialised anew. 1; -1 with the first close failure, or 9 when cbtcloseall fails.
int isamcloseall();

// The most bytes a normalised name takes, NUL included (the host's PATH_MAX): a buffer of this size
// holds the name of any database path.
inline constexpr int16_t isamNameCapacity = 4096;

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

// Changing databases: creating a database, defining an index, adding, updating and deleting records
// with reuse of free space, copying, removing and renaming databases, and the database verifier.
//
// Free space (layout in format.h): a freed record becomes a free block (negative length word) with two
// entries in the index file, reached through the space handle: the free-size entry (0xFF, size ->
// address) and the free-address entry (0xFE, address -> size). A new or grown record goes into the
// largest free block when it fits there and is appended to the data file otherwise; a freed block is
// merged with the free blocks that touch it while the merged size stays at most 32767.

// Called by isamcopy after each copied record and by isamaddindex after each record whose key it
// built, with the number of records handled so far, counting from 1.
using IsamProgress = void (*)(uint32_t count);

// Creates a new, empty database (any files of that name are overwritten) and opens it: the data file
// holds the header with the field names (a null-terminated list, in field order), the index file
// (blockSize 0 = 512) the catalog entry of the "Physical Index". Initialises the engine with (5, 512)
// when needed. Null with 3 (open), 16 (bad name), 7 (data file), 20 (block size above the buffer
// size), 9 (cbt failure) or 5, leaving no file behind; or with the failure of the final isamopen.
IsamDatabase* isamcreate(const char* path, int16_t blockSize, const char* const* fieldNames);

// Defines a named index over the fields of a null-terminated list (names matched without regard to
// case, in key order), gives it the smallest free tag and fills it with one entry per record; the new
// index is then on its first record (or past its end). The "Physical Index" ends past the last record.
// 1, or -1 with 1, 17 (name taken), 18 (unknown field), 11, 13 (tags up to 96 all taken), 9, 5, 7; a
// failure leaves no trace of the new index in the index file.
int isamaddindex(IsamDatabase* database, const char* name, const char* const* fieldNames);

// Adds a record: fields holds one value per field in field order; a null entry ends the table, and it
// and every later field count as empty values. The record goes into the largest free block or at the
// end of the data file, and every named index gets its entry. With an index given, that index's
// cursor is put on the new record. 1, or -1 with 1, 2, 7 (values longer than 32767 bytes in all:
// nothing is written), 9, 11, 5.
int isamadd(IsamDatabase* database, IsamIndex* index, const char* const* fields);

// Rewrites the current record of the index with new values (a table as for isamadd): in place when
// they fit its block (a tail of 3 bytes or more is freed), else moved to new space and the old block
// freed. Every named index then gets its entry replaced and takes its cursor from its handle: an index
// that was on the record is on the one that followed it. The "Physical Index" is put on the record.
// 1; -2 or -3 without a current record (isamerr 0); -1 with 1, 2, 4, 7, 9, 11, 5.
int isamupdate(IsamDatabase* database, IsamIndex* index, const char* const* fields);

// Deletes the current record of the index: its block is freed and its entries removed. Every named
// index takes its cursor from its handle (the index passed is then on the record that followed); the
// "Physical Index" advances one record. 1; -1 with 4 (no current record), 1, 2, 7, 9, 11, 5; -2 or -3
// when the index's handle has left its entries.
int isamdelete(IsamDatabase* database, IsamIndex* index);

// Sets the progress callback (null = none), replacing the previous one.
void isamprogress(IsamProgress callback);

// Copies a database (which must not be open) into a new one with the same fields and named indexes,
// record by record in the order of the index named (the "Physical Index" when none is named or the
// source has no usable index file), so that the copy holds no free blocks. blockSize 0 takes the
// source's index file block size. Does not clear isamerr on entry; afterwards it holds the code of the
// last failure met. 1 only when the records copied are exactly the live records of the source's data
// file, each once; -1 with 16, 19 (same database), 8 (no such index, nothing created), 12 (the index
// walk missed a record, met one twice or led into the middle of a block: the index does not match its
// data) or the failure met; a partial destination stays for the next copy to overwrite.
int isamcopy(const char* source, const char* destination, const char* indexName, int16_t blockSize);

// Deletes a database's two files; the index file is deleted even when the data file cannot be.
// 1, or -1 with 3 (open), 16, 10 (a file could not be deleted).
int isamremove(const char* path);

// Gives a database's two files new names, never replacing existing files; when the index file cannot
// be renamed the data file gets its old name back. 1, or -1 with 3 (either open), 16, 15.
int isamrename(const char* oldPath, const char* newPath);

// The database verifier's finding.
struct IsamVerifyResult {
    bool ok;               // true when the database is consistent
    RecordAddress address; // the data file address the problem concerns; 0 when none
    std::string problem;   // what is wrong, in a few words; empty when ok
};

// Checks an open database and reports the first problem found: the index file's tree (cbtverify);
// the data area, a gapless chain of blocks from the first block address to the end of the file; every
// named index holding exactly one entry per live record, with the key built from that record, and no
// other entry; the free-space entries describing exactly the free blocks (sizes and addresses, both
// kinds); the catalog naming exactly the open indexes, with their tags and fields. Reads only: never
// changes the files, a cursor, isamerr or the cbt error triple, and never fails on a damaged database
// other than by reporting it.
IsamVerifyResult isamverify(IsamDatabase* database);

// What isamverify is doing when it reports its progress: reading the records of the data file (done
// and total in bytes of the data file), or comparing the entries of the index file with them (done and
// total in entries; the total is what the records and free blocks call for, which a damaged file may
// not reach or may pass).
enum class IsamVerifyStage { dataFile, indexFile };
using IsamVerifyProgress = void (*)(IsamVerifyStage stage, uint64_t done, uint64_t total);

// Sets the callback that isamverify calls after each record and each entry, and once at the end of
// each stage (null = none), replacing the previous one.
void isamverifyprogress(IsamVerifyProgress callback);
