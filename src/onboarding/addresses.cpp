#include "elmavor/onboarding/addresses.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/ip_rules.h"

namespace elmavor::onboarding {
namespace {

constexpr const char* ENTER_ADDRESS = "Enter https://SERVER-IP:24444";
constexpr const char* PORT_RANGE = "Port must be between 1 and 65535";

std::string_view trim(std::string_view text) {
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(text.data(), start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The pieces of an address, split the way browsers and URL libraries split one.
struct Pieces {
    std::string scheme;
    bool user = false;  // a non-empty user name or password
    std::string host;
    bool bracketed = false;
    std::string port;
    std::string path;
    bool query = false;  // a non-empty query or fragment
};

Pieces split(std::string_view text) {
    Pieces out;
    const auto separator = text.find("://");
    out.scheme = ascii_lower(text.substr(0, separator));
    std::string_view rest = text.substr(separator + 3);

    const auto netloc_end = rest.find_first_of("/?#");
    std::string_view netloc = rest.substr(0, netloc_end);
    std::string_view tail = netloc_end == std::string_view::npos ? "" : rest.substr(netloc_end);

    if (const auto hash = tail.find('#'); hash != std::string_view::npos) {
        out.query = hash + 1 < tail.size();
        tail = tail.substr(0, hash);
    }
    if (const auto question = tail.find('?'); question != std::string_view::npos) {
        out.query = out.query || question + 1 < tail.size();
        tail = tail.substr(0, question);
    }
    out.path = tail;

    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = netloc.substr(0, at);
        out.user = userinfo.find_first_not_of(':') != std::string_view::npos;
        netloc = netloc.substr(at + 1);
    }
    if (!netloc.empty() && netloc.front() == '[') {
        const auto close = netloc.find(']');
        if (close == std::string_view::npos) throw InvalidValue(ENTER_ADDRESS);
        out.bracketed = true;
        out.host = ascii_lower(netloc.substr(1, close - 1));
        const std::string_view after = netloc.substr(close + 1);
        if (!after.empty() && after.front() != ':') throw InvalidValue(ENTER_ADDRESS);
        out.port = after.empty() ? "" : after.substr(1);
    } else {
        const auto colon = netloc.find(':');
        out.host = ascii_lower(netloc.substr(0, colon));
        out.port = colon == std::string_view::npos ? "" : netloc.substr(colon + 1);
    }
    return out;
}

// Names are letters, digits, hyphens, underscores and dots between non-empty labels. A
// name whose last label starts with a digit must be a plain dotted-decimal IPv4 address:
// resolvers read forms such as "10.1", "010.0.0.5" or "10.0x0" as IPv4 addresses, which
// would slip past the address rules.
bool usable_host(const Pieces& pieces) {
    const std::string& host = pieces.host;
    if (pieces.bracketed) return parse_ipv6(host).has_value();
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") != std::string::npos) {
        return false;
    }
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) {
        return false;
    }
    const auto last = name.rfind('.');
    const char first = name[last == std::string_view::npos ? 0 : last + 1];
    if (first >= '0' && first <= '9') return parse_ipv4(host).has_value();
    return true;
}

unsigned port_number(const std::string& text) {
    if (text.empty()) return DEFAULT_PORT;
    if (text.find_first_not_of("0123456789") != std::string::npos) {
        throw InvalidValue(ENTER_ADDRESS);
    }
    const auto digits = text.find_first_not_of('0');
    if (digits == std::string::npos) throw InvalidValue(PORT_RANGE);
    if (text.size() - digits > 5) throw InvalidValue(PORT_RANGE);
    const unsigned long port = std::stoul(text.substr(digits));
    if (port > 65535) throw InvalidValue(PORT_RANGE);
    return static_cast<unsigned>(port);
}

ServerAddress parse(std::string_view value) {
    const std::string_view trimmed = trim(value);
    std::string text(trimmed);
    if (text.find("://") == std::string::npos) text = "https://" + text;
    const Pieces pieces = split(text);
    const bool plain_path = pieces.path.empty() || pieces.path == "/" || pieces.path == "/admin" ||
                            pieces.path == "/admin/";
    if (pieces.scheme != "https" || pieces.host.empty() || !plain_path || pieces.user ||
        pieces.query || !usable_host(pieces)) {
        throw InvalidValue(ENTER_ADDRESS);
    }
    return {pieces.host, port_number(pieces.port)};
}

std::string url_of(const ServerAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + address.host + "]" : address.host) + ":" +
           std::to_string(address.port);
}

}  // namespace

std::string canonical_url(std::string_view value) {
    return url_of(parse(value));
}

ServerAddress server_address(std::string_view url) {
    return parse(url);
}

std::string public_url(std::string_view value) {
    const ServerAddress address = parse(value);
    std::string_view name = address.host;
    if (name.ends_with('.')) name.remove_suffix(1);  // "localhost." is localhost
    if (name == "localhost" || name.ends_with(".local")) {
        throw InvalidValue(
            "Internet address must be a public IP or public DNS name, not localhost/LAN name");
    }
    if (const auto ip = parse_ip(address.host)) {
        if (ip_not_global(*ip))
            throw InvalidValue("A private/LAN IP cannot be used from the Internet");
    } else if (address.host.find('.') == std::string::npos) {
        throw InvalidValue("Use a public DNS name or public IP");
    }
    return url_of(address);
}

}  // namespace elmavor::onboarding
