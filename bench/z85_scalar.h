// SPDX-License-Identifier: ISC
// The fastest plain scalar Z85 codec this benchmark knows, written apart from
// the library's, as the bar its codec must reach. Encoding: the group's value
// times 2^64 / 85^4 (rounded up) as a 128-bit product, whose high word is the
// leading digit and whose low word the rest as a fraction; two more
// multiplies by 85^2 give the two pairs of digits, looked up two characters
// at a time. A machine without a 128-bit product (the appliance's 32-bit
// CPU) divides by 85^4 and 85^2 instead, which its compiler turns into
// multiplies by the constants' inverses. Decoding: a 256-entry table (0x80 and up: not in 32..127), the
// five digits times their powers of 85 summed, the group stored as one word.
// Results come from malloc; decoding refuses a code outside 32..127 at the
// end, freeing its buffer.
#pragma once

#include "z85_reference.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace z85_scalar {

using Pair = std::array<char, 2>;
inline constexpr std::array<Pair, 85 * 85> pairs = [] {
    std::array<Pair, 85 * 85> table{};
    for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = {z85_reference::alphabet[v / 85], z85_reference::alphabet[v % 85]};
    return table;
}();

inline constexpr std::array<std::uint8_t, 256> digits = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c)
        table[c] = c < 32 || c > 127 ? 0x80 : z85_reference::decoder[c - 32];
    return table;
}();

inline char *encode(const unsigned char *data, std::size_t size)
{
    if (size % 4 != 0)
        return nullptr;
    auto *text = static_cast<char *>(std::malloc(size / 4 * 5 + 1));
    if (text == nullptr)
        return nullptr;
    char *out = text;
    for (std::size_t i = 0; i < size; i += 4, out += 5) {
        std::uint32_t value;
        std::memcpy(&value, data + i, 4);
        if constexpr (std::endian::native == std::endian::little)
            value = __builtin_bswap32(value);
#ifdef __SIZEOF_INT128__
        constexpr std::uint64_t scale = ~std::uint64_t{0} / 52200625 + 1;  // 2^64 / 85^4, rounded up
        const unsigned __int128 lead = static_cast<unsigned __int128>(value) * scale;
        const unsigned __int128 first = static_cast<unsigned __int128>(static_cast<std::uint64_t>(lead)) * 7225;
        const unsigned __int128 second = static_cast<unsigned __int128>(static_cast<std::uint64_t>(first)) * 7225;
        const std::size_t digit = static_cast<std::size_t>(lead >> 64), high = static_cast<std::size_t>(first >> 64),
                          low = static_cast<std::size_t>(second >> 64);
#else
        const std::uint32_t rest = value % 52200625;
        const std::size_t digit = value / 52200625, high = rest / 7225, low = rest % 7225;
#endif
        out[0] = z85_reference::alphabet[digit];
        std::memcpy(out + 1, pairs[high].data(), 2);
        std::memcpy(out + 3, pairs[low].data(), 2);
    }
    *out = '\0';
    return text;
}

inline unsigned char *decode(const char *string)
{
    const std::size_t length = std::strlen(string);
    if (length % 5 != 0)
        return nullptr;
    auto *bytes = static_cast<unsigned char *>(std::malloc(length / 5 * 4));
    if (bytes == nullptr)
        return nullptr;
    const auto *in = reinterpret_cast<const unsigned char *>(string);
    unsigned bad = 0;
    for (std::size_t i = 0, o = 0; i < length; i += 5, o += 4) {
        const unsigned a = digits[in[i]], b = digits[in[i + 1]], c = digits[in[i + 2]], d = digits[in[i + 3]],
                       e = digits[in[i + 4]];
        bad |= a | b | c | d | e;
        std::uint32_t value = a * 52200625u + b * 614125u + c * 7225u + d * 85u + e;
        if constexpr (std::endian::native == std::endian::little)
            value = __builtin_bswap32(value);
        std::memcpy(bytes + o, &value, 4);
    }
    if (bad & 0x80) {
        std::free(bytes);
        return nullptr;
    }
    return bytes;
}

}  // namespace z85_scalar
