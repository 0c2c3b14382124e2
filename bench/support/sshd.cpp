/*
 * Runs an sshd as a child process and times copies through it by handing command lines to the
 * shell. The constructor makes keys and configuration, forks the server and polls it with a real
 * login; ready_ turns true only when that login works, and both copy methods return -1 without it.
 * Client commands share options(), so they use the port and key chosen at construction. File paths
 * are quoted, but the address and namespace go in as they are and must be plain words.
 */
#include "sshd.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench_timing.h"

namespace elmavor::bench {
namespace fs = std::filesystem;
namespace {

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string in_netns(const std::string& netns) {
    return netns.empty() ? "" : "ip netns exec " + netns + " ";
}

// A TCP port free on loopback in this namespace; in a namespace of its own any port is.
std::string free_port(const std::string& netns) {
    if (!netns.empty()) return "2222";
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0, left by the zeroed address, makes the kernel pick a free port, which getsockname
    // then reads back.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return std::to_string(ntohs(address.sin_port));
}

}  // namespace

std::string shell_quoted(const fs::path& path) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: a'b becomes 'a'\''b'.
    for (const char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Sshd::Sshd(fs::path folder, std::string address, std::string netns)
    : folder_(std::move(folder)), address_(std::move(address)), port_(free_port(netns)) {
    // An early return leaves pid_ at -1 and ready_ false, so the destructor has nothing to stop.
    if (!fs::exists("/usr/sbin/sshd") || !run("command -v scp ssh >/dev/null")) return;
    fs::create_directories(folder_);
    const fs::path host_key = folder_ / "host_key", user_key = folder_ / "user_key";
    if (!run("ssh-keygen -q -t ed25519 -N '' -f " + shell_quoted(host_key)) ||
        !run("ssh-keygen -q -t ed25519 -N '' -f " + shell_quoted(user_key)) ||
        !run("cp " + shell_quoted(user_key.string() + ".pub") + " " +
             shell_quoted(folder_ / "authorized"))) {
        return;
    }
    fs::create_directories("/run/sshd");  // sshd's privilege separation folder
    {
        // The enclosing braces close the stream, so the whole configuration is on disk before sshd
        // reads it.
        std::ofstream config(folder_ / "sshd_config");
        config << "ListenAddress " << address_ << "\nPort " << port_ << "\nHostKey "
               << host_key.string() << "\nAuthorizedKeysFile " << (folder_ / "authorized").string()
               << "\nPidFile " << (folder_ / "sshd.pid").string()
               << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                  "PermitRootLogin prohibit-password\n"
                  "Subsystem sftp /usr/lib/openssh/sftp-server\n";
    }
    const std::string config_path = (folder_ / "sshd_config").string();
    const std::string log_path = (folder_ / "sshd.log").string();
    pid_ = fork();
    if (pid_ == 0) {
        if (netns.empty()) {
            // -D keeps sshd in the foreground, so pid_ stays the server's own process and the
            // destructor can signal and reap it.
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-E", log_path.c_str(), "-f",
                  config_path.c_str(), static_cast<char*>(nullptr));
        } else {
            execlp("ip", "ip", "netns", "exec", netns.c_str(), "/usr/sbin/sshd", "-D", "-E",
                   log_path.c_str(), "-f", config_path.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    // Ready once a command runs through it (from its own namespace).
    for (int attempt = 0; attempt < 50 && !ready_; ++attempt) {
        ready_ = run(in_netns(netns) + "ssh " + options() + " " + address_ + " true 2>/dev/null");
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Sshd::~Sshd() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::string Sshd::options() const {
    return "-q -p " + port_ + " -i " + shell_quoted(folder_ / "user_key") +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
           " -o LogLevel=ERROR";
}

double Sshd::scp(const fs::path& source, const fs::path& target,
                 const std::string& client_netns) const {
    if (!ready_) return -1;
    std::string options = this->options();
    // The first "-p " is the port option, ahead of the key path, so "-q -p 2222" becomes "-q -P
    // 2222" and the path stays untouched.
    options.replace(options.find("-p "), 2, "-P");  // scp names the port with -P
    const auto start = Clock::now();
    if (!run(in_netns(client_netns) + "scp -r " + options + " " + shell_quoted(source) + " " +
             address_ + ":" + shell_quoted(target))) {
        return -1;
    }
    return seconds_since(start);
}

double Sshd::tar_ssh(const fs::path& source, const fs::path& target,
                     const std::string& client_netns) const {
    if (!ready_) return -1;
    // Quoted here for the remote shell, then again below for the local sh and for the shell of
    // std::system, each of which strips one layer.
    const std::string remote =
        "mkdir -p " + shell_quoted(target) + " && tar -C " + shell_quoted(target) + " -xf -";
    const auto start = Clock::now();
    // sh -c puts the whole pipeline inside the namespace; without it the prefix would cover only
    // the first tar, and ssh would run outside.
    if (!run(in_netns(client_netns) + "sh -c " +
             shell_quoted("tar -C " + shell_quoted(source.parent_path()) + " -cf - " +
                          shell_quoted(source.filename()) + " | ssh " + options() + " " + address_ +
                          " " + shell_quoted(remote)))) {
        return -1;
    }
    return seconds_since(start);
}

}  // namespace elmavor::bench
