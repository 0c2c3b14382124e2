#include "elmavor/core/utf8.h"

#include <unicode/utf8.h>

#include <limits>

namespace elmavor {
namespace {

constexpr UChar32 REPLACEMENT = 0xFFFD;

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Calls `take` with each code point until it returns false; returns where it stopped.
template <class Take>
std::size_t each_code_point(std::string_view text, Take take) {
    // ICU indexes with int32_t; a longer text is read in pieces cut at code point starts.
    std::size_t base = 0;
    while (base < text.size()) {
        std::size_t piece = text.size() - base;
        if (piece > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            // Cut before the lead byte of the sequence that straddles the limit, if any.
            piece = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
            for (int back = 0; back < 3 && continuation(text[base + piece]); ++back)
                --piece;
        }
        const char* data = text.data() + base;
        const auto length = static_cast<int32_t>(piece);
        for (int32_t i = 0; i < length;) {
            UChar32 c = 0;
            U8_NEXT(data, i, length, c);
            if (!take(c < 0 ? REPLACEMENT : c)) return base + static_cast<std::size_t>(i);
        }
        base += piece;
    }
    return text.size();
}

void append(std::string& out, UChar32 c) {
    if (c < 0 || c > 0x10FFFF || U_IS_SURROGATE(c)) c = REPLACEMENT;
    char buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    each_code_point(text, [&](UChar32 c) {
        out.push_back(static_cast<char32_t>(c));
        return true;
    });
    return out;
}

std::string encode_utf8(std::u32string_view points) {
    std::string out;
    out.reserve(points.size());
    for (char32_t c : points)
        append(out, static_cast<UChar32>(c));
    return out;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    each_code_point(text, [&](UChar32) {
        ++count;
        return true;
    });
    return count;
}

std::string first_code_points(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t count = 0;
    each_code_point(text, [&](UChar32 c) {
        if (count == limit) return false;
        append(out, c);
        ++count;
        return true;
    });
    return out;
}

}  // namespace elmavor
