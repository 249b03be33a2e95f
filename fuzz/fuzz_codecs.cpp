// The record codecs as input: the zero-run codec (any text decodes within its output; any bytes
// encode and decode back to themselves), the packed file and volume information, file name
// classification (a name and its stored form give the name back), the list entries of both export
// formats and the serial numbers. The first byte chooses the output size and the list options; the
// rest is the text.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/cbllist.h"
#include "catalog/fileinfo.h"
#include "catalog/pcblist.h"
#include "catalog/zerorun.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // Decoding never writes past its output; bytes after the decoded ones keep their values.
    std::vector<uint8_t> output(static_cast<size_t>(control % 32) + 1, 0xAA);
    const size_t decoded = decodeZeroRun(text, std::span<uint8_t>(output.data(), output.size() - 1));
    fuzz::require(decoded < output.size() && output.back() == 0xAA, "decoding stays inside its output");

    // Encoding any bytes gives a text without an inner NUL that decodes to the same bytes.
    std::vector<char> encoded(2 * text.size() + 1);
    encodeZeroRun(reinterpret_cast<const uint8_t*>(text.data()), text.size(), encoded.data());
    const std::string_view encodedText(encoded.data());
    fuzz::require(encodedText.size() <= 2 * text.size(), "an encoding ends at its NUL");
    std::vector<uint8_t> back(text.size() + 1, 0);
    fuzz::require(decodeZeroRun(encodedText, back) == text.size() &&
                      std::equal(text.begin(), text.end(), back.begin(),
                                 [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }),
                  "bytes encode and decode back to themselves");

    // Packed information from the decoded bytes.
    std::array<uint8_t, volumeInfoSize> packed{};
    decodeZeroRun(text, packed);
    const FileInfo info = unpackFileInfo(std::span<const uint8_t, fileInfoSize>(packed.data(), fileInfoSize));
    unpackVolumeInfo(packed);
    typeExtension(info.typeCode);

    // A name stored as classified gives the name back.
    const std::string name(text.substr(0, text.find('\0')));
    const StoredFileName stored = classifyFileName(name);
    fuzz::require(fullFileName(stored.name, stored.typeCode) == name, "a stored name gives its name back");

    // The list entries of both export formats.
    const size_t half = text.size() / 2;
    pcbListEntry(text.substr(0, half), info, text.substr(half),
                 control & 0x80 ? PcbContinuation::bar : PcbContinuation::spaces);
    encodeCblFileEntry(info.size, control, text);
    encodeCblVolumeEntry(cblSerialValue(text), info.size, text.substr(half));
    parseSerialNumber(text);
    cblSameVolume(text.substr(0, half), text.substr(half));
    return 0;
}
