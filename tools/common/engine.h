// Starting and stopping the engine as the programs do, and opening the catalog's databases.
#pragma once

#include "catalog/config.h"
#include "engine/isam/isam.h"

// Initialises the engine with one buffer of 2048 bytes; the programs add their buffers once their
// databases are open.
void startEngine();

// Opens one of the catalog's databases where korvo.cfg puts it. Null when its path is too long to be
// joined or isamopen fails.
IsamDatabase* openCatalogDatabase(const CatalogConfig& config, CatalogDatabase database);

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

// Prints the engine's message for its last failure (isamperror) and gives code back, for a program
// to exit with.
int engineFailed(int code);
