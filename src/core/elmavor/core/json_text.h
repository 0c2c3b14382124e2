#pragma once
// JSON text in the spaced layout the program's files use: ", " between members and ": "
// after each key, on one line. With `ascii` every non-ASCII character is escaped (\u00e9,
// surrogate pairs above U+FFFF), so the text is plain ASCII; otherwise it stays UTF-8.
// Invalid UTF-8 in strings is written as U+FFFD rather than failing.

#include <nlohmann/json.hpp>
#include <string>

namespace elmavor {

template <class Json>
void append_spaced_json(std::string& out, const Json& value, bool ascii) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += Json(it.key()).dump(-1, ' ', ascii, Json::error_handler_t::replace);
            out += ": ";
            append_spaced_json(out, it.value(), ascii);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append_spaced_json(out, item, ascii);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
    }
}

template <class Json>
std::string spaced_json(const Json& value, bool ascii) {
    std::string out;
    append_spaced_json(out, value, ascii);
    return out;
}

}  // namespace elmavor
