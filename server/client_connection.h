#pragma once
// One client's TCP connection and its TLS session, on a non-blocking socket. It belongs to
// one thread at a time: the front's event loop while it waits for a request, a worker
// while one is served. RequestStream lets cpp-httplib read and write it from the worker.

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "request_head.h"

namespace elmavor::testserver {

class ClientConnection {
public:
    // Takes `fd` (connected, non-blocking) and makes a server-side TLS session on it.
    ClientConnection(int fd, std::string address, int port, SSL_CTX* context);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    int fd() const { return fd_; }
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    bool secure() const { return secure_; }

    // What a non-blocking step came to.
    enum class Step { done, want_read, want_write, failed };
    Step handshake();
    // Appends what can be read now to `input`, until it holds `limit` bytes: done at the
    // limit, want_read/want_write when nothing more can be read yet, failed once the
    // client closed the connection or broke it.
    Step read_available(std::size_t limit);
    // Writes what it can of `pending` and drops it from there: done when all is written.
    Step write_available(std::string& pending);
    // Reads and drops raw bytes without decrypting: false once the client closed.
    bool discard_available(std::size_t& counted);
    // After a last reply: the close notice if it goes at once, then no more sending.
    void finish_sending();

    // Worker side: up to `size` bytes, waiting at most `patience` whenever the client is
    // silent; 0 when it ended or stayed silent too long.
    std::size_t read_waiting(char* into, std::size_t size, std::chrono::milliseconds patience);
    bool write_waiting(const char* data, std::size_t size, std::chrono::milliseconds patience);

    // Any thread: makes every wait on the connection end at once.
    void shut_down();

    // Bytes received and not yet taken by a request.
    std::string input;

    // The front's bookkeeping while its loop holds the connection.
    enum class Phase { handshake, head, body, refusing, draining };
    Phase phase = Phase::handshake;
    std::chrono::steady_clock::time_point deadline;  // of the current phase
    std::chrono::steady_clock::time_point give_up;   // of a body, however it trickles
    std::optional<RequestHead> head;                 // once the head is complete
    std::string output;                              // a refusal on its way out
    std::size_t drained = 0;
    bool started = false;        // the head's first byte has come
    std::uint64_t reserved = 0;  // body bytes counted against the front's buffer budget
    std::size_t loop = 0;        // which event loop it belongs to
    // Released with the connection: its place in the front's count of open connections.
    std::shared_ptr<void> ticket;

private:
    // A failed or unfinished SSL call's step; records a failure.
    Step after(int result);

    int fd_;
    std::string address_;
    int port_;
    SSL* ssl_;
    bool secure_ = false;  // the handshake is done
    bool broken_ = false;
};

// One request's view of a connection for cpp-httplib: first the bytes already received,
// then, for a streamed upload, up to `from_socket` more from the connection itself.
class RequestStream : public httplib::Stream {
public:
    RequestStream(ClientConnection& connection, std::uint64_t from_socket,
                  std::chrono::milliseconds patience);

    bool is_readable() const override { return !failed_; }
    bool is_writable() const override { return !failed_; }
    ssize_t read(char* into, size_t size) override;
    ssize_t write(const char* data, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return connection_.fd(); }

    // Drops what the request read from the connection's input.
    void consume();
    // Whether the connection can carry another request: nothing failed and nothing of the
    // request's body is left unread.
    bool reusable() const { return !failed_ && from_socket_ == 0; }

private:
    ClientConnection& connection_;
    std::size_t taken_ = 0;  // bytes of `input` read so far
    std::uint64_t from_socket_;
    std::chrono::milliseconds patience_;
    bool failed_ = false;
};

}  // namespace elmavor::testserver
