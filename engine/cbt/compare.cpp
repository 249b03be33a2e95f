// The default key comparison of the cbt layer.
#include "engine/cbt/cbt.h"
#include "engine/cbt/foldcompare.h"

int16_t cbtdefaultcompare(const uint8_t* key1, uint16_t length1, const uint8_t* key2, uint16_t length2) {
    return cbtfoldcompare(key1, length1, key2, length2);
}
