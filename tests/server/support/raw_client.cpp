/*
 * Talks HTTP/1.1 by hand over a non-blocking socket, plain or under TLS. Connecting, sending and
 * reading share one pattern: try the operation, and when it would block, poll for the direction it
 * needs until a deadline. Replies are cut out of a buffer that keeps surplus bytes for the next
 * call, so replies that arrive together are handed out one by one. A separate helper reads a
 * process's memory use from /proc.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace elmavor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Whether `fd` becomes ready for `events` before `deadline`.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew each round, so a poll cut short by a signal does not lengthen the wait.
        // Rounded down: less than a millisecond left counts as over.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        // An error or hang-up on the socket also counts as ready; the caller's next operation
        // finds out which it is.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

std::string lower(std::string text) {
    // Taken as unsigned char because std::tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<std::string> RawReply::header(const std::string& lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

// A destructor does not run for an object whose constructor throws, so each failure path here
// releases what it has acquired so far.
RawClient::RawClient(int port, Layer layer, const std::string& from) {
    ::signal(SIGPIPE, SIG_IGN);  // a write into a connection the server has reset
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("no socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote = local;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    // The local port stays 0, which lets the system pick a free one.
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind " + from);
    }
    // One deadline for the connection and the TLS handshake together.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int error = 0;
    socklen_t length = sizeof error;
    // A non-blocking connect usually reports EINPROGRESS. The socket turning writable says that
    // the attempt is over, and SO_ERROR says whether it succeeded.
    if ((::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 &&
         errno != EINPROGRESS) ||
        !wait_for(fd_, POLLOUT, deadline) ||
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect");
    }
    // `ssl_` stays null, which is how the other methods tell plain TCP from TLS.
    if (layer == Layer::tcp) return;

    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    for (;;) {
        const int done = SSL_connect(ssl_);
        if (done == 1) return;
        const int reason = SSL_get_error(ssl_, done);
        // A handshake may have to wait in either direction; any other reason is final and gives 0.
        const short events = reason == SSL_ERROR_WANT_READ    ? POLLIN
                             : reason == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                              : 0;
        if (events == 0 || !wait_for(fd_, events, deadline)) {
            SSL_free(ssl_);
            SSL_CTX_free(context_);
            ::close(fd_);
            throw std::runtime_error("no TLS handshake");
        }
    }
}

RawClient::~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!bytes.empty()) {
        long sent = 0;
        short events = POLLOUT;
        if (ssl_) {
            // At most 1 MiB at a time, which also keeps the length within an int. When OpenSSL
            // asks for a retry, `bytes` has not moved, so the next call repeats the same data as
            // it requires.
            const int n = SSL_write(ssl_, bytes.data(),
                                    static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            const int reason = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
            if (reason == SSL_ERROR_WANT_READ) events = POLLIN;
            if (reason != SSL_ERROR_NONE && reason != SSL_ERROR_WANT_READ &&
                reason != SSL_ERROR_WANT_WRITE) {
                return false;
            }
            sent = n > 0 ? n : 0;
        } else {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            sent = n > 0 ? n : 0;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        // Waits only when nothing went out; after a partial write it goes straight on with the
        // rest.
        if (sent == 0 && !wait_for(fd_, events, deadline)) return false;
    }
    return true;
}

long RawClient::read_some(char* into, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        short events = POLLIN;
        if (ssl_) {
            // Reads before it polls: OpenSSL may already hold decrypted bytes, which a poll on the
            // socket would not show.
            const int n = SSL_read(ssl_, into, static_cast<int>(size));
            if (n > 0) return n;
            const int reason = SSL_get_error(ssl_, n);
            if (reason == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (reason != SSL_ERROR_WANT_READ) {
                return 0;  // closed, reset or broken
            }
        } else {
            const ssize_t n = ::recv(fd_, into, size, 0);
            if (n > 0) return n;
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return 0;
        }
        if (!wait_for(fd_, events, deadline)) return -1;
    }
}

std::optional<RawReply> RawClient::reply(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[16384];
    std::size_t end;
    // The head may come in several pieces, so the buffer is searched again after each read until
    // the blank line is there.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        const long n = read_some(buffer, sizeof buffer, deadline);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    RawReply reply;
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters long: the version takes 8, then a space, and the status is
    // at offsets 9 to 11.
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        // On the last line `line_end` is npos; the count is then far too large and substr stops at
        // the end of the head.
        const std::string line = head.substr(start, line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(' ', colon + 1);
        reply.headers.emplace(lower(line.substr(0, colon)),
                              value == std::string::npos ? "" : line.substr(value));
    }
    const auto length = reply.header("content-length");
    const std::size_t size = length ? std::stoull(*length) : 0;
    // The head has already left the buffer, so a reply given up here cannot be resumed by a later
    // call.
    while (pending_.size() < size) {
        const long n = read_some(buffer, sizeof buffer, deadline);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    reply.body = pending_.substr(0, size);
    pending_.erase(0, size);
    return reply;
}

bool RawClient::closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[16384];
    for (;;) {
        const long n = read_some(buffer, sizeof buffer, deadline);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

std::string RawClient::request(const std::string& method, const std::string& target,
                               const std::string& headers, const std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!headers.empty() && !headers.ends_with("\r\n")) out += "\r\n";
    // A POST without a body still says "Content-Length: 0", so the server need not guess whether
    // one follows.
    if (!body.empty() || method == "POST") {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return out + "\r\n" + body;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // "VmRSS:" is 6 characters; stol skips the blanks after it and stops at the unit.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace elmavor::testing
