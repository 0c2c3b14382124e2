#include "validation.h"

#include <cctype>

#include "elmavor/testserver/store.h"

namespace elmavor::testserver {

std::string normal_username(std::string_view value) {
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) {
        value.remove_prefix(1);
    }
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
        value.remove_suffix(1);
    }
    std::string out(value);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void check_password(const std::string& password) {
    const auto size = characters(password);
    if (size < 12 || size > 256) throw Refusal(400, "Use a 12\xE2\x80\x93" "256 character password");
}

bool has_control(std::string_view text) {
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace elmavor::testserver
