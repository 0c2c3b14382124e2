#pragma once
// The program's one socket layer: TCP and UDP sockets with time-outs and broadcast (IPv4;
// outgoing TCP connections to IPv6 addresses too), name resolution, the host name and the
// system's network interfaces. Failures are SocketErrors carrying the system's own message.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace elmavor::platform {

class SocketError : public std::runtime_error {
public:
    enum class Kind {
        failed,
        timed_out,  // the time limit passed (or a non-blocking call would have waited)
        refused,    // nobody listens at the address connected to
        cancelled,  // the caller's `cancelled` said so while a connect waited
    };
    explicit SocketError(const std::string& message, Kind kind = Kind::failed)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    bool timed_out() const noexcept { return kind_ == Kind::timed_out; }

private:
    Kind kind_;
};

struct Datagram {
    std::size_t size = 0;    // bytes placed in the buffer
    bool truncated = false;  // the datagram was longer than the buffer
    std::string address;     // sender, dotted IPv4
    int port = 0;
};

// An owned socket. One thread uses it at a time, except shutdown(), which any thread may
// call to end the calls blocked in it. Every connected stream socket made here (connected
// or accepted) sends small writes at once (TCP_NODELAY): the sessions on top of it are
// request and reply, where waiting to fill a segment only meets the peer's delayed ACK.
class Socket {
public:
    using Native = std::intptr_t;  // a file descriptor, or a Windows SOCKET
    // Asked every few milliseconds while a connect waits; true gives up (Kind::cancelled).
    using Cancelled = std::function<bool()>;

    static Socket tcp();  // IPv4
    static Socket udp();  // IPv4
    // A TCP connection to the numeric IPv4 or IPv6 `address`, made as connect() makes it.
    static Socket connect_tcp(const std::string& address, int port,
                              std::chrono::milliseconds timeout, const Cancelled& cancelled = {});

    Socket() noexcept = default;
    explicit Socket(Native native) noexcept : native_(native) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : native_(std::exchange(other.native_, INVALID)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, INVALID);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const noexcept { return native_ != INVALID; }
    Native native() const noexcept { return native_; }

    // Lets a restarted program bind its port at once, while connections of the program before
    // it still linger. Does nothing on Windows, where the option would let a second copy
    // share the port instead.
    void reuse_address();
    void enable_broadcast();
    void bind(const std::string& address, int port);
    void listen(int backlog);
    int local_port() const;
    // The numeric address of this end, or of the peer; empty when the system cannot tell.
    std::string local_address() const;
    std::string peer_address() const;

    // Waits up to `timeout` for a connection; absent on time-out. Raises once the socket is
    // shut down or closed. The new socket is in blocking mode.
    std::optional<std::pair<Socket, std::string>> accept(std::chrono::milliseconds timeout);
    // Connects to the numeric `address` within `timeout` (Kind::timed_out on expiry;
    // Kind::refused when nobody listens); the socket stays non-blocking.
    void connect(const std::string& address, int port, std::chrono::milliseconds timeout,
                 const Cancelled& cancelled = {});
    void set_blocking(bool blocking);
    // Waits until the socket can be read (or written); false on time-out.
    bool wait(bool for_write, std::chrono::milliseconds timeout);

    // Receives up to `size` bytes; 0 when the peer closed the stream.
    std::size_t receive(void* data, std::size_t size);
    std::size_t send(const void* data, std::size_t size);

    // One datagram, waiting up to `timeout`; absent on time-out.
    std::optional<Datagram> receive_from(void* data, std::size_t size,
                                         std::chrono::milliseconds timeout);
    void send_to(const void* data, std::size_t size, const std::string& address, int port);

    // Ends both directions; calls blocked in the socket on other threads return.
    void shutdown() noexcept;
    void close() noexcept;

private:
    static constexpr Native INVALID = -1;
    Native native_ = INVALID;
};

// Makes writes on a stream the peer has reset fail with an error instead of ending the
// process (SIGPIPE on POSIX; Windows has no such signal). Safe to call more than once.
void ignore_broken_pipe();

// The numeric addresses (IPv4 or IPv6) of `host` for a TCP connection to `port`, in the
// resolver's order; a numeric `host` comes back as it is, without a lookup. Empty when the
// name has none; SocketError with the resolver's message when the lookup fails.
std::vector<std::string> resolve(const std::string& host, int port);

// The system's reading of an IPv6 address in text (a NUL-terminated text form without
// brackets or zone) and its writing of one (lower case, the longest zero run compressed).
std::optional<std::array<std::uint8_t, 16>> ipv6_from_text(const char* text);
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);

// The computer's host name as UTF-8; empty when the system cannot tell.
std::string host_name();

struct Ipv4Interface {
    std::string address;                   // dotted IPv4
    std::optional<std::string> broadcast;  // the interface's broadcast address, if it has one
};

// The IPv4 addresses of the system's interfaces; absent when the list cannot be obtained.
std::optional<std::vector<Ipv4Interface>> ipv4_interfaces();

}  // namespace elmavor::platform
