/*
 * Pins certificates in one file per server address and computes their fingerprints. The file name
 * follows from the canonical address alone, so trust_path, remember_certificate and
 * migrate_certificate agree on it without an index. Certificate text is pinned through
 * remember_certificate, which migrate_certificate also uses, so both ways in meet the same checks.
 * fetch_identity only returns PEM text and stores nothing.
 */
#include "elmavor/onboarding/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/ip_rules.h"
#include "elmavor/core/openssl.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/utf8.h"
#include "elmavor/net/tls.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/settings.h"
#include "elmavor/platform/network.h"

namespace elmavor::onboarding {
namespace {

constexpr std::string_view HEADER = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view FOOTER = "-----END CERTIFICATE-----";

// Frees each X509_INFO along with the stack; freeing the stack alone would leak the certificates
// inside.
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
using InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;
using StorePtr = std::unique_ptr<X509_STORE, ssl::Deleter<X509_STORE_free>>;

// What the TLS library says about text that is no PEM certificate.
InvalidValue pem_failure(std::string_view text) {
    // OpenSSL's error queue may still hold entries from earlier calls on this thread. The parse
    // below is run for the error it leaves, and its certificate is dropped.
    ERR_clear_error();
    ssl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    ssl::X509Ptr parsed(bio ? PEM_read_bio_X509(bio.get(), nullptr, ssl::no_passphrase, nullptr)
                            : nullptr);
    return InvalidValue(ssl::last_error("Invalid PEM encoding; must hold one certificate"));
}

bool base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

std::string fingerprint(std::string_view pem) {
    std::string_view text = pem;
    // Only trailing white space goes, so a line break after the footer is accepted while even one
    // space ahead of the header is refused.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // The size test matters because header and footer can share five dashes: a text of 27 + 25 - 5
    // = 47 characters matches both ends, and the length computed below would wrap around.
    if (!text.starts_with(HEADER) || !text.ends_with(FOOTER) ||
        text.size() < HEADER.size() + FOOTER.size()) {
        throw pem_failure(pem);
    }
    const std::string_view body =
        text.substr(HEADER.size(), text.size() - HEADER.size() - FOOTER.size());
    // A second block would be decoded into the same bytes; only one certificate counts.
    if (body.find("-----") != std::string_view::npos) {
        throw InvalidValue("The PEM text must hold exactly one certificate");
    }
    // Line breaks are skipped, so one certificate wrapped at 64 or at 76 columns gives the same
    // fingerprint.
    std::string base64;
    for (char c : body) {
        if (base64_character(c)) base64.push_back(c);
    }
    const auto der = base64_decode(base64);
    if (!der) throw pem_failure("");
    const auto* data = reinterpret_cast<const unsigned char*>(der->data());
    ssl::X509Ptr certificate(d2i_X509(nullptr, &data, static_cast<long>(der->size())));
    // d2i_X509 moves data past the bytes it used. If it stops short of the end, something follows
    // the certificate and the hash would cover that too.
    if (!certificate || data != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
        throw InvalidValue(ssl::last_error("The PEM text holds no readable certificate"));
    }
    return sha256_hex(*der);
}

std::filesystem::path trust_path(std::string_view url) {
    return app_home() / "trust" / (sha256_hex(canonical_url(url)) + ".crt");
}

std::filesystem::path remember_certificate(std::string_view url, std::string_view pem) {
    const InvalidValue refused("Invalid public certificate");
    if (pem.find("PRIVATE KEY") != std::string_view::npos || code_points(pem) > MAX_PEM) {
        throw refused;
    }
    // After this loop each byte is one character, so MAX_PEM also bounds the byte length and the
    // cast to int below cannot overflow.
    for (char c : pem) {
        if (static_cast<unsigned char>(c) >= 0x80) throw refused;
    }

    // The text must load as trust anchors, as every connection to the server will load it.
    ERR_clear_error();
    ssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    InfoStackPtr infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, ssl::no_passphrase, nullptr)
                           : nullptr);
    if (!infos) throw InvalidValue(ssl::last_error("No certificate found"));
    // The store is only a trial and is dropped on return; what gets written is the text as given.
    StorePtr store(X509_STORE_new());
    int loaded = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        // A block such as a CRL leaves x509 null and is skipped. The store takes its own
        // reference, so infos still frees its copy; one certificate that loads is enough.
        if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++loaded;
    }
    if (loaded == 0) throw InvalidValue(ssl::last_error("No certificate found"));

    // The address is parsed only now, so when text and address are both bad, the certificate's
    // failure is the one reported.
    const auto path = trust_path(url);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw InvalidValue("Cannot create " + utf8(path.parent_path()));
    atomic_write(path, pem);
    return path;
}

std::string fetch_identity(std::string_view url, std::chrono::seconds timeout) {
    const ServerAddress address = server_address(url);
    const std::string where = address.authority();
    // One deadline covers resolving and all attempts: if 4 of 10 seconds are gone, the next
    // address gets at most 6. A timeout below one second, zero or negative included, is raised to
    // 1.
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::seconds(1));
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    std::vector<std::string> candidates;
    try {
        candidates = platform::resolve(address.host, address.port);
    } catch (const platform::SocketError& error) {
        throw ConnectionError("Cannot resolve " + address.host + ": " + error.what());
    }
    // The loop below uses candidates[0] without a test.
    if (candidates.empty()) throw ConnectionError("Cannot resolve " + address.host);

    // Each address of the name in turn, as long as time is left; a refusal moves on at once.
    // The host name goes out as the server name unless it is an IP address.
    const std::string server_name = parse_ip(address.host) ? "" : address.host;
    std::unique_ptr<net::TlsStream> stream;
    // The condition puts no bound on i; the ConnectionError branch does, by throwing at the last
    // candidate.
    for (std::size_t i = 0; !stream; ++i) {
        try {
            stream = net::TlsStream::connect(candidates[i], address.port, left(), server_name);
        } catch (const TimeoutError& error) {
            // The attempt was given all the time left, so a time-out ends the search instead of
            // moving on.
            throw TimeoutError(where + ": " + error.what());
        } catch (const ConnectionError& error) {
            if (i + 1 == candidates.size() || left().count() <= 0) {
                throw ConnectionError(where + ": " + error.what());
            }
        }
    }
    ssl::X509Ptr certificate = stream->peer_certificate();
    if (!certificate) throw ConnectionError("The server at " + where + " presented no certificate");
    return ssl::certificate_pem(certificate.get());
}

bool migrate_certificate(std::string_view server_field) noexcept {
    try {
        const auto value = settings();
        const auto it = value.find("certificate");
        if (it == value.end() || !it->is_string()) return false;
        const auto file = utf8_path(it->get<std::string>());
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) return false;
        // An existing pin stays. After a successful move, later calls for the same address stop
        // here although the setting remains.
        if (std::filesystem::exists(trust_path(server_field), error)) return false;
        // A UTF-8 character takes at most 4 bytes, so this bound of 131072 bytes turns away no
        // text within MAX_PEM characters; remember_certificate applies the exact limit.
        const auto text = read_file(file, 4 * MAX_PEM);
        if (!text) return false;
        remember_certificate(server_field, *text);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace elmavor::onboarding
