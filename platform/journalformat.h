// Encoding and checking of the journal's header and records (the byte tables are in journal.h).
// Internal to the platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t journalHeaderSize = 24;
inline constexpr uint32_t journalRecordHeadSize = 12;
inline constexpr uint32_t journalChecksumSize = 4;
inline constexpr uint16_t journalVersion = 2;
// Journals of earlier builds: the same bytes, with absolute host paths in the file records.
inline constexpr uint16_t journalAbsolutePathsVersion = 1;
inline constexpr uint32_t journalPathLimit = 4096;
inline constexpr std::string_view journalMagic{"KORVOJNL"};

enum class JournalRecordKind : uint8_t {
    file = 1,
    page = 2,
};

inline constexpr uint8_t journalFileWasAbsent = 0x01;

// CRC-32 (the polynomial of zlib and PNG) of bytes, continuing from crc: crc32(0, ...) is the plain
// CRC-32 of the bytes.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes);

// The 24-byte header for a journal of this page size and nonce.
std::vector<uint8_t> journalHeader(uint32_t nonce);

// The nonce and format version of a valid header (journalVersion or journalAbsolutePathsVersion);
// false when the bytes are not a header of this format (wrong magic, version, sizes or checksum).
bool readJournalHeader(std::span<const uint8_t> header, uint32_t& nonce, uint16_t& version);

// The absolute host path that names a file, symbolic links resolved; for a file that does not exist
// yet, its directory resolved and its name as given. Empty when the directory cannot be resolved.
std::string absoluteHostPath(const std::string& hostPath);

// The directory of an absolute host path: "/" for a file in the root.
std::string hostParent(const std::string& path);

// The catalog of a journal: the resolved directory that holds it. Empty when it cannot be resolved.
std::string journalCatalog(const std::string& journalHostPath);

// The path of a file relative to the catalog, as a file record of the current format holds it; empty
// when the file (an absolute, resolved path) does not lie below the catalog.
std::string pathInCatalog(const std::string& catalog, const std::string& path);

// The absolute host path of the file a file record names, for a journal of that version found in the
// catalog; nullopt when the record names a path outside the catalog (an absolute path, a "..", or a
// directory on the way that leads elsewhere), or, in a journal of an earlier build, a path that does
// not lie below the catalog where the journal is now.
std::optional<std::string> journalFilePath(uint16_t version, const std::string& catalog,
                                           std::string_view stored);

// A record's head fields.
struct JournalRecordHead {
    JournalRecordKind kind;
    uint8_t flags;
    uint16_t file;
    uint32_t value; // original size (file record) or offset (page record)
    uint32_t size;  // payload bytes
};

// Appends one record (head, payload, checksum) to out.
void appendJournalRecord(std::vector<uint8_t>& out, uint32_t nonce, const JournalRecordHead& head,
                         std::span<const uint8_t> payload);

// Decodes the 12 bytes of a record head. Checks nothing but the kind.
bool readJournalRecordHead(std::span<const uint8_t> bytes, JournalRecordHead& head);

// Whether the checksum that follows head and payload verifies: record holds the head, the payload and
// the 4 checksum bytes.
bool journalRecordVerifies(std::span<const uint8_t> record, uint32_t nonce);
