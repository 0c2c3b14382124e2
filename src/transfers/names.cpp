#include "elmavor/transfers/names.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "elmavor/core/paths.h"
#include "elmavor/core/utf8.h"
#include "elmavor/transfers/constants.h"

namespace elmavor::transfers {
namespace {

bool reserved_character(char32_t c) {
    return c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
           c == '|' || c == '?' || c == '*';
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9. Windows also reserves COM and LPT followed by a
// superscript one, two or three.
bool reserved_device(const std::u32string& base) {
    std::u32string upper;
    for (char32_t c : base)
        upper.push_back(c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
    if (upper == U"CON" || upper == U"PRN" || upper == U"AUX" || upper == U"NUL") return true;
    if (upper.size() != 4 || !(upper.starts_with(U"COM") || upper.starts_with(U"LPT"))) {
        return false;
    }
    const char32_t digit = upper[3];
    return (digit >= U'1' && digit <= U'9') || digit == U'\u00b9' || digit == U'\u00b2' ||
           digit == U'\u00b3';
}

}  // namespace

std::string safe_name(std::string_view value) {
    std::u32string name;
    for (char32_t c : decode_utf8(value)) {
        if (c == U'\\' || c == U'/') {
            name.clear();
        } else {
            name.push_back(reserved_character(c) ? U'_' : c);
        }
    }
    while (!name.empty() && (name.back() == U' ' || name.back() == U'.'))
        name.pop_back();
    if (name.empty()) return "download";  // "." and ".." end here too

    const std::u32string base = name.substr(0, name.find(U'.'));
    if (reserved_device(base)) name.insert(name.begin(), U'_');
    return encode_utf8(std::u32string_view(name).substr(0, MAX_NAME));
}

std::pair<std::string, std::string> split_suffix(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

std::filesystem::path unique_path(const std::filesystem::path& directory, std::string_view name) {
    const std::string first = safe_name(name);
    // A link counts as taken even when it leads nowhere. A name the file system cannot look
    // up (too long for it, in a folder it may not read) ends the search: every further
    // candidate would fail alike, and creating this one reports why.
    const auto taken = [](const std::filesystem::path& path) {
        std::error_code error;
        const auto type = std::filesystem::symlink_status(path, error).type();
        return type != std::filesystem::file_type::not_found &&
               type != std::filesystem::file_type::none;
    };
    std::filesystem::path candidate = directory / utf8_path(first);
    const auto [stem, suffix] = split_suffix(first);
    for (unsigned long n = 1; taken(candidate); ++n) {
        candidate = directory / utf8_path(stem + " (" + std::to_string(n) + ")" + suffix);
    }
    return candidate;
}

std::string fold_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase(U_FOLD_CASE_DEFAULT)
        .toUTF8String(out);
    return out;
}

std::string offer_filename(const nlohmann::json& message) {
    if (!message.is_object()) return {};
    const auto it = message.find("filename");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool folder_offer(const nlohmann::json& message) {
    return offer_filename(message).ends_with(FOLDER_SUFFIX);
}

std::string offer_label(const nlohmann::json& message) {
    std::string name = offer_filename(message);
    if (!name.ends_with(FOLDER_SUFFIX)) return name;
    name.resize(name.size() - FOLDER_SUFFIX.size());
    return "Folder: " + name;
}

}  // namespace elmavor::transfers
