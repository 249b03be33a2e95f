// Module state of the ISAM layer and the internal steps its files share (and the record-changing
// calls reuse): names, handle checks, the key comparison, key building, the catalog and the walks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/isam/isam.h"

// The engine state (everything empty or 0 while the engine is not initialised).
struct IsamState {
    IsamDatabase* databases; // open databases, newest first
    uint8_t* keyBuffer;      // the shared key buffer: catalog, search and index keys are built here
    int16_t keyBufferSize;   // cbtbuffersize() when the buffer was allocated
    int16_t keyLength;       // length of the key most recently built in the shared key buffer
    std::vector<const char*> indexNamesTable;  // the result table of isamindexnames
    std::vector<const char*> indexFieldsTable; // the result table of isamindexfields
};
extern IsamState isamstate;

// Names.

// Normalises a database path and sets its extension (".DB" or ".IDX"). True with the finished name,
// at most isamNameCapacity - 1 characters; false when the name cannot be built.
bool isamnormalise(const char* path, const char* extension, std::string& name);

// Whether two field or index names are equal without regard to the case of ASCII letters.
bool isamsamename(const char* a, const char* b);

// Handle checks: 1, or -1 with isamerr 1 (database not open) or 2 (index not the database's).
int isamcheckdatabase(IsamDatabase* database);
int isamcheckindex(IsamDatabase* database, IsamIndex* index);
// 1, or -1 with isamerr 7 for a database opened for reading only (isamopenreading).
int isamcheckwritable(IsamDatabase* database);

// The one key comparison of every handle on an index file: cbtdefaultcompare when both keys begin
// with a byte below 0xFE (catalog and index entries, letters folded), plain unsigned bytes otherwise
// (free-space entries, and every pair of keys from two groups, which their first bytes order). Handles
// on one file must order alike the entries they share, or a change made through one handle would
// judge the others' entries by the wrong order. Exactly -1, 0 or 1; a proper prefix sorts first.
int16_t isamcompare(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2);

// Key building into buffer (bufferSize bytes; a key may use every byte). Each returns the key length
// and records it as the last key length when buffer is the shared key buffer, or -1 with isamerr 11.
//
// Index key from a record: the tag's low byte, then the value of each key field with a NUL, ending
// early at the first absent (null) value. fields is indexed by field number.
int isamindexkey(const IsamIndex* index, const char* const* fields, uint8_t* buffer, int bufferSize);
// Search key from values: as above, taking the i-th value for the i-th key field.
int isamsearchkey(const IsamIndex* index, const char* const* values, uint8_t* buffer, int bufferSize);
// Catalog key: 0x00, the index name and each field name of the null-terminated list, each with a NUL.
int isamcatalogkey(const char* name, const char* const* fieldNames, uint8_t* buffer, int bufferSize);

// Builds the IsamIndex of one catalog entry (key and data as stored) and opens its own handle when
// the tag is not 0. Null with isamerr 12 (a damaged entry, or a field name the database lacks), 9 or
// 5; nothing is left open then.
IsamIndex* isambuildindex(IsamDatabase* database, const uint8_t* key, uint16_t keyLength, uint32_t data);

// Loads the index file named database->indexFileName: opens the catalog and space handles and puts
// one IsamIndex per catalog entry on the index list. 1, or -1 with 12, 9 or 5 (the caller then
// undoes what was loaded with isamunloadindexes).
int isamloadcatalog(IsamDatabase* database);

// Closes the catalog and space handles and discards every IsamIndex, forgetting the index file.
// 1, or -1 when a handle could not be closed (9); everything is released either way.
int isamunloadindexes(IsamDatabase* database);

// Gives the database the "Physical Index" as its only index (the index file is not loaded). 1, or -1
// with 5.
int isamphysicalonly(IsamDatabase* database);

// Splits length bytes of a record body at its NULs into fields[0 .. fieldCount]: each entry points at
// a value, and the entries the body does not reach, and the entry at fieldCount, are null. Reads no
// byte past body[length - 1]; the values are strings when the body's last byte is a NUL or
// body[length] holds one.
void isamsplit(char* body, int length, int16_t fieldCount, char** fields);

// Reads count bytes at offset of the database's data file, as fileReadAt does (the count read, fewer
// at the end of the file, or -1), through the read windows: a read that a window holds costs no
// system call, one that carries on from a window reads ahead. Every write of the data file goes
// through isamwritedata, and a database that is closed is forgotten, so no window holds stale bytes.
int32_t isamreaddata(const IsamDatabase* database, uint32_t offset, void* destination, uint32_t count);

// Writes count bytes at offset of the database's data file, as fileWriteAt does, and brings the
// windows up to date (a failed or short write drops the database's windows).
int32_t isamwritedata(const IsamDatabase* database, uint32_t offset, const void* source, uint32_t count);

// The size of the database's data file (-1 when it cannot be learnt), as fileSeekEnd gives it, asked
// of the system once and then kept up to date by isamwritedata.
int64_t isamdataend(const IsamDatabase* database);

// Drops the windows and the kept size of the database's data file, and any appends gathered for it
// unwritten; called before a database is freed (isamclose ends the gathering first).
void isamforgetreads(const IsamDatabase* database);

// Gathers the writes of the database's data file that carry on from each other (the appends of a
// copy) in memory, written a run of 64 KB at a time, until isamendappends; any other read or write of
// the file through this layer writes the run first. A gathered write that fills the run, or a later
// access that finds the run cannot be written, fails as a failed write of its own would. One database
// at a time: gathering for another ends the first, writing its run; 1, or -1 when that failed.
int isamgatherappends(const IsamDatabase* database);

// Writes what is gathered for the database and ends the gathering: 1, or -1 when the write failed
// (the gathered bytes are then lost, as a failed write's are). 1 when nothing is gathered for it.
int isamendappends(const IsamDatabase* database);

// The body of the record at address, whose length word is word (not negative), read into buffer as
// isamread reads it (as much as bufferSize holds, a value cut by the buffer's end closed by a NUL in
// its last byte) and split into fields when fields is not null. 1, or -1 with isamerr 7.
int isamreadbody(const IsamDatabase* database, RecordAddress address, int16_t word, char** fields,
                 char* buffer, uint16_t bufferSize);

// Reads the length word at address. 1, or 0 when the data file holds no 2 bytes there.
int isamreadlength(const IsamDatabase* database, RecordAddress address, int16_t* length);

// The current record's address: 1 with the address; the cursor state (-2, -3) when the index has no
// current record, taken over from a named index's handle; -1 with 9 when the cbt layer fails.
int isamcurrentaddress(IsamIndex* index, RecordAddress* address);

// Whether the entry under a named index's handle belongs to the index (its first key byte, taken as
// signed, equals the tag): 1 or 0; the handle's state (-2, -3) when it is on no entry; -1 when the key
// cannot be read (cbt failure).
int isamentrybelongs(IsamIndex* index);

// One step of the physical walk from the current address, as isamnext makes it on the "Physical
// Index": 1 on the next record, -3 at the end of the data file, -1 with 7 when the length word at the
// current address cannot be read.
int isamphysicalnext(IsamDatabase* database, IsamIndex* index);

// Steps shared by the files that change databases.

// The progress callback set by isamprogress; null when none.
extern IsamProgress isamprogresscallback;

// Finds room for a record body of bodyBytes: the largest free block when the body fits there (split
// when more than 2 bytes would be left, else taken whole with its slack), else the end of the data
// file. 1 with the address and the block's body size (the length word to write), or -1 with 9 (cbt
// failure, or a free-space entry that does not match the data file) or 7; nothing is written then.
int isamallocate(IsamDatabase* database, uint16_t bodyBytes, RecordAddress* address, uint16_t* blockBytes);

// Room for a record body of bodyBytes at the end of the data file, as isamallocate gives it when no
// free block takes the body. 1 with the address and bodyBytes as the block's body size, or -1 with 7.
int isamallocateend(IsamDatabase* database, uint16_t bodyBytes, RecordAddress* address, uint16_t* blockBytes);

// Adds a record as isamadd does with no index, but at the end of the data file without looking for
// free space: for a database that has no free blocks, such as a copy being built, where the result is
// the same and the search for the largest free block would only cost time.
int isamappend(IsamDatabase* database, const char* const* fields);

// Frees the block of size body bytes at address, merging it with the free blocks that touch it.
// 1, or -1 with 9 (no space handle, cbt failure, or a free-space entry that does not match the data
// file) or 7.
int isamfreeblock(IsamDatabase* database, RecordAddress address, uint16_t size);

// Writes the length word at address: 1, or -1 with 7.
int isamwritelength(IsamDatabase* database, RecordAddress address, int16_t length);
