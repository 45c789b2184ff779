// SPDX-License-Identifier: ISC
#include "z85/z85.h"

#include <tarvpki.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tarvpki {
namespace {

// The character at position d stands for the digit value d.
constexpr std::string_view alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Digit value of each character code from 32 to 127, at code - 32. The eleven
// codes of that range outside the alphabet (space " ' , ; \ _ ` | ~ DEL) are 0,
// so they decode as the digit '0' does.
constexpr std::array<std::uint8_t, 96> decoder = {
    0x00, 0x44, 0x00, 0x54, 0x53, 0x52, 0x48, 0x00,
    0x4B, 0x4C, 0x46, 0x41, 0x00, 0x3F, 0x3E, 0x45,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x40, 0x00, 0x49, 0x42, 0x4A, 0x47,
    0x51, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A,
    0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32,
    0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A,
    0x3B, 0x3C, 0x3D, 0x4D, 0x00, 0x4E, 0x43, 0x00,
    0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
    0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
    0x21, 0x22, 0x23, 0x4F, 0x00, 0x50, 0x00, 0x00,
};

constexpr bool decoder_inverts_alphabet()
{
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < decoder.size(); ++i)
        if (decoder[i] == 0)
            ++zeros;
    for (std::size_t d = 0; d < alphabet.size(); ++d)
        if (decoder[static_cast<unsigned char>(alphabet[d]) - 32u] != d)
            return false;
    return alphabet.size() == 85 && zeros == 12;  // '0' and the eleven others
}
static_assert(decoder_inverts_alphabet());

// The two characters of each two-digit value d1 * 85 + d2 (0 to 7224), so that
// the encoder writes a group's five characters as one and two pairs.
using Pair = std::array<char, 2>;
constexpr std::array<Pair, 85 * 85> pairs = [] {
    std::array<Pair, 85 * 85> table{};
    for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = {alphabet[v / 85], alphabet[v % 85]};
    return table;
}();

// Sets the top bit of each byte of w whose code lies outside 32..127: it is
// set already from 128 up, and (b & 0x7F) + 0x60 reaches it only from 32 up
// (without a carry into the next byte).
constexpr std::uint32_t outside_table(std::uint32_t w)
{
    return (w | ~((w & 0x7F7F7F7Fu) + 0x60606060u)) & 0x80808080u;
}

// Whether every character code of the text lies in 32..127, four at a time.
// Checked before decoding, so the decoder table is only read in range and a
// text that fails allocates nothing.
bool in_table_range(const char *text, std::size_t length)
{
    std::uint32_t outside = 0;
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, text + i, 4);
        outside |= outside_table(word);
    }
    if (i < length) {
        std::uint32_t last = 0x20202020u;  // spaces in place of the missing codes
        std::memcpy(&last, text + i, length - i);
        outside |= outside_table(last);
    }
    return outside == 0;
}

// The digit value of a character of a text that passed in_table_range.
std::uint32_t digit(char c)
{
    return decoder[static_cast<unsigned char>(c) - 32u];
}

// The two-digit value d1 * 85 + d2 of each pair of codes 32..127, at
// first * 128 + second, so that the decoder reads a group as two pairs and
// one character. Rows of 128 make the index a shift and an add; the entries
// of codes below 32 are never read, so the part read is about the 18 KiB
// that rows of 96 would take.
constexpr std::array<std::uint16_t, 128 * 128> pair_values = [] {
    std::array<std::uint16_t, 128 * 128> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        if (i / 128 >= 32 && i % 128 >= 32)
            table[i] = static_cast<std::uint16_t>(decoder[i / 128 - 32] * 85 + decoder[i % 128 - 32]);
    return table;
}();

// The value of the two characters at `pair`, of a text that passed
// in_table_range.
std::uint32_t pair_value(const char *pair)
{
    return pair_values[static_cast<unsigned char>(pair[0]) * 128u + static_cast<unsigned char>(pair[1])];
}

}  // namespace
}  // namespace tarvpki

using namespace tarvpki;

char *Z85_encode(const unsigned char *data, size_t size)
{
    const auto length = z85_text_length(size);
    if (!length || (data == nullptr && size != 0))
        return nullptr;
    auto *text = static_cast<char *>(std::malloc(*length + 1));
    if (text == nullptr)
        return nullptr;

    char *out = text;
    for (const unsigned char *in = data, *end = data + size; in != end; in += 4, out += 5) {
        const std::uint32_t value = std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 |
                                    std::uint32_t{in[2]} << 8 | std::uint32_t{in[3]};
        // Two digits per division by 85^2, least significant first; the
        // second quotient is below 85 (2^32 < 85^5): the leading digit.
        const std::uint32_t high = z85_div7225(value);
        const std::uint32_t lead = z85_div7225(high);
        out[0] = alphabet[lead];
        std::memcpy(out + 1, pairs[high - lead * 7225].data(), 2);
        std::memcpy(out + 3, pairs[value - high * 7225].data(), 2);
    }
    *out = '\0';
    return text;
}

unsigned char *Z85_decode(const char *string)
{
    if (string == nullptr)
        return nullptr;
    const std::size_t chars = std::strlen(string);
    const auto length = z85_byte_length(chars);
    if (!length || !in_table_range(string, chars))
        return nullptr;
    auto *bytes = static_cast<unsigned char *>(std::malloc(*length));
    if (bytes == nullptr)
        return nullptr;

    unsigned char *out = bytes;
    for (const char *in = string, *end = string + chars; in != end; in += 5, out += 4) {
        // The two pairs' values and the last digit times their powers of 85,
        // summed modulo 2^32, so a group above 0xFFFFFFFF wraps: the same
        // value as multiplying by 85 and adding digit by digit, with two
        // independent products in place of one long chain.
        const std::uint32_t value = pair_value(in) * 614125u + pair_value(in + 2) * 85u + digit(in[4]);
        out[0] = static_cast<unsigned char>(value >> 24);
        out[1] = static_cast<unsigned char>(value >> 16);
        out[2] = static_cast<unsigned char>(value >> 8);
        out[3] = static_cast<unsigned char>(value);
    }
    return bytes;
}
