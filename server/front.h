#pragma once
// The server's connections, before and between requests. Event loops (epoll) accept, do the
// TLS handshakes and read each request head and its body into a bounded buffer, with a time
// limit for every stage; only then does a worker serve the request through the router. A
// silent or slow client therefore holds no thread, whatever it does, and the workers of one
// kind of request (short calls, polls, relay exchanges, file transfers) are never taken by
// another. Connections are bounded per client address and in all.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "router.h"

namespace elmavor::testserver {

struct FrontOptions {
    std::string listen = "127.0.0.1";
    int port = 0;  // 0: any free port
    // How long a client may stay silent in its TLS handshake, its request head or body,
    // and between requests; a file transfer may stall three times as long.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
    std::size_t per_address = 128;   // open connections of one client address
    std::size_t connections = 8192;  // open connections in all
};

class Front {
public:
    // Told of every request that the front itself refuses: method, path without query
    // (both possibly cut short) and status.
    using RefusalLog = std::function<void(const std::string&, const std::string&, int)>;

    // Binds and listens; fails with InvalidValue when it cannot.
    Front(SSL_CTX* context, Router& router, FrontOptions options, RefusalLog log);
    ~Front();
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    int port() const;
    // Serves until stop(); call once.
    void run();
    // Any thread.
    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace elmavor::testserver
