// Changing ISAM databases: creating a database, defining an index, adding, updating and deleting
// records with reuse of free space, copying, removing and renaming databases, and the database
// verifier. The calls follow the conventions of isam.h: 1 for success, -1 (or a null pointer) for
// failure with isamerr set; every call except isamcopy sets isamerr to 0 first.
//
// Free space (layout in format.h): a freed record becomes a free block (negative length word) with two
// entries in the index file, reached through the space handle: the free-size entry (0xFF, size ->
// address) and the free-address entry (0xFE, address -> size). A new or grown record goes into the
// largest free block when it fits there and is appended to the data file otherwise; a freed block is
// merged with the free blocks that touch it while the merged size stays at most 32767.
#pragma once

#include <cstdint>
#include <string>

#include "engine/isam/isam.h"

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
// last failure met. 1 when every record was copied; -1 with 16, 19 (same database), 8 (no such index,
// nothing created) or the failure met; a partial destination stays for the next copy to overwrite.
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

// ---- Steps shared by the files that change databases (not for callers of the engine) ----

// The progress callback set by isamprogress; null when none.
extern IsamProgress isamprogresscallback;

// Finds room for a record body of bodyBytes: the largest free block when the body fits there (split
// when more than 2 bytes would be left, else taken whole with its slack), else the end of the data
// file. 1 with the address and the block's body size (the length word to write), or -1 with 9 (cbt
// failure, or a free-space entry that does not match the data file) or 7; nothing is written then.
int isamallocate(IsamDatabase* database, uint16_t bodyBytes, RecordAddress* address, uint16_t* blockBytes);

// Frees the block of size body bytes at address, merging it with the free blocks that touch it.
// 1, or -1 with 9 (no space handle, cbt failure, or a free-space entry that does not match the data
// file) or 7.
int isamfreeblock(IsamDatabase* database, RecordAddress address, uint16_t size);

// Writes the length word at address: 1, or -1 with 7.
int isamwritelength(IsamDatabase* database, RecordAddress address, int16_t length);
