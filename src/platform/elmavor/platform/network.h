#pragma once
// IPv4 sockets with time-outs and broadcast, the host name and the system's network
// interfaces. Failures are SocketErrors carrying the system's own message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace elmavor::platform {

class SocketError : public std::runtime_error {
public:
    SocketError(const std::string& message, bool timed_out = false)
        : std::runtime_error(message), timed_out_(timed_out) {}
    bool timed_out() const noexcept { return timed_out_; }

private:
    bool timed_out_;
};

struct Datagram {
    std::size_t size = 0;    // bytes placed in the buffer
    bool truncated = false;  // the datagram was longer than the buffer
    std::string address;     // sender, dotted IPv4
    int port = 0;
};

// An owned IPv4 socket. One thread uses it at a time, except shutdown(), which any thread
// may call to end the calls blocked in it.
class Socket {
public:
    using Native = std::intptr_t;  // a file descriptor, or a Windows SOCKET

    static Socket tcp();
    static Socket udp();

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

    void reuse_address();
    void enable_broadcast();
    void bind(const std::string& address, int port);
    void listen(int backlog);
    int local_port() const;

    // Waits up to `timeout` for a connection; absent on time-out. Raises once the socket is
    // shut down or closed. The new socket is in blocking mode.
    std::optional<std::pair<Socket, std::string>> accept(std::chrono::milliseconds timeout);
    // Connects within `timeout` (timed_out on expiry); the socket stays non-blocking.
    void connect(const std::string& address, int port, std::chrono::milliseconds timeout);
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

// The computer's host name as UTF-8; empty when the system cannot tell.
std::string host_name();

struct Ipv4Interface {
    std::string address;                   // dotted IPv4
    std::optional<std::string> broadcast;  // the interface's broadcast address, if it has one
};

// The IPv4 addresses of the system's interfaces; absent when the list cannot be obtained.
std::optional<std::vector<Ipv4Interface>> ipv4_interfaces();

}  // namespace elmavor::platform
