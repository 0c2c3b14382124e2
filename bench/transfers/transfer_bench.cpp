// Files and folders end to end through the operations the transfer windows use, beside
// `scp -r` and `tar | ssh` to an sshd of the benchmark's own in the same network, in the
// same run:
//   - LAN: two engines in two network namespaces joined by a veth pair (as two PCs on one
//     switch); the sender offers, the receiver saves; ssh runs between the same two.
//   - online: two signed-in users of the test server on loopback; the sender uploads, the
//     receiver accepts and downloads each part; ssh runs on the same loopback.
// Cases: a folder of FILES files of 4 KiB (in ten subfolders) and one file of SIZE MiB.
// Each side of each transfer is a process of its own (this program, "node ..."), so its
// peak memory is its own.
//
//   bench_transfers [--files 1000] [--size 1024] [--rounds 3] [--only lan|online]
//
// It starts active LAN engines and makes network namespaces: run it as root inside a
// network namespace of its own:
//   unshare --net bash -c 'ip link set lo up; build/test/bench/transfers/bench_transfers'
//
// Time ratios elmavor/scp -r, median of 3 rounds, on a shared 15-core machine under a
// load of 10 to 30. "before": the last figures with a synced commit on both sides and a
// flush to disk per folder part, and each part offered on the worker's own thread. Online
// "now": the test server keeps uploads of up to 64 KiB in its database instead of making a
// file for each (making the file took a third of the server's processor time), writes a large
// upload 256 KiB at a time instead of 4 KiB and hashes it on a thread of its own; the receiver
// hashes a part without zeroing 1 MiB first. Online before and now side by side in one run:
//
//   case                        before   now    goal
//   LAN    1000 files of 4 KiB   28      5.6    <= 2    (4.7 with the machine near idle)
//   LAN    1 GiB                 0.85    0.77   <= 1
//   online 1000 files of 4 KiB   3.4-4.1 2.4-2.8 <= 2   (two runs each, load 1 to 25; send
//                                                        1.4-2.2 -> 0.7-1.1 s, save 1.8-3.2
//                                                        -> 1.8-2.7 s; scp -r 1.0-1.4 s)
//   online 1 GiB                 1.44    1.03   <= 1    (upload, then download: the test
//                                1.46    1.24           server sets the pace; upload 2.5-2.9
//                                                        -> 1.3-1.4 s, download 1.5-2.1 ->
//                                                        1.5 s: now the slower half; scp
//                                                        2.3-3.4 s, the second row near idle)
//                                1.05           (since the server puts a large upload's file
//                                                        and name on disk before acknowledging
//                                                        it: send 2.1 s, save 1.9 s, scp 3.8 s,
//                                                        near idle; folder 2.47 in that run)
//   peak memory of either side   < 64 MiB: met (LAN 36 and 23 MiB, online 17 and 20 MiB)
//
// Later, the same build before and after, alternating in one session (load about 1):
//   - the receiver keeps requesters' parsed certificates: LAN folder 7.9, 6.8, 7.4 s ->
//     6.5, 6.4 s (ratio 5.3-5.9 -> 5.2-5.3);
//   - the server starts writing a large upload to disk every 8 MiB while it arrives: online
//     1 GiB send 2.21, 2.25 s -> 2.00, 1.80 s.
// With the disk slower (183 MB/s for 1 GiB with a flush, against scp -r 1 GiB in 4-7 s) the
// 1 GiB cases follow the disk: each writes the file twice (the LAN outbox copy, the server's
// copy) and once more where it is saved, all on this one disk, so ratios moved from 0.6 to
// 3.4 between runs of the same build; the folder cases stayed near 5 (LAN) and 2.1-2.7
// (online).
//
// Where a LAN part's time goes (OpenSSL 3.0 as packaged, one core): each part is two
// sessions (its offer, then its download), each a TCP and TLS set-up, a challenge, the signed
// request and its reply: the receiver's handshake 0.68 ms (0.41 of it the RSA signature of
// its CertificateVerify), the requester's 0.55 ms (0.15 of it decoding the receiver's
// certificate), 0.41 ms for the request's own signature, and about eight wake-ups of a
// waiting thread, some 60 us each on this virtual machine. Parsing the requester's
// certificate (0.16 ms) is what the receiver no longer does twice.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "bench_timing.h"
#include "client.h"
#include "elmavor/core/event_queue.h"
#include "elmavor/core/sha256.h"
#include "elmavor/lan/engine.h"
#include "elmavor/platform/network.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/testserver/process.h"
#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/modes.h"
#include "elmavor/transfers/names.h"
#include "sshd.h"

namespace {

using namespace elmavor;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using nlohmann::json;

constexpr const char* PASSWORD = "benchmark password";

long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// ---- one side of a transfer: "node lan HOME NAME" or "node online URL CERT TOKEN" ----

class Node {
public:
    explicit Node(char** argv) {
        const std::string mode = argv[2];
        if (mode == "lan") {
            // The usual ports: each engine has a network namespace of its own, and hears the
            // other one's announcements by broadcast for as long as the benchmark runs.
            engine_ = std::make_shared<lan::Engine>(argv[3], events_, argv[4]);
            engine_->start();
            engine_->active = true;
        } else {
            auto connection = std::make_shared<server_client::Connection>(argv[3], argv[4]);
            connection->set_token(argv[5]);
            connection_ = connection;
        }
    }
    ~Node() {
        if (engine_) engine_->close();
    }

    json ready() const {
        if (!engine_) return {{"ready", true}};
        return {{"ready", true}, {"id", engine_->id()}, {"announcement", engine_->announcement()}};
    }

    json handle(const json& command) {
        const std::string what = command.at("command");
        if (what == "hear") {
            engine_->announce(command.at("data").get<std::string>(), command.at("address"));
            return nullptr;
        }
        if (what == "send") {
            const auto start = Clock::now();
            int reports = 0;
            const auto sent = transfers::send_items(
                operations(command.value("target", "")), {command.at("path").get<std::string>()},
                [&](std::uint64_t, std::uint64_t) { ++reports; });
            if (!sent.at(0).ok) throw std::runtime_error(sent[0].message);
            return {{"seconds", seconds_since(start)}, {"reports", reports}};
        }
        if (what == "wait") {
            const std::string name = command.at("name");
            const auto deadline = Clock::now() + std::chrono::minutes(5);
            while (Clock::now() < deadline) {
                take_offers();
                const auto it = std::find_if(offers_.begin(), offers_.end(), [&](const json& m) {
                    return transfers::offer_filename(m) == name;
                });
                if (it != offers_.end()) {
                    waiting_ = *it;
                    offers_.erase(it);
                    return nullptr;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            throw std::runtime_error("no offer named " + name + " arrived");
        }
        if (what == "save") {
            const auto start = Clock::now();
            int reports = 0;
            const auto saved = transfers::save_offers(
                operations(), {waiting_}, command.at("directory").get<std::string>(),
                [&](std::uint64_t, std::uint64_t) { ++reports; });
            if (!saved.at(0).ok) throw std::runtime_error(saved[0].message);
            return {{"seconds", seconds_since(start)}, {"reports", reports}};
        }
        if (what == "peak") return peak_kib();
        throw std::runtime_error("unknown command " + what);
    }

private:
    transfers::Operations operations(const std::string& target = {}) const {
        return engine_ ? transfers::lan_operations(engine_, target)
                       : transfers::online_operations(connection_, target);
    }

    // Offers received so far, the parts of folders left out.
    void take_offers() {
        const auto keep = [&](const json& m) {
            if (m.value("file_id", json()).is_string() &&
                !transfers::offer_filename(m).starts_with(transfers::PART_PREFIX)) {
                offers_.push_back(m);
            }
        };
        if (engine_) {
            while (auto event = events_->take()) {
                if (const auto* message = std::get_if<events::LanMessage>(&*event))
                    keep(message->record);
            }
            return;
        }
        for (;;) {  // pages of the poll, as the program's poll loop catches up
            const json page = connection_->api("/poll?after=" + std::to_string(after_));
            if (page["messages"].empty()) return;
            for (const json& m : page["messages"]) {
                after_ = std::max(after_, m["id"].get<std::int64_t>());
                keep(m);
            }
        }
    }

    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    std::shared_ptr<lan::Engine> engine_;
    std::shared_ptr<const server_client::Connection> connection_;
    std::vector<json> offers_;
    std::int64_t after_ = 0;
    json waiting_;
};

int node(char** argv) {
    Node self(argv);
    std::cout << self.ready().dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const json command = json::parse(line);
        json reply = {{"tag", command.value("tag", 0)}};
        try {
            reply["result"] = self.handle(command);
            reply["ok"] = true;
        } catch (const std::exception& failure) {
            reply["ok"] = false;
            reply["error"] = failure.what();
        }
        std::cout << reply.dump() << std::endl;
    }
    return 0;
}

// ---- the benchmark ----

bool isolated() {
    const auto interfaces = platform::ipv4_interfaces();
    if (!interfaces) return false;
    for (const auto& item : *interfaces) {
        if (!item.address.starts_with("127.")) return false;
    }
    return true;
}

bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two network namespaces "<base>-a" (10.233.7.1) and "<base>-b" (10.233.7.2) on one link.
struct Namespaces {
    Namespaces() {
        const std::string id = std::to_string(getpid());
        base = "elmavor-bt-" + id;
        const std::string veth_a = "eta" + id, veth_b = "etb" + id;
        ok = shell("ip netns add " + a()) && shell("ip netns add " + b()) &&
             shell("ip link add " + veth_a + " type veth peer name " + veth_b) &&
             shell("ip link set " + veth_a + " netns " + a()) &&
             shell("ip link set " + veth_b + " netns " + b()) &&
             shell("ip -n " + a() + " addr add 10.233.7.1/24 brd + dev " + veth_a) &&
             shell("ip -n " + b() + " addr add 10.233.7.2/24 brd + dev " + veth_b) &&
             shell("ip -n " + a() + " link set " + veth_a + " up") &&
             shell("ip -n " + b() + " link set " + veth_b + " up") &&
             shell("ip -n " + a() + " link set lo up") && shell("ip -n " + b() + " link set lo up");
    }
    ~Namespaces() {
        shell("ip netns del " + a());  // takes the veth pair with it
        shell("ip netns del " + b());
    }
    std::string a() const { return base + "-a"; }
    std::string b() const { return base + "-b"; }
    std::string base;
    bool ok = false;
};

void write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(131072);  // 1 MiB
    for (std::uint64_t done = 0; done < size; done += 1048576) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(1048576, size - done)));
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Case {
    std::string label;
    fs::path source;
    std::string offer_name;  // what the receiver sees offered
};

struct Figures {
    std::vector<double> ours, send, save, scp, tar;
    int reports = 0;
};

// One transfer of `item` from `sender` to `receiver`, timed from the first byte offered to
// the last one saved; the saved copy is removed again.
bool transfer(tool::ToolProcess& sender, tool::ToolProcess& receiver, const std::string& target,
              const Case& item, const fs::path& inbox, Figures& figures) {
    fs::create_directories(inbox);
    const auto start = Clock::now();
    const json sent =
        sender.command({{"command", "send"}, {"path", item.source.string()}, {"target", target}},
                       std::chrono::minutes(30));
    const json waited =
        receiver.command({{"command", "wait"}, {"name", item.offer_name}}, std::chrono::minutes(6));
    const json saved = receiver.command({{"command", "save"}, {"directory", inbox.string()}},
                                        std::chrono::minutes(30));
    const double seconds = seconds_since(start);
    for (const json* reply : {&sent, &waited, &saved}) {
        if (reply->value("ok", false) != true) {
            std::cerr << item.label << ": " << reply->dump() << "\n";
            return false;
        }
    }
    figures.ours.push_back(seconds);
    figures.send.push_back(sent["result"]["seconds"]);
    figures.save.push_back(saved["result"]["seconds"]);
    figures.reports = saved["result"]["reports"];
    fs::remove_all(inbox);
    return true;
}

void baselines(const bench::Sshd& sshd, const Case& item, const fs::path& inbox,
               const std::string& client_netns, Figures& figures) {
    fs::create_directories(inbox);
    figures.scp.push_back(sshd.scp(item.source, inbox / item.source.filename(), client_netns));
    fs::remove_all(inbox);
    figures.tar.push_back(sshd.tar_ssh(item.source, inbox, client_netns));
    fs::remove_all(inbox);
}

void print(const std::string& mode, const Case& item, const Figures& f) {
    const double ours = median(f.ours), scp = median(f.scp), tar = median(f.tar);
    std::printf("%-6s %-28s elmavor %7.2f s (send %6.2f + save %6.2f, %d progress reports)\n",
                mode.c_str(), item.label.c_str(), ours, median(f.send), median(f.save), f.reports);
    std::printf("%-6s %-28s scp -r  %7.2f s   tar | ssh %7.2f s\n", "", "", scp, tar);
    std::printf("%-6s %-28s time ratio elmavor/scp %6.2f  elmavor/tar|ssh %6.2f\n\n", "", "",
                scp > 0 ? ours / scp : -1, tar > 0 ? ours / tar : -1);
}

void print_peaks(const std::string& mode, tool::ToolProcess& sender, tool::ToolProcess& receiver) {
    const auto mib = [](tool::ToolProcess& side) {
        return side.command({{"command", "peak"}})["result"].get<long>() / 1024.0;
    };
    const double a = mib(sender), b = mib(receiver);
    std::printf("%-6s peak memory: sender %.1f MiB, receiver %.1f MiB (goal < 64: %s)\n\n",
                mode.c_str(), a, b, std::max(a, b) < 64 ? "met" : "NOT met");
}

std::unique_ptr<tool::ToolProcess> start(std::vector<std::string> argv) {
    auto process = std::make_unique<tool::ToolProcess>(argv);
    if (process->ready.value("ready", false) != true) {
        throw std::runtime_error("a side did not start: " + argv.back());
    }
    return process;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "node") return node(argv);
    if (!isolated() || geteuid() != 0) {
        std::fprintf(stderr,
                     "bench_transfers starts active LAN engines and makes network namespaces.\n"
                     "Run it as root in a network namespace of its own:\n"
                     "  unshare --net bash -c 'ip link set lo up; %s'\n",
                     argv[0]);
        return 2;
    }
    int files = 1000, rounds = 3;
    std::uint64_t size_mib = 1024;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--files") files = std::atoi(argv[i + 1]);
        if (option == "--size") size_mib = std::stoull(argv[i + 1]);
        if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--only") only = argv[i + 1];
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    char pattern[] = "/tmp/elmavor-bench-transfers-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path folder = pattern;

    std::mt19937_64 random(7);
    const fs::path tree = folder / "source" / "Folder";
    for (int i = 0; i < files; ++i) {
        const fs::path sub = tree / ("d" + std::to_string(i % 10));
        fs::create_directories(sub);
        write_random(sub / ("f" + std::to_string(i) + ".bin"), 4096, random);
    }
    const fs::path big = folder / "source" / "big.bin";
    write_random(big, size_mib * 1048576, random);
    const std::vector<Case> cases = {
        {std::to_string(files) + " files of 4 KiB", tree,
         "Folder" + std::string(transfers::FOLDER_SUFFIX)},
        {"one file of " + std::to_string(size_mib) + " MiB", big, "big.bin"},
    };
    std::printf("median of %d rounds; each round runs elmavor, scp -r and tar | ssh in turn\n\n",
                rounds);

    if (only.empty() || only == "lan") {
        Namespaces net;
        if (!net.ok) {
            std::fprintf(stderr, "cannot create network namespaces with ip netns\n");
            return 1;
        }
        const bench::Sshd sshd(folder / "ssh-lan", "10.233.7.2", net.b());
        auto sender = start({"ip", "netns", "exec", net.a(), self, "node", "lan",
                             (folder / "sender").string(), "sender"});
        auto receiver = start({"ip", "netns", "exec", net.b(), self, "node", "lan",
                               (folder / "receiver").string(), "receiver"});
        sender->command({{"command", "hear"},
                         {"data", receiver->ready["announcement"]},
                         {"address", "10.233.7.2"}});
        receiver->command({{"command", "hear"},
                           {"data", sender->ready["announcement"]},
                           {"address", "10.233.7.1"}});
        for (const Case& item : cases) {
            Figures figures;
            for (int round = 0; round < rounds; ++round) {
                if (!transfer(*sender, *receiver, receiver->ready["id"], item, folder / "inbox",
                              figures)) {
                    return 1;
                }
                baselines(sshd, item, folder / "inbox", net.a(), figures);
            }
            print("LAN", item, figures);
        }
        print_peaks("LAN", *sender, *receiver);
        sender->stop();
        receiver->stop();
    }

    if (only.empty() || only == "online") {
        testserver::TestServerProcess server(folder / "server");
        server.add_user("alice", PASSWORD);
        server.add_user("bob", PASSWORD);
        const auto token = [&](const std::string& name) {
            server_client::Connection conn(server.url(), server.certificate());
            return conn.api("/login", json{{"username", name}, {"password", PASSWORD}})["token"]
                .get<std::string>();
        };
        const bench::Sshd sshd(folder / "ssh-online", "127.0.0.1");
        const std::string cert = server.certificate().string();
        auto sender = start({self, "node", "online", server.url(), cert, token("alice")});
        auto receiver = start({self, "node", "online", server.url(), cert, token("bob")});
        for (const Case& item : cases) {
            Figures figures;
            for (int round = 0; round < rounds; ++round) {
                if (!transfer(*sender, *receiver, "bob", item, folder / "inbox", figures)) return 1;
                baselines(sshd, item, folder / "inbox", {}, figures);
                // Keep the server's disk use to one round.
                for (const auto& stored : fs::directory_iterator(server.home() / "files"))
                    fs::remove(stored.path());
            }
            print("online", item, figures);
        }
        print_peaks("online", *sender, *receiver);
        sender->stop();
        receiver->stop();
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
