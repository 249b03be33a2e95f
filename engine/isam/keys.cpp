// Key building: index keys from records, search keys from values, catalog keys. A key is built in
// place in a caller's buffer (usually the shared key buffer) and may fill every byte of it.
#include <cstring>

#include "engine/isam/format.h"
#include "engine/isam/internal.h"

namespace {

// Appends text and its NUL at length; false when they would pass the end of the buffer.
bool append(const char* text, uint8_t* buffer, int bufferSize, int& length) {
    const size_t size = std::strlen(text);
    if (size + 1 > static_cast<size_t>(bufferSize - length)) {
        return false;
    }
    std::memcpy(buffer + length, text, size);
    buffer[length + size] = 0;
    length += static_cast<int>(size) + 1;
    return true;
}

int finish(const uint8_t* buffer, int length) {
    if (buffer == isamstate.keyBuffer) {
        isamstate.keyLength = static_cast<int16_t>(length);
    }
    return length;
}

int tooLong() {
    isamerr = isamKeyTooLong;
    return -1;
}

} // namespace

int isamindexkey(const IsamIndex* index, const char* const* fields, uint8_t* buffer, int bufferSize) {
    if (bufferSize < 1) {
        return tooLong();
    }
    buffer[0] = static_cast<uint8_t>(index->tag & 0xFF);
    int length = 1;
    for (const int16_t field : index->keyFields) {
        const char* value = fields[field];
        if (value == nullptr) {
            break; // an absent value ends the key
        }
        if (!append(value, buffer, bufferSize, length)) {
            return tooLong();
        }
    }
    return finish(buffer, length);
}

int isamsearchkey(const IsamIndex* index, const char* const* values, uint8_t* buffer, int bufferSize) {
    if (bufferSize < 1) {
        return tooLong();
    }
    buffer[0] = static_cast<uint8_t>(index->tag & 0xFF);
    int length = 1;
    for (int16_t i = 0; values != nullptr && i < index->keyFieldCount && values[i] != nullptr; ++i) {
        if (!append(values[i], buffer, bufferSize, length)) {
            return tooLong();
        }
    }
    return finish(buffer, length);
}

int isamcatalogkey(const char* name, const char* const* fieldNames, uint8_t* buffer, int bufferSize) {
    if (bufferSize < 1) {
        return tooLong();
    }
    buffer[0] = isamCatalogTag;
    int length = 1;
    if (!append(name != nullptr ? name : "", buffer, bufferSize, length)) {
        return tooLong();
    }
    for (int i = 0; fieldNames != nullptr && fieldNames[i] != nullptr; ++i) {
        if (!append(fieldNames[i], buffer, bufferSize, length)) {
            return tooLong();
        }
    }
    return finish(buffer, length);
}
