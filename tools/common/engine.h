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

// Closes every database and shuts both engine layers down.
void stopEngine();

// Prints the engine's message for its last failure (isamperror) and gives code back, for a program
// to exit with.
int engineFailed(int code);
