/*
 * Moves bytes between a non-blocking socket's TLS session and its callers in two styles: steps
 * that return at once with what they wait for, and waiting calls that poll the socket between
 * attempts. Both pass each unfinished SSL call through after(), which sets broken_ on failure;
 * from then on the TLS reads and writes refuse to run. RequestStream sits on the waiting calls and
 * serves the bytes already in `input` before it reads the socket. Its consume() must follow a
 * request, or the next one would read the same bytes again.
 */
#include "client_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace elmavor::testserver {
namespace {

// Whether `fd` is ready for `events` within `patience`.
bool await(int fd, short events, std::chrono::milliseconds patience) {
    // Fixed once, so that polls interrupted by signals do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        // A hang-up alone still counts as ready: the next SSL call then reads what is left or
        // reports the end.
        if (ready > 0) return (entry.revents & (POLLERR | POLLNVAL)) == 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

constexpr std::size_t READ_PIECE = 16384;

}  // namespace

ClientConnection::ClientConnection(int fd, std::string address, int port, SSL_CTX* context)
    : fd_(fd), address_(std::move(address)), port_(port), ssl_(SSL_new(context)) {
    // A session that cannot be made only marks the connection broken; the descriptor is owned
    // already and the destructor still closes it.
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        broken_ = true;
    } else {
        SSL_set_accept_state(ssl_);
    }
}

ClientConnection::~ClientConnection() {
    // SSL_set_fd leaves the descriptor's ownership with the caller, so SSL_free does not close it.
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
}

// Must directly follow the SSL call on the same thread, since SSL_get_error also looks at that
// thread's error queue. A clean close by the client lands in the default case as well, and so
// counts as failed.
ClientConnection::Step ClientConnection::after(int result) {
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Step::want_read;
        case SSL_ERROR_WANT_WRITE:
            return Step::want_write;
        default:
            ERR_clear_error();  // the error queue is per thread; leave none behind
            broken_ = true;
            return Step::failed;
    }
}

ClientConnection::Step ClientConnection::handshake() {
    if (broken_) return Step::failed;
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        secure_ = true;
        return Step::done;
    }
    return after(result);
}

ClientConnection::Step ClientConnection::read_available(std::size_t limit) {
    while (!broken_ && input.size() < limit) {
        // With a limit of 20000 and an empty input, the first pass asks for 16384 bytes and, if
        // all of them come, the second for 3616.
        const std::size_t want = std::min(READ_PIECE, limit - input.size());
        const std::size_t had = input.size();
        input.resize(had + want);
        const int n = SSL_read(ssl_, input.data() + had, static_cast<int>(want));
        // Cuts off the part that was not filled; a negative result restores the old size.
        input.resize(had + static_cast<std::size_t>(std::max(n, 0)));
        if (n <= 0) return after(n);
    }
    return broken_ ? Step::failed : Step::done;
}

// An unfinished write leaves `pending` as it was, so the next call repeats the same data, as
// OpenSSL expects of a retry.
ClientConnection::Step ClientConnection::write_available(std::string& pending) {
    while (!broken_ && !pending.empty()) {
        const int n = SSL_write(ssl_, pending.data(), static_cast<int>(pending.size()));
        if (n <= 0) return after(n);
        pending.erase(0, static_cast<std::size_t>(n));
    }
    return broken_ ? Step::failed : Step::done;
}

// Takes bytes from beneath the TLS session, which cannot be read sensibly afterwards. `counted` is
// added to, not reset, so it runs on over several calls.
bool ClientConnection::discard_available(std::size_t& counted) {
    char scratch[READ_PIECE];
    for (;;) {
        const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
        if (n > 0) {
            counted += static_cast<std::size_t>(n);
            continue;
        }
        // Zero from recv means the client closed. An interrupted call counts as still open, and
        // the next call carries on.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

void ClientConnection::finish_sending() {
    // OpenSSL does not allow SSL_shutdown during a handshake or after a fatal error. Only the
    // sending side is closed, so discard_available can still drain what the client sends.
    if (secure_ && !broken_) {
        SSL_shutdown(ssl_);  // one try: a client that does not read gets no more
        ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
}

std::size_t ClientConnection::read_waiting(char* into, std::size_t size,
                                           std::chrono::milliseconds patience) {
    // `patience` starts anew on each pass, so it bounds each silence and not the whole call.
    // Running out of it breaks the connection for good.
    while (!broken_) {
        const int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) return static_cast<std::size_t>(n);
        const Step step = after(n);
        // TLS may need to write in order to read, so the step, not the direction of the call,
        // picks the event to wait for.
        if (step == Step::failed ||
            !await(fd_, step == Step::want_write ? POLLOUT : POLLIN, patience)) {
            broken_ = true;
        }
    }
    return 0;
}

bool ClientConnection::write_waiting(const char* data, std::size_t size,
                                     std::chrono::milliseconds patience) {
    while (!broken_ && size > 0) {
        // `data` and `size` move only after success, so a retry repeats the same arguments. The
        // cap keeps the length within an int.
        const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        const Step step = after(n);
        if (step == Step::failed ||
            !await(fd_, step == Step::want_read ? POLLIN : POLLOUT, patience)) {
            broken_ = true;
        }
    }
    return !broken_;
}

// Touches neither the session nor broken_, which belong to another thread. The descriptor stays
// open until the destructor, so its number cannot be reused under a waiting poll.
void ClientConnection::shut_down() {
    ::shutdown(fd_, SHUT_RDWR);
}

RequestStream::RequestStream(ClientConnection& connection, std::uint64_t from_socket,
                             std::chrono::milliseconds patience)
    : connection_(connection), from_socket_(from_socket), patience_(patience) {}

ssize_t RequestStream::read(char* into, size_t size) {
    const std::string& input = connection_.input;
    // May return less than asked: buffered and socket bytes are never mixed in one call.
    if (taken_ < input.size()) {
        const std::size_t n = std::min(size, input.size() - taken_);
        std::copy_n(input.data() + taken_, n, into);
        taken_ += n;
        return static_cast<ssize_t>(n);
    }
    // Zero tells the caller that the data has ended, without waiting on a client that owes nothing
    // more.
    if (failed_ || from_socket_ == 0) return 0;
    const std::size_t n = connection_.read_waiting(
        into, static_cast<std::size_t>(std::min<std::uint64_t>(size, from_socket_)), patience_);
    if (n == 0) {
        failed_ = true;
        return -1;
    }
    from_socket_ -= n;
    return static_cast<ssize_t>(n);
}

ssize_t RequestStream::write(const char* data, size_t size) {
    // All or nothing to the caller: -1 may come after a part has already been sent.
    if (failed_ || !connection_.write_waiting(data, size, patience_)) {
        failed_ = true;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = connection_.address();
    port = connection_.port();
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    // On failure both outputs keep the values the caller gave them.
    if (::getsockname(connection_.fd(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&local), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

void RequestStream::consume() {
    // If 300 of 500 bytes were read, the other 200 move to the front for the next request, and
    // taken_ must return to zero to match.
    connection_.input.erase(0, std::min(taken_, connection_.input.size()));
    taken_ = 0;
    // Gives the memory back, so that a large request does not weigh on an idle connection.
    if (connection_.input.empty()) connection_.input.shrink_to_fit();
}

}  // namespace elmavor::testserver
