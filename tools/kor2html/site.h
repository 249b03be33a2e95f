// The site's directory as kor2html fills it. Every file is put in place whole: written under a
// temporary name beside its own ("NAME.kor2html-new"), synced and renamed over it, so that a reader
// or a mirror sees the old file or the new one, never a part. The new files are synced in batches,
// with one sync of the file system for up to 512 files or 64 MB, and renamed once their batch is
// durable. A file whose bytes would not change is
// not touched, so that its time stamp stays and a mirror skips it. The index goes last, after the
// directory holding the other files was synced; only then are the pages of an earlier run that no
// longer belong (and temporary files an interrupted run left) removed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct SiteOutput {
    std::string directory;                   // the site's directory as given
    std::unordered_set<std::string> written; // names put this run, relative to the directory
    uint64_t filesWritten = 0;
    uint64_t filesUnchanged = 0;
    uint64_t filesRemoved = 0;
    uint64_t bytes = 0;             // of every file put
    std::vector<std::string> batch; // names written under their temporary names, not yet renamed
    uint64_t batchBytes = 0;
    std::string problem; // what failed
};

// Makes the directory (one level) and its subdirectory "search" when they are missing. False, with
// problem set, when it cannot.
bool openSite(SiteOutput& site, const std::string& directory);

// Puts a file (a name relative to the directory, "search/s1.js"). False, with problem set, when it
// cannot be written whole; the file of that name is then left as it was.
bool putFile(SiteOutput& site, const std::string& name, const std::string& bytes);
// The same for a file made of pieces, one after another.
bool putFile(SiteOutput& site, const std::string& name, std::span<const std::string_view> pieces);

// Syncs the directories, puts index.html, then removes the files of the site's kinds that were not
// put this run: pages ("c-", "slot", "nocat-", "v-", "volumes-" and ".html"), shards ("search/s" and
// ".js") and temporary files. False, with problem set, when a step fails.
bool finishSite(SiteOutput& site, const std::string& indexBytes);

// After a failure: removes the files written under their temporary names and not renamed yet.
void abandonSite(SiteOutput& site);

// Whether a name in the directory (or, with inSearch, in "search") is one of the files kor2html
// makes, so that it may be removed when this run did not put it.
bool isSiteFileName(const std::string& name, bool inSearch);
