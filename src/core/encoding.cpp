/*
 * Turns raw bytes into hex, base64 and form-encoded text, and base64 text back into bytes. OpenSSL
 * does the base64 work, and decoding runs its result through the encoder to decide whether the
 * input is accepted, so a change to the encoder also changes what can be decoded. No state is kept
 * between calls.
 */
#include "elmavor/core/encoding.h"

#include <openssl/evp.h>

namespace elmavor {

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for every started group of three bytes: 1 byte needs 4, 4 bytes need 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Padding is required: "QQ" is refused where "QQ==" is read.
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    std::string out(text.size() / 4 * 3, '\0');
    // EVP_DecodeBlock skips blanks and accepts loose padding, so the result is checked
    // by encoding it again: only the one canonical spelling of these bytes passes.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // OpenSSL counts a zero byte for each "=", so "QQ==" gives 3 here and dropping 2 leaves the
    // single byte "A".
    std::size_t length = static_cast<std::size_t>(n);
    if (text.ends_with("==")) {
        length -= 2;
    } else if (text.ends_with('=')) {
        length -= 1;
    }
    out.resize(length);
    // "QR==" decodes to "A" as well, but "A" encodes as "QQ==", so it is refused.
    if (base64_encode(out) != text) return std::nullopt;
    return out;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9"; the field "q" with the value "a b&c" gives
// "q=a+b%26c". Order and repeated keys are kept.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& fields) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto append = [](std::string& out, std::string_view text) {
        for (unsigned char c : text) {
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                    c == '~';
            if (unreserved) {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 0x0f]);
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out.push_back('&');
        append(out, key);
        out.push_back('=');
        append(out, value);
    }
    return out;
}

}  // namespace elmavor
