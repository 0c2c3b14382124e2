// LAN file transfer on loopback, each figure beside a baseline measured in the same run:
//   - offer (copy into the outbox and hash) against `cp` followed by `openssl dgst -sha256`;
//   - a download between two elmavor-lan processes against `scp` to a local sshd started
//     here with throw-away keys, and against a bare TLS pipe of ours with the same cipher
//     and no hashing or disk (the ceiling);
//   - the peak resident memory of the receiving process.
// Usage: bench_lan_transfer [mebibytes, default 1024]
// It starts active engines, so it refuses to run outside a network namespace of its own:
//   unshare --net bash -c 'ip link set lo up; build/dev/bench/lan/bench_lan_transfer'

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "bench_timing.h"
#include "client.h"
#include "elmavor/lan/identity.h"
#include "elmavor/net/tls.h"
#include "elmavor/platform/network.h"
#include "sshd.h"

namespace {

namespace fs = std::filesystem;
using elmavor::bench::Clock;
using elmavor::bench::seconds_since;
using elmavor::bench::shell_quoted;
using nlohmann::json;

// Succeeds only if each listed IPv4 address starts with "127."; one other address, or a failed
// query, gives false, and main then stops before it starts an engine.
bool isolated() {
    const auto interfaces = elmavor::platform::ipv4_interfaces();
    if (!interfaces) return false;
    for (const auto& item : *interfaces) {
        if (!item.address.starts_with("127.")) return false;
    }
    return true;
}

// True only for exit status 0, so a shell that cannot start and a failing command look the same.
// The shell parses the text, so paths must already be quoted.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Writes whole blocks of 1 MiB, each 131072 words of 8 bytes refilled before the write. The fixed
// seed gives the same bytes on each run, and random data leaves compression nothing to gain.
void write_source(const fs::path& path, long mebibytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (long i = 0; i < mebibytes; ++i) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
}

// Reads the kernel's high-water mark, which covers the whole life of the process and not just the
// latest step. The process must still be running; without the line in its status the result is -1.
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Bytes through one TLS connection on loopback, memory to memory.
double tls_pipe_seconds(const fs::path& folder, std::int64_t bytes) {
    using namespace elmavor;
    const lan::Identity identity = lan::identity(folder);
    const net::TlsServerContext context(identity.certificate.get(), identity.key.get());
    auto listener = platform::Socket::tcp();
    // Port 0 lets the kernel pick a free port, which the client reads back with local_port().
    // Listening before the thread starts means the client can connect even if accept has not been
    // reached yet.
    listener.bind("127.0.0.1", 0);
    listener.listen(1);
    std::thread server([&] {
        auto accepted = listener.accept(std::chrono::seconds(10));
        if (!accepted) return;
        auto stream =
            net::TlsStream::accept(std::move(accepted->first), context, std::chrono::seconds(10));
        const std::string chunk(1 << 20, 'x');
        // Sends whole chunks only, so the total matches when bytes is a multiple of 1 MiB, as
        // main's is: 3 MiB takes three writes.
        for (std::int64_t sent = 0; sent < bytes; sent += static_cast<std::int64_t>(chunk.size()))
            stream->write_all(chunk.data(), chunk.size());
    });
    auto client =
        net::TlsStream::connect("127.0.0.1", listener.local_port(), std::chrono::seconds(10));
    std::string buffer(1 << 20, '\0');
    // The clock starts once connect has returned, which keeps connection setup out of the figure.
    const auto start = Clock::now();
    std::int64_t received = 0;
    while (received < bytes) {
        // A read may return less than the buffer holds, so the loop counts bytes rather than
        // reads. Zero ends it early, since waiting for the full count would then never finish.
        const std::size_t n = client->read_some(buffer.data(), buffer.size());
        if (n == 0) break;
        received += static_cast<std::int64_t>(n);
    }
    const double seconds = seconds_since(start);
    // The thread uses this function's locals by reference, so it must end before they are
    // destroyed. The time is already taken by now.
    server.join();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (!isolated()) {
        std::fprintf(stderr,
                     "bench_lan_transfer starts active LAN engines, which broadcast on every "
                     "network they see.\nRun it in a network namespace of its own:\n"
                     "  unshare --net bash -c 'ip link set lo up; %s'\n",
                     argv[0]);
        return 2;
    }
    const long mebibytes = argc > 1 ? std::atol(argv[1]) : 1024;
    const double mib = static_cast<double>(mebibytes);
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/elmavor-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path folder = pattern;
    const fs::path source = folder / "source.bin";
    write_source(source, mebibytes);

    // offer against cp + openssl dgst (the source is in the page cache for both)
    auto start = Clock::now();
    // Because of the &&, this is true only if both the copy and the hash succeeded; the baseline
    // lines are printed only then.
    const bool copied =
        run("cp " + shell_quoted(source) + " " + shell_quoted(folder / "copy.bin") +
            " && openssl dgst -sha256 " + shell_quoted(folder / "copy.bin") + " >/dev/null");
    const double baseline_offer = seconds_since(start);
    fs::remove(folder / "copy.bin");

    // The name also picks the home folder, so the two processes keep their state apart.
    const auto tool = [&](const char* name) {
        return std::make_unique<elmavor::tool::ToolProcess>(
            std::vector<std::string>{ELMAVOR_LAN_TOOL, "--home", (folder / name).string(), "--name",
                                     name, "--tcp-port", "0", "--udp-port", "0"});
    };
    auto sender = tool("sender");
    auto receiver = tool("receiver");
    const json a = sender->command({{"command", "identity"}})["result"];
    const json b = receiver->command({{"command", "identity"}})["result"];
    // The announcements cross over: the sender gets the receiver's and the reverse, both with the
    // loopback address, before either side is activated.
    sender->command(
        {{"command", "announce"}, {"data", b["announcement"]}, {"address", "127.0.0.1"}});
    receiver->command(
        {{"command", "announce"}, {"data", a["announcement"]}, {"address", "127.0.0.1"}});
    sender->command({{"command", "activate"}});
    receiver->command({{"command", "activate"}});

    start = Clock::now();
    const json offered =
        sender->command({{"command", "offer"}, {"path", source.string()}, {"target", b["id"]}},
                        std::chrono::minutes(10));
    const double offer_seconds = seconds_since(start);
    if (offered["ok"] != true) {
        std::fprintf(stderr, "offer failed: %s\n", offered.dump().c_str());
        return 1;
    }
    // Matching on file_id picks out this offer among other messages. The wait falls between the
    // two timings and counts in neither, and the whole record is what the download command takes.
    const auto record = receiver->event(
        "lan-message", [&](const json& r) { return r["file_id"] == offered["result"]["file_id"]; },
        std::chrono::seconds(30));
    if (!record) {
        std::fprintf(stderr, "the offer did not arrive\n");
        return 1;
    }
    const fs::path saved = folder / "saved.bin";
    start = Clock::now();
    const json fetched = receiver->command(
        {{"command", "download"}, {"message", *record}, {"destination", saved.string()}},
        std::chrono::minutes(10));
    const double download_seconds = seconds_since(start);
    // Must come before stop(), as the /proc entry goes away with the process.
    const long rss = peak_rss_kib(receiver->pid());
    if (fetched["ok"] != true) {
        std::fprintf(stderr, "download failed: %s\n", fetched.dump().c_str());
        return 1;
    }
    // Both engines stop here so that they do not compete with the scp and TLS measurements.
    sender->stop();
    receiver->stop();
    fs::remove(saved);

    // The Sshd is a temporary, destroyed at the end of this statement and so before the TLS pipe
    // runs. A result of zero or less counts as no measurement and drops the scp lines below.
    const double scp =
        elmavor::bench::Sshd(folder / "ssh", "127.0.0.1").scp(source, folder / "scp.bin");
    fs::remove(folder / "scp.bin");
    // Widened before the shift, so the byte count is computed in 64 bits: 1024 becomes 1073741824.
    const double tls = tls_pipe_seconds(folder, static_cast<std::int64_t>(mebibytes) << 20);

    std::printf("file: %ld MiB\n\n", mebibytes);
    std::printf("offer (copy + hash):        %8.2f s\n", offer_seconds);
    if (copied) std::printf("cp + openssl dgst:          %8.2f s\n", baseline_offer);
    if (copied)
        std::printf("ratio (theirs/ours time):   %8.2f\n\n", baseline_offer / offer_seconds);
    std::printf("LAN download:               %8.1f MiB/s\n", mib / download_seconds);
    if (scp > 0) std::printf("scp to a local sshd:        %8.1f MiB/s\n", mib / scp);
    std::printf("TLS pipe (ceiling):         %8.1f MiB/s\n", mib / tls);
    if (scp > 0)
        std::printf("ratio download/scp:         %8.2f  (goal >= 1)\n", scp / download_seconds);
    // Both times are for the same amount of data, so dividing them compares speeds: 4 s for the
    // pipe and 8 s for the download give 0.50, just meeting the goal.
    std::printf("ratio download/TLS pipe:    %8.2f  (goal >= 0.5)\n", tls / download_seconds);
    std::printf("receiver peak memory:       %8.1f MiB  (goal < 64)\n", rss / 1024.0);
    // With an error code, remove_all reports a failed cleanup without throwing, so the run still
    // returns 0.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
