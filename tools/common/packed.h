// The packed values of the catalog's records (catalog/fileinfo.h, catalog/categories.h) read from
// their zero-run encoded fields, for the programs that read the catalog.
#pragma once

#include "catalog/categories.h"
#include "catalog/fileinfo.h"

// The packed values of a record. False when the field is absent or does not decode to a value of its
// kind: a FileInfo of more than 8 bytes, a CategorySet of other than 2 bytes, a VolumeInfo of more
// than 14 bytes (shorter ones are filled with zero bytes).
bool readFileInfo(const char* field, FileInfo& info);
bool readCategorySet(const char* field, CategorySet& set);
bool readVolumeInfo(const char* field, VolumeInfo& info);
