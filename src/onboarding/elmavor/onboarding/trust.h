#pragma once
// The trust store: one pinned certificate per canonical server address, the only trust
// anchor for that address. Also fingerprints and fetching a server's certificate before
// the user has decided to trust it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace elmavor::onboarding {

// Longest PEM text the trust store takes, in characters.
constexpr std::size_t MAX_PEM = 32768;

// Lowercase hex SHA-256 of the DER bytes of the one certificate in `pem`. Text that is not
// exactly one PEM certificate fails with the TLS library's message.
std::string fingerprint(std::string_view pem);

// Application home / "trust" / (hex SHA-256 of canonical_url(url)) + ".crt"; the file may
// not exist. Address failures pass through.
std::filesystem::path trust_path(std::string_view url);

// Pins `pem` for `url`, replacing an earlier pin in one atomic step, and returns the trust
// file. Refused with "Invalid public certificate" when the text holds a private key, is
// longer than MAX_PEM characters or is not ASCII, and with the TLS library's failure when
// no certificate in it loads. Nothing is written on failure.
std::filesystem::path remember_certificate(std::string_view url, std::string_view pem);

// The certificate the server at `url` presents, as PEM (Base64 in lines of 64), without
// checking it: the caller shows its fingerprint and pins it only once the user agrees.
// The host name goes out as the TLS server name unless it is an IP address. Connection
// and handshake share one time-out; failures are ConnectionError (TimeoutError on time).
std::string fetch_identity(std::string_view url,
                           std::chrono::seconds timeout = std::chrono::seconds(10));

// Moves the certificate file named by the older "certificate" setting into the trust store
// for `server_field` (the login window's address) when nothing is pinned for it yet.
// Every failure is ignored; returns whether a pin was written. The setting stays.
bool migrate_certificate(std::string_view server_field) noexcept;

}  // namespace elmavor::onboarding
