/*
 * Collects each group's rows into a pending string. addRow closes a page when the next row would
 * exceed the group's limits and hands the page to the sink through handOut. When pending rows
 * across all groups pass the budget, spill appends each group's pending bytes to one nameless file
 * and records their offset and size as chunks. handOut rebuilds a page from its chunks plus its
 * pending rows in the shared rows buffer. failed latches: after it is set, addRow returns 0 and
 * finishGroups stops; closeSpill releases the file.
 */
#include "tools/kor2html/groups.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// pwrite at an explicit offset needs no seek. Partial writes loop, EINTR retries, and a zero-byte
// write counts as failure so the loop cannot spin.
bool writeSpill(PageGroups& groups, const std::string& bytes, uint64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = pwrite(groups.spillFd, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// The chunk is appended after what out already holds: out is grown first, then filled in place.
bool readSpill(PageGroups& groups, const PageGroup::Chunk& chunk, std::string& out) {
    const size_t start = out.size();
    out.resize(start + chunk.size);
    size_t done = 0;
    while (done < chunk.size) {
        const ssize_t read = pread(groups.spillFd, out.data() + start + done, chunk.size - done,
                                   static_cast<off_t>(chunk.offset + done));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return false;
        }
        done += static_cast<size_t>(read);
    }
    return true;
}

// Moves the pending rows of every group to the spill file.
bool spill(PageGroups& groups) {
    if (groups.spillFd < 0) {
        // A file without a name in the site's directory: nothing of it is left after any exit.
        groups.spillFd = open(groups.spillDirectory.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
        if (groups.spillFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without nameless files: a name that goes as soon as the file is open.
            const std::string name = groups.spillDirectory + "/.kor2html-spill";
            // Removing a leftover of this name first lets O_EXCL succeed; the unlink after opening
            // drops the name again.
            unlink(name.c_str());
            groups.spillFd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (groups.spillFd >= 0) {
                unlink(name.c_str());
            }
        }
        if (groups.spillFd < 0) {
            return false;
        }
    }
    for (PageGroup& group : groups.groups) {
        if (group.pending.empty()) {
            continue;
        }
        // Chunks go to the file's end: spillSize is the next free offset.
        if (!writeSpill(groups, group.pending, groups.spillSize)) {
            return false;
        }
        group.spilled.push_back({groups.spillSize, group.pending.size()});
        groups.spillSize += group.pending.size();
        groups.spilledBytes += group.pending.size();
        // Swapping with an empty string frees the capacity, which clear() would keep.
        std::string().swap(group.pending); // the memory goes too
    }
    // Every group's pending is now empty, so the in-memory total is zero.
    groups.pendingBytes = 0;
    return true;
}

// Hands out the page in progress of a group and starts the next one.
bool handOut(PageGroups& groups, size_t index, bool last) {
    PageGroup& group = groups.groups[index];
    // Rows that were never spilled are handed out where they are.
    const std::string* rows = &group.pending;
    // Spilled chunks hold the page's earlier rows in file order and pending holds the latest, so
    // concatenating them keeps the row order.
    if (!group.spilled.empty()) {
        groups.rows.clear();
        for (const PageGroup::Chunk& chunk : group.spilled) {
            if (!readSpill(groups, chunk, groups.rows)) {
                return false;
            }
        }
        groups.rows += group.pending;
        rows = &groups.rows;
    }
    // The group's pending bytes stop counting toward the budget once the page is handed out.
    groups.pendingBytes -= group.pending.size();
    if (!groups.sink(index, group.page, last, *rows)) {
        return false;
    }
    std::string().swap(group.pending);
    group.spilled.clear();
    ++group.page;
    group.pageRows = 0;
    group.pageBytes = 0;
    return true;
}

} // namespace

uint32_t addRow(PageGroups& groups, size_t index, std::string_view row) {
    if (groups.failed) {
        return 0;
    }
    PageGroup& group = groups.groups[index];
    // The pageRows > 0 test means a page's first row always goes in, even one larger than
    // rowBytes, so no page is handed out empty. With pageSize 500, the 501st row closes page 1 and
    // lands on page 2.
    if (group.pageRows > 0 &&
        (group.pageRows >= group.limits.pageSize || group.pageBytes + row.size() > group.limits.rowBytes)) {
        if (!handOut(groups, index, false)) {
            groups.failed = true;
            return 0;
        }
    }
    group.pending += row;
    ++group.pageRows;
    group.pageBytes += row.size();
    ++group.files;
    groups.pendingBytes += row.size();
    // The budget is checked after the row is in, so memory can pass it by at most one row before
    // spilling.
    if (groups.pendingBytes > groups.budget && !spill(groups)) {
        groups.failed = true;
        return 0;
    }
    // group.page already reflects any handout above, so this is the row's own page.
    return group.page;
}

bool finishGroups(PageGroups& groups) {
    // Every group is handed out with last set, including groups with no rows, which get an empty
    // page 1.
    for (size_t index = 0; index < groups.groups.size() && !groups.failed; ++index) {
        if (!handOut(groups, index, true)) {
            groups.failed = true;
        }
    }
    return !groups.failed;
}

void closeSpill(PageGroups& groups) {
    if (groups.spillFd >= 0) {
        close(groups.spillFd);
        // Resetting to -1 makes a second call do nothing.
        groups.spillFd = -1;
    }
}
