// SPDX-License-Identifier: ISC
// The Z85 codec (ZeroMQ RFC 32): Z85_encode and Z85_decode, declared in the
// public header. It stands alone: it uses nothing of the other subsystems and
// nothing uses it. What it shows here are its alphabet, for a command that
// tells Z85 text from other input, and the pieces of arithmetic its speed
// rests on, so that their exactness can be checked directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tarvpki {

// The standard's alphabet: the character at position d stands for the digit
// value d.
inline constexpr std::string_view z85_alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// x / 85^2 for every 32-bit x, as a multiply-high and a shift: the 32-bit
// machines the codec runs on have no fast divide but a 32x32->64 multiply
// (the shift takes the product's high word). 7225 * 2434904643 = 2^44 + 1259,
// and 1259 * x < 2^44 for every x < 2^32, so the error of the scaled
// reciprocal never reaches the next multiple of 7225.
constexpr std::uint32_t z85_div7225(std::uint32_t x)
{
    constexpr std::uint64_t reciprocal = (std::uint64_t{1} << 44) / 7225 + 1;
    static_assert(reciprocal * 7225 == (std::uint64_t{1} << 44) + 1259 &&
                  1259 * std::uint64_t{0xFFFFFFFF} < std::uint64_t{1} << 44);
    return static_cast<std::uint32_t>((x * reciprocal) >> 44);
}

// Length of the text for `bytes` input bytes; nothing when bytes is not a
// multiple of 4 or bytes * 5 does not fit in size_t.
constexpr std::optional<std::size_t> z85_text_length(std::size_t bytes)
{
    if (bytes % 4 != 0 || bytes > std::numeric_limits<std::size_t>::max() / 5)
        return std::nullopt;
    return bytes / 4 * 5;
}

// Number of bytes a text of `chars` characters decodes to; nothing when chars
// is not a multiple of 5 or chars * 4 does not fit in size_t.
constexpr std::optional<std::size_t> z85_byte_length(std::size_t chars)
{
    if (chars % 5 != 0 || chars > std::numeric_limits<std::size_t>::max() / 4)
        return std::nullopt;
    return chars / 5 * 4;
}

}  // namespace tarvpki
