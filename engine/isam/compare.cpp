// The key order of an index file, shared by all its handles.
#include "engine/cbt/foldcompare.h"
#include "engine/isam/format.h"
#include "engine/isam/internal.h"

// Two non-empty keys whose first bytes are both below isamFreeAddressTag use the folded order. Any
// other pair is compared byte by byte as unsigned values, with a shorter prefix first: for example
// "ab" sorts before "abc", giving -1.
int16_t isamcompare(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2) {
    if (length1 > 0 && length2 > 0 && key1[0] < isamFreeAddressTag && key2[0] < isamFreeAddressTag) {
        return cbtfoldcompare(key1, length1, key2, length2);
    }
    const uint16_t shorter = length1 < length2 ? length1 : length2;
    for (uint16_t i = 0; i < shorter; ++i) {
        if (key1[i] != key2[i]) {
            return key1[i] < key2[i] ? -1 : 1;
        }
    }
    if (length1 == length2) {
        return 0;
    }
    return length1 < length2 ? -1 : 1;
}
