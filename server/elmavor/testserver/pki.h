#pragma once
// Certificates for the test server and for tests: self-signed or issued by another
// certificate, with the names and addresses a TLS client may check.

#include <string>
#include <vector>

#include "elmavor/core/openssl.h"

namespace elmavor::testserver {

struct Credentials {
    ssl::X509Ptr certificate;
    ssl::PKeyPtr key;

    std::string certificate_pem() const;
    std::string key_pem() const;  // PKCS#8
};

struct CertificateRequest {
    std::string common_name = "Elmavor test server";
    std::vector<std::string> dns_names;     // subjectAltName DNS entries
    std::vector<std::string> ip_addresses;  // subjectAltName IP entries (IPv4 or IPv6)
    bool authority = false;                 // may issue certificates (CA:TRUE)
    int days = 3650;
    const Credentials* issuer = nullptr;  // self-signed when absent
};

// A new P-256 key and its certificate. Fails with an elmavor::Failure.
Credentials issue(const CertificateRequest& request);

// Loads a certificate and key from PEM text.
Credentials load_credentials(const std::string& certificate_pem, const std::string& key_pem);

}  // namespace elmavor::testserver
