/*
 * Checks the text encodings for bytes and query strings: hex, Base64 and HTML form encoding.
 * Base64 is tested in both directions, and its decoder must refuse any text that the encoder would
 * not have produced.
 */
#include <gtest/gtest.h>

#include "elmavor/core/encoding.h"

namespace elmavor {
namespace {

TEST(Hex, LowercaseTwoDigitsPerByte) {
    // The explicit length is needed because the first byte is NUL, which would otherwise end the
    // string at once.
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(to_hex(""), "");
}

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // The bytes fb ff split into the six-bit values 62, 63 and 60, so this covers + and /, the two
    // characters in which the URL-safe alphabet differs.
    EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
}

TEST(Base64, DecodesOnlyTheCanonicalForm) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // An empty optional means refused, while an empty string is the valid result for empty text.
    // In "Zg==" the g is 32, binary 100000, whose low four bits are unused and zero; h is 33, so
    // "Zh==" sets one of them and is refused.
    const Case cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9vYmFy", std::string("foobar")},
        {"+/8=", std::string("\xfb\xff", 2)},
        {"Zg", std::nullopt},         // padding missing
        {"Zg=", std::nullopt},        // padding short
        {"Zg===", std::nullopt},      // padding long
        {"Zh==", std::nullopt},       // stray bits after the last byte
        {"Zm9v\n", std::nullopt},     // line break
        {"Zm 9v", std::nullopt},      // blank
        {"Zm9v YmFy", std::nullopt},  // blank inside
        {"Z=9v", std::nullopt},       // padding inside
        {"-_8=", std::nullopt},       // URL-safe alphabet
        {"Zm9*", std::nullopt},       // not in the alphabet
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64_decode(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // 37 leaves remainder 1 when divided by 3, so successive lengths cycle through no padding, two
    // signs and one sign.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string piece = all.substr(0, n);
        EXPECT_EQ(base64_decode(base64_encode(piece)), piece);
    }
}

TEST(FormQuery, EncodesLikeAnHtmlForm) {
    EXPECT_EQ(form_query({{"to", "group:7"}, {"name", "a b&c=d.txt"}}),
              "to=group%3A7&name=a+b%26c%3Dd.txt");
    EXPECT_EQ(form_query({{"id", "Az09-._~"}}), "id=Az09-._~");
    // A blank becomes +, so a literal + has to be escaped as %2B; é is escaped as its two UTF-8
    // bytes.
    EXPECT_EQ(form_query({{"name", "é/+%"}}), "name=%C3%A9%2F%2B%25");
    EXPECT_EQ(form_query({{"b", "1"}, {"a", ""}}), "b=1&a=");
    EXPECT_EQ(form_query({}), "");
}

}  // namespace
}  // namespace elmavor
