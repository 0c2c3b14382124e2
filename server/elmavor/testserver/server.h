#pragma once
// The test server's HTTPS side: every endpoint the client calls, routed by cpp-httplib over
// connections of its own front (TLS, time limits, per-address bounds), over the Store and
// the media relays.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace elmavor::testserver {

struct ServeOptions {
    std::string listen = "127.0.0.1";
    int port = 24444;          // 0: any free port
    bool registration = true;  // whether "/register" takes new accounts
    bool verbose = false;      // one line per request on standard error
    // When set, the same line per request is appended to this file.
    std::filesystem::path request_log;
    // While this file exists, the audio relay answers 503, as a relay in trouble would.
    std::filesystem::path audio_outage;
    // How long a client may stay silent before its connection is closed.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
    // Open connections one client address may have.
    std::size_t connections_per_address = 128;
};

class TestServer {
public:
    // Loads the home's certificate and database and binds the port; fails when it cannot.
    TestServer(const std::filesystem::path& home, ServeOptions options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const;
    // Serves until stop(); call once.
    void run();
    // Any thread.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace elmavor::testserver
