#include "tools/common/engine.h"

#include "engine/cbt/cbt.h"

#include <string>

void startEngine() {
    isaminit(1, 2048);
    cbtinit(1, 2048); // refused: isaminit has initialised the cbt layer already
}

IsamDatabase* openCatalogDatabase(const CatalogConfig& config, CatalogDatabase database) {
    std::string path;
    return databasePath(config, database, path) ? isamopen(path.c_str()) : nullptr;
}

void stopEngine() {
    isamcloseall();
    cbtcloseall();
}

int engineFailed(int code) {
    isamperror();
    return code;
}
