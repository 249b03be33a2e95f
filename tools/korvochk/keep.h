// Keeping the files of a damaged database before a repair replaces them: each file that exists is
// copied byte for byte to NAME.DB.BADn or NAME.IDX.BADn beside it, n the smallest number for which
// neither name exists, so that no earlier kept file is ever overwritten. The copies are synced, and
// the directory with them, before the caller goes on: whatever happens to the database afterwards,
// its damaged bytes stay on disk.
#pragma once

#include <string>

// Keeps the ".DB" and ".IDX" files of the database at path (a path without extension, as korvo.cfg
// joins it). True with kept naming the copies made (", " between them; "" when neither file
// existed); false with error set when a copy could not be made and synced (a partial copy is deleted
// again).
bool keepDamagedFiles(const std::string& path, std::string& kept, std::string& error);
