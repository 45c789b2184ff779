// SPDX-License-Identifier: ISC
// tarvpki_strerror gives each code the text the header gives it, read here
// from the header itself, and "unknown code" for any other value.
#include <tarvpki.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

// The codes of the header's enum: value -> the comment beside it.
std::map<int, std::string> header_codes()
{
    std::ifstream header(TARVPKI_HEADER);
    const std::regex code_line(R"(^    [A-Z0-9_]+ *= *(-?[0-9]+), */\* (.*[^ ]) *\*/$)");
    std::map<int, std::string> codes;
    std::smatch match;
    for (std::string line; std::getline(header, line);)
        if (std::regex_match(line, match, code_line))
            codes[std::stoi(match[1])] = match[2];
    return codes;
}

TEST(Strerror, GivesEachCodeTheHeadersText)
{
    const auto codes = header_codes();
    ASSERT_TRUE(codes.count(TARVPKI_E_BAD_UUID) && codes.count(VAULT_E_CONFLICT)) << "the header is read";
    for (const auto &[code, text] : codes)
        EXPECT_STREQ(tarvpki_strerror(code), text.c_str()) << code;
    EXPECT_STREQ(tarvpki_strerror(TARVPKI_E_BAD_UUID), "the UUID text does not parse");
}

TEST(Strerror, SaysUnknownCodeForAnyOtherValue)
{
    const auto codes = header_codes();
    for (const int value : {-128, -1, 1, 11, 17, 62, 69, 127, 1000}) {
        ASSERT_EQ(codes.count(value), 0u) << value;
        EXPECT_STREQ(tarvpki_strerror(value), "unknown code") << value;
    }
}

}  // namespace
