// SPDX-License-Identifier: ISC
#include "z85/z85.h"
#include "z85_reference.h"

#include <tarvpki.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

std::optional<std::string> encode(const Bytes &bytes)
{
    Owned<char> text(Z85_encode(bytes.data(), bytes.size()));
    if (!text)
        return std::nullopt;
    return std::string(text.get());
}

// The decoded bytes, whose count the caller knows from the text's length.
std::optional<Bytes> decode(const std::string &text)
{
    Owned<unsigned char> bytes(Z85_decode(text.c_str()));
    if (!bytes)
        return std::nullopt;
    return Bytes(bytes.get(), bytes.get() + text.size() / 5 * 4);
}

std::optional<Bytes> reference_decode(const std::string &text)
{
    Owned<unsigned char> bytes(z85_reference::decode(text.c_str()));
    if (!bytes)
        return std::nullopt;
    return Bytes(bytes.get(), bytes.get() + text.size() / 5 * 4);
}

std::string reference_encode(const Bytes &bytes) { return z85_reference::encoded(bytes.data(), bytes.size()); }

// Floor((x * M) >> 44) never decreases as x grows, so matching the true
// quotient at both ends of each run 7225q .. 7225q + 7224 proves it for the
// whole run; the runs cover every 32-bit value, the last one cut short at
// 2^32 - 1 = 7225 * 594459 + 1020.
TEST(Z85Arithmetic, DivisionBy85SquaredIsExactForEvery32BitValue)
{
    constexpr std::uint32_t last = 594459;
    std::uint32_t wrong = 0;
    for (std::uint32_t q = 0; q < last; ++q)
        wrong += (tarvpki::z85_div7225(7225 * q) != q) + (tarvpki::z85_div7225(7225 * q + 7224) != q);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(tarvpki::z85_div7225(7225 * last), last);
    EXPECT_EQ(tarvpki::z85_div7225(0xFFFFFFFFu), last);
}

TEST(Z85Arithmetic, LengthsRefuseWhatDoesNotFitInSizeT)
{
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::optional<std::size_t> (*length)(std::size_t);
        std::size_t in;
        std::optional<std::size_t> out;
    };
    const std::size_t bytes = max / 5 / 4 * 4;  // the largest count whose * 5 fits
    const std::size_t chars = max / 4 / 5 * 5;  // the largest length whose * 4 fits
    const Case cases[] = {
        {tarvpki::z85_text_length, 0, 0},
        {tarvpki::z85_text_length, 4, 5},
        {tarvpki::z85_text_length, 6, std::nullopt},
        {tarvpki::z85_text_length, bytes, bytes / 4 * 5},
        {tarvpki::z85_text_length, bytes + 4, std::nullopt},
        {tarvpki::z85_byte_length, 0, 0},
        {tarvpki::z85_byte_length, 5, 4},
        {tarvpki::z85_byte_length, 8, std::nullopt},
        {tarvpki::z85_byte_length, chars, chars / 5 * 4},
        {tarvpki::z85_byte_length, chars + 5, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.length(c.in), c.out) << c.in;
}

TEST(Z85Encode, EdgeCases)
{
    struct Case {
        Bytes bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x01}, std::nullopt},
        {{0x01, 0x02}, std::nullopt},
        {{0x01, 0x02, 0x03}, std::nullopt},
        {{1, 2, 3, 4, 5}, std::nullopt},
        {{1, 2, 3, 4, 5, 6}, std::nullopt},
        {{1, 2, 3, 4, 5, 6, 7}, std::nullopt},
        {{0x00, 0x00, 0x00, 0x00}, "00000"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "%nSc0"},  // digits 82 23 54 12 0
        {{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}, "HelloWorld"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(encode(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

// The encoder writes a group as its leading digit and two pairs of digits:
// every leading digit, and every two-digit value in either pair.
TEST(Z85Encode, EveryLeadingDigitAndEveryPairInEitherPlace)
{
    std::vector<std::uint32_t> values;
    for (std::uint32_t lead = 0; lead * 52200625ull <= 0xFFFFFFFFu; ++lead)
        values.push_back(lead * 52200625u);
    for (std::uint32_t pair = 0; pair < 7225; ++pair) {
        values.push_back(pair);
        values.push_back(pair * 7225 + 7224 - pair);  // the other pair varies too
    }
    for (const std::uint32_t value : values) {
        const Bytes group = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                             static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        ASSERT_EQ(encode(group), reference_encode(group)) << value;
    }
}

TEST(Z85Encode, NullInputIsReadOnlyForANonZeroCount)
{
    Owned<char> empty(Z85_encode(nullptr, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty.get()[0], '\0');
    EXPECT_EQ(Z85_encode(nullptr, 4), nullptr);
}

TEST(Z85Encode, RefusesACountWhoseTextLengthOverflows)
{
    // Refused before anything is read: the four bytes stand for the input.
    const unsigned char four[4] = {};
    const std::size_t count = std::numeric_limits<std::size_t>::max() / 5 / 4 * 4 + 4;
    EXPECT_EQ(Z85_encode(four, count), nullptr);
}

TEST(Z85Decode, EdgeCases)
{
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"H", std::nullopt},
        {"He", std::nullopt},
        {"Hel", std::nullopt},
        {"Hell", std::nullopt},
        {"HelloW", std::nullopt},
        {"HelloWorld", Bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}},
        {"00000", Bytes{0, 0, 0, 0}},
        {"%nSc0", Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
        {"%nSc1", Bytes{0, 0, 0, 0}},               // 0xFFFFFFFF + 1 wraps
        {"#####", Bytes{0x08, 0x78, 0x0E, 0xC4}},   // 85^5 - 1 modulo 2^32
        {"     ", Bytes{0, 0, 0, 0}},               // outside the alphabet: digit 0
        {"\"',;\\", Bytes{0, 0, 0, 0}},
        {"_`|~\x7f", Bytes{0, 0, 0, 0}},
        {"Hello\x1fWorl", std::nullopt},           // codes outside 32..127
        {"HelloWorl\x80", std::nullopt},
        {"Hell\x80", std::nullopt},
        {"\xff" "ello", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode(c.text), c.bytes) << ::testing::PrintToString(c.text);
}

TEST(Z85Decode, NullTextGivesNull)
{
    EXPECT_EQ(Z85_decode(nullptr), nullptr);
}

TEST(Z85Decode, EmptyTextGivesAnAllocationOfNoBytes)
{
    // glibc's malloc(0) returns a pointer of its own, which the caller frees.
    Owned<unsigned char> bytes(Z85_decode(""));
    EXPECT_NE(bytes, nullptr);
}

// Every character code at every position of texts of one to four groups (so
// that a text ends at every place within 4 bytes): codes 32..127 decode as
// the reference decodes them, the others make the whole text fail.
TEST(Z85Decode, EveryCharacterCodeAtEveryPosition)
{
    for (const std::string base : {"Hello", "HelloWorld", "HelloWorldHello", "HelloWorldHelloWorld"})
        for (std::size_t position = 0; position < base.size(); ++position)
            for (int code = 1; code < 256; ++code) {
                std::string text = base;
                text[position] = static_cast<char>(code);
                const auto expected = code >= 32 && code <= 127 ? reference_decode(text) : std::nullopt;
                ASSERT_EQ(decode(text), expected) << "code " << code << " at " << position << " of " << base;
            }
}

// The decoder reads a group as two pairs of characters and a last one:
// every pair of codes 32..127 in either pair of both groups of a text.
TEST(Z85Decode, EveryPairOfCodesInEitherPlace)
{
    const std::string base = "HelloWorld";
    for (const std::size_t position : {0, 2, 5, 7})
        for (int first = 32; first < 128; ++first)
            for (int second = 32; second < 128; ++second) {
                std::string text = base;
                text[position] = static_cast<char>(first);
                text[position + 1] = static_cast<char>(second);
                ASSERT_EQ(decode(text), reference_decode(text)) << first << " " << second << " at " << position;
            }
}

TEST(Z85Codec, RoundTripMatchesTheReference)
{
    std::mt19937 random(85);
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes(4 * (random() % 300));
        for (auto &b : bytes)
            b = static_cast<unsigned char>(random());
        const auto text = encode(bytes);
        ASSERT_TRUE(text.has_value());
        ASSERT_EQ(*text, reference_encode(bytes));
        ASSERT_EQ(decode(*text), bytes);
    }
}

// Texts of any in-range characters, so that characters outside the alphabet
// and groups above 0xFFFFFFFF (mostly high digits) are common.
TEST(Z85Codec, DecodingMatchesTheReferenceOnAnyInRangeText)
{
    std::mt19937 random(5);
    const std::string high = "%$#@}{";
    for (int round = 0; round < 2000; ++round) {
        std::string text(5 * (random() % 200), ' ');
        for (auto &c : text)
            c = round % 2 == 0 ? static_cast<char>(32 + random() % 96) : high[random() % high.size()];
        const auto expected = reference_decode(text);
        ASSERT_TRUE(expected.has_value());
        ASSERT_EQ(decode(text), expected) << text;
    }
}

}  // namespace
