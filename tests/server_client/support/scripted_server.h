#pragma once
// A tiny TLS server on 127.0.0.1 that follows a script per connection, for faults a real
// server never makes on purpose: replies without a length, bodies cut short, another
// certificate, silence. Every request it reads is recorded.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace elmavor::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

// PEM texts: the certificate followed by any chain certificates, and the key.
struct ServerIdentity {
    std::string chain_pem;
    std::string key_pem;
};

class ScriptedServer;

// One accepted connection, handed to the script on a thread of its own.
class ScriptedPeer {
public:
    // The next request (headers and a body of its "Content-Length"); absent once the client
    // has closed the connection or the server stops. Without `with_body` only the headers
    // are read.
    std::optional<RecordedRequest> read_request(bool with_body = true);
    void write(std::string_view bytes);
    // Waits, without reading, until the client goes away or the server stops.
    void hold();
    // 0 for the first connection the server accepted, 1 for the next, …
    int index() const { return index_; }

private:
    friend class ScriptedServer;
    ScriptedPeer(ScriptedServer& server, int socket, SSL* tls, int index)
        : server_(server), socket_(socket), tls_(tls), index_(index) {}
    bool wait_readable();
    long read_some(char* buffer, int size);

    ScriptedServer& server_;
    int socket_;
    SSL* tls_;  // null when the script runs before any handshake
    int index_;
    std::string buffer_;
};

class ScriptedServer {
public:
    using Script = std::function<void(ScriptedPeer&)>;

    // With `handshake` false the script gets the bare TCP connection, before any TLS.
    ScriptedServer(const ServerIdentity& identity, Script script, bool handshake = true);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Connections accepted from now on present this identity.
    void set_identity(const ServerIdentity& identity);
    std::vector<RecordedRequest> requests() const;
    int connections() const { return accepted_.load(); }
    bool stopping() const { return stop_.load(); }

private:
    friend class ScriptedPeer;
    void accept_loop();
    void serve(int socket, int index);
    void record(const RecordedRequest& request);

    Script script_;
    bool handshake_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::shared_ptr<SSL_CTX> context_;
    std::vector<int> sockets_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// "HTTP/1.1 {status} {reason}\r\n" with the headers, a blank line and the body; nothing
// is added, so a reply without "Content-Length" goes out without one.
std::string raw_reply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view body = {});
// A reply with "Content-Length" and a JSON body.
std::string json_reply(int status, std::string_view body);

}  // namespace elmavor::testing
