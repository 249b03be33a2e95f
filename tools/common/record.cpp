#include "tools/common/record.h"

#include <algorithm>
#include <cstdint>

const char* Record::value(size_t number) const {
    return number < fields.size() ? fields[number] : nullptr;
}

std::string_view Record::field(size_t number) const {
    const char* text = value(number);
    return text != nullptr ? text : "";
}

int readRecord(IsamDatabase* database, IsamIndex* index, Record& record) {
    uint16_t length = 0;
    const int result = isamreclen(database, index, &length);
    if (result != 1) {
        return result;
    }
    // A buffer of the record's length holds all of it: its last byte is a NUL or slack.
    record.buffer.assign(std::max<uint16_t>(length, 1), '\0');
    record.fields.assign(static_cast<size_t>(std::max(isamfieldcount(database), 0)) + 1, nullptr);
    return isamread(database, index, record.fields.data(), record.buffer.data(),
                    static_cast<uint16_t>(record.buffer.size()));
}
