// Two elmavor-lan processes in two network namespaces joined by a veth pair: they must find
// each other by real UDP broadcast and talk over real TLS, as two PCs on one switch would.
// The test makes the namespaces and removes them; it needs root.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "elmavor/core/sha256.h"
#include "temp_dir.h"

namespace elmavor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A pair of network namespaces "<base>-a" (10.231.7.1) and "<base>-b" (10.231.7.2).
class NamespacePair {
public:
    NamespacePair() {
        const std::string id = std::to_string(getpid());
        base = "elmavor-bb-" + id;
        const std::string veth_a = "eva" + id, veth_b = "evb" + id;
        const std::string a = base + "-a", b = base + "-b";
        ok = shell("ip netns add " + a) && shell("ip netns add " + b) &&
             shell("ip link add " + veth_a + " type veth peer name " + veth_b) &&
             shell("ip link set " + veth_a + " netns " + a) &&
             shell("ip link set " + veth_b + " netns " + b) &&
             shell("ip -n " + a + " addr add 10.231.7.1/24 brd + dev " + veth_a) &&
             shell("ip -n " + b + " addr add 10.231.7.2/24 brd + dev " + veth_b) &&
             shell("ip -n " + a + " link set " + veth_a + " up") &&
             shell("ip -n " + b + " link set " + veth_b + " up") &&
             shell("ip -n " + a + " link set lo up") && shell("ip -n " + b + " link set lo up");
    }
    ~NamespacePair() {
        shell("ip netns del " + base + "-a");  // takes the veth pair with it
        shell("ip netns del " + base + "-b");
    }
    std::string base;
    bool ok = false;
};

// One elmavor-lan process in a namespace, spoken to line by line.
class Tool {
public:
    Tool(const std::string& netns, const fs::path& home, const std::string& name) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
        const std::string home_text = home.string();  // nothing is allocated after fork
        signal(SIGPIPE, SIG_IGN);                     // a tool that died must not end the test
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            execlp("ip", "ip", "netns", "exec", netns.c_str(), ELMAVOR_LAN_TOOL, "--home",
                   home_text.c_str(), "--name", name.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        ready = next_line(10s).value_or(json());
    }
    ~Tool() { stop(); }

    // Sends a command and returns its reply; events read on the way are kept.
    json command(json line) {
        line["tag"] = ++tag_;
        const std::string text = line.dump() + "\n";
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return {{"ok", false}, {"error", "tool gone"}};
        }
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            auto got = next_line(deadline - Clock::now());
            if (!got) break;
            if (got->contains("event")) {
                events_.push_back(*got);
            } else if (got->value("tag", 0) == tag_) {
                return *got;
            }
        }
        return {{"ok", false}, {"error", "no reply"}};
    }

    // The first event of `kind` whose record satisfies `match`, waiting up to `limit`.
    std::optional<json> event(const std::string& kind,
                              const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["event"] == kind && match((*it)["record"])) {
                    json found = *it;
                    events_.erase(it);
                    return found["record"];
                }
            }
            if (Clock::now() >= deadline) return std::nullopt;
            auto got = next_line(deadline - Clock::now());
            if (!got) return std::nullopt;
            if (got->contains("event")) events_.push_back(*got);
        }
    }

    // Ends input, which closes the engine, and waits for the process (killing it after 10 s).
    void stop() {
        if (pid_ <= 0) return;
        if (in_ >= 0) ::close(std::exchange(in_, -1));
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        if (out_ >= 0) ::close(std::exchange(out_, -1));
    }

    json ready;

private:
    std::optional<json> next_line(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto parsed = json::parse(line, nullptr, false);
                if (!parsed.is_discarded()) return parsed;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{out_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int tag_ = 0;
    std::string buffer_;
    std::deque<json> events_;
};

bool sees_online(Tool& tool, const std::string& id) {
    const json peers = tool.command({{"command", "peers"}}).value("result", json::array());
    for (const json& peer : peers) {
        if (peer["id"] == id && peer["online"] == true &&
            peer["ip"].get<std::string>().starts_with("10.231.7.")) {
            return true;
        }
    }
    return false;
}

TEST(BlackBox, TwoProgramsInTwoNetworksFindEachOtherAndDeliver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    NamespacePair net;
    if (!net.ok) GTEST_SKIP() << "cannot create network namespaces with ip netns here";
    testing::TempDir homes;
    auto a = std::make_unique<Tool>(net.base + "-a", homes / "a", "Alpha PC");
    auto b = std::make_unique<Tool>(net.base + "-b", homes / "b", "Bravo PC");
    ASSERT_EQ(a->ready["event"], "ready");
    ASSERT_EQ(b->ready["event"], "ready");
    const std::string a_id = a->ready["id"], b_id = b->ready["id"];
    ASSERT_EQ(a->command({{"command", "activate"}})["ok"], true);
    ASSERT_EQ(b->command({{"command", "activate"}})["ok"], true);

    // Found by broadcast within 10 s.
    const auto begin = Clock::now();
    bool found = false;
    while (!found && Clock::now() - begin < 10s) {
        found = sees_online(*a, b_id) && sees_online(*b, a_id);
        if (!found) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(found) << "no discovery within 10 s";

    // Messages both ways.
    const json to_b = a->command({{"command", "send"}, {"target", b_id}, {"text", "Hello B ë"}});
    ASSERT_EQ(to_b["ok"], true) << to_b.dump();
    EXPECT_EQ(to_b["result"]["queued"], false);
    auto got = b->event(
        "lan-message", [](const json& r) { return r["body"] == "Hello B ë"; }, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["sender"], a_id);
    EXPECT_EQ((*got)["sender_name"], "Alpha PC");
    const json to_a = b->command({{"command", "send"}, {"target", "*"}, {"text", "Hello room"}});
    ASSERT_EQ(to_a["ok"], true) << to_a.dump();
    got = a->event(
        "lan-message", [&](const json& r) { return r["sender"] == b_id; }, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["recipient"], "*");

    // Queued while B is stopped, delivered once it is back.
    b->stop();
    b.reset();
    const json queued = a->command({{"command", "send"}, {"target", b_id}, {"text", "while away"}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    EXPECT_EQ(queued["result"]["queued"], true);
    const std::string nonce = queued["result"]["nonce"];
    b = std::make_unique<Tool>(net.base + "-b", homes / "b", "Bravo PC");
    ASSERT_EQ(b->ready["id"], b_id);
    b->command({{"command", "activate"}});
    got = b->event(
        "lan-message", [&](const json& r) { return r["nonce"] == nonce; }, 20s);
    ASSERT_TRUE(got) << "queued message not delivered after the restart";
    const auto delivered = a->event(
        "lan-delivery", [&](const json& r) { return r["nonce"] == nonce; }, 5s);
    ASSERT_TRUE(delivered);
    EXPECT_EQ((*delivered)["delivery"], "delivered");

    // A file, fetched by the device it was offered to.
    const fs::path source = homes / "photo.bin";
    {
        std::mt19937 random(7);
        std::string content(3 * 1048576 + 123, '\0');
        for (char& c : content)
            c = static_cast<char>(random());
        std::ofstream(source, std::ios::binary) << content;
    }
    const json offered =
        a->command({{"command", "offer"}, {"path", source.string()}, {"target", b_id}});
    ASSERT_EQ(offered["ok"], true) << offered.dump();
    const std::string file_id = offered["result"]["file_id"];
    got = b->event(
        "lan-message", [&](const json& r) { return r["file_id"] == file_id; }, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["filename"], "photo.bin");
    const fs::path saved = homes / "saved.bin";
    const json fetched =
        b->command({{"command", "download"}, {"message", *got}, {"destination", saved.string()}});
    ASSERT_EQ(fetched["ok"], true) << fetched.dump();
    EXPECT_EQ(sha256_file(saved), offered["result"]["sha"]);
    EXPECT_EQ(sha256_file(saved), sha256_file(source));
}

}  // namespace
}  // namespace elmavor
