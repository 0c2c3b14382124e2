#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace elmavor::testing {

TestCertificate make_certificate(const std::string& common_name) {
    TestCertificate out;
    out.key.reset(EVP_EC_gen("P-256"));
    out.certificate.reset(X509_new());
    X509* x = out.certificate.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -300);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, out.key.get());
    if (X509_sign(x, out.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("sign");
    out.pem = ssl::certificate_pem(x);

    ssl::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = ssl::bio_text(bio.get());
    return out;
}

TlsServer::TlsServer(const TestCertificate& identity, bool silent) : silent_(silent) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
    listener_ = socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    const int on = 1;
    setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;  // inside the test's own network namespace
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin6_port);
    thread_ = std::thread([this, &identity] { serve(identity); });
}

TlsServer::~TlsServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    for (int fd : held_)
        close(fd);
}

std::vector<std::string> TlsServer::server_names() {
    std::lock_guard lock(mutex_);
    return names_;
}

// Notes the name while the client hello is read, before the server sends its certificate:
// a client that has the certificate has been counted.
int TlsServer::note_server_name(SSL* session, int*, void* server) {
    const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
    auto& self = *static_cast<TlsServer*>(server);
    std::lock_guard lock(self.mutex_);
    self.names_.emplace_back(name != nullptr ? name : "");
    return SSL_TLSEXT_ERR_OK;
}

void TlsServer::serve(const TestCertificate& identity) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, identity.certificate.get());
    SSL_CTX_use_PrivateKey(context, identity.key.get());
    SSL_CTX_set_tlsext_servername_callback(context, note_server_name);
    SSL_CTX_set_tlsext_servername_arg(context, this);
    while (!stopping_) {
        pollfd wait{listener_, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        if (silent_) {
            held_.push_back(client);
            continue;
        }
        timeval limit{5, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* session = SSL_new(context);
        SSL_set_fd(session, client);
        SSL_accept(session);
        SSL_shutdown(session);
        SSL_free(session);
        close(client);
    }
    SSL_CTX_free(context);
}

}  // namespace elmavor::testing
