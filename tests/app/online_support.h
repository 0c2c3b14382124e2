#pragma once
// Online tests: the real test server on 127.0.0.1 with a fresh home and certificate, the
// accounts "ann" and "bob", and helpers that drive Apps against it.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app_harness.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/testserver/process.h"

namespace elmavor::app::testing {

constexpr const char* PASSWORD = "correct horse 42";

// Started with the accounts "ann" (Ann Lee) and "bob" (Bob Stone), both with PASSWORD.
class OnlineServer {
public:
    OnlineServer();

    testserver::TestServerProcess& operator*() { return *process; }
    testserver::TestServerProcess* operator->() { return process.get(); }

    // The certificate the server presents, and its fingerprint.
    std::string pem() const;
    std::string fingerprint() const;
    // Pins the certificate in the current application home, as a confirmed first contact
    // would.
    void pin() const;
    // A signed-in connection of `user`, for the other side of a conversation.
    std::shared_ptr<Connection> session(const std::string& user) const;

    elmavor::testing::TempDir folder;
    std::unique_ptr<testserver::TestServerProcess> process;
};

// Stands in for DPAPI off Windows: reversible only for the same "user", never the clear
// text on disk, and counting its calls.
struct TestProtection {
    std::string user = "tester";
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    std::string operator()(std::string_view raw, bool decrypt) const;
};

// Fills the login form for `user` and presses "Sign in"; the certificate must be pinned.
// True once the App is online.
bool sign_in(AppHarness& h, OnlineServer& server, const std::string& user, bool remember = false);

// The server logs a request only once its reply has gone out, so a count taken the moment a
// reply arrives may miss it. Waits (at most a few seconds) until `expected` such requests are
// logged and returns the count then.
int logged(OnlineServer& server, const std::string& method, const std::string& path, int expected);

// Runs the event pumps of several Apps (and Qt's events) until `done` holds or `ms` pass.
bool pump_all(const std::vector<AppHarness*>& apps, const std::function<bool()>& done,
              int ms = 10000);

// The bodies of the conversation records the App holds for `target`, in their order.
std::vector<std::string> conversation_bodies(App& app, const std::string& target);

}  // namespace elmavor::app::testing
