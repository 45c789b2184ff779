// SPDX-License-Identifier: ISC
// Decodes arbitrary text and re-encodes what decodes; encodes arbitrary bytes,
// compares the text with the reference's, and decodes it back. Any
// disagreement with the plain reference codec, a failed round trip or a memory
// error aborts.
#include "z85_reference.h"

#include <tarvpki.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Whether the text is the codec's own output for its bytes: every character
// in the alphabet and no group above 0xFFFFFFFF.
bool canonical(const std::string &text)
{
    for (std::size_t group = 0; group < text.size(); group += 5) {
        std::uint64_t value = 0;
        for (std::size_t i = group; i < group + 5; ++i) {
            const std::size_t digit = z85_reference::alphabet.find(text[i]);
            if (digit == std::string_view::npos)
                return false;
            value = value * 85 + digit;
        }
        if (value > 0xFFFFFFFF)
            return false;
    }
    return true;
}

void decode_and_reencode(const std::string &text)
{
    unsigned char *bytes = Z85_decode(text.c_str());
    unsigned char *expected = z85_reference::decode(text.c_str());
    check((bytes == nullptr) == (expected == nullptr));
    if (bytes != nullptr) {
        const std::size_t count = text.size() / 5 * 4;
        check(std::memcmp(bytes, expected, count) == 0);
        char *again = Z85_encode(bytes, count);
        check(again != nullptr && std::strlen(again) == text.size());
        if (canonical(text))
            check(text == again);
        unsigned char *back = Z85_decode(again);
        check(back != nullptr && std::memcmp(back, bytes, count) == 0);
        std::free(back);
        std::free(again);
    }
    std::free(expected);
    std::free(bytes);
}

void encode_and_decode(const std::uint8_t *data, std::size_t size)
{
    const std::size_t count = size / 4 * 4;
    char *text = Z85_encode(data, count);
    char *expected = z85_reference::encode(data, count);
    check(text != nullptr && expected != nullptr && std::strcmp(text, expected) == 0);
    std::free(expected);
    unsigned char *bytes = Z85_decode(text);
    check(bytes != nullptr && (count == 0 || std::memcmp(bytes, data, count) == 0));
    std::free(bytes);
    std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Up to the first NUL, as Z85_decode sees it.
    decode_and_reencode(std::string(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size)));
    encode_and_decode(data, size);
    return 0;
}
