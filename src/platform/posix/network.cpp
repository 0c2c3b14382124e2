/*
 * Wraps the POSIX socket calls so that waiting runs through poll() against a deadline and a
 * failing call becomes a SocketError built from errno. accept(), connect(), wait() and
 * receive_from() share one waiting helper, while receive() and send() call the system directly and
 * follow the socket's blocking mode. Address text takes one of two ways in: an IPv4 parser for
 * bind() and send_to(), and one that also reads IPv6 for connecting.
 */
#include "elmavor/platform/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace elmavor::platform {
namespace {

// How often a connect that may be cancelled asks whether it is.
constexpr auto CANCEL_CHECK = std::chrono::milliseconds(25);

// EAGAIN is what a non-blocking call gives when it would have to wait, so it counts as timed_out.
[[noreturn]] void fail(int code) {
    const auto kind = code == EAGAIN || code == EWOULDBLOCK ? SocketError::Kind::timed_out
                      : code == ECONNREFUSED                ? SocketError::Kind::refused
                                                            : SocketError::Kind::failed;
    throw SocketError(std::strerror(code), kind);
}

[[noreturn]] void fail_now() {
    fail(errno);
}

int fd(Socket::Native native) {
    return static_cast<int>(native);
}

// inet_pton wants the full dotted form, so a host name, an IPv6 address or an empty text raises.
// The port is expected in 0 to 65535, since sin_port holds 16 bits in network order.
sockaddr_in socket_address(const std::string& address, int port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1) {
        throw SocketError("Not an IPv4 address: " + address);
    }
    return out;
}

std::string address_text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// A numeric IPv4 or IPv6 address (an IPv6 one may carry a zone) and a port.
struct Endpoint {
    sockaddr_storage address{};
    // Bytes of `address` in use; 0 until one has been copied in.
    socklen_t length = 0;
};

Endpoint numeric_endpoint(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        throw SocketError("Not an IP address: " + address);
    }
    Endpoint out;
    if (found->ai_addrlen <= sizeof out.address) {
        std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
        out.length = found->ai_addrlen;
    }
    ::freeaddrinfo(found);
    // Tested after the list is freed, so that this throw cannot leak it.
    if (out.length == 0) throw SocketError("Not an IP address: " + address);
    return out;
}

// An IPv6 link-local address keeps its zone, as in fe80::1%eth0, a form numeric_endpoint() can
// read back.
std::string numeric_text(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return host;
}

// Stream sockets of ours send each write at once; failing to say so only costs time.
void send_at_once(int native) {
    const int on = 1;
    ::setsockopt(native, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int milliseconds(std::chrono::milliseconds timeout) {
    const auto count = timeout.count();
    // poll() takes a negative time as "wait for ever", so a deadline already passed must become 0;
    // the upper bound keeps the value within an int.
    return count < 0 ? 0 : count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count);
}

Socket make(int family, int type) {
    ignore_broken_pipe();
    const int native = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (native < 0) fail_now();
    return Socket(native);
}

// poll() that resumes after signals, with the time still left.
int wait_for(int native, short events, std::chrono::milliseconds timeout) {
    // Fixing the deadline once keeps signals from stretching the wait: with 100 ms asked and a
    // signal after 40, the next poll() gets at most 60.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd entry{native, events, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int n = ::poll(&entry, 1, milliseconds(left));
        // The mask may hold POLLERR, POLLHUP or POLLNVAL, which poll() reports unasked, so
        // non-zero does not prove that the wanted event came.
        if (n >= 0) return n == 0 ? 0 : entry.revents;
        if (errno != EINTR) fail_now();
    }
}

}  // namespace

Socket Socket::tcp() {
    return make(AF_INET, SOCK_STREAM);
}
Socket Socket::udp() {
    return make(AF_INET, SOCK_DGRAM);
}

Socket Socket::connect_tcp(const std::string& address, int port, std::chrono::milliseconds timeout,
                           const Cancelled& cancelled) {
    // Parsed first because the family decides which socket to make, and a bad address then opens
    // none. If connect() throws, the local Socket closes itself.
    const Endpoint where = numeric_endpoint(address, port);
    Socket socket = make(where.address.ss_family, SOCK_STREAM);
    socket.connect(address, port, timeout, cancelled);
    return socket;
}

void Socket::reuse_address() {
    const int on = 1;
    if (::setsockopt(fd(native_), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail_now();
}

// Without this option the system refuses a send_to() to a broadcast address.
void Socket::enable_broadcast() {
    const int on = 1;
    if (::setsockopt(fd(native_), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) fail_now();
}

// Port 0 lets the system pick a free port, which local_port() then tells.
void Socket::bind(const std::string& address, int port) {
    const sockaddr_in where = socket_address(address, port);
    if (::bind(fd(native_), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        fail_now();
    }
}

void Socket::listen(int backlog) {
    if (::listen(fd(native_), backlog) != 0) fail_now();
}

int Socket::local_port() const {
    sockaddr_in where{};
    socklen_t size = sizeof where;
    if (::getsockname(fd(native_), reinterpret_cast<sockaddr*>(&where), &size) != 0) fail_now();
    return ntohs(where.sin_port);
}

std::string Socket::local_address() const {
    sockaddr_storage where{};
    socklen_t size = sizeof where;
    if (::getsockname(fd(native_), reinterpret_cast<sockaddr*>(&where), &size) != 0) return {};
    return numeric_text(reinterpret_cast<const sockaddr*>(&where), size);
}

std::string Socket::peer_address() const {
    sockaddr_storage where{};
    socklen_t size = sizeof where;
    if (::getpeername(fd(native_), reinterpret_cast<sockaddr*>(&where), &size) != 0) return {};
    return numeric_text(reinterpret_cast<const sockaddr*>(&where), size);
}

std::optional<std::pair<Socket, std::string>> Socket::accept(std::chrono::milliseconds timeout) {
    const int ready = wait_for(fd(native_), POLLIN, timeout);
    if (ready == 0) return std::nullopt;
    // poll() reports a descriptor that is not open in the mask, not through errno, so the code is
    // given by hand.
    if (ready & POLLNVAL) fail(EBADF);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int native = ::accept4(fd(native_), reinterpret_cast<sockaddr*>(&peer), &size,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (native < 0) {
        // A connection that vanished between poll and accept, or one that carries a network
        // error of its own (Linux reports those from accept), is no failure of the listener.
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            case ECONNABORTED:
            case EINTR:
            case EPROTO:
            case ENOPROTOOPT:
            case ENETDOWN:
            case ENETUNREACH:
            case EHOSTDOWN:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
#ifdef ENONET
            case ENONET:
#endif
                // To the caller this looks like a time-out, though it can come before the time is
                // up; an accept loop just calls again.
                return std::nullopt;
            default:
                // After shutdown(), Linux wakes the poll and accept4 gives EINVAL, which lands
                // here and ends a blocked accept loop.
                fail_now();
        }
    }
    // Owned before the next step, which can throw; the descriptor is then closed.
    Socket connection(native);
    connection.set_blocking(true);
    send_at_once(native);
    return std::pair{std::move(connection), address_text(peer.sin_addr)};
}

void Socket::connect(const std::string& address, int port, std::chrono::milliseconds timeout,
                     const Cancelled& cancelled) {
    const Endpoint where = numeric_endpoint(address, port);
    // In non-blocking mode ::connect returns at once with EINPROGRESS, so the wait below can be
    // limited and cancelled.
    set_blocking(false);
    send_at_once(fd(native_));
    if (::connect(fd(native_), reinterpret_cast<const sockaddr*>(&where.address), where.length) ==
        0) {
        return;
    }
    if (errno != EINPROGRESS) fail_now();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before each wait, so a cancel wins over an expired time. With a 60 ms limit and a
        // callback, the waits are at most 25, 25 and 10 ms; without a callback, one wait may take
        // all 60.
        if (cancelled && cancelled()) throw SocketError("cancelled", SocketError::Kind::cancelled);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw SocketError("timed out", SocketError::Kind::timed_out);
        if (wait_for(fd(native_), POLLOUT, cancelled ? std::min(left, CANCEL_CHECK) : left) != 0) {
            break;
        }
    }
    // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds the result.
    // A refusal found here as ECONNREFUSED becomes Kind::refused.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd(native_), SOL_SOCKET, SO_ERROR, &error, &size) != 0) fail_now();
    if (error != 0) fail(error);
}

void Socket::set_blocking(bool blocking) {
    const int flags = ::fcntl(fd(native_), F_GETFL);
    if (flags < 0) fail_now();
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd(native_), F_SETFL, wanted) != 0) fail_now();
}

bool Socket::wait(bool for_write, std::chrono::milliseconds timeout) {
    const int ready = wait_for(fd(native_), for_write ? POLLOUT : POLLIN, timeout);
    // Without this test a descriptor that is not open would pass as ready. An error or hang-up
    // does count as ready, and the next receive() or send() shows it.
    if (ready & POLLNVAL) fail(EBADF);
    return ready != 0;
}

// On a non-blocking socket, which is how connect() leaves it, having no data yet raises
// Kind::timed_out, so wait() belongs before this call. A `size` of 0 also returns 0 and then says
// nothing about the peer.
std::size_t Socket::receive(void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd(native_), data, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail_now();
    }
}

// May take fewer bytes than given, above all on a non-blocking socket, so the caller must go on
// from the returned count.
std::size_t Socket::send(const void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(fd(native_), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail_now();
    }
}

std::optional<Datagram> Socket::receive_from(void* data, std::size_t size,
                                             std::chrono::milliseconds timeout) {
    const int ready = wait_for(fd(native_), POLLIN, timeout);
    if (ready == 0) return std::nullopt;
    if (ready & POLLNVAL) fail(EBADF);
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    // MSG_TRUNC makes the call return the datagram's real length.
    const ssize_t n = ::recvfrom(fd(native_), data, size, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (n < 0) {
        // A datagram can be dropped after poll() announced it, for instance over a bad checksum.
        // MSG_DONTWAIT keeps the call from blocking then, and the caller sees a time-out.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
        fail_now();
    }
    Datagram out;
    // With a 512-byte buffer and a 700-byte datagram, n is 700, so truncated is set and size
    // becomes 512. An empty datagram gives size 0, which differs from the absent result of a
    // time-out.
    out.truncated = static_cast<std::size_t>(n) > size;
    out.size = out.truncated ? size : static_cast<std::size_t>(n);
    out.address = peer_size >= sizeof peer ? address_text(peer.sin_addr) : std::string();
    out.port = ntohs(peer.sin_port);
    return out;
}

void Socket::send_to(const void* data, std::size_t size, const std::string& address, int port) {
    const sockaddr_in where = socket_address(address, port);
    if (::sendto(fd(native_), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&where),
                 sizeof where) < 0) {
        fail_now();
    }
}

void Socket::shutdown() noexcept {
    // Leaves the descriptor open and native_ unchanged, so a thread still blocked in the socket
    // cannot find its number reused for another file.
    if (valid()) ::shutdown(fd(native_), SHUT_RDWR);
}

void Socket::close() noexcept {
    // native_ is cleared first, so a second close() or the destructor after it does nothing.
    if (valid()) ::close(fd(std::exchange(native_, INVALID)));
}

// A peer that resets the stream must not kill the process: writes then fail with EPIPE.
void ignore_broken_pipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> resolve(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Fixing type and protocol keeps the system from listing each address once per socket type.
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        error != 0) {
        // EAI_SYSTEM means that the real cause is in errno; the other codes have texts of their
        // own.
        throw SocketError(error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error));
    }
    std::vector<std::string> out;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        std::string text = numeric_text(entry->ai_addr, entry->ai_addrlen);
        if (!text.empty()) out.push_back(std::move(text));
    }
    ::freeaddrinfo(found);
    return out;
}

std::optional<std::array<std::uint8_t, 16>> ipv6_from_text(const char* text) {
    std::array<std::uint8_t, 16> out{};
    // "::1" gives fifteen zero bytes and a 1; malformed text or a plain IPv4 address gives
    // nullopt.
    if (::inet_pton(AF_INET6, text, out.data()) != 1) return std::nullopt;
    return out;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

std::string host_name() {
    char name[256] = {};
    // One byte is held back so that a name cut to fit still ends in NUL.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<std::vector<Ipv4Interface>> ipv4_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<Ipv4Interface> out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // The list has one entry per address, so an interface may come up several times, and an
        // entry may have no address at all.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        Ipv4Interface item;
        item.address =
            address_text(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        // On point-to-point links the same field holds the other end's address, so the flag has to
        // be checked first.
        if ((entry->ifa_flags & IFF_BROADCAST) && entry->ifa_broadaddr != nullptr &&
            entry->ifa_broadaddr->sa_family == AF_INET) {
            item.broadcast =
                address_text(reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr);
        }
        out.push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace elmavor::platform
