#include "tools/common/engine.h"

#include "engine/cbt/cbt.h"
#include "tools/common/listfile.h"

#include <cerrno>
#include <string>

void startEngine() {
    isaminit(1, 2048);
    cbtinit(1, 2048); // refused: isaminit has initialised the cbt layer already
}

IsamDatabase* openCatalogDatabase(const CatalogConfig& config, CatalogDatabase database, CatalogAccess access) {
    std::string path;
    if (!databasePath(config, database, path)) {
        printReason("korvo.cfg", "a database path is longer than " + std::to_string(databasePathLimit) +
                                     " characters");
        return nullptr;
    }
    errno = 0;
    IsamDatabase* opened = access == CatalogAccess::reading ? isamopenreading(path.c_str()) : isamopen(path.c_str());
    if (opened == nullptr) {
        const int cause = errno;
        const int16_t code = isamerr;
        const std::string dataFile = path + ".DB";
        if (code == isamNotFound && cause != 0) {
            printReason(dataFile, cause);
        } else {
            printReason(dataFile, isamerrmsg(code));
        }
        isamerr = code;
    }
    return opened;
}

void addWorkBuffers() {
    constexpr int16_t workBuffers = 2048;
    cbtaddbuffers(20);
    const int16_t count = cbtbuffercount();
    if (count < workBuffers) {
        cbtaddbuffers(static_cast<int16_t>(workBuffers - count));
    }
}

void stopEngine() {
    isamcloseall();
    cbtcloseall();
}

int engineFailed(int code) {
    isamperror();
    return code;
}
