// The contents of the sample catalog: file names, descriptions, dates, sizes, category sets and
// volumes that look like those of a real file area, drawn from one small seeded generator.
//
// Every value comes from splitmix64 and integer arithmetic only (no library distributions, no floating
// point), so one seed gives the same catalog on every machine and with every standard library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The generator's state; any value is a valid seed.
struct SampleRandom {
    uint64_t state;
};

// The next 64 random bits (splitmix64).
uint64_t nextRandom(SampleRandom& random);

// A number from 0 to bound - 1 (0 when bound is 0).
uint32_t randomBelow(SampleRandom& random, uint32_t bound);

// True with a chance of perMille in 1000.
bool randomChance(SampleRandom& random, uint32_t perMille);

// The categories of the sample's korvo.cfg, slots 0 up; the slots after them stay free, so that
// commands inserting categories have room.
struct SampleCategory {
    std::string_view name; // up to 8 characters
    std::string_view tag;  // up to 3
    std::string_view code; // up to 2
};
inline constexpr SampleCategory sampleCategories[] = {
    {"UTILS", "PCB", "UT"},    {"GAMES", "PCB", "GA"},   {"COMMS", "PCB", "CO"},    {"GRAPHICS", "PCB", "GR"},
    {"BUSINESS", "PCB", "BU"}, {"PROGRAM", "PCB", "PR"}, {"TEXTS", "WLD", "TX"},    {"MUSIC", "PCB", "MU"},
    {"EDUCATE", "PCB", "ED"},  {"DESKTOP", "WLD", "DT"}, {"HAMRADIO", "PCB", "HR"}, {"BBSDOORS", "PCB", "BD"},
};
inline constexpr int16_t sampleCategoryCount = static_cast<int16_t>(std::size(sampleCategories));

// One file of the files area.
struct SampleFile {
    std::string fullName;   // DOS 8.3 name, capitals
    std::string storedName; // classifyFileName of the full name
    uint8_t typeCode;
    uint8_t day;   // 1 to the length of the month
    uint8_t month; // 1 to 12
    uint16_t year; // 1980 to 2011
    uint32_t size; // bytes
    std::string description;
    uint16_t categories; // CategorySet word: flags of existing categories, sometimes the exempt flag
    std::string uploader;
};

// Draws count full file names whose stored names are all different (the files database is walked by
// stored name, and a record is deleted by a search for its name), ordered by stored name as the
// catalog's indexes order them. Files added in this order go to the end of their name indexes, which
// keeps the tree blocks that the additions touch in the engine's small buffer pool.
std::vector<std::string> sampleFileNames(SampleRandom& random, uint32_t count);

// Draws the other values of a file of that name.
SampleFile sampleFile(SampleRandom& random, std::string fullName);

// The category name that a file is filed under: the lowest category it belongs to, or "MISC".
std::string_view fileGroup(uint16_t categories);

// A directory on a volume where a file of that group lies, such as "\UTILS\DISK".
std::string sampleDirectory(SampleRandom& random, std::string_view group);

// One volume (disk) of the catalog.
struct SampleVolume {
    std::string name;    // up to 12 characters; unique within its first 11
    uint32_t diskNumber; // 1 up
    std::string category;
    uint32_t serial;   // 0 for a few volumes
    uint8_t media;     // 1 360K, 2 1.2M, 3 720K, 4 1.44M floppy, 5 hard disk, 6 CD-ROM
    uint32_t capacity; // bytes
    uint32_t freeKilobytes;
    uint16_t catalogued; // DOS date (bits 9-15 year - 1980, 5-8 month, 0-4 day)
    bool unlisted;       // its files are not to be listed (VolumeInfo files value 0)
};

// Draws the volume with that disk number; numberWidth digits (at least 5) make its name, so that the
// names of all volumes numbered up to 10^numberWidth - 1 differ within their first 11 characters.
SampleVolume sampleVolume(SampleRandom& random, uint32_t diskNumber, int numberWidth);
