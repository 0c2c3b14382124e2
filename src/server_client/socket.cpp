/*
 * Resolves host names, opens TCP connections under a deadline and gives socket addresses as text,
 * with the differences between Windows and POSIX kept in small helpers. connect_to puts the socket
 * in non-blocking mode, starts the connect and waits in short slices, so that a cancellation or
 * the deadline is noticed between them. The socket goes back to blocking mode before it is
 * returned, and from then on the caller has to close it.
 */
#include "socket.h"

#include <cstring>

#include "elmavor/core/errors.h"
#include "elmavor/server_client/errors.h"

#ifdef _WIN32
using socket_length = int;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
using socket_length = socklen_t;
#endif

namespace elmavor::server_client::net {
namespace {

// The longest single wait inside connect_to, and so roughly the longest delay before a
// cancellation is noticed.
constexpr auto CANCEL_CHECK = std::chrono::milliseconds(25);

int last_socket_error() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

bool refused(int error) {
#ifdef _WIN32
    return error == WSAECONNREFUSED;
#else
    return error == ECONNREFUSED;
#endif
}

std::string error_text(int error) {
#ifdef _WIN32
    char buffer[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(error), 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer);
    // Windows ends its messages with a full stop and a line break, which would look odd after
    // "Cannot connect: ". A code without a message leaves the buffer empty, and the number is
    // shown instead.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "socket error " + std::to_string(error) : text;
#else
    return std::strerror(error);
#endif
}

[[noreturn]] void fail(int error) {
    // A refusal gets its own type, so a caller can tell it from other connection failures.
    if (refused(error)) throw RefusedError("Connection refused");
    throw ConnectionError("Cannot connect: " + error_text(error));
}

void set_blocking(curl_socket_t socket, bool blocking) {
#ifdef _WIN32
    u_long mode = blocking ? 0 : 1;
    ioctlsocket(socket, FIONBIO, &mode);
#else
    const int flags = fcntl(socket, F_GETFL, 0);
    // The other status flags are read first and kept; only O_NONBLOCK changes.
    fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
#endif
}

bool in_progress(int error) {
#ifdef _WIN32
    // Winsock reports a pending non-blocking connect with this code, where POSIX systems use
    // EINPROGRESS.
    return error == WSAEWOULDBLOCK;
#else
    return error == EINPROGRESS;
#endif
}

// Gives a negative number on failure, 0 when the time ran out and a positive one when the socket
// has an event. An event does not prove that the connect succeeded, so the caller still reads
// SO_ERROR.
int wait_writable(curl_socket_t socket, int milliseconds) {
#ifdef _WIN32
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLOUT;
    return WSAPoll(&entry, 1, milliseconds);
#else
    pollfd entry{};
    entry.fd = socket;
    entry.events = POLLOUT;
    return ::poll(&entry, 1, milliseconds);
#endif
}

std::string numeric(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST keeps this to formatting, with no reverse DNS lookup that could block.
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return host;
}

}  // namespace

std::vector<Endpoint> resolve(const std::string& host, int port) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted; fixing the socket type below avoids the same
    // address coming back once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
        throw ConnectionError("Could not resolve host " + host + ": " + gai_strerror(error));
    }
    std::vector<Endpoint> out;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // The copy below goes into a sockaddr_storage, so a longer address would overrun it and is
        // skipped.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint endpoint;
        std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
        endpoint.length = static_cast<socklen_t>(entry->ai_addrlen);
        out.push_back(endpoint);
    }
    // The endpoints hold their own copies, so the resolver's list can go before the empty case
    // throws.
    freeaddrinfo(found);
    if (out.empty()) throw ConnectionError("Could not resolve host " + host);
    return out;
}

curl_socket_t connect_to(const sockaddr* address, socklen_t length,
                         std::chrono::milliseconds timeout,
                         const std::function<bool()>& cancelled) {
    const curl_socket_t socket = ::socket(address->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (socket == CURL_SOCKET_BAD) fail(last_socket_error());
#ifndef _WIN32
    // Keeps the socket from staying open in a program started through exec.
    fcntl(socket, F_SETFD, FD_CLOEXEC);
#endif
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);

    set_blocking(socket, false);
    // Closes the socket before `raise` throws, so these failures leave no descriptor open. Every
    // `raise` must throw, because the code after a call relies on not being reached.
    const auto give_up = [&](auto&& raise) {
        close_socket(socket);
        raise();
    };
    // A connect that succeeds at once skips the wait, and neither the timeout nor `cancelled` is
    // consulted.
    if (::connect(socket, address, length) != 0) {
        const int error = last_socket_error();
        if (!in_progress(error)) give_up([&] { fail(error); });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (cancelled && cancelled()) {
                give_up([] { throw ConnectionError("Connection closed"); });
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // `left` is cut to whole milliseconds, so a remainder below one millisecond already
            // counts as timed out.
            if (left.count() <= 0) give_up([] { throw TimeoutError("Connection timed out"); });
            const int ready =
                wait_writable(socket, static_cast<int>(std::min(left, CANCEL_CHECK).count()));
            if (ready < 0) give_up([&] { fail(last_socket_error()); });
            if (ready == 0) continue;
            int status = 0;
            socket_length size = sizeof status;
            // The outcome of a non-blocking connect is stored on the socket: 0 means connected,
            // anything else is the error code.
            getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&status), &size);
            if (status != 0) give_up([&] { fail(status); });
            break;
        }
    }
    set_blocking(socket, true);
    return socket;
}

std::string local_address(curl_socket_t socket) {
    sockaddr_storage address{};
    socket_length length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return numeric(reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length));
}

std::string peer_address(curl_socket_t socket) {
    sockaddr_storage address{};
    socket_length length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return numeric(reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length));
}

void shutdown_socket(curl_socket_t socket) noexcept {
#ifdef _WIN32
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

void close_socket(curl_socket_t socket) noexcept {
#ifdef _WIN32
    closesocket(socket);
#else
    ::close(socket);
#endif
}

}  // namespace elmavor::server_client::net
