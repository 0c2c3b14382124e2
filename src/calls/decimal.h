#pragma once
// Header values the relays send as decimal integers.

#include <optional>
#include <string_view>

namespace elmavor::calls {

// A decimal integer of at most 18 digits, with a sign only where `allow_sign`; absent for
// anything else.
inline std::optional<long long> decimal(std::string_view text, bool allow_sign) {
    std::size_t i = 0;
    bool negative = false;
    if (allow_sign && !text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size() || text.size() - i > 18) return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

}  // namespace elmavor::calls
