/*
 * Turns the text of a server address into a lower-case host and a port number. The typed form is
 * first trimmed and given a scheme if it has none; then the text is split into pieces, the pieces
 * are checked against the rules of the form, and the port is converted last. Refusals are
 * InvalidValue, and because of that order the port range message appears only when everything else
 * was acceptable.
 */
#include "elmavor/core/server_address.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/ip_rules.h"

namespace elmavor {
namespace {

constexpr const char* ENTER_ADDRESS = "Enter https://SERVER-IP:24444";
constexpr const char* PORT_RANGE = "Port must be between 1 and 65535";

[[noreturn]] void refuse() {
    throw InvalidValue(ENTER_ADDRESS);
}

// Steps by code point from both ends, so Unicode blanks such as U+00A0 go too. An ill-formed byte
// gives a negative `c`, which ends the walk and stays in the text.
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

// Changes A to Z only, whatever the locale; other bytes stay as they are for the host check to
// refuse.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The pieces of an address, split the way browsers and URL libraries split one.
struct Pieces {
    std::string scheme;
    bool at = false;    // the authority holds an "@"
    bool user = false;  // a non-empty user name or password
    std::string host;
    bool bracketed = false;
    bool colon = false;  // a ":" after the host announces a port
    std::string port;
    std::string path;
    bool query = false;  // a non-empty query or fragment
};

// `text` must contain "://", which the caller sees to: without it, `separator + 3` would wrap
// round to 2 and cut at the wrong place.
Pieces split(std::string_view text) {
    Pieces out;
    const auto separator = text.find("://");
    out.scheme = ascii_lower(text.substr(0, separator));
    std::string_view rest = text.substr(separator + 3);

    // The authority ends at the first of these, so an "@" or ":" further on is not taken for user
    // information or a port.
    const auto netloc_end = rest.find_first_of("/?#");
    std::string_view netloc = rest.substr(0, netloc_end);
    std::string_view tail = netloc_end == std::string_view::npos ? "" : rest.substr(netloc_end);

    // The fragment is cut off before the query because it may hold a "?" itself: in "/#a?b" there
    // is no query.
    if (const auto hash = tail.find('#'); hash != std::string_view::npos) {
        out.query = hash + 1 < tail.size();
        tail = tail.substr(0, hash);
    }
    if (const auto question = tail.find('?'); question != std::string_view::npos) {
        out.query = out.query || question + 1 < tail.size();
        tail = tail.substr(0, question);
    }
    out.path = tail;

    // The last "@" counts, so "a@b@host" has the host "host".
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = netloc.substr(0, at);
        out.at = true;
        // Colons alone, as in ":@host", hold neither a name nor a password.
        out.user = userinfo.find_first_not_of(':') != std::string_view::npos;
        netloc = netloc.substr(at + 1);
    }
    // Colons inside brackets belong to the address, so a port is looked for only after "]":
    // "[::1]:80" gives "::1" and "80", while "[::1]x" is refused.
    if (!netloc.empty() && netloc.front() == '[') {
        const auto close = netloc.find(']');
        if (close == std::string_view::npos) refuse();
        out.bracketed = true;
        out.host = ascii_lower(netloc.substr(1, close - 1));
        const std::string_view after = netloc.substr(close + 1);
        if (!after.empty() && after.front() != ':') refuse();
        out.colon = !after.empty();
        out.port = after.empty() ? "" : after.substr(1);
    } else {
        // An IPv6 address without brackets is cut at its first colon: "fe80::1" gives the host
        // "fe80" and the port ":1", which port_number refuses.
        const auto colon = netloc.find(':');
        out.host = ascii_lower(netloc.substr(0, colon));
        out.colon = colon != std::string_view::npos;
        out.port = out.colon ? netloc.substr(colon + 1) : "";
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
    // One closing dot is allowed after a name. An IPv4 address gets no such allowance, as
    // parse_ipv4 below sees the full host: "10.0.0.1." fails.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) {
        return false;
    }
    const auto last = name.rfind('.');
    // Only the last label decides: "1a.example" is a name, "example.1a" is refused.
    const char first = name[last == std::string_view::npos ? 0 : last + 1];
    if (first >= '0' && first <= '9') return parse_ipv4(host).has_value();
    return true;
}

int port_number(const std::string& text) {
    if (text.empty()) return DEFAULT_PORT;
    if (text.find_first_not_of("0123456789") != std::string::npos) refuse();
    // Leading zeros do not count, so "0443" is 443; a port of zeros only is port 0, outside the
    // range.
    const auto digits = text.find_first_not_of('0');
    if (digits == std::string::npos) throw InvalidValue(PORT_RANGE);
    // More than five digits without leading zeros is always above 65535; stopping here also keeps
    // std::stoul from overflowing.
    if (text.size() - digits > 5) throw InvalidValue(PORT_RANGE);
    const unsigned long port = std::stoul(text.substr(digits));
    if (port > 65535) throw InvalidValue(PORT_RANGE);
    return static_cast<int>(port);
}

}  // namespace

std::string ServerAddress::authority() const {
    // A host from the parser holds a colon only when it is an IPv6 address.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ServerAddress::url() const {
    return "https://" + authority();
}

ServerAddress parse_server_address(std::string_view value, AddressForm form) {
    const bool typed = form == AddressForm::typed;
    std::string text(typed ? trim(value) : value);
    if (text.find("://") == std::string::npos) {
        if (!typed) refuse();
        text = "https://" + text;
    }
    const Pieces pieces = split(text);
    const bool plain_path = pieces.path.empty() || pieces.path == "/" ||
                            (typed && (pieces.path == "/admin" || pieces.path == "/admin/"));
    if (pieces.scheme != "https" || pieces.host.empty() || !plain_path || pieces.user ||
        pieces.query || !usable_host(pieces)) {
        refuse();
    }
    if (!typed &&
        (pieces.at || (pieces.colon && (pieces.port.empty() || pieces.port.size() > 5)))) {
        refuse();
    }
    return {pieces.host, port_number(pieces.port)};
}

}  // namespace elmavor
