/*
 * Makes random version 4 UUIDs and brings UUIDs given as text into one form. uuid4() and
 * parse_uuid() both end in with_hyphens(), which lays 32 hex digits out as 8-4-4-4-12; uuid_hex()
 * takes the hyphens out again.
 */
#include "elmavor/core/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cctype>

#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"

namespace elmavor {
namespace {

std::string with_hyphens(std::string_view hex) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // The index counts digits, not output characters: hyphens put before digits 8, 12, 16 and
        // 20 land at places 8, 13, 18 and 23, where parse_uuid() expects them.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[i]);
    }
    return out;
}

}  // namespace

std::string uuid4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw Failure("The system random generator failed");
    }
    // Keeps the low four bits: 0xab becomes 0x4b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return with_hyphens(to_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
}

std::optional<std::string> parse_uuid(std::string_view text) {
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses a missing hyphen as well as one in a wrong place.
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) hex.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    for (char& c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Version and variant are not checked; any 32 hex digits pass.
    return with_hyphens(hex);
}

std::string uuid_hex(std::string_view canonical) {
    std::string out;
    for (char c : canonical) {
        if (c != '-') out.push_back(c);
    }
    return out;
}

}  // namespace elmavor
