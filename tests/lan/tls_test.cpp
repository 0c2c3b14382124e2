#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "elmavor/core/errors.h"
#include "elmavor/net/tls.h"
#include "lan_support.h"

namespace elmavor::lan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener whose accepted connections are handed to `serve` on a thread.
class Server {
public:
    explicit Server(std::function<void(platform::Socket)> serve) {
        listener_ = platform::Socket::tcp();
        listener_.bind("127.0.0.1", 0);
        listener_.listen(4);
        port = listener_.local_port();
        thread_ = std::thread([this, serve = std::move(serve)] {
            if (auto accepted = listener_.accept(5s)) serve(std::move(accepted->first));
        });
    }
    ~Server() { thread_.join(); }
    int port = 0;

private:
    platform::Socket listener_;
    std::thread thread_;
};

class TlsTest : public ::testing::Test {
protected:
    // A server that completes the handshake and then says nothing until `release` is set.
    std::unique_ptr<Server> idle_server() {
        return std::make_unique<Server>([this](platform::Socket connection) {
            auto stream = TlsStream::accept(std::move(connection), context, 5s);
            released.wait_for(5s);
        });
    }

    testing::Device device;
    TlsServerContext context{device.identity.certificate.get(), device.identity.key.get()};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

TEST_F(TlsTest, PacketsBothWaysAndThePresentedCertificate) {
    Server server([&](platform::Socket connection) {
        auto stream = TlsStream::accept(std::move(connection), context, 5s);
        EXPECT_EQ(stream->peer_certificate(), nullptr);  // no client certificate asked for
        const auto request = read_packet(*stream);
        packet(*stream, {{"echo", request["n"]}});
    });
    auto client = TlsStream::connect("127.0.0.1", server.port, 5s);
    const auto presented = client->peer_certificate();
    ASSERT_TRUE(presented);
    EXPECT_EQ(device_id(presented.get()), device.id);
    packet(*client, {{"n", 7}});
    EXPECT_EQ(read_packet(*client), (nlohmann::json{{"echo", 7}}));
    char byte;
    EXPECT_EQ(client->read_some(&byte, 1), 0u);  // the server closed
}

// No session is ever resumed, so the receiver sends no TLS 1.3 session tickets: each would
// be one more small record between the handshake and the first reply.
TEST_F(TlsTest, TheServerSendsNoSessionTickets) {
    Server server([&](platform::Socket connection) {
        auto stream = TlsStream::accept(std::move(connection), context, 5s);
        packet(*stream, {{"hello", true}});
    });
    ssl::SslCtxPtr client_context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(client_context.get(), TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(client_context.get(), SSL_SESS_CACHE_CLIENT);
    static std::atomic<int> tickets{0};
    tickets = 0;
    SSL_CTX_sess_set_new_cb(client_context.get(), [](SSL*, SSL_SESSION*) {
        ++tickets;
        return 0;
    });
    auto socket = platform::Socket::connect_tcp("127.0.0.1", server.port, 5s);
    socket.set_blocking(true);
    ssl::SslPtr client(SSL_new(client_context.get()));
    SSL_set_fd(client.get(), static_cast<int>(socket.native()));
    ASSERT_EQ(SSL_connect(client.get()), 1);
    // Read up to the end of the stream: any ticket comes before the packet or with it.
    std::string received;
    char buffer[256];
    for (int n; (n = SSL_read(client.get(), buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    EXPECT_GT(received.size(), 4u);
    EXPECT_EQ(tickets.load(), 0);
}

TEST_F(TlsTest, HandshakeAndLaterReadsHaveTheirOwnTimeouts) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
        // Accepts TCP but never speaks TLS.
        Server silent([&](platform::Socket) { finished.wait_for(5s); });
        const auto begin = Clock::now();
        EXPECT_THROW(TlsStream::connect("127.0.0.1", silent.port, 300ms), TimeoutError);
        EXPECT_LT(Clock::now() - begin, 3s);
        done.set_value();
    }

    auto idle = idle_server();
    auto client = TlsStream::connect("127.0.0.1", idle->port, 5s);
    client->set_timeout(200ms);
    char byte;
    const auto begin = Clock::now();
    EXPECT_THROW(client->read_some(&byte, 1), TimeoutError);
    EXPECT_LT(Clock::now() - begin, 3s);
    release.set_value();
}

TEST_F(TlsTest, ShutdownFromAnotherThreadEndsABlockedReadAtOnce) {
    auto idle = idle_server();
    auto client = TlsStream::connect("127.0.0.1", idle->port, 5s);
    client->set_timeout(30s);
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        client->shutdown();
    });
    const auto begin = Clock::now();
    EXPECT_THROW(read_packet(*client), ConnectionError);
    EXPECT_LT(Clock::now() - begin, 2s);
    stopper.join();
    release.set_value();
}

TEST_F(TlsTest, RefusedConnectionIsAConnectionErrorNotATimeout) {
    auto probe = platform::Socket::tcp();
    probe.bind("127.0.0.1", 0);
    // Bound but not listening: connections are refused, and while the test holds the port no
    // other program can take it.
    const int port = probe.local_port();
    try {
        TlsStream::connect("127.0.0.1", port, 2s);
        FAIL();
    } catch (const TimeoutError&) {
        FAIL() << "refusal reported as a time-out";
    } catch (const ConnectionError& error) {
        EXPECT_STRNE(error.what(), "");
    }
}

}  // namespace
}  // namespace elmavor::lan
