/*
 * Turns account fields from JSON into a normalised form or throws InvalidValue with a message for
 * the user. Most checks work on code points: code_points decodes, the trimming, case and shape
 * helpers judge or rebuild that list, and utf8_of encodes it again. profile handles first name,
 * last name, email and mobile in that order, so the first bad field decides the message. display
 * goes the other way, from an account row to the name to show, and falls back instead of throwing
 * when fields are absent.
 */
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/accounts.h"

namespace elmavor::accounts {
namespace {

using Text = std::vector<UChar32>;

// The text's characters; ICU's conversion puts U+FFFD for broken UTF-8.
Text code_points(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    Text out;
    // length() counts UTF-16 units. moveIndex32 steps over a surrogate pair as a whole, so a
    // character that takes two units gives one entry.
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1))
        out.push_back(unicode.char32At(i));
    return out;
}

std::string utf8_of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string utf8_of(const Text& text) {
    icu::UnicodeString out;
    for (UChar32 c : text)
        out.append(c);
    return utf8_of(out);
}

// Follows the Unicode property, so a no-break space counts as well as the ASCII ones.
bool space(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

// The end is found first and bounds the search for the start; text of nothing but spaces gives end
// 0, start 0 and an empty result.
Text trim(Text text) {
    std::size_t end = text.size();
    while (end > 0 && space(text[end - 1]))
        --end;
    std::size_t start = 0;
    while (start < end && space(text[start]))
        ++start;
    return Text(text.begin() + static_cast<std::ptrdiff_t>(start),
                text.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string trimmed(const std::string& text) {
    return utf8_of(trim(code_points(text)));
}

std::string lower(const std::string& text) {
    // The root locale keeps the result independent of the system's language; Turkish rules, for
    // one, would turn "I" into a dotless i.
    return utf8_of(icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()));
}

bool cased(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_CASED) != 0;
}
bool case_ignorable(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) != 0;
}

// Capital sigma lower-cases to the final form at the end of a word: after a cased letter
// (skipping case-ignorable ones) and not before one.
bool final_sigma(const Text& text, std::size_t at) {
    bool before = false;
    // The test comes before the decrement, so the unsigned index visits at - 1 down to 0 and does
    // not wrap when at is 0.
    for (std::size_t i = at; i-- > 0;) {
        if (case_ignorable(text[i])) continue;
        before = cased(text[i]);
        break;
    }
    if (!before) return false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (case_ignorable(text[i])) continue;
        return !cased(text[i]);
    }
    // Nothing but case-ignorable characters follows, which counts as the end of the word: the
    // sigma closing "ΟΔΟΣ" becomes ς.
    return true;
}

// Walking the text: a character after a cased character is lower-cased, any other one
// title-cased, each with its full mapping (ß becomes Ss).
std::string title_case(const Text& text) {
    icu::UnicodeString out;
    bool previous_cased = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const UChar32 c = text[i];
        icu::UnicodeString one(c);
        if (!previous_cased) {
            // The flags confine the mapping to this one character, without a search for a later
            // letter to raise. Hyphen and apostrophe are not cased, so "anne-marie o'neil" becomes
            // "Anne-Marie O'Neil".
            one.toTitle(nullptr, icu::Locale::getRoot(),
                        U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
        } else if (c == 0x03A3) {
            // Lower-casing the single character could not tell where the word ends, so sigma is
            // decided from the whole text.
            one = icu::UnicodeString(static_cast<UChar32>(final_sigma(text, i) ? 0x03C2 : 0x03C3));
        } else {
            one.toLower(icu::Locale::getRoot());
        }
        out.append(one);
        previous_cased = cased(c);
    }
    return utf8_of(out);
}

// Marks are accepted because some letters have no composed form and keep a separate mark even
// after normalisation. Digits fall to the default case and are refused.
bool name_character(UChar32 c) {
    switch (u_charType(c)) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
            return true;
        default:
            return c == ' ' || c == '\'' || c == '-' || c == 0x2019 || c == '.';
    }
}

// A field's text: "" when absent or null; absent text for anything else.
std::optional<std::string> field_text(const nlohmann::json& p, const char* key) {
    const auto it = p.find(key);
    if (it == p.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool email_shape(const Text& text) {
    if (text.size() > 254) return false;
    // The text's size stands for "no @ found yet", as no index can reach it.
    std::size_t at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (space(text[i])) return false;
        if (text[i] == '@') {
            if (at != text.size()) return false;  // a second "@"
            at = i;
        }
    }
    if (at == 0 || at == text.size()) return false;
    // After the "@": one or more characters, ".", one or more characters.
    const std::size_t domain = at + 1;
    for (std::size_t dot = domain + 1; dot + 1 < text.size(); ++dot) {
        if (text[dot] == '.') return true;
    }
    return false;
}

bool mobile_shape(const Text& text) {
    std::string digits;
    for (UChar32 c : text) {
        if (space(c) || c == '(' || c == ')' || c == '-') continue;
        // Refuses non-ASCII characters, digits of other scripts included, before the narrowing to
        // char below could change them.
        if (c > 0x7f) return false;
        digits.push_back(static_cast<char>(c));
    }
    // One leading plus is taken off and not counted; a second one fails the digit check. "+1 (23)
    // 45-67" is reduced to 1234567, which just meets the minimum of 7.
    if (digits.starts_with('+')) digits.erase(0, 1);
    return digits.size() >= 7 && digits.size() <= 15 &&
           digits.find_first_not_of("0123456789") == std::string::npos;
}

std::string row_text(const nlohmann::json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string username(const nlohmann::json& value) {
    if (!value.is_string()) throw InvalidValue("Invalid username");
    // Cleaned before it is checked, so " Anna " is accepted and returned as "anna".
    const std::string text = lower(trimmed(value.get<std::string>()));
    const auto ok = [&] {
        // These are bytes, but the loop accepts only ASCII, so for a valid name they equal
        // characters.
        if (text.size() < 2 || text.size() > 32) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (!plain && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
        }
        return true;
    };
    if (!ok()) {
        throw InvalidValue(
            "Username: 2\u201332 lowercase letters, digits, dot, dash or underscore; start with a "
            "letter/digit.");
    }
    return text;
}

std::string name(const nlohmann::json& value, const std::string& label) {
    if (!value.is_string()) throw InvalidValue("Invalid " + label);
    UErrorCode status = U_ZERO_ERROR;
    // Composing first makes "e" with a separate accent the same text as the single letter, and
    // lets it count once towards the 60 characters allowed.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::UnicodeString normal =
        U_SUCCESS(status)
            ? nfc->normalize(icu::UnicodeString::fromUTF8(value.get<std::string>()), status)
            : icu::UnicodeString();
    if (U_FAILURE(status)) throw InvalidValue("Invalid " + label);

    // Split at runs of white space, join with single spaces.
    Text text;
    bool gap = false;
    for (UChar32 c : code_points(utf8_of(normal))) {
        if (space(c)) {
            // A gap is noted only after some text and written only before the next character, so "
            // Ann   Lee " becomes "Ann Lee" with no space at either end.
            gap = !text.empty();
            continue;
        }
        if (gap) text.push_back(' ');
        gap = false;
        text.push_back(c);
    }

    bool valid = !text.empty() && text.size() <= 60;
    bool has_upper = false, has_lower = false, has_title = false;
    for (UChar32 c : text) {
        valid = valid && name_character(c);
        has_upper = has_upper || u_isUUppercase(c);
        has_lower = has_lower || u_isULowercase(c);
        has_title = has_title || u_istitle(c);
    }
    if (!valid) throw InvalidValue(label + " must contain letters and normal name punctuation.");
    // Only text in a single case is recased: "MCDONALD" and "mcdonald" become "Mcdonald", while
    // "McDonald" stays as typed. Scripts without case set none of the flags and are left alone.
    const bool all_lower = has_lower && !has_upper && !has_title;
    const bool all_upper = has_upper && !has_lower && !has_title;
    return all_lower || all_upper ? title_case(text) : utf8_of(text);
}

Profile profile(const nlohmann::json& p, bool required) {
    if (!p.is_object()) throw InvalidValue("Invalid account details");
    Profile out;
    const auto person = [&](const char* key, const char* label) -> std::string {
        const auto it = p.find(key);
        const nlohmann::json value = it == p.end() ? nlohmann::json("") : *it;
        const bool empty =
            value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
        // An optional name may be absent, null or "". A string of spaces is not empty here, so it
        // reaches name and is refused there.
        return required || !empty ? name(value, label) : std::string();
    };
    out.first_name = person("first_name", "First name");
    out.last_name = person("last_name", "Last name");

    const auto email = field_text(p, "email");
    if (!email) throw InvalidValue("Invalid email address");
    out.email = lower(trimmed(*email));
    // An empty address passes even when required is true; that flag concerns the two names only.
    if (!out.email.empty() && !email_shape(code_points(out.email))) {
        throw InvalidValue("Invalid email address");
    }

    const auto mobile = field_text(p, "mobile");
    const InvalidValue bad_mobile(
        "Mobile number must have 7\u201315 digits, optionally starting with +");
    if (!mobile) throw bad_mobile;
    out.mobile = trimmed(*mobile);
    // The check ignores spaces, brackets and dashes, but the profile keeps them as typed apart
    // from the trimming.
    if (!out.mobile.empty() && !mobile_shape(code_points(out.mobile))) throw bad_mobile;
    return out;
}

std::string display(const nlohmann::json& row) {
    if (!row.is_object()) return {};
    // Tested before the names are read, so a deleted account does not show the ones still in its
    // row.
    if (row_text(row, "status") == "deleted") return "Deleted User";
    // Trimming removes the joining space when one part is missing: "" and "Lee" give "Lee". If
    // both are missing, the result is empty and the row's name is shown.
    const std::string full =
        trimmed(row_text(row, "first_name") + " " + row_text(row, "last_name"));
    return full.empty() ? row_text(row, "name") : full;
}

}  // namespace elmavor::accounts
