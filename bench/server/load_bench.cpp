// A team's load on the test server: signed-in clients polling every 2 s, calls relaying
// audio both ways at the call rate (a block of 800 mu-law bytes every 100 ms each way), and
// clients sending messages, all at once for a minute. Every client goes through the
// program's own Connection and AudioWire, one thread each, as the program would.
//
//   bench_server_load [--seconds 60] [--pollers 500] [--calls 100] [--senders 50]
//                     [--idle N] [--server PROGRAM] [--restart SECONDS]
//                     [--server-cpus LIST] [--client-cpus LIST]
//
// --idle keeps N TCP connections open that never start TLS, from another address.
// --server runs another build of elmavor-testserver (a baseline) instead of this one's.
// --restart kills the server that many seconds into the load, as a crash would, and starts
// it again at once; every message it acknowledged must still be there at the end.
// --server-cpus and --client-cpus ("0-3,8") keep the server and the clients on CPUs of
// their own, so that on a shared machine the clients' work does not count as the server's.
// Prints the latency of "/message" and "/poll", the audio blocks lost or late, the
// acknowledged messages missing, and the server's peak memory, CPU and the time its
// threads waited for a CPU. Run it inside a network namespace of its own:
//
//   unshare --net bash -c 'ip link set lo up; build/test/bench/server/bench_server_load'

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elmavor/calls/voice_transport.h"
#include "elmavor/core/sqlite.h"
#include "elmavor/core/uuid.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/testserver/process.h"

namespace {

using namespace elmavor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "benchmark password";
constexpr std::size_t BLOCK = 800;
constexpr auto BLOCK_TIME = 100ms;
constexpr std::size_t CAPTURE_QUEUE = 5;  // blocks a client keeps while a post is slow
constexpr auto LATE = 300ms;

struct Settings {
    int seconds = 60;
    int pollers = 500;
    int calls = 100;
    int senders = 50;
    int idle = 0;
    int restart = 0;  // seconds into the load; 0: never
    std::filesystem::path server = testserver::test_server_program();
    std::string server_cpus;
    std::string client_cpus;
};

// "0-3,8" as a CPU set.
cpu_set_t cpus_of(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');) {
        const auto dash = part.find('-');
        const int first = std::stoi(part.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
    }
    if (CPU_COUNT(&set) == 0) throw std::runtime_error("no CPUs in \"" + list + "\"");
    return set;
}

// Runs `start` with this thread on `cpus` (when given), so that the process it starts
// inherits them, and comes back to the CPUs it had.
template <class Start>
void on_cpus(const std::string& cpus, Start&& start) {
    cpu_set_t had;
    sched_getaffinity(0, sizeof had, &had);
    if (!cpus.empty()) {
        const cpu_set_t wanted = cpus_of(cpus);
        sched_setaffinity(0, sizeof wanted, &wanted);
    }
    start();
    sched_setaffinity(0, sizeof had, &had);
}

// Milliseconds of each timed request, and the failures.
struct Timings {
    std::mutex mutex;
    std::vector<double> done;
    long failed = 0;

    void add(const std::vector<double>& mine, long failures) {
        std::lock_guard lock(mutex);
        done.insert(done.end(), mine.begin(), mine.end());
        failed += failures;
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string user(int n) {
    std::ostringstream name;
    name << "u" << std::setw(3) << std::setfill('0') << n;
    return name.str();
}

// One direction of a call: what its sender posted and its receiver heard.
struct Direction {
    std::vector<char> posted = std::vector<char>(4096, 0);
    std::vector<char> heard = std::vector<char>(4096, 0);
    std::vector<double> delays;  // ms from capture to arrival
    long dropped_at_sender = 0;  // fell out of the capture queue behind a slow post
    long send_failures = 0;
    long receive_failures = 0;
};

std::string block(std::uint32_t number, std::uint64_t captured_us) {
    std::string bytes(BLOCK, '\xFF');
    std::memcpy(bytes.data(), &number, sizeof number);
    std::memcpy(bytes.data() + 4, &captured_us, sizeof captured_us);
    return bytes;
}

// Posts the blocks "captured" every 100 ms since `start`, the way the call media does:
// whatever queued up while a post was under way goes in the next one, at most five blocks.
void send_audio(const std::shared_ptr<server_client::Connection>& conn, const std::string& call,
                Direction& direction, Clock::time_point start, Clock::time_point end) {
    const auto stop = std::make_shared<StopSignal>();
    calls::AudioWire wire(conn, stop);
    std::uint32_t next = 0;
    std::this_thread::sleep_until(start);
    for (long sequence = 0; Clock::now() < end;) {
        const auto captured =
            static_cast<std::uint32_t>((Clock::now() - start) / BLOCK_TIME);  // whole blocks
        if (captured <= next) {
            std::this_thread::sleep_until(start + (next + 1) * BLOCK_TIME);
            continue;
        }
        if (captured - next > CAPTURE_QUEUE) {
            direction.dropped_at_sender += captured - next - CAPTURE_QUEUE;
            next = static_cast<std::uint32_t>(captured - CAPTURE_QUEUE);
        }
        std::string body;
        for (std::uint32_t n = next; n < captured; ++n) {
            const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
                (n + 1) * BLOCK_TIME);  // the block is whole at the end of its 100 ms
            body += block(n, static_cast<std::uint64_t>(at.count()));
        }
        try {
            wire.exchange("POST", "/calls/audio?id=" + call + "&seq=" + std::to_string(sequence++),
                          body);
            for (std::uint32_t n = next; n < captured && n < direction.posted.size(); ++n)
                direction.posted[n] = 1;
        } catch (const std::exception&) {
            ++direction.send_failures;
        }
        next = captured;
    }
}

void receive_audio(const std::shared_ptr<server_client::Connection>& conn, const std::string& call,
                   Direction& direction, Clock::time_point start, Clock::time_point end) {
    const auto stop = std::make_shared<StopSignal>();
    calls::AudioWire wire(conn, stop);
    long long after = -1;
    while (Clock::now() < end + 1s) {
        try {
            const auto reply =
                wire.exchange("GET", "/calls/audio?id=" + call + "&after=" + std::to_string(after));
            after = reply.sequence;
            const auto now_us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            for (std::size_t at = 0; at + BLOCK <= reply.body.size(); at += BLOCK) {
                std::uint32_t number = 0;
                std::uint64_t captured = 0;
                std::memcpy(&number, reply.body.data() + at, sizeof number);
                std::memcpy(&captured, reply.body.data() + at + 4, sizeof captured);
                if (number < direction.heard.size()) direction.heard[number] = 1;
                direction.delays.push_back((static_cast<double>(now_us) - captured) / 1000.0);
            }
        } catch (const std::exception&) {
            ++direction.receive_failures;
        }
    }
}

// Asks for the call state as the call control client does (about every 1.2 s), which also
// keeps the call from ending as "Connection lost".
void watch_call(const std::shared_ptr<server_client::Connection>& conn, Clock::time_point end) {
    while (Clock::now() < end) {
        try {
            conn->api("/calls/state?video=jpeg-v1");
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(1200ms);
    }
}

void poll(const std::shared_ptr<server_client::Connection>& conn, Timings& timings,
          Clock::time_point end, std::chrono::milliseconds offset) {
    std::vector<double> mine;
    long failures = 0;
    std::int64_t after = 0;
    std::this_thread::sleep_for(offset);
    while (Clock::now() < end) {
        const auto started = Clock::now();
        try {
            const auto reply = conn->api("/poll?after=" + std::to_string(after));
            mine.push_back(milliseconds_since(started));
            for (const auto& message : reply["messages"])
                after = std::max(after, message["id"].get<std::int64_t>());
        } catch (const std::exception&) {
            ++failures;
        }
        std::this_thread::sleep_for(2s);
    }
    timings.add(mine, failures);
}

// The messages the server acknowledged: id and body.
struct Acknowledged {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::string>> messages;
};

void send_messages(const std::shared_ptr<server_client::Connection>& conn, int recipients,
                   Timings& timings, Acknowledged& acknowledged, Clock::time_point end,
                   unsigned seed) {
    std::vector<double> mine;
    long failures = 0;
    std::mt19937 random(seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    for (int i = 0; Clock::now() < end; ++i) {
        const auto started = Clock::now();
        const std::string body =
            "benchmark message " + std::to_string(seed) + "-" + std::to_string(i);
        const nlohmann::json message = {{"to", user(static_cast<int>(random() % recipients))},
                                        {"body", body},
                                        {"nonce", uuid4()}};
        try {
            const auto reply = conn->api("/message", message);
            mine.push_back(milliseconds_since(started));
            std::lock_guard lock(acknowledged.mutex);
            acknowledged.messages.emplace_back(reply["id"].get<std::int64_t>(), body);
        } catch (const std::exception&) {
            ++failures;
        }
        std::this_thread::sleep_until(started + 1s);
    }
    timings.add(mine, failures);
}

// TCP connections that never start TLS, reopened as the server closes them.
void hold_idle(int port, int count, Clock::time_point end) {
    std::vector<int> held;
    while (Clock::now() < end) {
        while (static_cast<int>(held.size()) < count) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(static_cast<std::uint16_t>(port));
            inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                ::close(fd);
                break;
            }
            held.push_back(fd);
        }
        std::this_thread::sleep_for(1s);
        std::erase_if(held, [](int fd) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
                ::close(fd);
                return true;
            }
            return false;
        });
    }
    for (const int fd : held)
        ::close(fd);
}

// The server's CPU time so far in seconds, the time its threads waited for a CPU while
// they could run (seconds summed over the threads alive now), and its peak resident memory
// and threads.
struct Usage {
    double cpu = 0;
    double waited = 0;
    long peak_kib = 0;
    long threads = 0;
};
Usage usage_of(pid_t pid) {
    Usage usage;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long running = 0, waiting = 0;
        if (schedstat >> running >> waiting) usage.waited += static_cast<double>(waiting) / 1e9;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stol(field);
    }
    usage.cpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) usage.peak_kib = std::stol(line.substr(6));
        if (line.starts_with("Threads:")) usage.threads = std::stol(line.substr(8));
    }
    return usage;
}

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--seconds")
            settings.seconds = std::stoi(value);
        else if (option == "--pollers")
            settings.pollers = std::stoi(value);
        else if (option == "--calls")
            settings.calls = std::stoi(value);
        else if (option == "--senders")
            settings.senders = std::stoi(value);
        else if (option == "--idle")
            settings.idle = std::stoi(value);
        else if (option == "--server")
            settings.server = value;
        else if (option == "--restart")
            settings.restart = std::stoi(value);
        else if (option == "--server-cpus")
            settings.server_cpus = value;
        else if (option == "--client-cpus")
            settings.client_cpus = value;
        else
            throw std::runtime_error("unknown option " + option);
    }
    if (settings.pollers < 2 * settings.calls + settings.senders) {
        throw std::runtime_error("--pollers must cover the callers and the senders");
    }
    return settings;
}

// Runs `work(i)` for i in [0, count) on a few threads at once.
template <class Work>
void in_parallel(int count, Work&& work) {
    std::atomic<int> next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i; (i = next++) < count;)
                work(i);
        });
    }
    for (auto& thread : threads)
        thread.join();
}

int run(const Settings& settings) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const auto folder = std::filesystem::temp_directory_path() / ("elmavor-load-" + uuid4());
    std::filesystem::create_directories(folder);
    setenv("APPDATA", folder.c_str(), 1);
    if (!settings.client_cpus.empty()) {
        const cpu_set_t clients = cpus_of(settings.client_cpus);
        sched_setaffinity(0, sizeof clients, &clients);
    }
    std::unique_ptr<testserver::TestServerProcess> started;
    on_cpus(settings.server_cpus, [&] {
        started = std::make_unique<testserver::TestServerProcess>(
            folder / "home", std::vector<std::string>{"--connections-per-address", "100000"},
            settings.server);
    });
    testserver::TestServerProcess& server = *started;
    std::cout << "server " << settings.server.string() << "\n"
              << settings.pollers << " polling clients, " << settings.calls << " calls, "
              << settings.senders << " senders, " << settings.idle << " idle connections, "
              << settings.seconds << " s";
    if (settings.restart > 0)
        std::cout << ", killed and restarted after " << settings.restart << " s";
    if (!settings.server_cpus.empty()) std::cout << ", server on CPUs " << settings.server_cpus;
    if (!settings.client_cpus.empty()) std::cout << ", clients on CPUs " << settings.client_cpus;
    std::cout << "\n";

    in_parallel(settings.pollers, [&](int i) {
        // Sixteen admin processes at once may find the database locked on a busy machine.
        for (int attempt = 1;; ++attempt) {
            try {
                server.admin({"user", "add", server.home().string(), user(i)},
                             std::string(PASSWORD) + "\n");
                return;
            } catch (const std::runtime_error&) {
                if (attempt == 5) throw;
            }
        }
    });
    std::vector<std::shared_ptr<server_client::Connection>> clients(
        static_cast<std::size_t>(settings.pollers));
    const auto sign_in = [&](int i) {
        auto conn = std::make_shared<server_client::Connection>(server.url(), server.certificate());
        conn->set_timeout(10s);
        conn->set_token(conn->api(
            "/login", nlohmann::json{{"username", user(i)}, {"password", PASSWORD}})["token"]);
        clients[static_cast<std::size_t>(i)] = conn;
    };
    sign_in(0);  // the first makes the device id that all share
    in_parallel(settings.pollers - 1, [&](int i) { sign_in(i + 1); });
    std::vector<std::string> call_ids;
    for (int c = 0; c < settings.calls; ++c) {
        const std::string id = uuid4();
        clients[static_cast<std::size_t>(2 * c)]->api(
            "/calls/invite", nlohmann::json{{"to", user(2 * c + 1)}, {"id", id}});
        clients[static_cast<std::size_t>(2 * c + 1)]->api(
            "/calls/control", nlohmann::json{{"id", id}, {"action", "accept"}});
        call_ids.push_back(id);
    }

    const auto start = Clock::now() + 1s;
    const auto end = start + std::chrono::seconds(settings.seconds);
    Timings polls, messages;
    Acknowledged acknowledged;
    std::vector<Direction> directions(static_cast<std::size_t>(2 * settings.calls));
    std::vector<std::thread> threads;
    std::mt19937 random(7);
    for (int i = 0; i < settings.pollers; ++i) {
        threads.emplace_back(poll, clients[static_cast<std::size_t>(i)], std::ref(polls), end,
                             std::chrono::milliseconds(1000 + random() % 2000));
    }
    for (int c = 0; c < settings.calls; ++c) {
        for (int side = 0; side < 2; ++side) {
            const auto& me = clients[static_cast<std::size_t>(2 * c + side)];
            const auto& other = clients[static_cast<std::size_t>(2 * c + 1 - side)];
            Direction& direction = directions[static_cast<std::size_t>(2 * c + side)];
            threads.emplace_back(watch_call, me, end);
            threads.emplace_back(send_audio, me, call_ids[static_cast<std::size_t>(c)],
                                 std::ref(direction), start, end);
            threads.emplace_back(receive_audio, other, call_ids[static_cast<std::size_t>(c)],
                                 std::ref(direction), start, end);
        }
    }
    for (int s = 0; s < settings.senders; ++s) {
        threads.emplace_back(send_messages,
                             clients[static_cast<std::size_t>(2 * settings.calls + s)],
                             settings.pollers, std::ref(messages), std::ref(acknowledged), end,
                             static_cast<unsigned>(s));
    }
    if (settings.idle > 0) threads.emplace_back(hold_idle, server.port(), settings.idle, end);

    std::this_thread::sleep_until(start);
    // Usage over the load, summed over the server processes when it is restarted.
    Usage used;
    Usage since = usage_of(server.pid());
    long peak_threads = since.threads;
    const auto add_usage = [&] {
        const Usage now = usage_of(server.pid());
        used.cpu += now.cpu - since.cpu;
        used.waited += now.waited - since.waited;
        used.peak_kib = std::max(used.peak_kib, now.peak_kib);
    };
    const Usage clients_before = usage_of(getpid());
    bool restarted = settings.restart <= 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(1s);
        peak_threads = std::max(peak_threads, usage_of(server.pid()).threads);
        if (!restarted && Clock::now() >= start + std::chrono::seconds(settings.restart)) {
            restarted = true;
            add_usage();
            server.kill_now();
            on_cpus(settings.server_cpus, [&] { server.restart(); });
            since = usage_of(server.pid());
        }
    }
    add_usage();
    const Usage clients_after = usage_of(getpid());
    for (auto& thread : threads)
        thread.join();

    long posted = 0, lost = 0, late = 0, dropped = 0, audio_failures = 0;
    std::vector<double> delays;
    for (const Direction& direction : directions) {
        const auto first = std::find(direction.heard.begin(), direction.heard.end(), 1);
        for (auto n = static_cast<std::size_t>(first - direction.heard.begin());
             n < direction.posted.size(); ++n) {
            if (!direction.posted[n]) continue;
            ++posted;
            if (!direction.heard[n]) ++lost;
        }
        for (const double delay : direction.delays) {
            if (delay > std::chrono::duration<double, std::milli>(LATE).count()) ++late;
        }
        delays.insert(delays.end(), direction.delays.begin(), direction.delays.end());
        dropped += direction.dropped_at_sender;
        audio_failures += direction.send_failures + direction.receive_failures;
    }
    long stored = 0, missing = 0;
    {
        sqlite::Database db(server.home() / "server.db", "Database error", 5s);
        sqlite::Statement count(db, "SELECT COUNT(*) FROM messages");
        count.step();
        stored = count.integer(0);
        sqlite::Statement body(db, "SELECT body FROM messages WHERE id = ?");
        for (const auto& [id, text] : acknowledged.messages) {
            if (!body.bind(1, id).step() || body.text(0) != text) ++missing;
            body.reset();
        }
    }

    std::cout << std::fixed << std::setprecision(1);
    const auto line = [](const char* name, const Timings& t) {
        std::cout << name << ": " << t.done.size() << " answered, " << t.failed << " failed; p50 "
                  << percentile(t.done, 0.5) << " ms, p99 " << percentile(t.done, 0.99)
                  << " ms, max " << percentile(t.done, 1.0) << " ms\n";
    };
    line("/message", messages);
    line("/poll", polls);
    std::cout << "messages acknowledged " << acknowledged.messages.size() << ", stored " << stored
              << ", acknowledged but missing " << missing << "\n"
              << "audio blocks posted " << posted << ", lost " << lost << ", late (over "
              << LATE.count() << " ms) " << late << ", dropped behind slow posts " << dropped
              << ", failed exchanges " << audio_failures << "; delay p50 "
              << percentile(delays, 0.5) << " ms, p99 " << percentile(delays, 0.99) << " ms\n"
              << "server: peak RSS " << used.peak_kib / 1024.0 << " MiB, CPU "
              << 100.0 * used.cpu / settings.seconds << " % of one core, "
              << "peak threads " << peak_threads << ", waiting for a CPU "
              << used.waited / settings.seconds << " threads on average\n"
              << "clients: CPU "
              << 100.0 * (clients_after.cpu - clients_before.cpu) / settings.seconds
              << " % of one core, waiting for a CPU "
              << (clients_after.waited - clients_before.waited) / settings.seconds
              << " threads on average\n";
    server.stop();
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << "bench_server_load: " << error.what() << "\n";
        return 1;
    }
}
