/*
 * Encodes and checks the journal's bytes and maps the paths its file records hold to host paths.
 * crc32 uses eight lookup tables built once at static initialization, and seeds both the header
 * checksum (from 0) and every record checksum (from the nonce). journalHeader and
 * appendJournalRecord write the layouts that readJournalHeader, readJournalRecordHead and
 * journalRecordVerifies read back. absoluteHostPath, hostParent and pathInCatalog resolve a
 * journal's directory as its catalog, and journalFilePath uses them to accept a stored path only
 * when it stays below that catalog.
 */
#include "platform/journalformat.h"

#include "platform/endian.h"
#include "platform/journal.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Eight tables: the bytes are taken eight at a time (the "slicing" method), which gives the same CRC
// as one byte at a time at several times the speed; the journal checks every byte it saves.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 is the byte-at-a-time table of the reflected polynomial 0xEDB88320; entry n of table t
// is the CRC step of byte n followed by t zero bytes, got by advancing entry n of table t-1 by one
// more zero byte.
CrcTables makeCrcTables() {
    CrcTables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        tables[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (size_t t = 1; t < tables.size(); ++t) {
            tables[t][n] = (tables[t - 1][n] >> 8) ^ tables[0][tables[t - 1][n] & 0xFF];
        }
    }
    return tables;
}

const CrcTables crcTables = makeCrcTables();

} // namespace

uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes) {
    // Complementing on entry and on return lets calls chain: crc32(crc32(0, a), b) equals crc32(0,
    // a followed by b).
    uint32_t c = ~crc;
    size_t i = 0;
    // The first of the eight bytes still has seven bytes to pass, so it goes through table 7, and
    // the last through table 0; loadU32 reads little-endian, so low & 0xFF is the earliest byte.
    for (; i + 8 <= bytes.size(); i += 8) {
        const uint32_t low = c ^ loadU32(bytes.data() + i);
        const uint32_t high = loadU32(bytes.data() + i + 4);
        c = crcTables[7][low & 0xFF] ^ crcTables[6][(low >> 8) & 0xFF] ^ crcTables[5][(low >> 16) & 0xFF] ^
            crcTables[4][low >> 24] ^ crcTables[3][high & 0xFF] ^ crcTables[2][(high >> 8) & 0xFF] ^
            crcTables[1][(high >> 16) & 0xFF] ^ crcTables[0][high >> 24];
    }
    // Tails shorter than eight bytes: 13 bytes, for example, take one 8-byte step, one 4-byte step
    // and one single byte.
    for (; i + 4 <= bytes.size(); i += 4) {
        c ^= loadU32(bytes.data() + i);
        c = crcTables[3][c & 0xFF] ^ crcTables[2][(c >> 8) & 0xFF] ^ crcTables[1][(c >> 16) & 0xFF] ^
            crcTables[0][c >> 24];
    }
    for (; i < bytes.size(); ++i) {
        c = crcTables[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

std::vector<uint8_t> journalHeader(uint32_t nonce) {
    std::vector<uint8_t> header(journalHeaderSize, 0);
    std::memcpy(header.data(), journalMagic.data(), journalMagic.size());
    storeU16(header.data() + 8, journalVersion);
    storeU16(header.data() + 10, static_cast<uint16_t>(journalHeaderSize));
    storeU32(header.data() + 12, journalPageSize);
    storeU32(header.data() + 16, nonce);
    // The checksum covers the magic, version, sizes and nonce, so a damaged nonce fails the header
    // rather than every record.
    storeU32(header.data() + 20, crc32(0, std::span(header).first(20)));
    return header;
}

bool readJournalHeader(std::span<const uint8_t> header, uint32_t& nonce, uint16_t& version) {
    // Both format versions are accepted; the caller tells them apart by the version returned.
    if (header.size() < journalHeaderSize ||
        std::memcmp(header.data(), journalMagic.data(), journalMagic.size()) != 0 ||
        (loadU16(header.data() + 8) != journalVersion &&
         loadU16(header.data() + 8) != journalAbsolutePathsVersion) ||
        loadU16(header.data() + 10) != journalHeaderSize || loadU32(header.data() + 12) != journalPageSize ||
        loadU32(header.data() + 20) != crc32(0, header.first(20))) {
        return false;
    }
    nonce = loadU32(header.data() + 16);
    version = loadU16(header.data() + 8);
    return true;
}

std::string absoluteHostPath(const std::string& hostPath) {
    // realpath succeeds only for an existing path; for a file not yet created, its directory is
    // resolved instead and the name appended.
    if (char* resolved = realpath(hostPath.c_str(), nullptr)) {
        std::string path(resolved);
        std::free(resolved);
        return path;
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(hostPath, error);
    if (error) {
        return {};
    }
    const std::string parent = absolute.parent_path().string();
    char* directory = realpath(parent.c_str(), nullptr);
    if (directory == nullptr) {
        return {};
    }
    std::string path(directory);
    std::free(directory);
    // A file in the root becomes "/name", not "//name".
    if (path != "/") {
        path += '/';
    }
    return path + absolute.filename().string();
}

std::string hostParent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "/a" has its slash at 0 and gives "/"; a path with no slash also gives "/".
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string journalCatalog(const std::string& journalHostPath) {
    const std::string journal = absoluteHostPath(journalHostPath);
    return journal.empty() ? std::string() : hostParent(journal);
}

std::string pathInCatalog(const std::string& catalog, const std::string& path) {
    // The trailing '/' keeps "/srv/cat" from matching "/srv/catalog/x"; the size test rejects the
    // catalog itself. Catalog "/srv/c" and path "/srv/c/d/f" give "d/f".
    const std::string prefix = catalog == "/" ? catalog : catalog + "/";
    if (catalog.empty() || path.size() <= prefix.size() || !path.starts_with(prefix)) {
        return {};
    }
    return path.substr(prefix.size());
}

namespace {

// Whether a path is made of plain names: no empty, "." or ".." part, no NUL.
bool plainParts(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return false;
    }
    while (true) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        // A part is empty for "a//b", a leading '/' or a trailing '/'.
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

} // namespace

std::optional<std::string> journalFilePath(uint16_t version, const std::string& catalog,
                                           std::string_view stored) {
    if (catalog.empty()) {
        return std::nullopt;
    }
    std::string relative;
    // Version 1 stores an absolute path, which must lie below the catalog where the journal is
    // now; version 2 refuses a leading '/', leaving relative empty, which plainParts then rejects.
    if (version == journalAbsolutePathsVersion) {
        relative = pathInCatalog(catalog, std::string(stored));
    } else if (!stored.starts_with('/')) {
        relative = stored;
    }
    if (!plainParts(relative)) {
        return std::nullopt;
    }
    const std::string path = (catalog == "/" ? catalog : catalog + "/") + relative;
    // A directory on the way may be a link that leads out of the catalog.
    const std::string resolved = absoluteHostPath(path);
    // The check runs only when the joined path resolves; when its directory cannot be resolved the
    // joined path is returned as it is.
    if (!resolved.empty() && pathInCatalog(catalog, resolved).empty()) {
        return std::nullopt;
    }
    return path;
}

void appendJournalRecord(std::vector<uint8_t>& out, uint32_t nonce, const JournalRecordHead& head,
                         std::span<const uint8_t> payload) {
    const size_t start = out.size();
    // One record takes 12 + n + 4 bytes: a 100-byte path appends 116.
    out.resize(start + journalRecordHeadSize + payload.size() + journalChecksumSize);
    uint8_t* p = out.data() + start;
    p[0] = static_cast<uint8_t>(head.kind);
    p[1] = head.flags;
    storeU16(p + 2, head.file);
    storeU32(p + 4, head.value);
    storeU32(p + 8, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) {
        std::memcpy(p + journalRecordHeadSize, payload.data(), payload.size());
    }
    const size_t covered = journalRecordHeadSize + payload.size();
    // The checksum starts from the nonce and covers head and payload, so a record copied from
    // another journal fails.
    storeU32(p + covered, crc32(nonce, std::span<const uint8_t>(p, covered)));
}

bool readJournalRecordHead(std::span<const uint8_t> bytes, JournalRecordHead& head) {
    if (bytes.size() < journalRecordHeadSize) {
        return false;
    }
    // Only the kind is checked here; sizes, flags and file numbers are left to the caller.
    const uint8_t kind = bytes[0];
    if (kind != static_cast<uint8_t>(JournalRecordKind::file) &&
        kind != static_cast<uint8_t>(JournalRecordKind::page)) {
        return false;
    }
    head.kind = static_cast<JournalRecordKind>(kind);
    head.flags = bytes[1];
    head.file = loadU16(bytes.data() + 2);
    head.value = loadU32(bytes.data() + 4);
    head.size = loadU32(bytes.data() + 8);
    return true;
}

bool journalRecordVerifies(std::span<const uint8_t> record, uint32_t nonce) {
    if (record.size() < journalRecordHeadSize + journalChecksumSize) {
        return false;
    }
    // The last four bytes hold the checksum; everything before them is covered.
    const size_t covered = record.size() - journalChecksumSize;
    return loadU32(record.data() + covered) == crc32(nonce, record.first(covered));
}
