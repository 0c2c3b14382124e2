#include "elmavor/core/utf8.h"

#include <gtest/gtest.h>

namespace elmavor {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

// Broken text counts one U+FFFD per maximal ill-formed part, wherever it is counted or cut:
// the LAN limits, the trust store's PEM limit and the folder offer's name alike.
TEST(Utf8, EachIllFormedPartIsOneReplacement) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string first_three;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"\u00e9t\u00e9 \U0001F600", 5, "\u00e9t\u00e9"},
        {"a\xC0\x80z", 4, "a" + FFFD + FFFD},  // an overlong form: two bad bytes
        {"\xE2\x82"
         "ab",
         3, FFFD + "ab"},                             // a sequence cut short: one part
        {"\xED\xA0\x80", 3, FFFD + FFFD + FFFD},      // an encoded surrogate
        {"\xF0\x9F\x98", 1, FFFD},                    // four-byte sequence missing its end
        {"\xF4\x90\x80\x80", 4, FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\x80\x80x", 3, FFFD + FFFD + "x"},          // stray continuation bytes
        {std::string("a\0b", 3), 3, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(code_points(c.text), c.count);
        EXPECT_EQ(decode_utf8(c.text).size(), c.count);
        EXPECT_EQ(first_code_points(c.text, 3), c.first_three);
    }
}

TEST(Utf8, CutsAtCodePointsAndRoundTrips) {
    const std::string text = "\u65e5\u672c\u8a9e\U0001F600!";
    EXPECT_EQ(first_code_points(text, 0), "");
    EXPECT_EQ(first_code_points(text, 4), "\u65e5\u672c\u8a9e\U0001F600");
    EXPECT_EQ(first_code_points(text, 99), text);
    EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
    // What is no scalar value cannot be written as UTF-8.
    EXPECT_EQ(encode_utf8(std::u32string{U'a', char32_t(0xD800), char32_t(0x110000)}),
              "a" + FFFD + FFFD);
}

}  // namespace
}  // namespace elmavor
