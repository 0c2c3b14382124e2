/*
 * Checks that canonical() gives one fixed byte sequence for a JSON value: keys sorted at every
 * level, no blanks, and everything outside printable ASCII escaped. Text that is not valid UTF-8
 * has no such form and throws.
 */
#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/lan/canonical.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;

TEST(Canonical, SortsKeysAtEveryLevelWithoutBlanks) {
    const json value = json::parse(R"({"b": 1, "a": {"d": [true, null, -5], "c": "x"}})");
    EXPECT_EQ(canonical(value), R"({"a":{"c":"x","d":[true,null,-5]},"b":1})");
}

TEST(Canonical, SortsNonAsciiKeysByCodePoint) {
    // "Z" U+005A < "a" U+0061 < "é" U+00E9 < U+FFFF < U+1F600: bytes compared unsigned, and
    // not in UTF-16 order, which would put the surrogate pair of U+1F600 before U+FFFF.
    const json value = {
        {"\xf0\x9f\x98\x80", 5}, {"\xef\xbf\xbf", 4}, {"\xc3\xa9", 3}, {"a", 2}, {"Z", 1}};
    // U+1F600 lies outside the 16-bit range, so it is written as two escapes: 0x1F600 - 0x10000 =
    // 0xF600, whose upper ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
    EXPECT_EQ(canonical(value), R"({"Z":1,"a":2,"\u00e9":3,"\uffff":4,"\ud83d\ude00":5})");
}

TEST(Canonical, AnnouncementLayout) {
    // The keys are given out of order on purpose; the output must not depend on the order of
    // insertion.
    const json announcement = {{"app", "ElmavorLAN2"},
                               {"name", "Zoë"},
                               {"port", 24445},
                               {"id", std::string(64, 'a')},
                               {"active", true}};
    EXPECT_EQ(canonical(announcement), R"({"active":true,"app":"ElmavorLAN2","id":")" +
                                           std::string(64, 'a') +
                                           R"(","name":"Zo\u00eb","port":24445})");
}

TEST(Canonical, EscapesEverythingOutsidePrintableAscii) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"line\nfeed", R"("line\nfeed")"},
        {"a\tb\rc\bd\fe", R"("a\tb\rc\bd\fe")"},
        {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", R"("\u007f")"},
        {"caf\xc3\xa9", R"("caf\u00e9")"},
        {"\xe2\x82\xac", R"("\u20ac")"},
        {"\xef\xbf\xbf", R"("\uffff")"},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // U+1F600 as a surrogate pair
        {" ~", R"(" ~")"},
    };
    for (const Case& c : cases) {
        const std::string out = canonical(json(c.text));
        EXPECT_EQ(out, c.encoded);
        // The byte is unsigned because a plain char may be signed, and a byte such as 0xC3 would
        // then be negative and pass.
        for (unsigned char byte : out)
            EXPECT_LT(byte, 0x80);
    }
}

TEST(Canonical, ParsedAgainGivesTheSameBytes) {
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds; it must come out as plain
    // digits, neither wrapped nor in exponent form.
    const json value = {
        {"sender", "é\n😀"}, {"size", 2147483648}, {"neg", -1}, {"list", json::array()}};
    const std::string bytes = canonical(value);
    EXPECT_EQ(canonical(json::parse(bytes)), bytes);
    EXPECT_NE(bytes.find("\"size\":2147483648"), std::string::npos);
}

TEST(Canonical, InvalidUtf8IsAnInvalidValue) {
    // The byte 0xff occurs nowhere in valid UTF-8.
    EXPECT_THROW(canonical(json("\xff")), InvalidValue);
}

}  // namespace
}  // namespace elmavor::lan
