#pragma once
// The few socket operations a connection needs, the same on Windows and elsewhere: a TCP
// connect that honours a time limit and can be cancelled, addresses as text, shutdown.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

namespace elmavor::server_client::net {

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Every TCP address of `host`:`port`, in the resolver's order. Fails with a
// ConnectionError naming the host.
std::vector<Endpoint> resolve(const std::string& host, int port);

// A connected TCP socket with TCP_NODELAY set. `cancelled` is asked every few
// milliseconds while the connect waits. Fails with RefusedError, TimeoutError or
// ConnectionError.
curl_socket_t connect_to(const sockaddr* address, socklen_t length,
                         std::chrono::milliseconds timeout, const std::function<bool()>& cancelled);

// The numeric address of the socket's own end or of its peer; empty on failure.
std::string local_address(curl_socket_t socket);
std::string peer_address(curl_socket_t socket);

// Ends both directions at once, so that a blocked read or write on it returns.
void shutdown_socket(curl_socket_t socket) noexcept;
void close_socket(curl_socket_t socket) noexcept;

}  // namespace elmavor::server_client::net
