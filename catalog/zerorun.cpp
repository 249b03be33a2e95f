/*
 * Converts between raw bytes and zero-run text. decodeZeroRun expands escapes into a fixed-size
 * span and stops at a NUL, at the end of the text, or when the output is full. encodeZeroRun
 * copies each nonzero byte, doubles 0x80, and collects zeros into runs that are flushed before the
 * next nonzero byte and at the end.
 */
#include "catalog/zerorun.h"

#include <algorithm>

namespace {

constexpr uint8_t escapeByte = 0x80;
constexpr size_t longestRun = 127;

} // namespace

size_t decodeZeroRun(std::string_view text, std::span<uint8_t> output) {
    size_t written = 0;
    size_t position = 0;
    while (position < text.size() && written < output.size()) {
        const auto byte = static_cast<uint8_t>(text[position]);
        if (byte == 0) {
            break;
        }
        if (byte != escapeByte) {
            output[written++] = byte;
            ++position;
            continue;
        }
        // An escape needs its second byte; the text's end (NUL or end of view) is never consumed.
        if (position + 1 >= text.size() || text[position + 1] == '\0') {
            // A dangling escape ends decoding without writing anything for it.
            break;
        }
        const auto second = static_cast<uint8_t>(text[position + 1]);
        position += 2;
        if (second == escapeByte) {
            output[written++] = escapeByte;
        } else {
            // Clamps the run to the room left. With an output of 8 and 6 bytes written, a run of 5
            // writes 2 zeros, and the loop then ends because the output is full.
            const size_t zeros = std::min<size_t>(second, output.size() - written);
            std::fill_n(output.begin() + static_cast<std::ptrdiff_t>(written), zeros, uint8_t{0});
            written += zeros;
        }
    }
    return written;
}

char* encodeZeroRun(const uint8_t* bytes, size_t count, char* output) {
    size_t length = 0;
    size_t pendingZeros = 0;
    // Splits a long run into escapes of at most 127. For example, 300 zeros become runs of 127,
    // 127 and 46, six bytes in all.
    const auto flushZeros = [&] {
        while (pendingZeros > 0) {
            const size_t run = std::min(pendingZeros, longestRun);
            output[length++] = static_cast<char>(escapeByte);
            output[length++] = static_cast<char>(run);
            pendingZeros -= run;
        }
    };
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == 0) {
            ++pendingZeros;
            continue;
        }
        flushZeros();
        output[length++] = static_cast<char>(bytes[i]);
        // A literal 0x80 is doubled so the decoder does not read it as the start of a run.
        if (bytes[i] == escapeByte) {
            output[length++] = static_cast<char>(escapeByte);
        }
    }
    flushZeros();
    // In the worst case every byte takes two, which is why output must hold 2 x count + 1 bytes.
    output[length] = '\0';
    return output;
}
