#pragma once
// TLS sessions over one TCP socket, directly on OpenSSL. The requester verifies nothing in
// the handshake (the device id check of the session protocol takes its place) and sends no
// server name; the receiver presents the device certificate. Both require TLS 1.2 or later.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "elmavor/core/openssl.h"
#include "elmavor/lan/framing.h"
#include "elmavor/platform/network.h"

namespace elmavor::lan {

using ssl::SslCtxPtr;
using ssl::SslPtr;

// The receiver's configuration: the device certificate and key, no client certificate.
class TlsServerContext {
public:
    TlsServerContext(X509* certificate, EVP_PKEY* key);
    SSL_CTX* get() const { return context_.get(); }

private:
    SslCtxPtr context_;
};

class TlsStream : public ByteStream {
public:
    // Connects and completes the handshake within `timeout` together. Socket failures
    // raise ConnectionError (TimeoutError on expiry) with the system's message.
    static std::unique_ptr<TlsStream> connect(const std::string& address, int port,
                                              std::chrono::milliseconds timeout);
    // Completes the server handshake on an accepted connection within `timeout`.
    static std::unique_ptr<TlsStream> accept(platform::Socket connection,
                                             const TlsServerContext& context,
                                             std::chrono::milliseconds timeout);
    // Sends a close notification when it can, then closes the socket.
    ~TlsStream() override;

    // The limit for each later read or write (TimeoutError when it passes).
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // The certificate the other side presented; null when it presented none.
    ssl::X509Ptr peer_certificate() const;

    // 0 when the stream ended, also when the other side broke it off.
    std::size_t read_some(void* data, std::size_t size) override;
    void write_all(const void* data, std::size_t size) override;

    // Ends the stream from any thread: a read blocked on another thread returns 0 at once.
    void shutdown() noexcept { socket_.shutdown(); }

private:
    TlsStream(platform::Socket socket, SslPtr ssl);
    void handshake(bool server, std::chrono::steady_clock::time_point deadline);
    // Waits until the socket can go on with what OpenSSL asked for (SSL_ERROR_WANT_READ or
    // _WRITE); TimeoutError with `timeout_message` when `limit` passes first.
    void await(int ssl_error, std::chrono::milliseconds limit, const char* timeout_message);

    platform::Socket socket_;
    SslPtr ssl_;
    std::chrono::milliseconds timeout_{std::chrono::seconds(120)};
};

}  // namespace elmavor::lan
