// The fault layer: counts the calls of the file services, meets the armed fault at its call, and for a
// power loss remembers what a real disk could still lose, so that it can put it back before the
// process ends.
#include "platform/faults.h"

#include "platform/faultseam.h"
#include "platform/host.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

bool faultWatching = true;

namespace {

constexpr uint64_t sectorBytes = 512;

constexpr const char* callNames[faultCallKinds] = {"any",  "open",    "create", "read",   "write", "truncate",
                                                   "sync", "syncdir", "rename", "unlink", "close", "lock"};

// A file written since its last sync: its size then, and the bytes then of every sector written
// since (cut at that size: a sector past it held nothing). The layer's own descriptor reaches the
// file whatever its name has become.
struct FileShadow {
    int fd = -1;
    uint64_t syncedSize = 0;
    std::map<uint64_t, std::string> sectors;
};

// A change of a directory not yet made durable by a sync of that directory. A replaced or deleted
// file is kept under a backup name (a hard link in the same directory) until then.
struct EntryChange {
    enum Kind { created, renamed, deleted } kind;
    std::string directory; // resolved, to match the directory a sync names
    std::string path;      // the file's name after the change
    std::string from;      // renamed: the name before
    std::string backup;    // renamed over an existing file, or deleted: where that file is kept
};

struct FaultState {
    bool started = false; // the environment was consulted, or the layer armed in-process
    bool armed = false;   // calls are counted (and a fault may be set)
    FaultPlan plan;
    FaultCounts counts{};
    std::string countPath;
    std::map<std::pair<dev_t, ino_t>, FileShadow> shadows;
    std::vector<EntryChange> changes;
    uint64_t backupSerial = 0;
};

FaultState state;

enum class Step { go, fail, shortWrite, crashBefore, crashAfter, pause, powerLoss };

[[noreturn]] void endProcess() {
    raise(SIGKILL);
    _exit(137);
}

[[noreturn]] void badSetting(std::string_view setting) {
    std::fprintf(stderr, "KORVO_FAULTS: cannot use \"%.*s\"\n", static_cast<int>(setting.size()),
                 setting.data());
    _exit(125);
}

bool parseNumber(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

void parseSetting(std::string_view setting, FaultPlan& plan) {
    const size_t equals = setting.find('=');
    const std::string_view key = setting.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? "" : setting.substr(equals + 1);
    if (key == "repeat" && equals == std::string_view::npos) {
        plan.repeat = true;
    } else if (key == "fault") {
        static constexpr std::pair<std::string_view, FaultAction> actions[] = {
            {"fail", FaultAction::fail},
            {"short", FaultAction::shortWrite},
            {"crash-before", FaultAction::crashBefore},
            {"crash-after", FaultAction::crashAfter},
            {"pause", FaultAction::pause},
            {"power-loss", FaultAction::powerLoss}};
        const auto* found = std::find_if(std::begin(actions), std::end(actions),
                                         [&](const auto& action) { return action.first == value; });
        if (found == std::end(actions)) {
            badSetting(setting);
        }
        plan.action = found->second;
    } else if (key == "call") {
        const auto* found = std::find(std::begin(callNames), std::end(callNames), value);
        if (found == std::end(callNames)) {
            badSetting(setting);
        }
        plan.call = static_cast<FaultCall>(found - std::begin(callNames));
    } else if (key == "error") {
        if (value == "EIO") {
            plan.error = EIO;
        } else if (value == "ENOSPC") {
            plan.error = ENOSPC;
        } else if (value == "ENOLCK") {
            plan.error = ENOLCK;
        } else {
            badSetting(setting);
        }
    } else if (key == "at") {
        if (!parseNumber(value, plan.at)) {
            badSetting(setting);
        }
    } else if (key == "seed") {
        if (!parseNumber(value, plan.seed)) {
            badSetting(setting);
        }
    } else if (key == "count" && !value.empty()) {
        state.countPath.assign(value);
    } else {
        badSetting(setting);
    }
}

// Writes the counts for KORVO_FAULTS=count=PATH at a normal exit, straight to the host.
void writeCounts() {
    std::string text;
    for (int kind = 0; kind < faultCallKinds; ++kind) {
        text += callNames[kind];
        text += ' ';
        text += std::to_string(state.counts[static_cast<size_t>(kind)]);
        text += '\n';
    }
    const int fd = hostCreate(state.countPath);
    if (fd >= 0) {
        hostWrite(fd, text.data(), static_cast<uint32_t>(text.size()));
        hostClose(fd);
    }
}

void forgetTracking();

// Whether calls are counted: on the first call, reads KORVO_FAULTS; when it arms nothing, the seam's
// flag is cleared so that later calls go straight to the host.
bool watching() {
    if (!state.started) {
        state.started = true;
        const char* settings = std::getenv("KORVO_FAULTS");
        if (settings != nullptr && *settings != '\0') {
            FaultPlan plan;
            std::string_view rest(settings);
            while (!rest.empty()) {
                const size_t comma = rest.find(',');
                parseSetting(rest.substr(0, comma), plan);
                rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            }
            state.plan = plan;
            state.armed = true;
            // A normal exit drops the backups of a power-loss plan that never met its call.
            std::atexit([] {
                forgetTracking();
                if (!state.countPath.empty()) {
                    writeCounts();
                }
            });
        }
    }
    faultWatching = state.armed;
    return state.armed;
}

// Counts a call and says what happens to it.
Step meet(FaultCall kind) {
    ++state.counts[static_cast<size_t>(FaultCall::any)];
    ++state.counts[static_cast<size_t>(kind)];
    const FaultPlan& plan = state.plan;
    if (plan.action == FaultAction::none || plan.at == 0) {
        return Step::go;
    }
    const FaultCall aim = plan.action == FaultAction::shortWrite ? FaultCall::write : plan.call;
    if (aim != FaultCall::any && aim != kind) {
        return Step::go;
    }
    const uint64_t number = state.counts[static_cast<size_t>(aim)];
    if (number > plan.at && plan.repeat &&
        (plan.action == FaultAction::fail || plan.action == FaultAction::shortWrite)) {
        return Step::fail;
    }
    if (number != plan.at) {
        return Step::go;
    }
    switch (plan.action) {
    case FaultAction::none:
        return Step::go;
    case FaultAction::fail:
        return Step::fail;
    case FaultAction::shortWrite:
        return Step::shortWrite;
    case FaultAction::crashBefore:
        return Step::crashBefore;
    case FaultAction::crashAfter:
        return Step::crashAfter;
    case FaultAction::pause:
        return Step::pause;
    case FaultAction::powerLoss:
        return Step::powerLoss;
    }
    return Step::go;
}

bool tracking() {
    return state.armed && state.plan.action == FaultAction::powerLoss;
}

// --- Power loss ---------------------------------------------------------------------------------

// The shadow of the file behind fd, made on its first change since it was synced (or since the layer
// was armed: what existed then counts as durable).
FileShadow* shadowOf(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    const auto key = std::make_pair(info.st_dev, info.st_ino);
    auto found = state.shadows.find(key);
    if (found != state.shadows.end()) {
        return &found->second;
    }
    // A descriptor of its own, for reading the old bytes and putting them back: the program's may be
    // write-only or appending, and is closed when the program is done with it.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    FileShadow shadow;
    shadow.fd = open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (shadow.fd < 0) {
        return nullptr;
    }
    shadow.syncedSize = static_cast<uint64_t>(info.st_size);
    return &state.shadows.emplace(key, std::move(shadow)).first->second;
}

// Remembers the bytes at the last sync of every sector in [offset, end) not remembered yet.
void rememberSectors(FileShadow& shadow, uint64_t offset, uint64_t end) {
    for (uint64_t sector = offset / sectorBytes; sector * sectorBytes < end; ++sector) {
        if (shadow.sectors.count(sector) != 0) {
            continue;
        }
        const uint64_t start = sector * sectorBytes;
        std::string old;
        if (start < shadow.syncedSize) {
            old.resize(std::min(sectorBytes, shadow.syncedSize - start));
            const ssize_t got = pread(shadow.fd, old.data(), old.size(), static_cast<off_t>(start));
            old.resize(got < 0 ? 0 : static_cast<size_t>(got));
        }
        shadow.sectors.emplace(sector, std::move(old));
    }
}

void rememberWrite(int fd, int64_t offset, uint64_t count) {
    FileShadow* shadow = shadowOf(fd);
    if (shadow == nullptr || count == 0) {
        return;
    }
    uint64_t start = static_cast<uint64_t>(offset);
    if (offset < 0) {
        struct stat info;
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_APPEND) != 0 && fstat(fd, &info) == 0) {
            start = static_cast<uint64_t>(info.st_size);
        } else {
            const off_t position = lseek(fd, 0, SEEK_CUR);
            start = position < 0 ? 0 : static_cast<uint64_t>(position);
        }
    }
    rememberSectors(*shadow, start, start + count);
}

// Before a file's size changes to size: the sectors the cut loses.
void rememberCut(int fd, uint64_t size) {
    FileShadow* shadow = shadowOf(fd);
    struct stat info;
    if (shadow == nullptr || fstat(fd, &info) != 0) {
        return;
    }
    const uint64_t end = std::min(static_cast<uint64_t>(info.st_size), shadow->syncedSize);
    if (size < end) {
        rememberSectors(*shadow, size, end);
    }
}

std::string resolvedDirectory(const std::string& path) {
    char* real = realpath(hostDirectory(path).c_str(), nullptr);
    if (real == nullptr) {
        return hostDirectory(path);
    }
    std::string directory(real);
    std::free(real);
    return directory;
}

// Keeps the file at path under a new name in its directory; "" when there is no such file.
std::string keepBackup(const std::string& path) {
    const std::string directory = hostDirectory(path);
    const std::string backup =
        directory + "/.korvo-fault-" + std::to_string(getpid()) + "-" + std::to_string(++state.backupSerial);
    return link(path.c_str(), backup.c_str()) == 0 ? backup : std::string();
}

void forgetTracking() {
    for (auto& [key, shadow] : state.shadows) {
        close(shadow.fd);
    }
    state.shadows.clear();
    for (const EntryChange& change : state.changes) {
        if (!change.backup.empty()) {
            unlink(change.backup.c_str());
        }
    }
    state.changes.clear();
}

// A seeded generator for the part a power loss keeps (splitmix64).
struct Chance {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    bool coin() { return (next() & 1) != 0; }
};

void putBack(FileShadow& shadow, Chance* chance) {
    struct stat info;
    if (fstat(shadow.fd, &info) != 0) {
        return;
    }
    const uint64_t current = static_cast<uint64_t>(info.st_size);
    const uint64_t size = chance != nullptr && chance->coin() ? current : shadow.syncedSize;
    if (ftruncate(shadow.fd, static_cast<off_t>(size)) != 0) {
        return;
    }
    for (const auto& [sector, old] : shadow.sectors) {
        if (chance != nullptr && chance->coin()) {
            continue;
        }
        const uint64_t start = sector * sectorBytes;
        if (start >= size) {
            continue;
        }
        // What the sector held at the sync, and nothing (zeros) past the size it had then.
        std::string bytes = old;
        bytes.resize(std::min(sectorBytes, size - start), '\0');
        if (pwrite(shadow.fd, bytes.data(), bytes.size(), static_cast<off_t>(start)) < 0) {
            return;
        }
    }
}

void undo(const EntryChange& change) {
    switch (change.kind) {
    case EntryChange::created:
        unlink(change.path.c_str());
        break;
    case EntryChange::renamed:
        rename(change.path.c_str(), change.from.c_str());
        if (!change.backup.empty()) {
            rename(change.backup.c_str(), change.path.c_str());
        }
        break;
    case EntryChange::deleted:
        rename(change.backup.c_str(), change.path.c_str());
        break;
    }
}

[[noreturn]] void losePower() {
    Chance chance{state.plan.seed};
    Chance* random = state.plan.seed != 0 ? &chance : nullptr;
    for (auto& [key, shadow] : state.shadows) {
        putBack(shadow, random);
    }
    // A journalling file system keeps its directory changes in order: a first part survives.
    const size_t kept =
        random != nullptr ? static_cast<size_t>(chance.next() % (state.changes.size() + 1)) : 0;
    for (size_t i = state.changes.size(); i > kept; --i) {
        undo(state.changes[i - 1]);
    }
    for (size_t i = 0; i < kept; ++i) {
        if (!state.changes[i].backup.empty()) {
            unlink(state.changes[i].backup.c_str());
        }
    }
    endProcess();
}

// Makes the faults of a step that end or fail the call before it is made; true when the call goes
// ahead (crashAfter is left to the caller).
bool beforeCall(Step step) {
    switch (step) {
    case Step::fail:
        errno = state.plan.error;
        return false;
    case Step::crashBefore:
        endProcess();
    case Step::pause:
        raise(SIGSTOP);
        break;
    case Step::powerLoss:
        losePower();
    case Step::go:
    case Step::shortWrite:
    case Step::crashAfter:
        break;
    }
    return true;
}

template <typename Result> Result afterCall(Step step, Result result) {
    if (step == Step::crashAfter) {
        endProcess();
    }
    return result;
}

} // namespace

int faultedOpen(FaultCall kind, const std::string& path, int (*open)(const std::string&)) {
    if (!watching()) {
        return open(path);
    }
    const Step step = meet(kind);
    if (!beforeCall(step)) {
        return -1;
    }
    if (!tracking() || kind != FaultCall::create) {
        return afterCall(step, open(path));
    }
    struct stat info;
    const bool existed = stat(path.c_str(), &info) == 0;
    if (existed && open == hostCreate) {
        // Creating an existing file cuts it to nothing: its bytes until then may come back.
        const int old = hostOpen(path);
        if (old >= 0) {
            rememberCut(old, 0);
            close(old);
        }
    }
    const int fd = open(path);
    if (fd >= 0 && !existed) {
        state.changes.push_back({EntryChange::created, resolvedDirectory(path), path, {}, {}});
    }
    return afterCall(step, fd);
}

int32_t faultedRead(int fd, int64_t offset, void* buffer, uint32_t count) {
    auto read = [&] {
        return offset < 0 ? hostRead(fd, buffer, count)
                          : hostReadAt(fd, static_cast<uint32_t>(offset), buffer, count);
    };
    if (!watching()) {
        return read();
    }
    const Step step = meet(FaultCall::read);
    return beforeCall(step) ? afterCall(step, read()) : -1;
}

int32_t faultedWrite(int fd, int64_t offset, const void* buffer, uint32_t count) {
    auto write = [&](uint32_t bytes) {
        return offset < 0 ? hostWrite(fd, buffer, bytes)
                          : hostWriteAt(fd, static_cast<uint32_t>(offset), buffer, bytes);
    };
    if (!watching()) {
        return write(count);
    }
    const Step step = meet(FaultCall::write);
    if (!beforeCall(step)) {
        return -1;
    }
    const uint32_t bytes = step == Step::shortWrite ? count / 2 : count;
    if (tracking()) {
        rememberWrite(fd, offset, bytes);
    }
    if (step == Step::shortWrite) {
        if (bytes > 0 && write(bytes) < 0) {
            return -1;
        }
        errno = state.plan.error;
        return -1;
    }
    return afterCall(step, write(bytes));
}

int faultedClose(int fd) {
    if (!watching()) {
        return hostClose(fd);
    }
    const Step step = meet(FaultCall::close);
    if (step == Step::fail) {
        // The host releases the descriptor even when its close fails.
        hostClose(fd);
    }
    return beforeCall(step) ? afterCall(step, hostClose(fd)) : -1;
}

int faultedLock(int fd, FileLock lock) {
    if (!watching()) {
        return hostLock(fd, lock);
    }
    const Step step = meet(FaultCall::lock);
    return beforeCall(step) ? afterCall(step, hostLock(fd, lock)) : -1;
}

int faultedDelete(const std::string& path) {
    if (!watching()) {
        return hostDelete(path);
    }
    const Step step = meet(FaultCall::unlink);
    if (!beforeCall(step)) {
        return -1;
    }
    if (!tracking()) {
        return afterCall(step, hostDelete(path));
    }
    const std::string backup = keepBackup(path);
    const int result = hostDelete(path);
    if (result == 0 && !backup.empty()) {
        state.changes.push_back({EntryChange::deleted, resolvedDirectory(path), path, {}, backup});
    } else if (!backup.empty()) {
        unlink(backup.c_str());
    }
    return afterCall(step, result);
}

int faultedRename(const std::string& from, const std::string& to, bool replace) {
    auto rename = [&] { return replace ? hostReplace(from, to) : hostRename(from, to); };
    if (!watching()) {
        return rename();
    }
    const Step step = meet(FaultCall::rename);
    if (!beforeCall(step)) {
        return -1;
    }
    if (!tracking()) {
        return afterCall(step, rename());
    }
    const std::string backup = replace ? keepBackup(to) : std::string();
    const int result = rename();
    if (result == 0) {
        state.changes.push_back({EntryChange::renamed, resolvedDirectory(to), to, from, backup});
    } else if (!backup.empty()) {
        unlink(backup.c_str());
    }
    return afterCall(step, result);
}

int faultedTruncate(int fd, uint32_t size) {
    if (!watching()) {
        return hostTruncate(fd, size);
    }
    const Step step = meet(FaultCall::truncate);
    if (!beforeCall(step)) {
        return -1;
    }
    if (tracking()) {
        rememberCut(fd, size);
    }
    return afterCall(step, hostTruncate(fd, size));
}

int faultedSync(int fd) {
    if (!watching()) {
        return hostSync(fd);
    }
    const Step step = meet(FaultCall::sync);
    if (!beforeCall(step)) {
        return -1;
    }
    const int result = hostSync(fd);
    struct stat info;
    if (result == 0 && tracking() && fstat(fd, &info) == 0) {
        auto found = state.shadows.find(std::make_pair(info.st_dev, info.st_ino));
        if (found != state.shadows.end()) {
            found->second.syncedSize = static_cast<uint64_t>(info.st_size);
            found->second.sectors.clear();
        }
    }
    return afterCall(step, result);
}

int faultedSyncAll(int fd) {
    if (!watching()) {
        return hostSyncAll(fd);
    }
    const Step step = meet(FaultCall::sync);
    if (!beforeCall(step)) {
        return -1;
    }
    const int result = hostSyncAll(fd);
    struct stat info;
    if (result == 0 && tracking() && fstat(fd, &info) == 0) {
        for (auto& [key, shadow] : state.shadows) {
            struct stat now;
            if (key.first == info.st_dev && shadow.fd >= 0 && fstat(shadow.fd, &now) == 0) {
                shadow.syncedSize = static_cast<uint64_t>(now.st_size);
                shadow.sectors.clear();
            }
        }
    }
    return afterCall(step, result);
}

int faultedSyncDirectory(const std::string& path) {
    if (!watching()) {
        return hostSyncDirectory(path);
    }
    const Step step = meet(FaultCall::syncDirectory);
    if (!beforeCall(step)) {
        return -1;
    }
    const int result = hostSyncDirectory(path);
    if (result == 0 && tracking()) {
        const std::string directory = resolvedDirectory(path);
        std::erase_if(state.changes, [&](const EntryChange& change) {
            if (change.directory != directory) {
                return false;
            }
            if (!change.backup.empty()) {
                unlink(change.backup.c_str());
            }
            return true;
        });
    }
    return afterCall(step, result);
}

void faultArm(const FaultPlan& plan) {
    forgetTracking();
    state.started = true;
    state.armed = true;
    state.plan = plan;
    state.counts = {};
    faultWatching = true;
}

void faultDisarm() {
    forgetTracking();
    state.started = true;
    state.armed = false;
    state.plan = {};
    faultWatching = false;
}

FaultCounts faultCounts() {
    return state.counts;
}

const char* faultCallName(FaultCall call) {
    return callNames[static_cast<size_t>(call)];
}
