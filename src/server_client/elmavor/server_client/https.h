#pragma once
// One HTTPS connection to the pinned server: HTTP/1.1 over TLS 1.2 or later, the pinned
// certificate as the only trust anchor, no host-name check, no proxy, and no header of the
// library's own beyond "Host" and the body's "Content-Length". Bodies stream both ways. The
// connection stays open between requests (keep-alive) until it fails or is closed, and
// `shutdown` from any thread breaks a blocked connect, read or write at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elmavor::server_client {

struct Header {
    std::string name;
    std::string value;
};

// The final status line and headers, as the HTTP library read them.
struct ReplyHead {
    int status = 0;
    std::vector<Header> headers;
    // The body's declared length; absent when the reply declares none.
    std::optional<std::uint64_t> content_length;

    // The first value of the header, the name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Request {
    std::string method = "GET";   // "GET" or "POST"
    std::string target = "/";     // path and query
    std::vector<Header> headers;  // sent exactly as given, in order
    // A POST sends `body`, or `source_size` bytes pulled from `source` (which fills up to
    // `capacity` bytes of `buffer` and returns how many it wrote).
    std::string_view body;
    std::uint64_t source_size = 0;
    std::function<std::size_t(char* buffer, std::size_t capacity)> source;
    // Called once the final status line and headers are in; throwing stops the exchange
    // before any body byte is read and closes the connection.
    std::function<void(const ReplyHead&)> on_head;
    // Called with each piece of the reply body; throwing stops the exchange.
    std::function<void(std::string_view)> on_body;
    // 1 MiB transfer buffers, for the file streams.
    bool bulk = false;
};

class HttpsConnection {
public:
    // `pinned_pem` is the trust anchor; `timeout` limits the connect, the TLS set-up and
    // every wait for the network to make progress.
    HttpsConnection(std::shared_ptr<const std::string> pinned_pem, std::string host, int port,
                    std::chrono::milliseconds timeout);
    ~HttpsConnection();
    HttpsConnection(const HttpsConnection&) = delete;
    HttpsConnection& operator=(const HttpsConnection&) = delete;

    void set_timeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds timeout() const;

    // A connection left idle longer than `idle` is closed before the next request instead of
    // reused, so that a request never meets a server just cutting it off for its silence.
    // Zero (the default) keeps it for as long as the server does.
    void set_max_idle(std::chrono::milliseconds idle);

    // Opens the TCP connection now unless one is open; the next request uses it.
    void connect();
    // The local address of the open TCP connection; empty when none is open.
    std::string local_address() const;

    // One request and its reply. Failures: CertificateError, RefusedError, TimeoutError,
    // InvalidLengthError, ConnectionError for any other transport failure, or whatever a
    // callback threw. A failed exchange leaves no connection open.
    ReplyHead send(const Request& request);

    // Final: breaks whatever is blocked now and refuses every later request. Any thread.
    void shutdown() noexcept;

    struct Impl;  // the library's state, reached by its callbacks

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace elmavor::server_client
