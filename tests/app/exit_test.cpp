// The end of the process, watched from outside: a child program signs in and quits, and the
// test server's log tells whether its "/logout" got out before the process ended.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "elmavor/core/paths.h"
#include "elmavor/lan/identity.h"
#include "online_support.h"

extern char** environ;

namespace elmavor::app::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct ChildRun {
    int code = -1;  // the exit code, or -1 when it was killed or did not end in time
    Clock::duration took{};
};

// Runs app_exit_program with `arguments`; a child still running after `limit` is killed.
ChildRun run_exit_program(const std::vector<std::string>& arguments,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::vector<char*> argv{const_cast<char*>(EXIT_PROGRAM)};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ChildRun run;
    const auto started = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, EXIT_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) return run;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() - started > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.took = Clock::now() - started;
    if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    return run;
}

TEST(ProcessEnd, AnUnrememberedSessionIsSignedOutOnTheServerBeforeTheProcessEnds) {
    OnlineServer server;
    elmavor::testing::TempDir home;
    {
        elmavor::testing::ScopedEnv appdata("APPDATA", utf8(home.path()));
        server.pin();
    }
    const ChildRun run =
        run_exit_program({utf8(home.path()), "sign-in", server->url(), "ann", PASSWORD});
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(server->count("POST", "/login"), 1);
    EXPECT_EQ(logged(server, "POST", "/logout", 1), 1);
}

TEST(ProcessEnd, AServerThatNeverAnswersHoldsTheEndOnlyForTheShortWait) {
    // Listens on loopback but never accepts: a connection waits in the backlog unanswered,
    // so the clean-up's "/logout" would wait for its 30-second time-out.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(::bind(listener, raw, length), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, raw, &length), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    elmavor::testing::TempDir home, certs;
    lan::identity(certs.path());  // any certificate will do for a pin

    const ChildRun run =
        run_exit_program({utf8(home.path()), "session", url, utf8(certs / "device.crt")});
    ::close(listener);
    ASSERT_EQ(run.code, 0);
    EXPECT_LT(run.took, EXIT_WAIT + std::chrono::seconds(5));
}

}  // namespace
}  // namespace elmavor::app::testing
