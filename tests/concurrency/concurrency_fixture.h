// What the tests of programs started against each other share: a small sample catalog, the lines the
// programs write about the lock and the journal, and a lock held by the test itself.
#pragma once

#include "tests/support/files.h"
#include "tests/support/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace concurrency {

inline const std::string waitingLine = "the catalog is in use by another korvo program; waiting\n";
inline const std::string busyLine =
    "the catalog is still in use by another korvo program; nothing was done\n";
inline const std::string restoredLine =
    "korvo.jnl: the catalog was restored to its state before an interrupted run\n";
// A korvo.cmd whose run changes korvo.cfg and records of both databases it opens.
inline const std::string commands = "MOVE MUSIC BEFORE UTILS\nSWAP GAMES WITH COMMS\nDELETE HAMRADIO\n";

// The setting of the wait for the lock.
inline std::string lockTimeout(int seconds) {
    return "KORVO_LOCK_TIMEOUT=" + std::to_string(seconds);
}

// Makes a small sample catalog in parent/name with a korvo.cmd beside it; returns its directory.
inline std::string makeCatalog(const std::string& parent, const std::string& name = "c",
                               const std::string& seed = "3") {
    const ProgramRun made =
        runProgram(MKCATALOG_PATH, {name, "--files", "120", "--volumes", "4", "--seed", seed}, parent);
    EXPECT_EQ(made.exitCode, 0) << made.errors;
    const std::string catalog = parent + "/" + name;
    writeFile(catalog + "/korvo.cmd", commands);
    return catalog;
}

// korvo.cfg and every database file of a catalog, by path inside it.
inline std::map<std::string, std::string> catalogFiles(const std::string& directory) {
    std::map<std::string, std::string> files{{"korvo.cfg", readFile(directory + "/korvo.cfg")}};
    for (const char* folder : {"FILES", "CATALOG"}) {
        for (const std::string& name : directoryNames(directory + "/" + folder)) {
            files[std::string(folder) + "/" + name] = readFile(directory + "/" + folder + "/" + name);
        }
    }
    return files;
}

// A lock on a catalog held by the test, as another program of the suite would hold it.
class HeldLock {
  public:
    HeldLock(const std::string& catalog, int operation)
        : descriptor_(open(catalog.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(descriptor_, 0);
        EXPECT_EQ(flock(descriptor_, operation | LOCK_NB), 0);
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void release() {
        if (descriptor_ >= 0) {
            close(descriptor_);
            descriptor_ = -1;
        }
    }

  private:
    int descriptor_;
};

} // namespace concurrency
