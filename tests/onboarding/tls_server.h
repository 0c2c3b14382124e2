#pragma once
// A throw-away certificate and a TLS server on loopback for the trust tests.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "elmavor/core/openssl.h"

namespace elmavor::testing {

struct TestCertificate {
    ssl::X509Ptr certificate;
    ssl::PKeyPtr key;
    std::string pem;      // the certificate
    std::string key_pem;  // its private key, PKCS#8
};

// A self-signed EC certificate for `common_name`.
TestCertificate make_certificate(const std::string& common_name = "Elmavor test server");

// Listens on every loopback address (IPv4 and IPv6) of an ephemeral port. Each connection
// either completes a TLS handshake, noting the server name the client sent, or, when
// `silent`, is accepted and left without an answer.
class TlsServer {
public:
    explicit TlsServer(const TestCertificate& identity, bool silent = false);
    ~TlsServer();

    int port() const { return port_; }
    // Server names of the handshakes begun so far, "" for one without a name.
    std::vector<std::string> server_names();

private:
    void serve(const TestCertificate& identity);
    static int note_server_name(SSL* session, int* alert, void* server);

    bool silent_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace elmavor::testing
