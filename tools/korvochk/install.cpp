/*
 * Carries out the repair that install.h describes. installRebuiltDatabase syncs the rebuilt files,
 * records the decision with writePlan and hands the plan to carryOut. carryOut does the renames,
 * syncs the directory and deletes the plan. finishInterruptedRepair reads a plan back with
 * readPlan: a complete one goes to the same carryOut, whose steps each skip work already done, so
 * a cut run can simply be repeated; otherwise it deletes the temporary databases through
 * deleteTemporary.
 */
#include "tools/korvochk/install.h"

#include "platform/files.h"

#include <sstream>
#include <vector>

namespace {

constexpr const char* planName = "korvochk.jnl";
constexpr const char* planHeading = "KORVOCHK REPAIR 1";
constexpr const char* planEnd = "END";

struct Plan {
    std::string path;
    std::string temporary;
    // keepNumber is the n of the kept names and must be above 0 for readPlan to accept the plan;
    // hadData and hadIndex tell carryOut which damaged files to rename.
    int keepNumber = 0;
    bool hadData = false;
    bool hadIndex = false;
};

std::string keptName(const std::string& file, int number) {
    return file + ".BAD" + std::to_string(number);
}

// The plan is written, synced and closed, then its directory is synced so that its name survives a
// crash too; the repair counts as decided only when every step succeeds.
bool writePlan(const Plan& plan) {
    std::ostringstream text;
    text << planHeading << '\n'
         << plan.path << '\n'
         << plan.temporary << '\n'
         << plan.keepNumber << ' ' << (plan.hadData ? 1 : 0) << ' ' << (plan.hadIndex ? 1 : 0) << '\n'
         << planEnd << '\n';
    const std::string bytes = text.str();
    const int fd = fileCreate(planName);
    if (fd < 0) {
        return false;
    }
    const bool written = fileWrite(fd, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                             static_cast<int32_t>(bytes.size()) &&
                         fileSync(fd) == 0;
    return fileClose(fd) == 0 && written && fileSyncDirectory(planName) == 0;
}

// Reads the plan file: 1 complete, 0 none, -1 present but cut or unreadable.
int readPlan(Plan& plan) {
    if (!fileExists(planName)) {
        return 0;
    }
    const int fd = fileOpen(planName);
    if (fd < 0) {
        return -1;
    }
    std::string bytes(4096, '\0');
    const int32_t got = fileRead(fd, bytes.data(), static_cast<uint32_t>(bytes.size()));
    fileClose(fd);
    if (got <= 0) {
        return -1;
    }
    bytes.resize(static_cast<size_t>(got));
    std::istringstream text(bytes);
    std::string heading, numbers, end;
    std::getline(text, heading);
    std::getline(text, plan.path);
    std::getline(text, plan.temporary);
    std::getline(text, numbers);
    std::getline(text, end);
    int hadData = 0, hadIndex = 0;
    std::istringstream(numbers) >> plan.keepNumber >> hadData >> hadIndex;
    plan.hadData = hadData == 1;
    plan.hadIndex = hadIndex == 1;
    // text.good() stays true only when the END line ended with its newline: a plan cut inside that
    // line sets end-of-file and gives -1, as do an empty path or temporary path and a number not
    // above 0.
    const bool complete = text.good() && heading == planHeading && end == planEnd && !plan.path.empty() &&
                          !plan.temporary.empty() && plan.keepNumber > 0;
    return complete ? 1 : -1;
}

// Does the renames of a decided repair, each only when it has not been done yet: first the damaged
// files to their kept names, then the rebuilt files to the database's names. The damaged files are
// all kept before a rebuilt file takes a name, so a name that exists while its kept name does not is
// always a damaged file.
bool carryOut(const Plan& plan, std::string& error) {
    const std::string data = plan.path + ".DB";
    const std::string index = plan.path + ".IDX";
    // A file whose kept name already exists was renamed on an earlier, interrupted pass, so it is
    // left alone; the name may now hold the rebuilt file. A file absent when the plan was made is
    // skipped.
    for (const auto& [file, had] : {std::pair{data, plan.hadData}, std::pair{index, plan.hadIndex}}) {
        const std::string kept = keptName(file, plan.keepNumber);
        if (had && !fileExists(kept) && fileRename(file, kept) != 0) {
            error = "cannot rename " + file + " to " + kept;
            return false;
        }
    }
    // A rebuilt file missing under its temporary name has already taken the database's name; a
    // failed rename leaves the plan for the next run.
    for (const char* extension : {".DB", ".IDX"}) {
        const std::string rebuilt = plan.temporary + extension;
        const std::string target = plan.path + extension;
        if (fileExists(rebuilt) && fileRename(rebuilt, target) != 0) {
            error = "cannot rename " + rebuilt + " to " + target;
            return false;
        }
    }
    // The renames are made durable before the plan is deleted; the other order could leave a crash
    // with no plan and renames not yet on disk.
    if (fileSyncDirectory(data) != 0) {
        error = "cannot sync the directory of " + data;
        return false;
    }
    if (fileDelete(planName) != 0 || fileSyncDirectory(planName) != 0) {
        error = std::string("cannot delete ") + planName;
        return false;
    }
    return true;
}

bool syncFile(const std::string& name) {
    const int fd = fileOpen(name);
    if (fd < 0) {
        return false;
    }
    const bool synced = fileSync(fd) == 0;
    return fileClose(fd) == 0 && synced;
}

// Deletes the temporary database beside path, if any; true when none is left.
bool deleteTemporary(const std::string& path) {
    const std::string temporary = temporaryDatabasePath(path);
    bool deleted = false;
    for (const char* extension : {".DB", ".IDX"}) {
        if (fileExists(temporary + extension)) {
            if (fileDelete(temporary + extension) != 0) {
                return false;
            }
            deleted = true;
        }
    }
    return !deleted || fileSyncDirectory(temporary + ".DB") == 0;
}

} // namespace

// Keeps everything up to and including the last ':', '\' or '/'. Example: C:\BBS\FILES gives
// C:\BBS\chktmp, C:FILES gives C:chktmp and FILES gives chktmp.
std::string temporaryDatabasePath(const std::string& path) {
    const size_t separator = path.find_last_of(":\\/");
    return path.substr(0, separator == std::string::npos ? 0 : separator + 1) + "chktmp";
}

bool installRebuiltDatabase(const std::string& path, const std::string& temporary, std::string& kept,
                            std::string& error) {
    // Whether the damaged files exist is taken before any rename. The loop picks the smallest n
    // free for both names: with FILES.DB.BAD1 and FILES.IDX.BAD2 present, 1 and 2 are skipped and
    // n is 3.
    Plan plan{path, temporary, 1, fileExists(path + ".DB"), fileExists(path + ".IDX")};
    while (fileExists(keptName(path + ".DB", plan.keepNumber)) ||
           fileExists(keptName(path + ".IDX", plan.keepNumber))) {
        ++plan.keepNumber;
    }
    // Everything the renames put in place must be on disk before the plan decides the repair.
    if (!syncFile(temporary + ".DB") || !syncFile(temporary + ".IDX") ||
        fileSyncDirectory(temporary + ".DB") != 0) {
        error = "cannot sync the rebuilt database " + temporary;
        return false;
    }
    if (!writePlan(plan)) {
        error = std::string("cannot write ") + planName;
        fileDelete(planName);
        return false;
    }
    if (!carryOut(plan, error)) {
        return false;
    }
    kept.clear();
    if (plan.hadData) {
        kept = keptName(path + ".DB", plan.keepNumber);
    }
    if (plan.hadIndex) {
        kept += (kept.empty() ? "" : ", ") + keptName(path + ".IDX", plan.keepNumber);
    }
    return true;
}

int finishInterruptedRepair(const std::string& filesPath, const std::string& catalogPath,
                            std::string& message) {
    Plan plan;
    const int state = readPlan(plan);
    // A complete plan means the repair was decided, so it is finished rather than undone, and its
    // temporary files are not deleted.
    if (state == 1) {
        if (!carryOut(plan, message)) {
            message = "cannot finish the interrupted repair of " + plan.path + ": " + message;
            return -1;
        }
        message = "finished the interrupted repair of " + plan.path;
        return 1;
    }
    // No decided repair: a rebuilt database left beside a database never took its place.
    bool leftovers = state == -1;
    for (const std::string& path : {filesPath, catalogPath}) {
        const std::string temporary = temporaryDatabasePath(path);
        leftovers = leftovers || fileExists(temporary + ".DB") || fileExists(temporary + ".IDX");
        if (!deleteTemporary(path)) {
            message = "cannot delete the unfinished rebuilt database " + temporary;
            return -1;
        }
    }
    // The cut plan is deleted only after the temporary databases, so a failure in between leaves
    // it for the next run to see again.
    if (state == -1 && (fileDelete(planName) != 0 || fileSyncDirectory(planName) != 0)) {
        message = std::string("cannot delete the cut ") + planName;
        return -1;
    }
    if (leftovers) {
        message = "removed an unfinished repair";
        return 1;
    }
    // 0 only when there was no plan file and neither directory held a temporary database.
    return 0;
}
