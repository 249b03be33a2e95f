// KOR2HTML run as a program: on sample catalogs made by mkcatalog (every file on its pages, every
// link resolves, the same catalog gives the same bytes, a second run touches only what changed), on
// catalogs written byte by byte (hostile names and descriptions, pages cut at their byte limit), on
// failures (the old index stays, every page whole) and on wrong command lines.
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tests/tools/catalog_fixture.h"
#include "tools/mkcatalog/sample.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the built kor2html with directory as its working directory, so the catalog files and the
// site argument are found relative to it.
ProgramRun runSite(const std::string& directory, const std::vector<std::string>& arguments,
                   const ProgramOptions& options = {}) {
    return runProgram(KOR2HTML_PATH, arguments, directory, options);
}

// Every file of a site: its path relative to the site, and its bytes.
std::map<std::string, std::string> siteFiles(const std::string& site) {
    // Keys are paths relative to the site, such as "search/s1.js", held in a sorted map. Two sites
    // compare equal with == only when they hold the same names with the same bytes. Directories
    // are not entries.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(site)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), site).string()] = readFile(entry.path().string());
        }
    }
    return files;
}

// Where a file is on disk and when it was last written.
struct Stamp {
    // A new inode shows that the name now belongs to a different file, as happens when a finished
    // file is renamed over the old one.
    ino_t inode;
    // The modification time, in nanoseconds, shows a rewrite in place that keeps the inode.
    int64_t modified;
};

std::map<std::string, Stamp> stamps(const std::string& site) {
    std::map<std::string, Stamp> all;
    for (const auto& [name, bytes] : siteFiles(site)) {
        struct stat info {};
        stat((site + "/" + name).c_str(), &info);
        all[name] = {info.st_ino, info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec};
    }
    return all;
}

// The ids of a page.
std::set<std::string> idsOf(const std::string& page) {
    std::set<std::string> ids;
    // The leading space keeps attributes such as data-id from matching. Ids go into a set, so an
    // id repeated on a page counts once.
    static const std::regex id(R"re( id="([^"]*)")re");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), id); it != std::sregex_iterator(); ++it) {
        ids.insert((*it)[1]);
    }
    return ids;
}

// Checks that every link of the pages and of the search shards names a file of the site, and an id
// of that page where it names one. Returns the number of links checked.
size_t checkLinks(const std::map<std::string, std::string>& files) {
    // Ids of every page are collected first, so a link can be checked against a page that comes
    // later in the map.
    std::map<std::string, std::set<std::string>> ids;
    for (const auto& [name, bytes] : files) {
        if (name.ends_with(".html")) {
            ids[name] = idsOf(bytes);
        }
    }
    static const std::regex href(R"re((?:href|src)="([^"]*)")re");
    // Shards hold pairs ["text","link"]. The first string may carry escapes such as \", and the
    // second string is captured as the link.
    static const std::regex shardLink(R"re(\["(?:[^"\\]|\\.)*","([^"]*)"\])re");
    size_t checked = 0;
    for (const auto& [name, bytes] : files) {
        // Only the shards start with "search/s". "search/table.js" and every other file are
        // scanned for href and src attributes instead.
        const bool shard = name.starts_with("search/s");
        const std::regex& links = shard ? shardLink : href;
        for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), links); it != std::sregex_iterator();
             ++it) {
            const std::string link = (*it)[1];
            const size_t hash = link.find('#');
            const std::string file = link.substr(0, hash);
            // A link of just "#id" has an empty file part and points into its own page.
            const std::string target = file.empty() ? name : file;
            EXPECT_TRUE(files.contains(target)) << name << " links to " << link;
            // The id is looked up only when the file exists, so a missing file fails once rather
            // than twice.
            if (hash != std::string::npos && files.contains(target)) {
                EXPECT_TRUE(ids[target].contains(link.substr(hash + 1))) << name << " links to " << link;
            }
            ++checked;
        }
    }
    return checked;
}

class SampleSite : public ::testing::Test {
  protected:
    void SetUp() override {
        // Seed 7 makes the same 400-file, 9-volume catalog every time, in the temporary directory
        // where each test also builds its sites.
        SampleOptions options;
        options.files = 400;
        options.volumes = 9;
        options.seed = 7;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(makeSampleCatalog(dir.path(), options, summary, error)) << error;
    }
    std::string site(const char* name = "site") const { return dir.path() + "/" + name; }
    TempDir dir;
};

TEST_F(SampleSite, EveryFileIsOnItsPagesEveryLinkResolvesAndTheSameCatalogGivesTheSameBytes) {
    const ProgramRun first = runSite(dir.path(), {"--title", "Test <BBS>", "--page-size", "40", "site"});
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    EXPECT_EQ(first.errors, "");
    EXPECT_TRUE(first.output.starts_with("kor2html: 400 files listed; the site in ")) << first.output;
    const std::map<std::string, std::string> files = siteFiles(site());
    ASSERT_TRUE(files.contains("index.html"));
    ASSERT_TRUE(files.contains("style.css"));
    ASSERT_TRUE(files.contains("search.js"));
    ASSERT_TRUE(files.contains("search/table.js"));
    EXPECT_NE(files.at("index.html").find("<h1>Test &lt;BBS&gt;</h1>"), std::string::npos);
    EXPECT_NE(files.at("index.html").find("<p>400 files, "), std::string::npos);
    // The check must find more than 400 × 3 links, so it cannot pass by matching almost nothing.
    EXPECT_GT(checkLinks(files), 400u * 3);

    // Every file has a row, with its anchor, on the pages of each of its categories and volumes: 400
    // files in one to three categories and on one or two volumes.
    std::map<std::string, size_t> rows;
    size_t pages = 0;
    for (const auto& [name, bytes] : files) {
        // Every file of the site, not only the listing pages, must stay under a million bytes.
        EXPECT_LE(bytes.size(), 1000000u) << name;
        // Only category, volume and nocat pages list file rows; the index, scripts and styles are
        // skipped.
        if (!name.starts_with("c-") && !name.starts_with("v-") && !name.starts_with("nocat-")) {
            continue;
        }
        ++pages;
        size_t onPage = 0;
        // Ids starting with "f-" are file rows, and rows counts how many pages each anchor appears
        // on.
        for (const std::string& id : idsOf(bytes)) {
            if (id.starts_with("f-")) {
                ++rows[id];
                ++onPage;
            }
        }
        EXPECT_LE(onPage, 40u) << name;
    }
    // There must be exactly 400 distinct anchors for the 400 files.
    EXPECT_EQ(rows.size(), 400u);
    for (const auto& [id, count] : rows) {
        EXPECT_GE(count, 1u) << id;
        EXPECT_LE(count, 5u) << id;
    }
    EXPECT_GT(pages, 9u + 12u);
    EXPECT_TRUE(files.contains("c-UTILS-2.html")); // more than 40 files in a category: paged

    // The same catalog again: the same bytes, in a new directory and in place, where nothing is
    // touched.
    const std::map<std::string, Stamp> before = stamps(site());
    ASSERT_EQ(runSite(dir.path(), {"--title", "Test <BBS>", "--page-size", "40", "other"}).exitCode, 0);
    // A build into another directory, run later, must give the same names and bytes.
    EXPECT_EQ(siteFiles(site("other")), files);
    const ProgramRun again =
        runSite(dir.path(), {"-q", "--title", "Test <BBS>", "--page-size", "40", "site"});
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(again.output, "");
    EXPECT_EQ(siteFiles(site()), files);
    const std::map<std::string, Stamp> after = stamps(site());
    // Every file must keep its inode and its time: a run on an unchanged catalog neither replaces
    // nor rewrites any file.
    for (const auto& [name, stamp] : before) {
        EXPECT_EQ(after.at(name).inode, stamp.inode) << name;
        EXPECT_EQ(after.at(name).modified, stamp.modified) << name;
    }
}

TEST_F(SampleSite, AfterKorvocmdOnlyThePagesThatChangedAreWrittenAndThoseThatNoLongerBelongGo) {
    ASSERT_EQ(runSite(dir.path(), {"-q", "--page-size", "30", "site"}).exitCode, 0);
    const std::map<std::string, std::string> before = siteFiles(site());
    const std::map<std::string, Stamp> beforeStamps = stamps(site());
    // The commands are written to korvo.cmd before korvocmd runs in the same directory. Afterwards
    // the HAMRADIO category page must be gone.
    writeFile(dir.path() + "/korvo.cmd", "SWAP MUSIC WITH TEXTS\nDELETE HAMRADIO\n");
    const ProgramRun remap = runProgram(KORVOCMD_PATH, {}, dir.path());
    ASSERT_EQ(remap.exitCode, 1) << remap.output << remap.errors; // its normal end

    // This run omits -q, so the summary's count of removed files can be checked at the end.
    const ProgramRun again = runSite(dir.path(), {"--page-size", "30", "site"});
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    const std::map<std::string, std::string> after = siteFiles(site());
    // What a fresh run on the changed catalog writes.
    ASSERT_EQ(runSite(dir.path(), {"-q", "--page-size", "30", "fresh"}).exitCode, 0);
    // The updated site must equal a fresh build of the changed catalog, with nothing stale left
    // and nothing missing.
    EXPECT_EQ(after, siteFiles(site("fresh")));
    checkLinks(after);

    const std::map<std::string, Stamp> afterStamps = stamps(site());
    size_t unchanged = 0;
    size_t changed = 0;
    for (const auto& [name, bytes] : after) {
        if (!before.contains(name)) {
            continue;
        }
        if (before.at(name) == bytes) {
            ++unchanged;
            EXPECT_EQ(afterStamps.at(name).inode, beforeStamps.at(name).inode) << name;
            EXPECT_EQ(afterStamps.at(name).modified, beforeStamps.at(name).modified) << name;
        } else {
            ++changed;
            // A changed file must get a new inode: a different file was put under its name rather
            // than the old one being written over.
            EXPECT_NE(afterStamps.at(name).inode, beforeStamps.at(name).inode) << name;
        }
    }
    EXPECT_GT(unchanged, 0u);
    EXPECT_GT(changed, 0u);
    EXPECT_TRUE(before.contains("c-HAMRADIO-1.html"));
    EXPECT_FALSE(after.contains("c-HAMRADIO-1.html"));
    // The summary must not report zero removed files, since the HAMRADIO page went.
    EXPECT_EQ(again.output.find(", 0 removed"), std::string::npos) << again.output;
}

TEST_F(SampleSite, AFailedRunLeavesTheOldIndexAndEveryPageWhole) {
    // The old site uses 25 rows per page and the new one 20, so pages differ between the two.
    ASSERT_EQ(runSite(dir.path(), {"-q", "--page-size", "25", "site"}).exitCode, 0);
    const std::map<std::string, std::string> old = siteFiles(site());
    // The new site the failing runs were making.
    ASSERT_EQ(runSite(dir.path(), {"-q", "--page-size", "20", "fresh"}).exitCode, 0);
    const std::map<std::string, std::string> fresh = siteFiles(site("fresh"));

    // Each case sets KORVO_FAULTS either to make one create, write, sync or rename call fail, or
    // to kill the process just before or after one.
    const struct {
        const char* faults;
        int exitCode; // -1: the process was killed
    } cases[] = {
        {"fault=fail,call=create,at=5", 8},
        {"fault=fail,call=write,at=40", 8},
        {"fault=fail,call=sync,at=1", 8},
        {"fault=fail,call=rename,at=7", 8},
        {"fault=crash-before,call=rename,at=30", -1},
        {"fault=crash-after,call=create,at=20", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // Each case first restores the old site. The fresh site is copied in, every old file is
        // written over it, and the files that only the fresh site has are removed. The assert then
        // confirms the result equals the old site.
        fs::remove_all(site());
        fs::copy(site("fresh"), site(), fs::copy_options::recursive);
        for (const auto& [name, bytes] : old) {
            writeFile(site() + "/" + name, bytes);
        }
        for (const auto& [name, bytes] : fresh) {
            if (!old.contains(name)) {
                fs::remove(site() + "/" + name);
            }
        }
        ASSERT_EQ(siteFiles(site()), old);
        const ProgramRun run = runSite(dir.path(), {"-q", "--page-size", "20", "site"},
                                       {.environment = {"KORVO_FAULTS=" + std::string(c.faults)}});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
        if (c.exitCode == 8) {
            EXPECT_TRUE(run.errors.starts_with("kor2html: cannot ")) << run.errors;
        }
        const std::map<std::string, std::string> left = siteFiles(site());
        // Whatever the fault, index.html must still be the old one.
        EXPECT_EQ(left.at("index.html"), old.at("index.html"));
        for (const auto& [name, bytes] : left) {
            // Files ending in ".kor2html-new" may remain only after a kill; a run that fails by
            // itself must leave none.
            if (name.ends_with(".kor2html-new")) {
                EXPECT_EQ(c.exitCode, -1) << name << " left after a failure";
                continue;
            }
            // Every other file must be whole, matching either its old or its new version byte for
            // byte, never a cut or a mix.
            const bool isOld = old.contains(name) && old.at(name) == bytes;
            const bool isNew = fresh.contains(name) && fresh.at(name) == bytes;
            EXPECT_TRUE(isOld || isNew) << name << " is neither the old page nor the new one";
        }
        // The next run finishes the site and clears what the failed one left.
        ASSERT_EQ(runSite(dir.path(), {"-q", "--page-size", "20", "site"}).exitCode, 0);
        EXPECT_EQ(siteFiles(site()), fresh);
    }
}

// A catalog written byte by byte.
class FixtureSite : public ::testing::Test {
  protected:
    // Each test writes its own korvo.cfg and databases into this directory with the toolstest
    // helpers.
    TempDir dir;
};

TEST_F(FixtureSite, HostileTextIsEscapedAndNoNameLeavesTheSite) {
    toolstest::writeConfig(dir.path());
    // One packed FileInfo serves every record; the page shows it as 1990-11-15 and 1,234 bytes.
    const std::string info = toolstest::packedFileInfo(15, 0, 11, 10, 1234);
    // Each record is a description, a name and a FileInfo. The descriptions hold script and tag
    // text, line-art bytes and control bytes. The names hold a tag, a path with "../" and a quote
    // with a backslash.
    toolstest::writeFilesDatabase(dir.path(),
                                  {
                                      {"<script>alert(1)</script> & \"q\" 'a'", "<IMG SRC=X>", info},
                                      {"\xC9\xCD\xCD\xBB art", "../../ESCAPE", info},
                                      {"\x01\x7F\x8E", "A\"B\\C", info},
                                  });
    // The catalog puts "../../ESCAPE" on the volume "../../VOL" and "<IMG SRC=X>" on "<V>", and
    // both volumes must get page names inside the site.
    toolstest::CatalogFixture{{{"../../VOL", "1", toolstest::packedVolumeInfo(0, 1)}},
                              {{"../../ESCAPE", "../../VOL", info}, {"<IMG SRC=X>", "<V>", info}},
                              ""}
        .write(dir.path());
    const ProgramRun run = runSite(dir.path(), {"-q", "site"});
    // The table of this korvo.cfg is empty: every flag is that of a slot without a name.
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // The catalog's directory must hold only its own files and the site, so no path inside a name
    // created anything outside it.
    std::set<std::string> top;
    for (const std::string& name : directoryNames(dir.path())) {
        top.insert(name);
    }
    EXPECT_EQ(top,
              (std::set<std::string>{"catalog.db", "catalog.idx", "fileidx.db", "fileidx.idx", "files.db",
                                     "files.idx", "korvo.cfg", "site", "volumes.db", "volumes.idx"}));
    const std::map<std::string, std::string> files = siteFiles(dir.path() + "/site");
    checkLinks(files);
    ASSERT_TRUE(files.contains("slot0-1.html"));
    // "../../VOL" becomes "_2E_2E_2F_2E_2E_2FVOL", because '.' and '/' are escaped like any other
    // byte.
    ASSERT_TRUE(files.contains("v-_2E_2E_2F_2E_2E_2FVOL-1.html"));
    ASSERT_TRUE(files.contains("v-_3CV_3E-1.html"));
    const std::string& page = files.at("slot0-1.html");
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<IMG"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;q&quot; &#39;a&#39;"),
              std::string::npos);
    // The name heads its row, escaped, and the row's id is the file's anchor with the same
    // characters as _XX.
    EXPECT_NE(page.find("<th scope=\"row\">&lt;IMG SRC=X&gt;<td>"), std::string::npos);
    EXPECT_NE(page.find("<tr id=\"f-_3CIMG_20SRC_3DX_3E\">"), std::string::npos);
    // The description with the box bytes is kept as line art inside <pre> and converted to UTF-8.
    EXPECT_NE(page.find("<td><pre>╔══╗ art</pre>\n"), std::string::npos);
    EXPECT_NE(page.find("☺⌂Ä"), std::string::npos);
    EXPECT_NE(page.find("A&quot;B\\C"), std::string::npos);
    EXPECT_NE(page.find("1990-11-15"), std::string::npos);
    // The exact size comes first, then the readable one: 1234 / 1024 = 1.205 shows as "1.2 KB".
    EXPECT_NE(page.find("1,234<br>1.2 KB"), std::string::npos);
    const std::string& shard = files.at("search/s1.js");
    // In the shard the name is a JavaScript string with \" and \\, and its link is the row's
    // anchor. No '<' appears anywhere in the shard.
    EXPECT_NE(shard.find(R"re(["A\"B\\C","slot0-1.html#f-A_22B_5CC"])re"), std::string::npos) << shard;
    EXPECT_EQ(shard.find('<'), std::string::npos);
}

TEST_F(FixtureSite, DamagedRecordsAreReportedAndSkipped) {
    toolstest::writeConfig(dir.path());
    // The last field is the size, which the index later shows as "4 bytes".
    const std::string info = toolstest::packedFileInfo(1, 1, 2, 3, 4);
    // This nine-byte value stands where a FileInfo belongs and is reported as a damaged FileInfo.
    const std::string nineBytes = toolstest::zeroRun({1, 2, 3, 4, 5, 6, 7, 8, 9});
    toolstest::writeFilesDatabase(dir.path(), {{"good", "GOOD", info}, {"bad", "BAD", nineBytes}});
    // GOOD's record on V2 carries the nine-byte value and is skipped, while its record on V3 is
    // whole.
    toolstest::CatalogFixture{{}, {{"BAD", "V1", info}, {"GOOD", "V2", nineBytes}, {"GOOD", "V3", info}}, ""}
        .write(dir.path());
    const ProgramRun run = runSite(dir.path(), {"-q", "site"});
    // Skipped records end the run with exit code 9, yet the site is still written.
    EXPECT_EQ(run.exitCode, 9);
    // One line is written per database, the files database first, each giving the record's
    // position.
    const std::regex skipped("kor2html: files database: record at [0-9]+ skipped: damaged FileInfo\n"
                             "kor2html: catalog database: record at [0-9]+ skipped: damaged record\n");
    EXPECT_TRUE(std::regex_match(run.errors, skipped)) << run.errors;
    const std::map<std::string, std::string> files = siteFiles(dir.path() + "/site");
    checkLinks(files);
    EXPECT_TRUE(idsOf(files.at("v-V3-1.html")).contains("f-GOOD.ZIP"));
    // V2's only record was skipped, so V2 has no page.
    EXPECT_FALSE(files.contains("v-V2-1.html"));
    // Only "good" survives in the files database, giving one file of 4 bytes.
    EXPECT_NE(files.at("index.html").find("<p>1 file, 4 bytes"), std::string::npos);
}

TEST_F(FixtureSite, PagesEndBeforeAMegabyte) {
    toolstest::writeConfig(dir.path());
    std::vector<toolstest::FileRecord> records;
    // Each description is 30,000 '&' characters, and each '&' becomes the five bytes of "&amp;".
    for (int i = 0; i < 60; ++i) {
        // 30,000 bytes that grow fivefold as HTML.
        records.push_back({std::string(30000, '&'), "F" + std::to_string(100 + i) + ".TXT",
                           toolstest::packedFileInfo(1, 0, 1, 1, 1)});
    }
    toolstest::writeFilesDatabase(dir.path(), records);
    toolstest::CatalogFixture{{}, {}, ""}.write(dir.path());
    const ProgramRun run = runSite(dir.path(), {"-q", "site"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const std::map<std::string, std::string> files = siteFiles(dir.path() + "/site");
    size_t pages = 0;
    for (const auto& [name, bytes] : files) {
        EXPECT_LE(bytes.size(), 1000000u) << name;
        pages += name.starts_with("slot0-") ? 1 : 0;
    }
    EXPECT_EQ(pages, 10u); // 60 rows of about 150,000 bytes: six to a page
    checkLinks(files);
}

TEST_F(FixtureSite, WrongCommandLinesAndMissingCatalogsEndWithTheirCodes) {
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        {{}, 1, "kor2html: the site's directory is missing\n"},
        {{"a", "b"}, 1, "kor2html: more than one directory: b\n"},
        {{"-x", "site"}, 1, "kor2html: unknown option -x\n"},
        {{"--page-size", "0", "site"}, 1, "kor2html: the page size must be a number from 1 to 100000: 0\n"},
        {{"--page-size", "12x", "site"},
         1,
         "kor2html: the page size must be a number from 1 to 100000: 12x\n"},
        {{"--page-size", "100001", "site"},
         1,
         "kor2html: the page size must be a number from 1 to 100000: 100001\n"},
        {{"site", "--title"}, 1, "kor2html: a value is missing after --title\n"},
        {{"--title", std::string(201, 'T'), "site"}, 1, "kor2html: the title is longer than 200 bytes\n"},
        {{"site"}, 2, "kor2html: korvo.cfg: No such file or directory\n"},
    };
    // Every run must print nothing on standard output and create nothing, not even the site's
    // directory. Exit code 1 also prints the usage.
    for (const auto& c : cases) {
        const ProgramRun run = runSite(dir.path(), c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.message;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        if (c.exitCode == 1) {
            EXPECT_NE(run.errors.find("Usage: kor2html [-q]"), std::string::npos);
        }
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(directoryNames(dir.path()), std::vector<std::string>{}) << "something was made";
    }
    // With korvo.cfg present but no files database, the run must end with exit code 6.
    toolstest::writeConfig(dir.path());
    const ProgramRun noDatabase = runSite(dir.path(), {"site"});
    EXPECT_EQ(noDatabase.exitCode, 6);
    EXPECT_NE(noDatabase.errors.find("kor2html: cannot open the files database "), std::string::npos)
        << noDatabase.errors;
}

} // namespace
