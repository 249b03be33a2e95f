// Starting and stopping the engine as the programs do, and opening the catalog's databases.
#pragma once

#include "catalog/config.h"
#include "engine/isam/isam.h"

#include <initializer_list>

// Initialises the engine with one buffer of 2048 bytes; the programs add their buffers once their
// databases are open.
void startEngine();

// How a program opens the catalog's databases: a program that only reads opens them for reading only
// (isamopenreading), so that it works on a read-only file system and for a user who may only read,
// and writes nothing to the catalog.
enum class CatalogAccess { writing, reading };

// Opens one of the catalog's databases where korvo.cfg puts it. Null when its path is too long to be
// joined or the open fails; one line on standard error then says which file and why.
IsamDatabase* openCatalogDatabase(const CatalogConfig& config, CatalogDatabase database,
                                  CatalogAccess access = CatalogAccess::writing);

// For a program that changes the catalog, before it changes anything: whether it may write korvo.cfg's
// directory and the directory and both files of each database listed. False, after one line on
// standard error that names the first obstacle ("korvocmd: korvo.cfg's directory is read-only"), when
// the file system is mounted read-only or the user may not write there.
bool catalogWritable(const CatalogConfig& config, std::initializer_list<CatalogDatabase> databases);

// Adds the 20 buffers that a program asks for once its databases are open, then more, up to 2048 in
// the pool (4 MB of 2048-byte buffers), for the work that gains from them: a copy inserts into several
// index trees at once. Buffers that cannot be allocated are left out; no file byte depends on the
// pool's size.
void addWorkBuffers();

// The number of records of the database at path in its index indexName, by a walk of the index (the
// records themselves are not read); 0 when the database or the index cannot be opened. For progress
// only: the database is closed again.
uint32_t countRecords(const char* path, const char* indexName);

// Closes every database and shuts both engine layers down.
void stopEngine();

// Prints the engine's message for its last failure (isamperror) and gives code back, for a program to
// exit with. Standard error gets a line too, so that a run whose standard output goes nowhere still
// says why it failed: the system's reason when a file call failed (printSystemReason), or else, for a
// database that openCatalogDatabase opened, its data file and the engine's message (a damaged file
// fails without a system error). Null for database leaves the second case out.
int engineFailed(int code, const IsamDatabase* database);

// One line on standard error with the program's name, the file of the most recent failed file call
// and the system's reason ("kor2pcb: /srv/bbs/FILES/BBSFILES.IDX: Input/output error"); nothing when
// no file call failed.
void printSystemReason();
