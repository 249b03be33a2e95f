// Databases written straight in their file formats, byte by byte, without the engine's update code:
// data files with any blocks (damaged ones included) and index files built from the entries the
// blocks call for.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/isam/internal.h"
#include "tests/support/files.h"
#include "tests/support/treebuilder.h"

namespace isamtest {

// The body of a record: every value followed by its NUL.
inline std::string body(std::initializer_list<std::string> values) {
    std::string bytes;
    for (const std::string& value : values) {
        bytes += value;
        bytes += '\0';
    }
    return bytes;
}

// One block of the data area: the length word, then the bytes given (which need not match it).
inline std::string block(int16_t length, const std::string& bytes) {
    std::string out;
    out += static_cast<char>(static_cast<uint16_t>(length) & 0xFF);
    out += static_cast<char>(static_cast<uint16_t>(length) >> 8);
    return out + bytes;
}

// The length word of a block.
inline int16_t blockLength(const std::string& bytes) {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8));
}

// A live record of the values, without slack.
inline std::string record(std::initializer_list<std::string> values) {
    const std::string bytes = body(values);
    return block(static_cast<int16_t>(bytes.size()), bytes);
}

// A free block of size body bytes.
inline std::string freeBlock(int16_t size) {
    return block(static_cast<int16_t>(-size), std::string(size, '\xAA'));
}

// The data file header for the field names.
inline std::string header(const std::vector<std::string>& fields) {
    std::string names;
    for (const std::string& field : fields) {
        names += field;
        names += '\0';
    }
    std::string out;
    for (const uint16_t word : {static_cast<uint16_t>(names.size()), static_cast<uint16_t>(fields.size())}) {
        out += static_cast<char>(word & 0xFF);
        out += static_cast<char>(word >> 8);
    }
    return out + names;
}

// A named index of a fixture database.
struct IndexDef {
    std::string name;
    int16_t tag;
    std::vector<int> fields; // field numbers in key order
};

// The values of a live record's body, split at its NULs (a value without its NUL is cut off).
inline std::vector<std::string> recordValues(const std::string& bytes) {
    std::vector<std::string> values;
    size_t at = 0;
    for (size_t nul; (nul = bytes.find('\0', at)) != std::string::npos; at = nul + 1) {
        values.push_back(bytes.substr(at, nul - at));
    }
    return values;
}

// The key of an index entry for a record: the tag's low byte and each key field's value with its NUL,
// ending at the first field the record does not hold.
inline std::string indexKey(const IndexDef& index, const std::vector<std::string>& values) {
    std::string key(1, static_cast<char>(index.tag & 0xFF));
    for (const int field : index.fields) {
        if (field >= static_cast<int>(values.size())) {
            break;
        }
        key += values[static_cast<size_t>(field)];
        key += '\0';
    }
    return key;
}

// The catalog entry of an index.
inline FixtureEntry catalogEntry(const std::string& name, const std::vector<std::string>& fieldNames,
                                 int16_t tag) {
    std::string key(1, '\0');
    key += name;
    key += '\0';
    for (const std::string& field : fieldNames) {
        key += field;
        key += '\0';
    }
    return {key, static_cast<uint32_t>(static_cast<int32_t>(tag))};
}

// A database written straight in the file formats: the data file holds the header and the blocks as
// given; the index file holds the catalog (the "Physical Index" and every named index), one entry per
// live record and named index, one pair of free-space entries per free block, and any extra entries.
struct DatabaseFixture {
    std::vector<std::string> fields;
    std::vector<std::string> blocks; // blocks of the data area in file order (see block, record)
    std::vector<IndexDef> indexes;
    std::vector<FixtureEntry> extra;

    // The address of every block of the data area.
    std::vector<uint32_t> addresses() const {
        std::vector<uint32_t> result;
        uint32_t at = static_cast<uint32_t>(header(fields).size());
        for (const std::string& bytes : blocks) {
            result.push_back(at);
            at += static_cast<uint32_t>(bytes.size());
        }
        return result;
    }

    void writeData(const std::string& path) const {
        std::string bytes = header(fields);
        for (const std::string& b : blocks) {
            bytes += b;
        }
        writeFile(path, bytes);
    }

    std::vector<FixtureEntry> indexEntries() const {
        std::vector<FixtureEntry> entries{catalogEntry("Physical Index", {}, 0)};
        for (const IndexDef& index : indexes) {
            std::vector<std::string> names;
            for (const int field : index.fields) {
                names.push_back(fields[static_cast<size_t>(field)]);
            }
            entries.push_back(catalogEntry(index.name, names, index.tag));
        }
        const std::vector<uint32_t> at = addresses();
        for (size_t i = 0; i < blocks.size(); ++i) {
            const int16_t length = blockLength(blocks[i]);
            if (length > 0) {
                const std::vector<std::string> values = recordValues(blocks[i].substr(2));
                for (const IndexDef& index : indexes) {
                    entries.push_back({indexKey(index, values), at[i]});
                }
            } else if (length < 0) {
                const uint32_t a = at[i];
                const uint32_t size = static_cast<uint32_t>(-length);
                entries.push_back(
                    {std::string{'\xFF', static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)}, a});
                entries.push_back(
                    {std::string{'\xFE', static_cast<char>(a >> 24), static_cast<char>((a >> 16) & 0xFF),
                                 static_cast<char>((a >> 8) & 0xFF), static_cast<char>(a & 0xFF)},
                     size});
            }
        }
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    // Writes base + ".db" and base + ".idx" (lower case: the engine finds them in any case).
    TreeLayout write(const std::string& base, TreeShape shape = {}) const {
        writeData(base + ".db");
        shape.compare = isamcompare;
        return buildTree(base + ".idx", indexEntries(), shape);
    }
};

} // namespace isamtest
