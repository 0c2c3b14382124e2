#include "elmavor/lan/text.h"

#include <algorithm>

namespace elmavor::lan {
namespace {

bool continuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

// Where the code point starting at `at` ends.
std::size_t next(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    std::size_t end = at + 1;
    while (end < text.size() && end < at + length && continuation(text[end]))
        ++end;
    return end;
}

}  // namespace

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at = next(text, at))
        ++count;
    return count;
}

std::string first_code_points(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < limit; ++count)
        at = next(text, at);
    return std::string(text.substr(0, at));
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string kept_file_name(std::string_view name) {
    const std::size_t last = name.find_last_of("/\\");
    return std::string(last == std::string_view::npos ? name : name.substr(last + 1));
}

}  // namespace elmavor::lan
