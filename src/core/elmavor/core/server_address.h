#pragma once
// The one parser of Elmavor server addresses. Two forms read the same pieces by the same
// rules and differ only where noted: what a user types or a file stores (`typed`, the
// source of the canonical address "https://{host}:{port}"), and the exact URL a server
// connection is made from (`connection`).

#include <string>
#include <string_view>

namespace elmavor {

constexpr int DEFAULT_PORT = 24444;

struct ServerAddress {
    std::string host;  // lower case; an IPv6 address without brackets
    int port = DEFAULT_PORT;

    // "host:port" with an IPv6 host in brackets, as URLs and messages write it.
    std::string authority() const;
    // "https://" + authority(): the canonical address.
    std::string url() const;
};

enum class AddressForm {
    // Blanks at either end are ignored, "https://" is assumed when no scheme is written, the
    // paths "/admin" and "/admin/" are taken (and dropped), empty user information counts as
    // none, and "host:" means the default port.
    typed,
    // "https://{host}[:{port}][/]" exactly: the scheme written, no other path, no "@" at all,
    // and a port, where a colon announces one, of 1 to 5 digits.
    connection,
};

// Both forms: the scheme https, no query or fragment (empty ones count as none), a host
// that is an IPv6 address in brackets, a strict dotted-decimal IPv4 address or a name of
// letters, digits, "-", "_" and "." between non-empty labels whose last label does not
// start with a digit; a port in decimal digits. Fails with "Enter https://SERVER-IP:24444",
// or "Port must be between 1 and 65535" for a well-formed port outside that range.
ServerAddress parse_server_address(std::string_view text, AddressForm form);

}  // namespace elmavor
