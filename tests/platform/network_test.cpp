// The socket layer on loopback: connections of either family, what a failed connect
// reports, and that every connected stream socket sends small writes at once.

#include "elmavor/platform/network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace elmavor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool sends_at_once(const Socket& socket) {
    int on = 0;
    socklen_t size = sizeof on;
    getsockopt(static_cast<int>(socket.native()), IPPROTO_TCP, TCP_NODELAY, &on, &size);
    return on != 0;
}

// An IPv6 loopback listener made with the system's calls: the layer itself listens on IPv4.
struct Ipv6Listener {
    Ipv6Listener() {
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0) {
            return;
        }
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin6_port);
    }
    ~Ipv6Listener() { Socket closing(fd); }
    int fd = -1;
    int port = 0;
};

TEST(Network, ConnectedAndAcceptedStreamsSendSmallWritesAtOnce) {
    Socket listener = Socket::tcp();
    listener.bind("127.0.0.1", 0);
    listener.listen(1);
    Socket client = Socket::connect_tcp("127.0.0.1", listener.local_port(), 2s);
    auto accepted = listener.accept(2s);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(sends_at_once(client));
    EXPECT_TRUE(sends_at_once(accepted->first));
    EXPECT_EQ(accepted->second, "127.0.0.1");
    EXPECT_EQ(client.peer_address(), "127.0.0.1");
    EXPECT_EQ(client.local_address(), "127.0.0.1");

    // A plain IPv4 socket connected by hand is set the same way.
    Socket by_hand = Socket::tcp();
    by_hand.connect("127.0.0.1", listener.local_port(), 2s);
    EXPECT_TRUE(sends_at_once(by_hand));
}

TEST(Network, ConnectsToIpv6Addresses) {
    Ipv6Listener listener;
    if (listener.port == 0) GTEST_SKIP() << "no IPv6 loopback here";
    Socket client = Socket::connect_tcp("::1", listener.port, 2s);
    EXPECT_EQ(client.peer_address(), "::1");
    EXPECT_TRUE(sends_at_once(client));
}

TEST(Network, FailedConnectsSayWhy) {
    // Bound but not listening: refused, and no other program can take the port meanwhile.
    Socket holder = Socket::tcp();
    holder.bind("127.0.0.1", 0);
    try {
        Socket::connect_tcp("127.0.0.1", holder.local_port(), 2s);
        ADD_FAILURE() << "connected";
    } catch (const SocketError& error) {
        EXPECT_EQ(error.kind(), SocketError::Kind::refused);
    }

    // A listener whose backlog is full leaves the next connect waiting.
    Socket full = Socket::tcp();
    full.bind("127.0.0.1", 0);
    full.listen(0);
    std::vector<Socket> queued;
    bool waited = false;
    for (int i = 0; i < 8 && !waited; ++i) {
        try {
            queued.push_back(Socket::connect_tcp("127.0.0.1", full.local_port(), 200ms));
        } catch (const SocketError& error) {
            EXPECT_EQ(error.kind(), SocketError::Kind::timed_out);
            waited = true;
        }
    }
    if (!waited) GTEST_SKIP() << "the system queued every connection";

    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    const auto begin = Clock::now();
    try {
        Socket::connect_tcp("127.0.0.1", full.local_port(), 10s, [&] { return stop.load(); });
        ADD_FAILURE() << "connected";
    } catch (const SocketError& error) {
        EXPECT_EQ(error.kind(), SocketError::Kind::cancelled);
    }
    EXPECT_LT(Clock::now() - begin, 3s);
    stopper.join();

    EXPECT_THROW(Socket::connect_tcp("not an address", 1, 1s), SocketError);
}

TEST(Network, ResolvesNamesAndPassesNumbersThrough) {
    EXPECT_EQ(resolve("127.0.0.1", 80), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(resolve("::1", 80), std::vector<std::string>{"::1"});
    const auto local = resolve("localhost", 80);
    ASSERT_FALSE(local.empty());
    for (const auto& address : local)
        EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

}  // namespace
}  // namespace elmavor::platform
