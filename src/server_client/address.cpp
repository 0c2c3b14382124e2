/*
 * Turns the server URL a user types into a host and port, and back into text for messages.
 * parse_server_address peels the text from the outside in: scheme, fragment, query, path, then
 * host and port. What does not fit is refused with one fixed hint, except a numeric port out of
 * range, which gets its own message. IPv6 hosts are stored without brackets, and authority puts
 * them back.
 */
#include "elmavor/server_client/address.h"

#include <algorithm>
#include <cctype>

#include "elmavor/core/errors.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace elmavor::server_client {
namespace {

constexpr const char* REFUSED = "Enter https://SERVER-IP:24444";

[[noreturn]] void refuse() {
    throw InvalidValue(REFUSED);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool ipv6_literal(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A host name or IPv4 address: letters, digits, hyphens, underscores and dots.
bool plain_host(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

std::string ServerAddress::authority() const {
    // Without the brackets, the colon before the port would look like part of the IPv6 address.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

ServerAddress parse_server_address(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || lower(url.substr(0, scheme_end)) != "https") {
        refuse();
    }
    std::string_view rest = url.substr(scheme_end + 3);

    // Fragment and query: empty ones count as none.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (hash + 1 < rest.size()) refuse();
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        if (question + 1 < rest.size()) refuse();
        rest = rest.substr(0, question);
    }
    std::string_view authority = rest;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        // A single trailing slash is accepted; a longer path is refused.
        if (rest.substr(slash) != "/") refuse();
        authority = rest.substr(0, slash);
    }
    if (authority.find('@') != std::string_view::npos) refuse();

    ServerAddress out;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) refuse();
        // close is also the count of characters before the bracket, so close - 1 leaves out the
        // opening one.
        out.host = lower(authority.substr(1, close - 1));
        if (!ipv6_literal(out.host)) refuse();
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') refuse();
            port_text = after.substr(1);
            if (port_text.empty()) refuse();
        }
    } else {
        // The last colon splits off the port. In an IPv6 address without brackets, earlier colons
        // stay in the host and plain_host refuses them.
        const auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) refuse();
            authority = authority.substr(0, colon);
        }
        out.host = lower(authority);
        if (!plain_host(out.host)) refuse();
    }
    // Without a port in the URL, out.port keeps its default.
    if (!port_text.empty()) {
        // At most five digits, so stoi gets 99999 at the highest and cannot overflow; the range
        // check then refuses it.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                                 [](unsigned char c) { return std::isdigit(c); })) {
            refuse();
        }
        const int port = std::stoi(std::string(port_text));
        if (port < 1 || port > 65535) throw InvalidValue("Port must be between 1 and 65535");
        out.port = port;
    }
    return out;
}

}  // namespace elmavor::server_client
