/*
 * Runs TLS over one non-blocking socket and gives callers blocking calls with time limits. connect
 * and accept each pair a socket with an SSL object, hand both to a new stream and drive the
 * handshake against one deadline, so a stream they return is ready for reading and writing.
 * Handshake, read and write share one pattern: call OpenSSL first, wait for the socket only when
 * it asks, then repeat the call. Client streams share one context made on first use, while server
 * streams use the one their caller passes in.
 */
#include "elmavor/net/tls.h"

#include <openssl/err.h>

#include "elmavor/core/errors.h"

namespace elmavor::net {
namespace {

using Clock = std::chrono::steady_clock;

// How often a handshake that may be called off asks whether it is.
constexpr std::chrono::milliseconds CANCEL_CHECK{25};

// Keeps the platform's exception type from leaving the stream, whose callers are promised
// TimeoutError or ConnectionError.
[[noreturn]] void socket_failure(const platform::SocketError& error) {
    if (error.timed_out()) throw TimeoutError(error.what());
    throw ConnectionError(error.what());
}

[[noreturn]] void tls_failure(const char* fallback) {
    throw ConnectionError(ssl::last_error(fallback));
}

void configure(SSL_CTX* context) {
    if (context == nullptr) tls_failure("Cannot create the TLS configuration");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A peer that drops the connection without a close notification has ended the stream;
    // sizes and digests, not the TLS close, tell a whole transfer from a cut one.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Whole socket reads instead of a header read and a body read per record.
    SSL_CTX_set_read_ahead(context, 1);
    // A record carries at most 16384 bytes of plaintext, so one socket read can bring in nearly
    // four full ones.
    SSL_CTX_set_default_read_buffer_len(context, 65536);
}

SSL_CTX* client_context() {
    // Initialised once even when several threads connect at the same time, and kept until the
    // program ends. If configure throws, the static stays unset and the next call tries again.
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        configure(made);
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

// Clamped at zero, so a deadline that has passed gives a wait of no length rather than a negative
// one.
std::chrono::milliseconds left(Clock::time_point deadline) {
    const auto rest =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
}

}  // namespace

TlsServerContext::TlsServerContext(X509* certificate, EVP_PKEY* key)
    : context_(SSL_CTX_new(TLS_server_method())) {
    // Checks for a null context first, so the calls below can rely on having one.
    configure(context_.get());
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_num_tickets(context_.get(), 0);
    // OpenSSL takes its own references to the certificate and key; the caller keeps and frees its
    // own.
    if (SSL_CTX_use_certificate(context_.get(), certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context_.get(), key) != 1 ||
        SSL_CTX_check_private_key(context_.get()) != 1) {
        throw InvalidValue(ssl::last_error("The device certificate does not fit its key"));
    }
}

TlsStream::TlsStream(platform::Socket socket, ssl::SslPtr ssl)
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

TlsStream::~TlsStream() {
    // One attempt, never waiting: a broken or blocked connection just closes.
    ERR_clear_error();
    // SSL_shutdown is an error while a handshake is unfinished. One call sends the close
    // notification and does not wait for the peer's. The socket is still open here, because
    // members are destroyed after this body.
    if (SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

std::unique_ptr<TlsStream> TlsStream::connect(const std::string& address, int port,
                                              std::chrono::milliseconds timeout,
                                              const std::string& server_name) {
    // Taken before the TCP connection, so both phases share the limit: with 5 s given and 2 s
    // spent connecting, the handshake has 3 s left.
    const auto deadline = Clock::now() + timeout;
    platform::Socket socket;
    try {
        socket = platform::Socket::connect_tcp(address, port, timeout);  // non-blocking
    } catch (const platform::SocketError& error) {
        socket_failure(error);
    }
    ssl::SslPtr ssl(SSL_new(client_context()));
    // SSL_set_fd does not make OpenSSL the owner of the descriptor; closing it stays with the
    // Socket.
    if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(socket.native())) != 1 ||
        (!server_name.empty() && SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1)) {
        tls_failure("Cannot start TLS");
    }
    // The stream owns socket and session before the handshake starts, so a throw from there
    // releases both. The constructor is private, which rules out std::make_unique.
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket), std::move(ssl)));
    stream->handshake(false, deadline);
    return stream;
}

std::unique_ptr<TlsStream> TlsStream::accept(platform::Socket connection,
                                             const TlsServerContext& context,
                                             std::chrono::milliseconds timeout,
                                             const platform::Socket::Cancelled& cancelled) {
    const auto deadline = Clock::now() + timeout;
    try {
        connection.set_blocking(false);
    } catch (const platform::SocketError& error) {
        socket_failure(error);
    }
    ssl::SslPtr ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(connection.native())) != 1) {
        tls_failure("Cannot start TLS");
    }
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(connection), std::move(ssl)));
    stream->handshake(true, deadline, cancelled);
    return stream;
}

void TlsStream::handshake(bool server, Clock::time_point deadline,
                          const platform::Socket::Cancelled& cancelled) {
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
        // call would be taken for a failure of this one.
        ERR_clear_error();
        const int result = server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
        if (result == 1) return;
        const int error = SSL_get_error(ssl_.get(), result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            tls_failure("TLS handshake failed");
        }
        // Waits in short steps while someone may call the handshake off.
        for (;;) {
            if (cancelled && cancelled()) throw ConnectionError("TLS handshake cancelled");
            const auto rest = left(deadline);
            // The last stretch goes to await, which raises the time-out. With 60 ms left and a
            // cancel check, the waits are 25, 25 and then 10 ms.
            if (!cancelled || rest <= CANCEL_CHECK) {
                await(error, rest, "TLS handshake timed out");
                break;
            }
            try {
                // Leaves only the inner loop: the socket is ready and the handshake call is
                // repeated. If the step merely ran out, cancellation and deadline are checked
                // again.
                if (socket_.wait(error == SSL_ERROR_WANT_WRITE, CANCEL_CHECK)) break;
            } catch (const platform::SocketError& failure) {
                socket_failure(failure);
            }
        }
    }
}

void TlsStream::await(int ssl_error, std::chrono::milliseconds limit, const char* timeout_message) {
    try {
        if (!socket_.wait(ssl_error == SSL_ERROR_WANT_WRITE, limit)) {
            throw TimeoutError(timeout_message);
        }
    } catch (const platform::SocketError& failure) {
        socket_failure(failure);
    }
}

ssl::X509Ptr TlsStream::peer_certificate() const {
    // The get1 call returns a reference of its own, so the certificate may outlive the stream.
    return ssl::X509Ptr(SSL_get1_peer_certificate(ssl_.get()));
}

std::size_t TlsStream::read_some(void* data, std::size_t size) {
    // Zero also means the end of the stream, so a caller should not ask for zero bytes and read
    // the answer as a close.
    if (size == 0) return 0;
    const int want = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    for (;;) {
        ERR_clear_error();
        // Tried before any wait, because OpenSSL may already hold decrypted or read-ahead bytes
        // that the socket would no longer report as readable.
        const int result = SSL_read(ssl_.get(), data, want);
        if (result > 0) return static_cast<std::size_t>(result);
        const int error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) {
            ERR_clear_error();
            return 0;  // closed, or reset by the other side
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            tls_failure("TLS read failed");
        }
        // A read can also ask for the socket to be writable, as TLS may have to send protocol
        // messages of its own.
        await(error, timeout_, "timed out");
    }
}

void TlsStream::write_all(const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const int want = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
        ERR_clear_error();
        // After a want-read or want-write, OpenSSL expects the same buffer and length again. next
        // and size change only on success, so the retry passes identical arguments.
        const int result = SSL_write(ssl_.get(), next, want);
        if (result > 0) {
            next += result;
            size -= static_cast<std::size_t>(result);
            continue;
        }
        const int error = SSL_get_error(ssl_.get(), result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            tls_failure("LAN connection interrupted");
        }
        // The limit starts afresh at each wait, so a large write may take longer than timeout_ in
        // total while the socket keeps moving.
        await(error, timeout_, "timed out");
    }
}

}  // namespace elmavor::net
