/*
 * Checks the form and distinctness of generated UUIDs, and that parsing brings each accepted
 * spelling to one lower-case, hyphenated form while anything else gives nullopt.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "elmavor/core/uuid.h"

namespace elmavor {
namespace {

TEST(Uuid, RandomVersion4InCanonicalForm) {
    // The third group must start with the version digit 4, the fourth with 8, 9, a or b, whose top
    // two bits are the variant 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        // The set drops duplicates, so a repeated id would leave fewer than 200 entries.
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesEitherCaseWithOrWithoutHyphens) {
    const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const char* text :
         {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
          "0f8fad5bd9cb469fa16570867728950e", "0F8FAD5BD9CB469FA16570867728950E"}) {
        EXPECT_EQ(parse_uuid(text), canonical) << text;
    }
}

// Length alone is not enough: a misplaced hyphen, another separator, braces, a leading blank or a
// non-hex digit is refused too.
TEST(Uuid, RefusesWhatIsNoUuid) {
    for (const char* text :
         {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
          "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165_70867728950e",
          "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0g8fad5bd9cb469fa16570867728950e",
          " 0f8fad5bd9cb469fa16570867728950e"}) {
        EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
    }
}

TEST(Uuid, HexDropsHyphens) {
    EXPECT_EQ(uuid_hex("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5bd9cb469fa16570867728950e");
}

}  // namespace
}  // namespace elmavor
