#pragma once
// A deliberately plain HTTP client for hostile requests: it sends exactly the bytes a test
// gives, over TCP or TLS from a chosen loopback address, and reads replies by hand. No
// certificate check: it only ever talks to the test's own server on loopback.

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace elmavor::testing {

struct RawReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

class RawClient {
public:
    enum class Layer { tcp, tls };

    // Connects to 127.0.0.1:`port` from `from` (any 127.x.y.z address); with TLS, also
    // completes the handshake. Fails with std::runtime_error when either does not happen
    // within 5 s.
    RawClient(int port, Layer layer = Layer::tls, const std::string& from = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends all of `bytes`; false once the server has closed or reset the connection.
    bool send(std::string_view bytes);
    // Reads one reply whose body is sized by "Content-Length" (none: no body). Nothing when
    // the connection ends or stays silent for `timeout` first.
    std::optional<RawReply> reply(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the server closes (or resets) the connection within `timeout`; whatever it
    // sends before is read and dropped.
    bool closed_within(std::chrono::milliseconds timeout);

    // A whole request: request line, the headers given (CRLF-separated lines, may be
    // empty), "Content-Length" for a body, the body.
    static std::string request(const std::string& method, const std::string& target,
                               const std::string& headers = "", const std::string& body = "");

private:
    // Up to `size` bytes, waiting at most until `deadline`: > 0 read, 0 end, -1 silence.
    long read_some(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string pending_;  // read beyond the last reply
};

// The resident memory of a process in KiB (VmRSS), or -1 when it cannot be read.
long resident_kib(pid_t pid);

}  // namespace elmavor::testing
