#pragma once
// An OpenSSH server of the benchmark's own (POSIX): throw-away host and user keys, its own
// configuration, one listening address, optionally inside a named network namespace; and
// the baselines that copy through it, `scp -r` and `tar | ssh`.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace elmavor::bench {

class Sshd {
public:
    // Starts /usr/sbin/sshd -D on `address` inside the network namespace `netns` (the
    // current one when empty), with everything it needs in `folder`. available() tells
    // whether OpenSSH is installed and the server answers.
    Sshd(std::filesystem::path folder, std::string address, std::string netns = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    bool available() const { return ready_; }

    // Seconds taken by `scp -r source address:target`, or by `tar` of `source` piped
    // through ssh into `tar -x` in the folder `target`, run from the network namespace
    // `client_netns` (the current one when empty); -1 when the copy failed.
    double scp(const std::filesystem::path& source, const std::filesystem::path& target,
               const std::string& client_netns = {}) const;
    double tar_ssh(const std::filesystem::path& source, const std::filesystem::path& target,
                   const std::string& client_netns = {}) const;

private:
    std::string options() const;

    std::filesystem::path folder_;
    std::string address_;
    std::string port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// `path` in single quotes for a POSIX shell.
std::string shell_quoted(const std::filesystem::path& path);

}  // namespace elmavor::bench
