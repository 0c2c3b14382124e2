#pragma once
// The test server as a child process, for tests and benchmarks: a fresh home, a free port on
// 127.0.0.1, started and ready when the constructor returns, stopped by the destructor. The admin
// commands run on the same home.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace elmavor::testserver {

// The path of the elmavor-testserver program of this build.
std::filesystem::path test_server_program();

class TestServerProcess {
public:
    // `home` must not exist yet or be empty; `serve_options` are added to "serve". A
    // benchmark may run another build of the server program in place of this one's.
    explicit TestServerProcess(std::filesystem::path home,
                               std::vector<std::string> serve_options = {},
                               std::filesystem::path program = test_server_program());
    ~TestServerProcess();
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    const std::filesystem::path& home() const { return home_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // The server's certificate, to pin.
    std::filesystem::path certificate() const { return home_ / "server.crt"; }

    // Runs "elmavor-testserver {arguments}" with `input` on its standard input; returns what
    // it printed. Fails with std::runtime_error (holding its error output) when it fails.
    std::string admin(const std::vector<std::string>& arguments,
                      const std::string& input = "") const;
    // Conveniences over admin(): an approved account, a group (its id) and a membership.
    void add_user(const std::string& name, const std::string& password,
                  const std::string& first = "", const std::string& last = "") const;
    std::string add_group(const std::string& name) const;
    void add_member(const std::string& group, const std::string& user) const;

    // Ends every session of the account: its tokens answer 401 from now on.
    void end_sessions(const std::string& user) const;

    // Every request served so far, one "METHOD PATH STATUS" line each (no queries, no
    // bodies), across restarts.
    std::vector<std::string> requests() const;
    // How many requests of `method` to `path` were served.
    int count(const std::string& method, const std::string& path) const;

    // The server process while it runs, else -1.
    pid_t pid() const { return pid_; }
    // What the server printed on standard error so far, across restarts.
    std::string error_output() const;

    // Stops the server now (also done by the destructor).
    void stop();
    // Kills the server at once, as a crash or a power cut of the process would: it gets no
    // chance to finish anything.
    void kill_now();
    // Serves the same home on the same port again after stop() or kill_now().
    void restart();

private:
    void start(int port);
    void reserve_port();
    void end(int signal);
    std::filesystem::path error_file() const;

    std::filesystem::path home_;
    std::vector<std::string> serve_options_;
    std::filesystem::path program_;
    pid_t pid_ = -1;
    int port_ = 0;
    // Holds the port while the server is stopped, so that no other program's connection
    // takes it as its own before restart().
    int reservation_ = -1;
};

}  // namespace elmavor::testserver
