// SPDX-License-Identifier: ISC
#include "z85/z85.h"

#include <tarvpki.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tarvpki {
namespace {

constexpr std::string_view alphabet = z85_alphabet;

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

// The digit value of each character code, 0x80 for the codes outside
// 32..127, so that one lookup gives a digit and the range test of its code.
// The eleven codes of 32..127 outside the alphabet are 0, as decoder says.
constexpr std::uint8_t outside_range = 0x80;
constexpr std::array<std::uint8_t, 256> digits = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c)
        table[c] = c < 32 || c > 127 ? outside_range : decoder[c - 32];
    return table;
}();

// Writes the five characters of a group's value: the leading digit and the
// two pairs of digits that follow it.
#if defined(__SIZEOF_INT128__)
// The value times 2^64 / 85^4 (rounded up) as a 128-bit product: its high
// word is the leading digit, its low word the rest as a fraction of 85^4, and
// two more products with 85^2 give the pairs as their high words. The
// fraction is exact but for the scale's rounding, which adds less than
// value * (scale * 85^4 - 2^64) / 2^64 / 85^4; that stays below the 1/85^4
// that would move a digit (the static_assert), and the products after it
// are exact.
void encode_group(std::uint32_t value, char *out)
{
    using Wide = unsigned __int128;
    constexpr std::uint64_t scale = ~std::uint64_t{0} / 52200625 + 1;
    static_assert(0xFFFFFFFF * (scale * Wide{52200625} - (Wide{1} << 64)) < (Wide{1} << 64));
    const Wide lead = Wide{value} * scale;
    const Wide first = Wide{static_cast<std::uint64_t>(lead)} * 7225;
    const Wide second = Wide{static_cast<std::uint64_t>(first)} * 7225;
    out[0] = alphabet[static_cast<std::size_t>(lead >> 64)];
    std::memcpy(out + 1, pairs[static_cast<std::size_t>(first >> 64)].data(), 2);
    std::memcpy(out + 3, pairs[static_cast<std::size_t>(second >> 64)].data(), 2);
}
#else
// Two digits per division by 85^2, least significant first; the second
// quotient is below 85 (2^32 < 85^5): the leading digit.
void encode_group(std::uint32_t value, char *out)
{
    const std::uint32_t high = z85_div7225(value);
    const std::uint32_t lead = z85_div7225(high);
    out[0] = alphabet[lead];
    std::memcpy(out + 1, pairs[high - lead * 7225].data(), 2);
    std::memcpy(out + 3, pairs[value - high * 7225].data(), 2);
}
#endif

// Stores a group's value as one word, most significant byte first: a plain
// store on a big-endian machine, a byte swap and a store on the others.
void store_big_endian(unsigned char *out, std::uint32_t value)
{
    if constexpr (std::endian::native == std::endian::little)
        value = __builtin_bswap32(value);
    std::memcpy(out, &value, sizeof value);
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
    // Two groups per turn give the multiplier independent work (measured:
    // about 15% faster than one; four are slower again).
#pragma GCC unroll 2
    for (const unsigned char *in = data, *end = data + size; in != end; in += 4, out += 5) {
        encode_group(std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
                         std::uint32_t{in[3]},
                     out);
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
    if (!length)
        return nullptr;
    auto *bytes = static_cast<unsigned char *>(std::malloc(*length));
    if (bytes == nullptr)
        return nullptr;

    // One pass over the text: each group's five digits and their range
    // flags come from one lookup each; a text with a code outside 32..127 is
    // refused at the end and its buffer freed, so nothing stays allocated.
    // The digits times their powers of 85 are summed modulo 2^32, so a group
    // above 0xFFFFFFFF wraps: the same value as multiplying by 85 and adding
    // digit by digit, with independent products in place of one long chain.
    unsigned flags = 0;
    unsigned char *out = bytes;
    const auto *in = reinterpret_cast<const unsigned char *>(string);
    // Four groups per turn (measured: about 10% faster than one).
#pragma GCC unroll 4
    for (const unsigned char *end = in + chars; in != end; in += 5, out += 4) {
        const unsigned d0 = digits[in[0]], d1 = digits[in[1]], d2 = digits[in[2]], d3 = digits[in[3]],
                       d4 = digits[in[4]];
        flags |= d0 | d1 | d2 | d3 | d4;
        store_big_endian(out, d0 * 52200625u + d1 * 614125u + d2 * 7225u + d3 * 85u + d4);
    }
    if ((flags & outside_range) != 0) {
        std::free(bytes);
        return nullptr;
    }
    return bytes;
}
