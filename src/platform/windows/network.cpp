// Winsock 2 and the IP Helper API.
#include "elmavor/platform/network.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace elmavor::platform {
namespace {

// A first call that writes nothing gives the size in bytes and a second call fills the string, so
// both must get the same text and length. The length is explicit, so no terminating NUL is counted
// or stored. A length of 0 makes the first call return 0 and gives an empty string.
std::string narrow(const wchar_t* text, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// System messages usually end in a line break, which is cut so that the text can stand inside a
// longer sentence. A code the system has no text for falls back to its number.
std::string error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = narrow(buffer, static_cast<int>(length));
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text with LocalAlloc, so it is
    // released here, after narrow has copied it.
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "Socket error " + std::to_string(code) : text;
}

// How often a connect that may be cancelled asks whether it is.
constexpr auto CANCEL_CHECK = std::chrono::milliseconds(25);

// The code is a parameter because connect also gets one from SO_ERROR, which is not the thread's
// last error. WSAEWOULDBLOCK counts as a timeout: the call could not finish without waiting.
[[noreturn]] void fail(int code) {
    const auto kind = code == WSAETIMEDOUT || code == WSAEWOULDBLOCK ? SocketError::Kind::timed_out
                      : code == WSAECONNREFUSED                      ? SocketError::Kind::refused
                                                                     : SocketError::Kind::failed;
    throw SocketError(error_text(code), kind);
}

// Must run directly after the failed call, since another Winsock call in between can replace the
// thread's last error.
[[noreturn]] void fail_now() {
    fail(::WSAGetLastError());
}

SOCKET handle(Socket::Native native) {
    return static_cast<SOCKET>(native);
}

// WSAStartup has to succeed before sockets or address lookups work. Functions here that may be the
// first to use Winsock call this, and call_once makes other threads wait until the first start has
// finished.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// IPv4 only: a host name or an IPv6 address fails in inet_pton and throws. The port needs htons,
// while inet_pton already writes network byte order.
sockaddr_in socket_address(const std::string& address, int port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = ::htons(static_cast<u_short>(port));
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
    // Large enough for either family; its ss_family tells which one it holds.
    sockaddr_storage address{};
    // Bytes of the address in use, as connect expects them. 0 marks an endpoint that was not
    // filled.
    int length = 0;
};

Endpoint numeric_endpoint(const std::string& address, int port) {
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // These flags keep getaddrinfo from looking anything up: a host name fails at once instead of
    // waiting for DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        throw SocketError("Not an IP address: " + address);
    }
    Endpoint out;
    // The address is copied out so that the list can be freed before the check below may throw. A
    // length still at 0 tells that check that nothing was copied.
    if (found->ai_addrlen <= sizeof out.address) {
        std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
        out.length = static_cast<int>(found->ai_addrlen);
    }
    ::freeaddrinfo(found);
    if (out.length == 0) throw SocketError("Not an IP address: " + address);
    return out;
}

// NI_NUMERICHOST avoids a reverse lookup. Failure gives an empty string, not an exception, so
// resolve can skip one entry and keep the others.
std::string numeric_text(const sockaddr* address, int length) {
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return host;
}

// Stream sockets of ours send each write at once; failing to say so only costs time.
void send_at_once(SOCKET native) {
    const BOOL on = TRUE;
    ::setsockopt(native, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// 2500 ms becomes 2 s and 500000 µs. A negative timeout becomes zero, which makes select check
// once and return.
timeval interval(std::chrono::milliseconds timeout) {
    const long long ms = timeout.count() < 0 ? 0 : timeout.count();
    timeval out{};
    out.tv_sec = static_cast<long>(ms / 1000);
    out.tv_usec = static_cast<long>((ms % 1000) * 1000);
    return out;
}

// select() rather than WSAPoll, which does not report a failed connect. Returns whether
// the socket became ready; a failed connect counts as ready (its error is read after).
bool select_one(SOCKET socket, bool for_write, std::chrono::milliseconds timeout) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    // Winsock reports a failed non-blocking connect in this set, not in the write set. Without it
    // a refused connect would look like a timeout.
    FD_SET(socket, &failed);
    timeval wait = interval(timeout);
    const int n =
        ::select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &wait);
    if (n == SOCKET_ERROR) fail_now();
    return n > 0;
}

// The handle is made non-inheritable; otherwise a child process started with inherited handles
// could keep the port or connection open after this process closes it.
Socket make(int family, int type, int protocol) {
    start_winsock();
    const SOCKET native = ::socket(family, type, protocol);
    if (native == INVALID_SOCKET) fail_now();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(native), HANDLE_FLAG_INHERIT, 0);
    return Socket(static_cast<Socket::Native>(native));
}

// Winsock takes lengths as int. A larger buffer is cut to INT_MAX, where a plain cast could turn
// negative.
int clamp(std::size_t size) {
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

}  // namespace

Socket Socket::tcp() {
    return make(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}
Socket Socket::udp() {
    return make(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

// The address is parsed here for its family, because the socket has to be created for IPv4 or IPv6
// before connect can use it. connect then parses the same text again.
Socket Socket::connect_tcp(const std::string& address, int port, std::chrono::milliseconds timeout,
                           const Cancelled& cancelled) {
    const Endpoint where = numeric_endpoint(address, port);
    Socket socket = make(where.address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    socket.connect(address, port, timeout, cancelled);
    return socket;
}

void Socket::reuse_address() {
    // SO_REUSEADDR on Windows lets another socket bind the same port while this one listens;
    // a restarted program can bind at once without it.
}

// Without this option Winsock refuses a send to a broadcast address.
void Socket::enable_broadcast() {
    const BOOL on = TRUE;
    if (::setsockopt(handle(native_), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
        fail_now();
    }
}

void Socket::bind(const std::string& address, int port) {
    const sockaddr_in where = socket_address(address, port);
    if (::bind(handle(native_), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        fail_now();
    }
}

void Socket::listen(int backlog) {
    if (::listen(handle(native_), backlog) != 0) fail_now();
}

// After a bind to port 0 this returns the port the system picked. It reads an IPv4 address, the
// family that tcp, udp and bind use.
int Socket::local_port() const {
    sockaddr_in where{};
    int size = sizeof where;
    if (::getsockname(handle(native_), reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        fail_now();
    }
    return ::ntohs(where.sin_port);
}

// The storage type takes either family. On a connected socket this is the local address the
// connection really uses. Unlike local_port, a failure gives an empty string.
std::string Socket::local_address() const {
    sockaddr_storage where{};
    int size = sizeof where;
    if (::getsockname(handle(native_), reinterpret_cast<sockaddr*>(&where), &size) != 0) return {};
    return numeric_text(reinterpret_cast<const sockaddr*>(&where), size);
}

std::string Socket::peer_address() const {
    sockaddr_storage where{};
    int size = sizeof where;
    if (::getpeername(handle(native_), reinterpret_cast<sockaddr*>(&where), &size) != 0) return {};
    return numeric_text(reinterpret_cast<const sockaddr*>(&where), size);
}

// select comes first because accept has no timeout of its own. An empty result means that no
// connection came this time, and the caller may try again.
std::optional<std::pair<Socket, std::string>> Socket::accept(std::chrono::milliseconds timeout) {
    if (!select_one(handle(native_), false, timeout)) return std::nullopt;
    sockaddr_in peer{};
    int size = sizeof peer;
    const SOCKET native = ::accept(handle(native_), reinterpret_cast<sockaddr*>(&peer), &size);
    if (native == INVALID_SOCKET) {
        const int code = ::WSAGetLastError();
        // A client can give up between select and accept. That ends this attempt only, so a
        // listening loop can go on.
        if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) return std::nullopt;
        fail(code);
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(native), HANDLE_FLAG_INHERIT, 0);
    Socket connection(static_cast<Native>(native));
    // An accepted socket takes over the listener's blocking mode, so it is set explicitly here.
    connection.set_blocking(true);
    send_at_once(native);
    return std::pair{std::move(connection), address_text(peer.sin_addr)};
}

// The connect runs non-blocking so that the wait can be limited and cancelled. The socket is still
// non-blocking on return: a receive with no data then throws as timed out, unless the caller waits
// first or calls set_blocking(true).
void Socket::connect(const std::string& address, int port, std::chrono::milliseconds timeout,
                     const Cancelled& cancelled) {
    const Endpoint where = numeric_endpoint(address, port);
    set_blocking(false);
    send_at_once(handle(native_));
    if (::connect(handle(native_), reinterpret_cast<const sockaddr*>(&where.address),
                  where.length) == 0) {
        return;
    }
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) fail(code);
    // One deadline covers the whole wait, however many rounds it takes, and steady_clock ignores
    // changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cancelled && cancelled()) throw SocketError("cancelled", SocketError::Kind::cancelled);
        // The cast rounds toward zero, so less than a full millisecond left counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw SocketError("timed out", SocketError::Kind::timed_out);
        // With a cancel callback the wait is cut into slices: a 60 ms timeout waits about 25, 25
        // and 10 ms, asking before each. Without one, a single wait covers the time left.
        if (select_one(handle(native_), true, cancelled ? std::min(left, CANCEL_CHECK) : left)) {
            break;
        }
    }
    // Ready can also mean failed. SO_ERROR holds the outcome of the attempt, and 0 means
    // connected.
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(handle(native_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &size) != 0) {
        fail_now();
    }
    if (error != 0) fail(error);
}

void Socket::set_blocking(bool blocking) {
    // FIONBIO has the opposite sense: a nonzero value turns blocking off.
    u_long mode = blocking ? 0 : 1;
    if (::ioctlsocket(handle(native_), FIONBIO, &mode) != 0) fail_now();
}

bool Socket::wait(bool for_write, std::chrono::milliseconds timeout) {
    return select_one(handle(native_), for_write, timeout);
}

// On a stream socket, 0 for a nonempty buffer means that the peer has closed its side. Fewer bytes
// than asked for is normal, so callers loop until they have what they need.
std::size_t Socket::receive(void* data, std::size_t size) {
    const int n = ::recv(handle(native_), static_cast<char*>(data), clamp(size), 0);
    if (n == SOCKET_ERROR) fail_now();
    return static_cast<std::size_t>(n);
}

// The count may be smaller than size; the caller has to send the rest.
std::size_t Socket::send(const void* data, std::size_t size) {
    const int n = ::send(handle(native_), static_cast<const char*>(data), clamp(size), 0);
    if (n == SOCKET_ERROR) fail_now();
    return static_cast<std::size_t>(n);
}

// An empty result covers a timeout as well as the errors below that concern no incoming datagram,
// so a polling caller can simply go on.
std::optional<Datagram> Socket::receive_from(void* data, std::size_t size,
                                             std::chrono::milliseconds timeout) {
    if (!select_one(handle(native_), false, timeout)) return std::nullopt;
    sockaddr_in peer{};
    int peer_size = sizeof peer;
    const int n = ::recvfrom(handle(native_), static_cast<char*>(data), clamp(size), 0,
                             reinterpret_cast<sockaddr*>(&peer), &peer_size);
    Datagram out;
    if (n == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        // An ICMP "port unreachable" or "time exceeded" for an earlier send shows up here
        // as a reset of the socket.
        if (code == WSAECONNRESET || code == WSAENETRESET || code == WSAEWOULDBLOCK) {
            return std::nullopt;
        }
        // WSAEMSGSIZE means the datagram was longer than the buffer. Its start fills the buffer
        // and the rest is lost, so the size is the buffer's and truncated is set. The sender's
        // address is still filled in, which is why this case goes on below.
        if (code != WSAEMSGSIZE) fail(code);
        out.truncated = true;
        out.size = size;
    } else {
        out.size = static_cast<std::size_t>(n);
    }
    out.address = address_text(peer.sin_addr);
    out.port = ::ntohs(peer.sin_port);
    return out;
}

void Socket::send_to(const void* data, std::size_t size, const std::string& address, int port) {
    const sockaddr_in where = socket_address(address, port);
    if (::sendto(handle(native_), static_cast<const char*>(data), clamp(size), 0,
                 reinterpret_cast<const sockaddr*>(&where), sizeof where) == SOCKET_ERROR) {
        fail_now();
    }
}

// Ends both directions but keeps the handle; close is still needed to release it.
void Socket::shutdown() noexcept {
    if (valid()) ::shutdown(handle(native_), SD_BOTH);
}

void Socket::close() noexcept {
    // The member is set to INVALID before the handle is closed, so a second close does nothing and
    // cannot hit a new socket that was given the same handle value.
    if (valid()) ::closesocket(handle(std::exchange(native_, INVALID)));
}

void ignore_broken_pipe() {
    // Winsock reports a reset stream as an error of the call; there is no signal to ignore.
}

// Returns numeric addresses of both families in the order getaddrinfo gives them, in a form
// connect_tcp accepts. The stream and TCP hints keep an address from being listed once per socket
// type.
std::vector<std::string> resolve(const std::string& host, int port) {
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        error != 0) {
        // On Windows getaddrinfo returns Winsock error codes, so error_text can explain them.
        throw SocketError(error_text(error));
    }
    std::vector<std::string> out;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        std::string text = numeric_text(entry->ai_addr, static_cast<int>(entry->ai_addrlen));
        if (!text.empty()) out.push_back(std::move(text));
    }
    ::freeaddrinfo(found);
    return out;
}

std::optional<std::array<std::uint8_t, 16>> ipv6_from_text(const char* text) {
    start_winsock();
    std::array<std::uint8_t, 16> out{};
    if (::inet_pton(AF_INET6, text, out.data()) != 1) return std::nullopt;
    return out;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& address) {
    start_winsock();
    char buffer[64] = {};
    if (::inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

std::string host_name() {
    wchar_t name[256] = {};
    // Capacity in characters on the way in; on success, the length without the NUL on the way out.
    DWORD size = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return narrow(name, static_cast<int>(size));
}

// An empty optional means that the query failed; an empty vector means that it worked and found no
// IPv4 address.
std::optional<std::vector<Ipv4Interface>> ipv4_interfaces() {
    ULONG size = 16384;
    std::string buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the size it needs, and the next round allocates that much.
    // Adapters can appear between two calls, so one retry may not be enough; four rounds keep the
    // loop finite.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, '\0');
        result = ::GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return std::nullopt;
    std::vector<Ipv4Interface> out;
    // The list and the addresses it points to lie inside buffer, so buffer must stay unchanged
    // during the walk.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const SOCKADDR* raw = unicast->Address.lpSockaddr;
            if (raw == nullptr || raw->sa_family != AF_INET) continue;
            const in_addr address = reinterpret_cast<const sockaddr_in*>(raw)->sin_addr;
            Ipv4Interface item;
            item.address = address_text(address);
            const unsigned prefix = unicast->OnLinkPrefixLength;
            // A 32-bit prefix leaves no host bits, so such an address gets no broadcast address.
            if (prefix < 32) {
                // The host bits are set to 1: prefix 24 gives the mask 0xffffff00, so a last byte
                // of 20 becomes 255. Prefix 0 is handled apart because shifting a 32-bit value by
                // 32 is undefined. The arithmetic needs host byte order, hence ntohl and htonl.
                const u_long mask = prefix == 0 ? 0 : 0xffffffffUL << (32 - prefix);
                in_addr broadcast{};
                broadcast.s_addr = ::htonl(::ntohl(address.s_addr) | ~mask);
                item.broadcast = address_text(broadcast);
            }
            out.push_back(std::move(item));
        }
    }
    return out;
}

}  // namespace elmavor::platform
