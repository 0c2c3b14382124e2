// Upload and download of a 1 GiB file to the test server on loopback: Elmavor's streams
// against curl moving the same file to the same server in the same run, and the peak memory
// of the Elmavor client process.
//
//   bench_server_transfer [SIZE_MIB]     (1024 by default)
//
// Each transfer runs in a child process of its own, so its peak memory is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "elmavor/core/files.h"
#include "elmavor/core/sha256.h"
#include "elmavor/server_client/connection.h"
#include "elmavor/testserver/process.h"

namespace {

using namespace elmavor;
namespace fs = std::filesystem;

constexpr const char* PASSWORD = "benchmark password";

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs the program (its output into `output` when given) and waits for it, timing it and
// taking its peak resident memory.
Run measure(const std::vector<std::string>& arguments, const fs::path& output = {}) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!output.empty() && !std::freopen(output.c_str(), "w", stdout)) _exit(126);
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (run.status != 0) {
        std::cerr << "failed: " << arguments[0] << " " << arguments[1] << "\n";
        std::exit(1);
    }
    return run;
}

// The client side, in its own process: "client upload|download URL CERT TOKEN ARG PATH".
int client(char** argv) {
    const std::string action = argv[2];
    server_client::Connection conn(argv[3], argv[4]);
    conn.set_token(argv[5]);
    if (action == "upload") {
        const auto reply = conn.upload(argv[7], argv[6], {});
        std::cout << reply["file_id"].get<std::string>() << std::endl;
    } else {
        conn.download(argv[6], argv[7], {});
    }
    return 0;
}

void make_file(const fs::path& path, std::uint64_t size) {
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> block(131072);  // 1 MiB
    const FilePtr out = open_for_writing(path);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    for (std::uint64_t done = 0; done < size; done += 1048576) {
        for (auto& word : block)
            word = random();
        std::fwrite(block.data(), 1, std::min<std::uint64_t>(1048576, size - done), out.get());
    }
}

std::string last_line(const fs::path& file) {
    const FilePtr in = open_for_reading(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
        text.append(buffer, n);
    while (!text.empty() && (text.back() == '\n'))
        text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

void report(const char* what, const Run& elmavor, const Run& curl, std::uint64_t size) {
    const double mib = static_cast<double>(size) / 1048576.0;
    std::printf(
        "%-9s elmavor %7.2f s %8.1f MiB/s peak %6.1f MiB | curl %7.2f s %8.1f MiB/s | "
        "speed ratio %.2f (goal >= 0.90), memory %s 64 MiB\n",
        what, elmavor.seconds, mib / elmavor.seconds, elmavor.peak_kib / 1024.0, curl.seconds,
        mib / curl.seconds, curl.seconds / elmavor.seconds,
        elmavor.peak_kib < 65536 ? "under" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "client") return client(argv);
    const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 1024) * 1048576ULL;
    const std::string self = fs::canonical("/proc/self/exe").string();

    const fs::path folder =
        fs::temp_directory_path() / ("elmavor-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    {
        testserver::TestServerProcess server(folder / "home");
        server.add_user("alice", PASSWORD);
        server.add_user("bob", PASSWORD);
        const auto sign_in = [&](const std::string& name) {
            server_client::Connection conn(server.url(), server.certificate());
            return conn
                .api("/login", nlohmann::json{{"username", name}, {"password", PASSWORD}})["token"]
                .get<std::string>();
        };
        const std::string alice = sign_in("alice");
        const std::string bob = sign_in("bob");
        const std::string cert = server.certificate().string();
        const fs::path source = folder / "big.bin";
        make_file(source, size);
        const std::string digest = sha256_file(source);
        const std::string url = server.url();

        // Two rounds, the sides alternating; each side's best round counts, so that a
        // passing load on the machine does not decide the ratio.
        const fs::path ids = folder / "ids.txt";
        const fs::path mine = folder / "down-elmavor.bin";
        const fs::path theirs = folder / "down-curl.bin";
        server_client::Connection conn(url, cert);
        conn.set_token(bob);
        Run elmavor_up, curl_up, elmavor_down, curl_down;
        const auto best = [](Run& kept, const Run& run) {
            if (kept.status != 0 || run.seconds < kept.seconds) kept = run;
        };
        for (int round = 0; round < 2; ++round) {
            best(
                elmavor_up,
                measure({self, "client", "upload", url, cert, alice, "bob", source.string()}, ids));
            best(curl_up,
                 measure({"curl", "-sS", "-o", "/dev/null", "--fail", "--cacert", cert, "-H",
                          "Authorization: Bearer " + alice, "-H", "Expect:", "-X", "POST", "-T",
                          source.string(), url + "/upload?to=bob&name=big.bin"}));
            const std::string id = last_line(ids);
            conn.api("/file-decision", nlohmann::json{{"id", id}, {"decision", "accepted"}});
            // Neither side pays for dropping the last round's gibibyte from the page cache
            // (a rename onto it, a truncation by curl).
            fs::remove(mine);
            fs::remove(theirs);
            best(elmavor_down,
                 measure({self, "client", "download", url, cert, bob, id, mine.string()}));
            best(curl_down, measure({"curl", "-sS", "--fail", "--cacert", cert, "-H",
                                     "Authorization: Bearer " + bob, "-o", theirs.string(),
                                     url + "/download?id=" + id}));
            if (sha256_file(mine) != digest || sha256_file(theirs) != digest) {
                std::cerr << "a download differs from the source\n";
                return 1;
            }
            fs::remove_all(server.home() / "files");  // keep the disk use to one round
            fs::create_directories(server.home() / "files");
        }
        std::printf(
            "%llu MiB to the test server on 127.0.0.1 (wall time of the"
            " client process, best of two rounds)\n",
            static_cast<unsigned long long>(size / 1048576));
        report("upload", elmavor_up, curl_up, size);
        report("download", elmavor_down, curl_down, size);
    }
    fs::remove_all(folder);
    return 0;
}
