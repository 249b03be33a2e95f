// The rows of the pages of every category and volume, cut into pages as they come. The files come
// in name order and each goes to every group it belongs to, so a group's rows come in name order
// too: a page is complete, and is handed out to be written, as soon as the first row of the next
// page comes; the last page of each group when the walk has ended. What is held is the page in
// progress of each group; when those together pass a budget, they move to a spill file, from which
// each page takes its rows back when it is complete. So the memory stays the same for a catalog of
// any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where a page ends: after pageSize rows, or before a row that would take its rows past rowBytes.
struct PageLimits {
    uint32_t pageSize = 500;
    size_t rowBytes = 900000;
};

// One group of pages: a category or a volume.
struct PageGroup {
    PageLimits limits;
    uint32_t files = 0;    // rows added
    uint32_t page = 1;     // the page in progress, from 1
    uint32_t pageRows = 0; // rows of the page in progress
    size_t pageBytes = 0;  // their bytes, spilled ones included
    std::string pending;   // the rows of the page in progress that are not spilled
    struct Chunk {
        uint64_t offset;
        size_t size;
    };
    std::vector<Chunk> spilled; // the page's rows in the spill file, in order
};

// Called with a complete page: the group, its number, whether another page follows, and its rows.
// False when the page cannot be written: the walk stops.
using PageSink = std::function<bool(size_t group, uint32_t page, bool last, const std::string& rows)>;

struct PageGroups {
    std::vector<PageGroup> groups;
    PageSink sink;
    size_t budget = 16u << 20; // bytes of pending rows held in memory at most
    size_t pendingBytes = 0;
    int spillFd = -1; // a file without a name, made on the first spill
    std::string spillDirectory;
    uint64_t spillSize = 0;
    uint64_t spilledBytes = 0; // over the whole run
    bool failed = false;       // a spill or a page failed
    std::string rows;          // the rows of the page being handed out
};

// Adds a row to a group. Returns the number of the page the row lands on, or 0 after a failure.
uint32_t addRow(PageGroups& groups, size_t group, std::string_view row);

// Hands out the last page of every group (page 1 without rows for a group without files). False
// after a failure.
bool finishGroups(PageGroups& groups);

// Closes the spill file.
void closeSpill(PageGroups& groups);
