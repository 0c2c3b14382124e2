#pragma once
// The program's one TLS stream: a TLS session over one TCP socket of the platform layer,
// directly on OpenSSL, TLS 1.2 or later. The client verifies nothing in the handshake: its
// users check what the other side presented themselves (the LAN session protocol compares
// the certificate with the device id; a fetched server certificate is shown to the user).
// The server presents one certificate and key and asks for none.

#include <chrono>
#include <memory>
#include <string>

#include "elmavor/core/openssl.h"
#include "elmavor/net/byte_stream.h"
#include "elmavor/platform/network.h"

namespace elmavor::net {

// The server side's configuration: the certificate and key, no client certificate, and no
// session tickets (no session of ours is ever resumed; a ticket would only be one more
// small record on the wire before the first reply).
class TlsServerContext {
public:
    TlsServerContext(X509* certificate, EVP_PKEY* key);
    SSL_CTX* get() const { return context_.get(); }

private:
    ssl::SslCtxPtr context_;
};

class TlsStream : public ByteStream {
public:
    // Connects to the numeric IPv4 or IPv6 `address` and completes the handshake within
    // `timeout` together; `server_name`, unless empty, goes out as the TLS server name.
    // Socket failures raise ConnectionError (TimeoutError on expiry) with the system's
    // message.
    static std::unique_ptr<TlsStream> connect(const std::string& address, int port,
                                              std::chrono::milliseconds timeout,
                                              const std::string& server_name = {});
    // Completes the server handshake on an accepted connection within `timeout`. A given
    // `cancelled` is asked every few milliseconds while the handshake waits for the client;
    // true ends it with a ConnectionError.
    static std::unique_ptr<TlsStream> accept(platform::Socket connection,
                                             const TlsServerContext& context,
                                             std::chrono::milliseconds timeout,
                                             const platform::Socket::Cancelled& cancelled = {});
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
    TlsStream(platform::Socket socket, ssl::SslPtr ssl);
    void handshake(bool server, std::chrono::steady_clock::time_point deadline,
                   const platform::Socket::Cancelled& cancelled = {});
    // Waits until the socket can go on with what OpenSSL asked for (SSL_ERROR_WANT_READ or
    // _WRITE); TimeoutError with `timeout_message` when `limit` passes first.
    void await(int ssl_error, std::chrono::milliseconds limit, const char* timeout_message);

    platform::Socket socket_;
    ssl::SslPtr ssl_;
    std::chrono::milliseconds timeout_{std::chrono::seconds(120)};
};

}  // namespace elmavor::net
