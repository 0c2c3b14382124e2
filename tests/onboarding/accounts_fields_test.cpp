/*
 * Checks how account fields are normalised, validated and shown, by comparing results with literal
 * expected strings. Username, name and profile inputs go through tables or direct calls, and the
 * outcome helper turns a rejection into text, so accepted and rejected rows share one expected
 * column. The profile test reuses the same name rules and adds e-mail, mobile and the order of the
 * checks. The display test stands apart: it feeds stored-style records in and compares the label
 * that comes out.
 */
#include <gtest/gtest.h>

#include <functional>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/accounts.h"

namespace elmavor::accounts {
namespace {

using nlohmann::json;

// Only InvalidValue becomes text, marked with "! "; an exception of another type escapes and fails
// the test.
std::string outcome(const std::function<std::string()>& rule) {
    try {
        return rule();
    } catch (const InvalidValue& error) {
        return std::string("! ") + error.what();
    }
}

TEST(Username, Table) {
    const std::string shape =
        "! Username: 2\u201332 lowercase letters, digits, dot, dash or underscore; start with a "
        "letter/digit.";
    struct Case {
        json value;
        std::string expected;
    };
    // Trimming and lower-casing come before the shape check, so " Alice.B " passes as "alice.b",
    // and the trim also takes a no-break space. Length 32 passes and 33 fails. An empty string
    // gets the shape message, while a number or null gets the shorter one.
    const Case cases[] = {
        {" Alice.B ", "alice.b"},
        {"a1", "a1"},
        {std::string(32, 'x'), std::string(32, 'x')},
        {"9lives", "9lives"},
        {"x_y-z.w", "x_y-z.w"},
        {"\u00a0bob\t\n", "bob"},
        {"a", shape},
        {std::string(33, 'x'), shape},
        {".alice", shape},
        {"_alice", shape},
        {"-alice", shape},
        {"al ice", shape},
        {"j\u00f6rg", shape},
        {"al@ice", shape},
        {"", shape},
        {12, "! Invalid username"},
        {nullptr, "! Invalid username"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { return username(c.value); }), c.expected) << c.value.dump();
}

TEST(Name, Table) {
    const std::string bad = "! First name must contain letters and normal name punctuation.";
    struct Case {
        json value;
        std::string expected;
    };
    // Words in a single case are recased, but mixed case such as "McDonald" is kept. Recasing
    // needs context: the last capital sigma of the Greek row becomes the final form, the earlier
    // ones the ordinary form. Sixty letters pass and 61 fail.
    const Case cases[] = {
        {"mary ann", "Mary Ann"},
        {"  mary \t  ann  ", "Mary Ann"},
        {"JOS\u00c9", "Jos\u00e9"},
        {"JOSE\u0301", "Jos\u00e9"},  // NFC first, then the case walk
        {"o'brien-smith", "O'Brien-Smith"},
        {"d\u2019Artagnan", "d\u2019Artagnan"},
        {"McDonald", "McDonald"},
        {"j.r.r.", "J.R.R."},
        {"STRASSE", "Strasse"},
        {"stra\u00dfe", "Stra\u00dfe"},
        {"\u00dfa", "Ssa"},  // full title mapping
        {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3",
         "\u039f\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2"},
        {"\u674e\u5c0f\u9f99", "\u674e\u5c0f\u9f99"},  // no cased letters: unchanged
        {"\u0645\u062d\u0645\u062f", "\u0645\u062d\u0645\u062f"},
        {std::string(60, 'a'), "A" + std::string(59, 'a')},
        {std::string(61, 'a'), bad},
        {"R2D2", bad},
        {"Anna!", bad},
        {"", bad},
        {"   ", bad},
        {"Ann_Marie", bad},
        {"Ann\u200bMarie", bad},  // format characters are not name characters
        {5, "! Invalid First name"},
        {nullptr, "! Invalid First name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { return name(c.value, "First name"); }), c.expected)
            << c.value.dump();
    // The second argument is the label that opens the message, so it must follow the caller's
    // field.
    EXPECT_EQ(outcome([] { return name("x1", "Last name"); }),
              "! Last name must contain letters and normal name punctuation.");
}

TEST(Profile, FieldsInOrder) {
    // E-mail is trimmed and lower-cased; mobile is only trimmed, keeping its spaces and brackets.
    const Profile p = profile({{"first_name", "mary"},
                               {"last_name", "SMITH"},
                               {"email", "  Mary.Smith@Example.CO.uk "},
                               {"mobile", " +1 (555) 010-9999 "}});
    EXPECT_EQ(p.first_name, "Mary");
    EXPECT_EQ(p.last_name, "Smith");
    EXPECT_EQ(p.email, "mary.smith@example.co.uk");
    EXPECT_EQ(p.mobile, "+1 (555) 010-9999");

    const Profile empty = profile({{"first_name", "Ann"}, {"last_name", "Lee"}});
    EXPECT_EQ(empty.email, "");
    EXPECT_EQ(empty.mobile, "");
    // Passing false lets the names be absent too; they come back empty instead of being rejected.
    const Profile optional = profile(json::object(), false);
    EXPECT_EQ(optional.first_name, "");

    const std::string email = "! Invalid email address";
    const std::string mobile =
        "! Mobile number must have 7\u201315 digits, optionally starting with +";
    const auto check = [&](json fields) {
        // emplace leaves an existing key alone, so a row that brings its own first_name, such as
        // "R2D2", keeps it and can test that names are checked before e-mail.
        fields.emplace("first_name", "Ann");
        fields.emplace("last_name", "Lee");
        return outcome([&] { return profile(fields).email + "|" + profile(fields).mobile; });
    };
    struct Case {
        json fields;
        std::string expected;
    };
    // Accepted rows read as e-mail, a bar, then mobile, with an absent field empty. "@example.com"
    // is 12 characters, so 242 letters make 254, which passes, and 243 make 255, which fails. For
    // mobile only digits count: "12 34 56 7" has seven and passes.
    const Case cases[] = {
        {{{"email", "@example.com"}}, email},
        {{{"email", "ann lee@example.com"}}, email},
        {{{"email", "ann@example"}}, email},
        {{{"email", "ann@example."}}, email},
        {{{"email", "ann@@example.com"}}, email},
        {{{"email", "ann@b.c"}}, "ann@b.c|"},
        {{{"email", "ann@sub.example.com"}}, "ann@sub.example.com|"},
        {{{"email", std::string(243, 'a') + "@example.com"}}, email},  // 255 characters
        {{{"email", std::string(242, 'a') + "@example.com"}},
         std::string(242, 'a') + "@example.com|"},
        {{{"email", 5}}, email},
        {{{"mobile", "12345"}}, mobile},
        {{{"mobile", "+" + std::string(16, '1')}}, mobile},
        {{{"mobile", "+" + std::string(15, '1')}}, "|+" + std::string(15, '1')},
        {{{"mobile", "1234567"}}, "|1234567"},
        {{{"mobile", "12 34 56 7"}}, "|12 34 56 7"},
        {{{"mobile", "++1234567"}}, mobile},
        {{{"mobile", "123456x7"}}, mobile},
        {{{"mobile", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667"}}, mobile},  // ASCII digits only
        {{{"email", "bad"}, {"mobile", "1"}}, email},  // e-mail is checked first
        {{{"first_name", "R2D2"}, {"email", "bad"}},
         "! First name must contain letters and normal name punctuation."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.fields), c.expected) << c.fields.dump();
    // Names are required by default. An absent last name gets the message an empty one gets, not
    // the "Invalid" one that null gets.
    EXPECT_EQ(outcome([] {
                  return profile({{"first_name", "Ann"}}).last_name;
              }),
              "! Last name must contain letters and normal name punctuation.");
}

TEST(Display, Rows) {
    // Deleted status wins even when a first name is present.
    EXPECT_EQ(display({{"name", "ann"}, {"status", "deleted"}, {"first_name", "Ann"}}),
              "Deleted User");
    EXPECT_EQ(
        display(
            {{"name", "ann"}, {"status", "active"}, {"first_name", "Ann"}, {"last_name", "Lee"}}),
        "Ann Lee");
    // An empty last name must not leave a trailing space.
    EXPECT_EQ(display({{"name", "ann"}, {"first_name", "Ann"}, {"last_name", ""}}), "Ann");
    // Empty and null name parts both count as missing, so the label falls back to "name".
    EXPECT_EQ(display({{"name", "ann"}, {"first_name", ""}, {"last_name", nullptr}}), "ann");
    EXPECT_EQ(display({{"name", "ann"}}), "ann");
}

}  // namespace
}  // namespace elmavor::accounts
