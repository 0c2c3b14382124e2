#include "elmavor/onboarding/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <ctime>

#include "elmavor/core/atomic_file.h"
#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/ip_rules.h"
#include "elmavor/core/openssl.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/utf8.h"
#include "elmavor/onboarding/addresses.h"
#include "elmavor/onboarding/settings.h"

namespace elmavor::onboarding {
namespace {

constexpr std::string_view HEADER = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view FOOTER = "-----END CERTIFICATE-----";

using ssl::SslCtxPtr;
using ssl::SslPtr;
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};
using InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree>;
using StorePtr = std::unique_ptr<X509_STORE, ssl::Deleter<X509_STORE_free>>;

// What the TLS library says about text that is no PEM certificate.
InvalidValue pem_failure(std::string_view text) {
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

// Waits until the socket under `bio` is ready for what the last call wanted, or fails.
void wait_ready(BIO* bio, std::time_t deadline, const std::string& what) {
    const int ready = BIO_wait(bio, deadline, 100);
    if (ready == 0) throw TimeoutError(what + " timed out");
    if (ready < 0) throw ConnectionError(ssl::last_error(what + " failed"));
}

}  // namespace

std::string fingerprint(std::string_view pem) {
    std::string_view text = pem;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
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
    std::string base64;
    for (char c : body) {
        if (base64_character(c)) base64.push_back(c);
    }
    const auto der = base64_decode(base64);
    if (!der) throw pem_failure("");
    const auto* data = reinterpret_cast<const unsigned char*>(der->data());
    ssl::X509Ptr certificate(d2i_X509(nullptr, &data, static_cast<long>(der->size())));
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
    for (char c : pem) {
        if (static_cast<unsigned char>(c) >= 0x80) throw refused;
    }

    // The text must load as trust anchors, as every connection to the server will load it.
    ERR_clear_error();
    ssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    InfoStackPtr infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, ssl::no_passphrase, nullptr)
                           : nullptr);
    if (!infos) throw InvalidValue(ssl::last_error("No certificate found"));
    StorePtr store(X509_STORE_new());
    int loaded = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++loaded;
    }
    if (loaded == 0) throw InvalidValue(ssl::last_error("No certificate found"));

    const auto path = trust_path(url);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw InvalidValue("Cannot create " + utf8(path.parent_path()));
    atomic_write(path, pem);
    return path;
}

std::string fetch_identity(std::string_view url, std::chrono::seconds timeout) {
    const ServerAddress address = server_address(url);
    const std::string where = address.host + ":" + std::to_string(address.port);
    const std::time_t deadline = std::time(nullptr) + std::max<std::time_t>(timeout.count(), 1);
    ERR_clear_error();

    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw ConnectionError(ssl::last_error("TLS is unavailable"));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);  // checked by the user

    BIO* connection = BIO_new(BIO_s_connect());
    SslPtr tls(SSL_new(context.get()));
    if (connection == nullptr || !tls) {
        BIO_free(connection);
        throw ConnectionError(ssl::last_error("TLS is unavailable"));
    }
    SSL_set_bio(tls.get(), connection, connection);  // the session owns the socket now
    BIO_set_conn_hostname(connection, address.host.c_str());
    BIO_set_conn_port(connection, std::to_string(address.port).c_str());
    BIO_set_conn_ip_family(connection, BIO_FAMILY_IPANY);
    BIO_set_nbio(connection, 1);

    // BIO_do_connect_retry would retry a refused connection until the time-out; a refusal
    // should be reported at once.
    const std::string connecting = "Connecting to " + where;
    while (BIO_do_connect(connection) <= 0) {
        if (!BIO_should_retry(connection)) {
            throw ConnectionError(ssl::last_error(connecting + " failed"));
        }
        wait_ready(connection, deadline, connecting);
    }

    if (!parse_ip(address.host)) SSL_set_tlsext_host_name(tls.get(), address.host.c_str());
    for (;;) {
        const int result = SSL_connect(tls.get());
        if (result == 1) break;
        const int reason = SSL_get_error(tls.get(), result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            throw ConnectionError(ssl::last_error("TLS handshake with " + where + " failed"));
        }
        wait_ready(connection, deadline, "TLS handshake with " + where);
    }

    ssl::X509Ptr certificate(SSL_get1_peer_certificate(tls.get()));
    if (!certificate) throw ConnectionError("The server at " + where + " presented no certificate");
    // No close_notify: the certificate is all that was wanted, and writing to a server
    // that has already hung up would only add a failure.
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
        if (std::filesystem::exists(trust_path(server_field), error)) return false;
        const auto text = read_file(file, 4 * MAX_PEM);
        if (!text) return false;
        remember_certificate(server_field, *text);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace elmavor::onboarding
