/*
 * Takes the catalog lock through catalogLock and, before korvo.cfg is read, plays back any journal
 * left by an interrupted run. loadConfig runs lockCatalog, then recoverJournal under the exclusive
 * lock, then loadCatalogConfig. Each failure becomes one line on standard error and the caller's
 * exit code. The order matters: the lock is held before any playback, and playback ends before the
 * configuration is read.
 */
#include "tools/common/config.h"

#include "platform/files.h"
#include "platform/journal.h"

#include "tools/common/listfile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Passed to catalogLock as its waiting callback; standard output is flushed first so this line
// follows anything already printed.
void sayWaiting() {
    std::fflush(stdout);
    std::fprintf(stderr, "the catalog is in use by another korvo program; waiting\n");
}

// The wait in milliseconds; false (with a message) when the variable holds no number of seconds.
bool lockWait(uint32_t& milliseconds) {
    const char* setting = std::getenv(catalogLockTimeoutVariable);
    uint32_t seconds = catalogLockDefaultSeconds;
    if (setting != nullptr) {
        const std::string_view text(setting);
        const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // For example "90" gives 90000 ms. "90s" is refused because end stops before the text's
        // end, and "-1" is refused because from_chars does not parse a minus sign for an unsigned
        // type. The cap keeps seconds * 1000 (at most 86,400,000) inside uint32_t.
        if (text.empty() || failure != std::errc() || end != text.data() + text.size() || seconds > 86400) {
            std::fprintf(stderr, "%s: not a number of seconds from 0 to 86400: \"%s\"\n",
                         catalogLockTimeoutVariable, setting);
            return false;
        }
    }
    milliseconds = seconds * 1000;
    return true;
}

// Plays back a hot journal; the caller holds the exclusive lock. False when it cannot be played back.
bool recoverJournal() {
    // Only restored prints a line; refused and failed return false, and loadConfig then exits with
    // codes.openFailed.
    switch (journalRecover(catalogJournalName)) {
    case JournalRecovery::none:
    case JournalRecovery::discarded:
        return true;
    case JournalRecovery::restored:
        std::fprintf(stderr, "korvo.jnl: the catalog was restored to its state before an interrupted run\n");
        return true;
    case JournalRecovery::refused:
        std::fprintf(stderr, "korvo.jnl: the journal names files outside this catalog; nothing was read or "
                             "written. A journal of an earlier build is played back where the catalog was "
                             "when its run was interrupted: move the catalog back there and run any korvo "
                             "program, or remove korvo.jnl to keep the catalog as it is\n");
        return false;
    case JournalRecovery::failed:
        break;
    }
    std::fprintf(stderr, "korvo.jnl: the catalog cannot be restored from the journal of an interrupted "
                         "run; nothing was read\n");
    return false;
}

} // namespace

bool lockCatalog(CatalogLockMode mode, std::string_view directory) {
    uint32_t wait = 0;
    if (!lockWait(wait)) {
        return false;
    }
    // The wait bound is read from the environment again on every call, including each lock change
    // inside loadConfig's journal loop.
    switch (catalogLock(directory, mode, wait, sayWaiting)) {
    case CatalogLockResult::locked:
        return true;
    case CatalogLockResult::busy:
        std::fprintf(stderr, "the catalog is still in use by another korvo program; nothing was done\n");
        return false;
    case CatalogLockResult::unsupported:
        std::fprintf(stderr,
                     "the catalog cannot be locked: its file system keeps no locks (%s); nothing was done\n",
                     std::strerror(errno));
        return false;
    case CatalogLockResult::failed:
        break;
    }
    // strerror reports errno as it stands once catalogLock has returned.
    std::fprintf(stderr, "the catalog cannot be locked: %s; nothing was done\n", std::strerror(errno));
    return false;
}

int loadConfig(CatalogConfig& config, ConfigLoadSteps steps, const ConfigExitCodes& codes,
               CatalogLockMode mode) {
    if (!lockCatalog(mode)) {
        return codes.locked;
    }
    if (mode == CatalogLockMode::exclusive) {
        if (!recoverJournal()) {
            return codes.openFailed;
        }
    } else {
        // A journal seen under the shared lock belongs to a run that ended without finishing: no writer
        // can hold the lock now. It is played back under the exclusive lock; changing back to the
        // shared lock may let a writer in, so the catalog is looked at again.
        while (fileExists(catalogJournalName)) {
            // The file is tested again after each playback because retaking the shared lock may
            // let a writer in, and that writer can leave a new journal.
            if (!lockCatalog(CatalogLockMode::exclusive)) {
                return codes.locked;
            }
            if (!recoverJournal()) {
                return codes.openFailed;
            }
            if (!lockCatalog(CatalogLockMode::shared)) {
                return codes.locked;
            }
        }
    }
    // errno is cleared so a stale value is not blamed; an open failure that leaves errno at 0 is
    // reported as EIO.
    errno = 0;
    const ConfigLoadResult result = loadCatalogConfig(config, steps);
    const int cause = errno != 0 ? errno : EIO;
    switch (result) {
    case ConfigLoadResult::loaded:
        break;
    case ConfigLoadResult::missing:
        // A missing file is always reported as ENOENT, whatever errno holds.
        printReason("korvo.cfg", ENOENT);
        return codes.missing;
    case ConfigLoadResult::openFailed:
        printReason("korvo.cfg", cause);
        return codes.openFailed;
    case ConfigLoadResult::part1Short:
        printReason("korvo.cfg", "shorter than part 1 (" + std::to_string(configPart1Size) + " bytes)");
        return codes.part1Short;
    case ConfigLoadResult::part2Short:
        printReason("korvo.cfg", "shorter than parts 1 and 2 (" + std::to_string(configSize) + " bytes)");
        return codes.part2Short;
    }
    // 0 means loaded; the lock stays held for the rest of the run.
    return 0;
}
