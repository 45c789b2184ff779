// SPDX-License-Identifier: ISC
// The Z85 codec written plainly, as the standard describes it: a byte or a
// character at a time, dividing by the powers of 85. The tests and the fuzz
// target take it as their oracle and the benchmarks' scalar codec
// (bench/z85_scalar.h) its tables, so it shares nothing with the library's
// code. Results come from malloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace z85_reference {

inline constexpr std::string_view alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Digit value of each code from 32 to 127, built by inverting the alphabet;
// codes outside the alphabet count as 0.
inline constexpr std::array<std::uint8_t, 96> decoder = [] {
    std::array<std::uint8_t, 96> table{};
    for (std::size_t d = 0; d < alphabet.size(); ++d)
        table[static_cast<unsigned char>(alphabet[d]) - 32] = static_cast<std::uint8_t>(d);
    return table;
}();

inline char *encode(const unsigned char *data, std::size_t size)
{
    if (size % 4 != 0)
        return nullptr;
    char *encoded = static_cast<char *>(std::malloc(size * 5 / 4 + 1));
    if (encoded == nullptr)
        return nullptr;
    std::size_t char_nbr = 0;
    std::uint32_t value = 0;
    for (std::size_t byte_nbr = 0; byte_nbr < size;) {
        value = value * 256 + data[byte_nbr++];
        if (byte_nbr % 4 == 0) {
            for (std::uint32_t divisor = 85 * 85 * 85 * 85; divisor != 0; divisor /= 85)
                encoded[char_nbr++] = alphabet[value / divisor % 85];
            value = 0;
        }
    }
    encoded[char_nbr] = '\0';
    return encoded;
}

// The text of bytes whose count is a multiple of 4, as a string; empty for
// any other count.
inline std::string encoded(const unsigned char *data, std::size_t size)
{
    const std::unique_ptr<char, decltype(&std::free)> text(encode(data, size), &std::free);
    return text ? std::string(text.get()) : std::string();
}

// NULL for a length not a multiple of 5 or a character code outside 32..127.
inline unsigned char *decode(const char *string)
{
    const std::size_t length = std::strlen(string);
    if (length % 5 != 0)
        return nullptr;
    unsigned char *decoded = static_cast<unsigned char *>(std::malloc(length * 4 / 5));
    if (decoded == nullptr)
        return nullptr;
    std::size_t byte_nbr = 0;
    std::uint32_t value = 0;
    for (std::size_t char_nbr = 0; char_nbr < length;) {
        const unsigned char c = static_cast<unsigned char>(string[char_nbr++]);
        if (c < 32 || c > 127) {
            std::free(decoded);
            return nullptr;
        }
        value = value * 85 + decoder[c - 32];
        if (char_nbr % 5 == 0) {
            for (std::uint32_t divisor = 256 * 256 * 256; divisor != 0; divisor /= 256)
                decoded[byte_nbr++] = static_cast<unsigned char>(value / divisor % 256);
            value = 0;
        }
    }
    return decoded;
}

}  // namespace z85_reference
