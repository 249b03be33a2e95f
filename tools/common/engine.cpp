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

void addWorkBuffers() {
    constexpr int16_t workBuffers = 2048;
    cbtaddbuffers(20);
    const int16_t count = cbtbuffercount();
    if (count < workBuffers) {
        cbtaddbuffers(static_cast<int16_t>(workBuffers - count));
    }
}

uint32_t countRecords(const char* path, const char* indexName) {
    IsamDatabase* database = isamopen(path);
    if (database == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    if (IsamIndex* index = isamindex(database, indexName); index != nullptr) {
        for (int step = isamfirst(database, index); step == 1; step = isamnext(database, index)) {
            ++count;
        }
    }
    isamclose(database);
    return count;
}

void stopEngine() {
    isamcloseall();
    cbtcloseall();
}

int engineFailed(int code) {
    isamperror();
    return code;
}
