/*
 * Turns catalog records into dump rows. The DumpValue setters convert code page 437 text to UTF-8
 * into storage that is kept from row to row. decodedLayout or rawLayout builds the columns once
 * per dump: decoded columns first, carried fields after them. Each decode function checks the
 * record's name and packed values, resizes the row, fills the decoded columns by fixed index, then
 * calls fillCarriedFields. A row must be filled with the function that matches the database its
 * layout was built for, since the column positions are hard-coded.
 */
#include "tools/korvodump/rows.h"

#include "tools/korvodump/text.h"

#include <array>
#include <cstring>

void DumpValue::setText(std::string_view cp437) {
    kind = ValueKind::text;
    // Clearing rather than reassigning keeps the string's capacity, so the next row's text usually
    // needs no allocation.
    text.clear();
    appendCp437AsUtf8(cp437, text);
}

void DumpValue::setField(const char* cp437) {
    if (cp437 == nullptr) {
        setNull();
    } else {
        setText(cp437);
    }
}

void DumpValue::setNumber(uint64_t value) {
    kind = ValueKind::number;
    number = value;
}

void DumpValue::setFlag(bool value) {
    kind = ValueKind::boolean;
    flag = value;
}

void DumpValue::startList() {
    kind = ValueKind::list;
    // Only the count is reset. The strings beyond it are kept and overwritten by later addToList
    // calls, which reuses their storage.
    listSize = 0;
}

void DumpValue::addToList(std::string_view cp437) {
    // The vector grows only when every kept entry is already in use. Otherwise entry listSize is
    // reused.
    if (listSize == list.size()) {
        list.emplace_back();
    }
    std::string& entry = list[listSize++];
    entry.clear();
    appendCp437AsUtf8(cp437, entry);
}

namespace {

// The fields that each decoded dump decodes into its first columns.
struct DecodedColumns {
    std::vector<std::string> columns;
    std::vector<size_t> decodedFields;
};

// fileIndex gets no columns and no decoded fields, so every one of its fields becomes a carried
// column.
DecodedColumns decodedColumns(DumpDatabase database) {
    switch (database) {
    // decodedFields names the fields that the decoded columns consume. For example, a files header
    // of six fields carries only fields 4 and 5, as columns 7 and 8.
    case DumpDatabase::files:
        return {{"name", "size", "date", "description", "categories", "exempt", "volumes"},
                {dumpField::filesDescription, dumpField::filesStoredName, dumpField::filesInfo,
                 dumpField::filesCategories}};
    case DumpDatabase::catalog:
        return {{"name", "volume", "size", "date"},
                {dumpField::catalogStoredName, dumpField::catalogVolume, dumpField::catalogInfo}};
    case DumpDatabase::volume:
        return {{"name", "serial", "listValue", "filesValue"},
                {dumpField::volumeName, dumpField::volumeSerial, dumpField::volumeInfo}};
    case DumpDatabase::fileIndex:
        break;
    }
    return {};
}

const char* fieldValue(RecordFields fields, size_t number) {
    // A field number past the end of a short record reads as absent (null) instead of indexing
    // outside the span.
    return number < fields.size() ? fields[number] : nullptr;
}

void setDate(DumpValue& value, const FileInfo& info) {
    std::optional<std::string> date = isoDate(info);
    if (date) {
        // Digits and dashes: the same in code page 437 and UTF-8.
        value.kind = ValueKind::text;
        // Swapping moves the date into the value without copying. The value's old text goes into
        // the local string and is dropped.
        value.text.swap(*date);
    } else {
        value.setNull();
    }
}

} // namespace

DumpLayout decodedLayout(DumpDatabase database, const std::vector<std::string>& fieldNames) {
    const DecodedColumns decoded = decodedColumns(database);
    DumpLayout layout;
    std::vector<std::string> names = decoded.columns;
    layout.decodedColumns = names.size();
    for (size_t field = 0; field < fieldNames.size(); ++field) {
        bool isDecoded = false;
        // Each field is compared with every decoded field number, and it is carried only if none
        // matches.
        for (const size_t number : decoded.decodedFields) {
            isDecoded = isDecoded || number == field;
        }
        if (!isDecoded) {
            layout.carriedFields.push_back(field);
            names.push_back(cp437ToUtf8(fieldNames[field]));
        }
    }
    // Header names can collide with decoded names. For example, a carried field called "name" in a
    // files dump becomes "name#2".
    layout.columns = uniqueColumnNames(names);
    return layout;
}

DumpLayout rawLayout(const std::vector<std::string>& fieldNames) {
    DumpLayout layout;
    std::vector<std::string> names{"address"};
    layout.decodedColumns = 1;
    for (size_t field = 0; field < fieldNames.size(); ++field) {
        layout.carriedFields.push_back(field);
        names.push_back(cp437ToUtf8(fieldNames[field]));
    }
    layout.columns = uniqueColumnNames(names);
    return layout;
}

void fillCarriedFields(RecordFields fields, const DumpLayout& layout, DumpRow& row) {
    // The row is resized to the full layout. Carried field i lands in column decodedColumns + i,
    // and any missing field there becomes null.
    row.resize(layout.columns.size());
    for (size_t i = 0; i < layout.carriedFields.size(); ++i) {
        row[layout.decodedColumns + i].setField(fieldValue(fields, layout.carriedFields[i]));
    }
}

bool decodeFilesRecord(RecordFields fields, const CatalogConfig& config, std::span<const std::string> volumes,
                       const DumpLayout& layout, DumpRow& row, std::string& problem) {
    const char* storedName = fieldValue(fields, dumpField::filesStoredName);
    FileInfo info{};
    CategorySet categories{};
    // All checks come before the row is resized or written, so a rejected record's values are
    // never put into the row.
    if (storedName == nullptr) {
        problem = "no file name";
        return false;
    }
    if (!readFileInfo(fieldValue(fields, dumpField::filesInfo), info)) {
        problem = "damaged FileInfo";
        return false;
    }
    if (!readCategorySet(fieldValue(fields, dumpField::filesCategories), categories)) {
        problem = "damaged CategorySet";
        return false;
    }
    row.resize(layout.columns.size());
    row[0].setText(fullFileName(storedName, info.typeCode));
    row[1].setNumber(info.size);
    setDate(row[2], info);
    row[3].setText(fieldValue(fields, dumpField::filesDescription) != nullptr
                       ? fieldValue(fields, dumpField::filesDescription)
                       : "");
    row[4].startList();
    // Every flagged slot is listed in slot order. A flagged slot with no name in the config, say
    // slot 5, is listed as "#5".
    for (int16_t slot = 0; slot < categorySlotCount; ++slot) {
        if (categoryFlag(categories, slot)) {
            const std::string_view name = categoryName(config, slot);
            if (!name.empty()) {
                row[4].addToList(name);
            } else {
                row[4].addToList("#" + std::to_string(slot));
            }
        }
    }
    // The exempt flag is a bit of the same category word that holds the slot flags.
    row[5].setFlag((categories.word & exemptFlag) != 0);
    row[6].startList();
    for (const std::string& volume : volumes) {
        row[6].addToList(volume);
    }
    fillCarriedFields(fields, layout, row);
    return true;
}

bool decodeCatalogRecord(RecordFields fields, const DumpLayout& layout, DumpRow& row, std::string& problem) {
    const char* storedName = fieldValue(fields, dumpField::catalogStoredName);
    FileInfo info{};
    if (storedName == nullptr) {
        problem = "no file name";
        return false;
    }
    if (!readFileInfo(fieldValue(fields, dumpField::catalogInfo), info)) {
        problem = "damaged FileInfo";
        return false;
    }
    row.resize(layout.columns.size());
    row[0].setText(fullFileName(storedName, info.typeCode));
    // The volume column is null when the record holds no volume field.
    row[1].setField(fieldValue(fields, dumpField::catalogVolume));
    row[2].setNumber(info.size);
    setDate(row[3], info);
    fillCarriedFields(fields, layout, row);
    return true;
}

bool decodeVolumeRecord(RecordFields fields, const DumpLayout& layout, DumpRow& row, std::string& problem) {
    VolumeInfo info{};
    if (fieldValue(fields, dumpField::volumeName) == nullptr) {
        problem = "no volume name";
        return false;
    }
    if (!readVolumeInfo(fieldValue(fields, dumpField::volumeInfo), info)) {
        problem = "damaged VolumeInfo";
        return false;
    }
    row.resize(layout.columns.size());
    row[0].setText(fieldValue(fields, dumpField::volumeName));
    row[1].setField(fieldValue(fields, dumpField::volumeSerial));
    row[2].setNumber(info.listValue);
    row[3].setNumber(info.filesValue);
    fillCarriedFields(fields, layout, row);
    return true;
}

void fillRawRow(RecordFields fields, uint32_t address, DumpRow& row) {
    // The raw row is sized from the record itself, one column per field plus the address in column
    // 0, not from a layout.
    row.resize(fields.size() + 1);
    row[0].setNumber(address);
    for (size_t field = 0; field < fields.size(); ++field) {
        row[field + 1].setField(fields[field]);
    }
}
