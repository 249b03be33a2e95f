// Putting a rebuilt database in the place of a damaged one, so that an interruption at any point
// leaves either the damaged database as it was or the rebuilt one in its place, and the next run
// finishes the work by itself.
//
// The rebuilt database is complete and synced under a temporary name in the database's directory
// before anything else happens. Then a plan file, korvochk.jnl in the catalog's directory, is written
// and synced: from that moment the repair is decided. The damaged files are renamed to
// NAME.DB.BADn and NAME.IDX.BADn beside it (n the smallest number for which neither name exists: they
// are never deleted or overwritten), the rebuilt files take the database's names, the directory is
// synced and the plan deleted.
//
// Plan file (text, one item per line):
//   KORVOCHK REPAIR 1
//   database path, as korvo.cfg gives it (directory \ name)
//   temporary database path
//   n, then 1 or 0 for whether the damaged ".DB" and ".IDX" existed
//   END
// A plan without its END line was cut by an interruption before any file was renamed.
#pragma once

#include <string>

// The temporary path of the rebuilt database: the database's directory and "chktmp".
std::string temporaryDatabasePath(const std::string& path);

// Installs the complete rebuilt database at temporary in the place of the database at path. True
// with kept set to the names the damaged files now have ("" for one that did not exist); false with
// error set when a step failed: what the files then look like is finished by the next
// finishInterruptedRepair.
bool installRebuiltDatabase(const std::string& path, const std::string& temporary, std::string& kept,
                            std::string& error);

// Finishes what an interrupted repair left: with a complete plan, the renames it lists are done (each
// only once) and the plan deleted; without one, the temporary databases of the given directories'
// databases, whose build never finished, and a cut plan are deleted. Returns 0 when nothing was left,
// 1 when a repair was finished (message says which), -1 when the work failed (message says why).
int finishInterruptedRepair(const std::string& filesPath, const std::string& catalogPath,
                            std::string& message);
