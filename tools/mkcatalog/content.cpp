#include "tools/mkcatalog/content.h"

#include "catalog/categories.h"
#include "catalog/fileinfo.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_set>

namespace {

// Program names that uploads are named after; a file's base name is one of them, cut to fit, with a
// version or a few letters and digits after it.
constexpr std::string_view stems[] = {
    "ZIPFIX",   "ARCLOOK", "PACKER",  "QUIKED",   "TXTDRAW", "DOOMED",  "WOLFPACK", "TETRA",   "CHESS",
    "TERMCOM",  "DIALER",  "COMLINK", "VSCAN",    "CLEANUP", "FONTED",  "ICONED",   "PAINT",   "GIFVU",
    "SHOWPIC",  "PICVU",   "MODPLAY", "TRACKER",  "BASIC",   "PASCAL",  "COMPILER", "ASM",     "CLIB",
    "MATH",     "CALC",    "LEDGER",  "TAXES",    "INVOICE", "BIBLE",   "RECIPE",   "ASTRO",   "GENEAL",
    "HAMLOG",   "QSL",     "MORSE",   "PACKET",   "NETMAIL", "MAILER",  "FRONTEND", "DOOR",    "DRAGON",
    "TRADE",    "EMPIRE",  "ANSI",    "ANSIDRAW", "NEWS",    "BBSLIST", "NODELIST", "EDIT",    "SHELL",
    "DISK",     "BACKUP",  "UNDEL",   "DEFRAG",   "MEMINFO", "CACHE",   "MOUSE",    "PRINT",   "LABEL",
    "DATAMGR",  "FILEMGR", "UNPACK",  "MENU",     "SPEED",   "BENCH",   "SYSINFO",  "CLOCK",   "TIMER",
    "KEYB",     "DRIVER",  "SOUND",   "MIDI",     "WAVPLAY", "PCXVIEW", "TIFF",     "ANIPLAY", "ANIM",
    "RAYTRACE", "FRACT",   "MANDEL",  "STARS",    "ORBIT",   "FLIGHT",  "TANKS",    "MAZE",    "SOLITR",
    "POKER",    "BRIDGE",  "QUIZ",    "SPELL",    "TYPING",  "KIDS",
};

// Weights (in 1000) of the name forms: the 14 extensions of the table by type code, no extension,
// and an extension outside the table.
struct ExtensionWeight {
    std::string_view extension; // with its dot; "" for a name without one
    uint32_t perMille;
};
constexpr std::array<ExtensionWeight, 16> extensionWeights = {{
    {".ZIP", 330},
    {".PAK", 15},
    {".COM", 25},
    {".LZH", 55},
    {".EXE", 80},
    {".ARC", 30},
    {".SDN", 15},
    {".GIF", 50},
    {".ARJ", 80},
    {".TXT", 55},
    {".DOC", 30},
    {".ZOO", 20},
    {".BAT", 20},
    {".SYS", 10},
    {"", 45},
    {"?", 140},
}};

// Extensions that the catalog stores as part of the name (type code 0).
constexpr std::string_view otherExtensions[] = {
    ".DIZ", ".NFO", ".LST", ".PCX", ".MOD", ".BMP", ".C",   ".PAS", ".ASM",
    ".H",   ".WAV", ".VOC", ".1ST", ".ME",  ".NEW", ".BAS", ".QWK", ".TAR",
};

// Names of files without an extension.
constexpr std::string_view plainNames[] = {
    "README", "FILES", "INDEX", "NEWFILES", "ALLFILES", "WHATSNEW", "ORDER", "LICENSE", "MAKEFILE", "VENDOR",
};

constexpr std::string_view words[] = {
    "utility",
    "shareware",
    "freeware",
    "version",
    "update",
    "fixes",
    "bugs",
    "fast",
    "compression",
    "archive",
    "viewer",
    "editor",
    "game",
    "arcade",
    "adventure",
    "graphics",
    "VGA",
    "EGA",
    "CGA",
    "MDA",
    "sound",
    "card",
    "modem",
    "terminal",
    "ZMODEM",
    "BBS",
    "door",
    "sysop",
    "registered",
    "source",
    "included",
    "Pascal",
    "C",
    "assembler",
    "TSR",
    "memory",
    "EMS",
    "XMS",
    "DOS",
    "hard",
    "disk",
    "floppy",
    "backup",
    "manager",
    "menu",
    "system",
    "printer",
    "fonts",
    "clip",
    "art",
    "images",
    "GIF",
    "pictures",
    "music",
    "MOD",
    "player",
    "tracker",
    "requires",
    "286",
    "386",
    "486",
    "mouse",
    "support",
    "new",
    "improved",
    "complete",
    "documentation",
    "manual",
    "tutorial",
    "beginners",
    "with",
    "and",
    "for",
    "the",
    "of",
    "a",
    "to",
    "in",
    "by",
    "from",
    "all",
    "your",
    "files",
    "directory",
    "list",
    "search",
    "find",
    "sort",
    "database",
    "spreadsheet",
    "word",
    "processor",
    "checkbook",
    "accounting",
    "home",
    "business",
    "inventory",
    "recipes",
    "genealogy",
    "astronomy",
    "ham",
    "radio",
    "packet",
    "logbook",
    "education",
    "math",
    "spelling",
    "kids",
    "quiz",
    "trivia",
    "chess",
    "cards",
    "solitaire",
    "puzzle",
    "strategy",
    "space",
    "flight",
    "simulator",
    "virus",
    "scanner",
    "cleaner",
    "protection",
    "password",
    "encryption",
    "network",
    "LAN",
    "GUI",
    "multitasking",
    "desktop",
    "icons",
    "screen",
    "saver",
    "calendar",
    "clock",
    "alarm",
    "calculator",
    "converter",
    "text",
    "hex",
    "file",
    "compare",
    "patch",
    "install",
    "setup",
    "configuration",
    "nodelist",
    "echomail",
    "netmail",
    "mailer",
    "reader",
    "offline",
    "QWK",
    "packets",
    "ANSI",
    "animations",
    "demo",
    "intro",
    "beta",
    "release",
    "colour",
    "multiuser",
    "fullscreen",
    "popup",
    "hotkeys",
    "macros",
    "mono",
};

constexpr std::string_view uploaders[] = {
    "SYSOP",      "CO-SYSOP",    "DISK VENDOR", "FILE ECHO",   "CD IMPORT", "ALAN PARK",
    "RITA GOMEZ", "TOM BAKER",   "LENA VOSS",   "OMAR HADID",  "SUE CHEN",  "MIKE O'NEIL",
    "ANNA BERG",  "PAUL DUMONT", "KAREN LEE",   "IVAN PETROV",
};

constexpr std::string_view subdirectories[] = {
    "NEW", "OLD", "DOS", "WIN", "MISC", "ARCHIVE", "UPLOADS", "SELECT",
};

constexpr std::string_view volumePrefixes[] = {
    "CDROM", "SHARE", "GAMES", "UTILS", "BACK", "DISK", "ARCH", "PD", "UPLD",
};

uint64_t hashName(std::string_view name) {
    uint64_t hash = 0xCBF29CE484222325u; // FNV-1a
    for (const char c : name) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001B3u;
    }
    return hash;
}

template <typename Table> std::string_view pick(SampleRandom& random, const Table& table) {
    return table[randomBelow(random, static_cast<uint32_t>(std::size(table)))];
}

char randomLetterOrDigit(SampleRandom& random) {
    constexpr std::string_view characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    return characters[randomBelow(random, static_cast<uint32_t>(characters.size()))];
}

// A base name of up to 8 characters: a program name with a version ("QUIKED31", "ZIPFX204"), a program
// name with letters and digits ("TETRA7Q2"), or a plain name ("README").
std::string drawBaseName(SampleRandom& random, bool plain) {
    if (plain) {
        return std::string(pick(random, plainNames));
    }
    const std::string_view stem = pick(random, stems);
    std::string name;
    if (randomChance(random, 600)) {
        name = stem.substr(0, 3 + randomBelow(random, 3));
        const uint32_t digits = 1 + randomBelow(random, 3);
        for (uint32_t i = 0; i < digits && name.size() < 8; ++i) {
            name += static_cast<char>('0' + randomBelow(random, 10));
        }
        if (name.size() < 8 && randomChance(random, 300)) {
            name += static_cast<char>('A' + randomBelow(random, 26));
        }
    } else {
        name = stem.substr(0, 2 + randomBelow(random, 4));
        const size_t length = 5 + randomBelow(random, 4);
        while (name.size() < length) {
            name += randomLetterOrDigit(random);
        }
    }
    return name;
}

// A full file name of one of the weighted forms.
std::string drawFileName(SampleRandom& random) {
    uint32_t roll = randomBelow(random, 1000);
    for (const ExtensionWeight& weight : extensionWeights) {
        if (roll < weight.perMille) {
            if (weight.extension.empty()) {
                return drawBaseName(random, randomChance(random, 500));
            }
            if (weight.extension == "?") {
                return drawBaseName(random, false) + std::string(pick(random, otherExtensions));
            }
            return drawBaseName(random, false) + std::string(weight.extension);
        }
        roll -= weight.perMille;
    }
    return drawBaseName(random, false) + ".ZIP";
}

// The stored name of a full name, as classifyFileName gives it, without copying: the part before the
// first dot when the rest is an extension of the table, else the whole name.
std::string_view storedPart(std::string_view fullName) {
    const size_t dot = fullName.find('.');
    if (dot != std::string_view::npos) {
        for (uint8_t code = 1; code < 15; ++code) {
            if (fullName.substr(dot) == typeExtension(code)) {
                return fullName.substr(0, dot);
            }
        }
    }
    return fullName;
}

uint8_t daysInMonth(uint8_t month, uint16_t year) {
    constexpr std::array<uint8_t, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

// Most uploads date from the years the file areas were busiest; the rest spread over the whole range
// that the 5-bit year field holds.
void drawDate(SampleRandom& random, SampleFile& file) {
    file.year = static_cast<uint16_t>(randomChance(random, 350) ? 1980 + randomBelow(random, 32)
                                                                : 1987 + randomBelow(random, 12));
    file.month = static_cast<uint8_t>(1 + randomBelow(random, 12));
    file.day = static_cast<uint8_t>(1 + randomBelow(random, daysInMonth(file.month, file.year)));
}

// Sizes spread evenly over the powers of two from 64 bytes to 8 megabytes, a few very large files
// (10 to 60 million bytes, which widen a list's size column) and a few empty ones.
uint32_t drawSize(SampleRandom& random) {
    if (randomChance(random, 3)) {
        return 0;
    }
    if (randomChance(random, 5)) {
        return 10000000 + randomBelow(random, 50000000);
    }
    const uint32_t power = 6 + randomBelow(random, 18);
    return (1u << power) + randomBelow(random, 1u << power);
}

uint16_t drawCategories(SampleRandom& random) {
    CategorySet set{0};
    const uint32_t roll = randomBelow(random, 1000);
    const int flags = roll < 5 ? 0 : roll < 705 ? 1 : roll < 925 ? 2 : 3;
    for (int i = 0; i < flags; ++i) {
        categoryFlag(set, static_cast<int16_t>(randomBelow(random, sampleCategoryCount)), true);
    }
    if (randomChance(random, 10)) {
        set.word |= exemptFlag;
    }
    return set.word;
}

std::string capitalised(std::string_view word) {
    std::string text(word);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

// Free text of 0 to 45 words: often the program name and version first, sentences of vocabulary
// words, now and then a comma, a run of two spaces, a lower-case start, or a long banner word.
std::string drawDescription(SampleRandom& random, std::string_view baseName) {
    const uint32_t roll = randomBelow(random, 1000);
    if (roll < 20) {
        return "";
    }
    const uint32_t wordCount = roll < 320   ? 2 + randomBelow(random, 6)
                               : roll < 820 ? 8 + randomBelow(random, 13)
                                            : 21 + randomBelow(random, 25);
    std::string text;
    bool sentenceStart = !randomChance(random, 50);
    auto append = [&](std::string_view word) {
        if (!text.empty()) {
            text += randomChance(random, 30) ? "  " : " ";
        }
        text += sentenceStart ? capitalised(word) : std::string(word);
        sentenceStart = false;
    };
    if (randomChance(random, 550)) {
        char version[24];
        std::snprintf(version, sizeof version, "v%u.%u%u", 1 + randomBelow(random, 6),
                      randomBelow(random, 10), randomBelow(random, 10));
        append(baseName);
        append(version);
        append("-");
    }
    for (uint32_t i = 0; i < wordCount; ++i) {
        if (randomChance(random, 1)) {
            append(std::string(49 + randomBelow(random, 12), '='));
            continue;
        }
        std::string word(pick(random, words));
        const uint32_t punctuation = randomBelow(random, 100);
        if (i + 1 == wordCount || punctuation < 8) {
            word += '.';
            append(word);
            sentenceStart = true;
        } else {
            if (punctuation < 18) {
                word += ',';
            }
            append(word);
        }
    }
    return text;
}

} // namespace

uint64_t nextRandom(SampleRandom& random) {
    random.state += 0x9E3779B97F4A7C15u;
    uint64_t z = random.state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

uint32_t randomBelow(SampleRandom& random, uint32_t bound) {
    return static_cast<uint32_t>(((nextRandom(random) >> 32) * bound) >> 32);
}

bool randomChance(SampleRandom& random, uint32_t perMille) {
    return randomBelow(random, 1000) < perMille;
}

std::vector<std::string> sampleFileNames(SampleRandom& random, uint32_t count) {
    // Stored names are kept as 64-bit hashes; two names with one hash only make the later one be
    // drawn again. Plain numbered names take over when drawing keeps meeting taken names, which ends
    // the search since their counter never repeats.
    std::unordered_set<uint64_t> taken;
    taken.reserve(count);
    std::vector<std::string> names;
    names.reserve(count);
    uint32_t fallbackCounter = 0;
    while (names.size() < count) {
        std::string name = drawFileName(random);
        for (int attempt = 0; !taken.insert(hashName(storedPart(name))).second; ++attempt) {
            if (attempt < 8) {
                name = drawFileName(random);
            } else {
                char numbered[16];
                std::snprintf(numbered, sizeof numbered, "F%07X.ZIP", fallbackCounter++ & 0x0FFFFFFFu);
                name = numbered;
            }
        }
        names.push_back(std::move(name));
    }
    // Names hold capitals, digits and dots only, so byte order is the indexes' order.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return storedPart(a) < storedPart(b); });
    return names;
}

SampleFile sampleFile(SampleRandom& random, std::string fullName) {
    SampleFile file{};
    file.fullName = std::move(fullName);
    StoredFileName stored = classifyFileName(file.fullName);
    file.storedName = std::move(stored.name);
    file.typeCode = stored.typeCode;
    drawDate(random, file);
    file.size = drawSize(random);
    file.description = drawDescription(random, file.fullName.substr(0, file.fullName.find('.')));
    file.categories = drawCategories(random);
    file.uploader = pick(random, uploaders);
    return file;
}

std::string_view fileGroup(uint16_t categories) {
    for (int16_t category = 0; category < sampleCategoryCount; ++category) {
        if (categoryFlag(CategorySet{categories}, category)) {
            return sampleCategories[category].name;
        }
    }
    return "MISC";
}

std::string sampleDirectory(SampleRandom& random, std::string_view group) {
    std::string directory = "\\" + std::string(group);
    if (randomChance(random, 600)) {
        directory += "\\";
        directory += pick(random, subdirectories);
    }
    return directory;
}

SampleVolume sampleVolume(SampleRandom& random, uint32_t diskNumber, int numberWidth) {
    SampleVolume volume{};
    const std::string_view prefix = pick(random, volumePrefixes);
    char name[32];
    std::snprintf(name, sizeof name, "%.*s-%0*u", 10 - numberWidth, prefix.data(), numberWidth, diskNumber);
    volume.name = name;
    if (volume.name.size() < 12 && randomChance(random, 150)) {
        volume.name += static_cast<char>('A' + randomBelow(random, 26));
    }
    volume.diskNumber = diskNumber;
    volume.category = sampleCategories[randomBelow(random, sampleCategoryCount)].name;
    volume.serial = randomChance(random, 80) ? 0 : 1 + randomBelow(random, 999999998);
    constexpr std::array<uint32_t, 7> capacities = {0, 362496, 1213952, 730112, 1457664, 0, 681574400};
    volume.media = static_cast<uint8_t>(1 + randomBelow(random, 6));
    volume.capacity =
        volume.media == 5 ? (20 + randomBelow(random, 480)) * 1048576u : capacities[volume.media];
    volume.freeKilobytes = randomBelow(random, volume.capacity / 1024 + 1);
    const uint32_t year = 1990 + randomBelow(random, 22);
    const uint32_t month = 1 + randomBelow(random, 12);
    const uint32_t day = 1 + randomBelow(random, 28);
    volume.catalogued = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    volume.unlisted = randomChance(random, 100);
    return volume;
}
