#include "front.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_connection.h"
#include "elmavor/core/errors.h"

namespace elmavor::testserver {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int LISTEN_BACKLOG = 1024;
constexpr auto SWEEP = 100ms;
// Bodies other than uploads, and uploads, at most.
constexpr std::uint64_t MAX_BODY = 4 * 1048576;
constexpr std::uint64_t MAX_UPLOAD = 2147483648ULL;
// Body bytes all waiting connections may hold together.
constexpr std::uint64_t BUFFER_BUDGET = 256 * 1048576;
// The most a head can take before check_head refuses it.
constexpr std::size_t HEAD_LIMIT = MAX_REQUEST_LINE + MAX_HEADER_BLOCK + 1;
// After a refusal the connection is read and dropped for a while, so that the client
// reads the reply before the connection is reset under it.
constexpr auto LINGER = 2s;
constexpr std::size_t LINGER_BYTES = 64 * 1048576;

// The kinds of request, each served by workers of its own.
enum class Kind { quick, poll, relay_wait, relay_post, transfer };
struct KindLimits {
    std::size_t threads;
    std::size_t waiting;  // requests queued beyond the busy threads before 503
};
// A relay receive is held up to 0.4 s until audio comes: one thread per receiving party
// of 100 calls and some to spare. The posts that wake them must never wait behind them.
// Polls, posts and short calls run in a few milliseconds; transfers stream for as long as
// their files take.
constexpr std::array<KindLimits, 5> KINDS = {
    {{32, 512}, {16, 1024}, {256, 512}, {32, 1024}, {16, 64}}};

// Polls are the largest replies and the least urgent (a client asks again two seconds
// later): on a busy machine their workers give way to the event loops, short calls and the
// relay. Only lowers this thread's priority, which needs no privilege; once per thread.
void yield_to_others() {
    thread_local const bool lowered = [] {
        return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
    }();
    (void)lowered;
}

Kind kind_of(const RequestHead& head) {
    const std::string& path = head.path;
    if (path == "/calls/audio" || path == "/calls/video") {
        return head.method == "GET" ? Kind::relay_wait : Kind::relay_post;
    }
    if (path == "/poll" || path == "/calls/state" || path.starts_with("/history/")) {
        return Kind::poll;
    }
    if (path == "/upload" || path == "/download" || path == "/updates/download") {
        return Kind::transfer;
    }
    return Kind::quick;
}

const char* reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Service Unavailable";
    }
}

std::string refusal_reply(int status, const std::string& message) {
    const std::string body = nlohmann::json{{"error", message}}.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

int listening_socket(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (const addrinfo* each = found; each && fd < 0; each = each->ai_next) {
        fd = ::socket(each->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        // SO_REUSEPORT: a test may hold the port with a bound socket of its own while the
        // server restarts.
        if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
                        ::bind(fd, each->ai_addr, each->ai_addrlen) != 0 ||
                        ::listen(fd, LISTEN_BACKLOG) != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

int bound_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The numeric address and port of an accepted connection's client.
std::pair<std::string, int> client_of(const sockaddr_storage& address, socklen_t length) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                      service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {"", 0};
    }
    return {host, std::atoi(service)};
}

// Event loops sharing the listening socket. A loop does the TLS handshakes of its
// connections, each step of which keeps it busy for about half a millisecond, and reads
// every request: with too few loops, a team's connections wait for a loop more than for
// anything else. Two for each CPU the process may use, so that a loop taken off its CPU
// (on a busy machine) holds up few connections.
std::size_t loop_count() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 2;
    return std::clamp<std::size_t>(2 * static_cast<std::size_t>(cpus), 4, 32);
}

}  // namespace

struct Front::State {
    using Connection = std::unique_ptr<ClientConnection>;

    struct Loop {
        int epoll = -1;
        int wake = -1;  // an eventfd: stop, or connections given back
        std::unordered_map<int, Connection> clients;
        std::mutex returned_mutex;
        std::vector<Connection> returned;
    };
    struct Pool {
        std::unique_ptr<httplib::ThreadPool> threads;
        std::atomic<std::size_t> in_flight{0};
    };

    SSL_CTX* context;
    Router& router;
    FrontOptions options;
    RefusalLog log;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<Loop>> loops;
    std::array<Pool, KINDS.size()> pools;
    bool pools_ended = false;

    std::mutex addresses_mutex;
    std::unordered_map<std::string, std::size_t> per_address;
    std::size_t open = 0;
    std::atomic<std::uint64_t> buffered{0};

    std::mutex serving_mutex;
    std::unordered_set<ClientConnection*> serving;  // held by workers

    State(SSL_CTX* ssl_context, Router& request_router, FrontOptions front_options,
          RefusalLog refusal_log)
        : context(ssl_context),
          router(request_router),
          options(std::move(front_options)),
          log(std::move(refusal_log)) {}

    ~State() {
        end_pools();
        for (const auto& loop : loops) {
            loop->clients.clear();
            loop->returned.clear();
            if (loop->epoll >= 0) ::close(loop->epoll);
            if (loop->wake >= 0) ::close(loop->wake);
        }
        if (listener >= 0) ::close(listener);
    }

    void end_pools() {
        if (pools_ended) return;
        pools_ended = true;
        for (auto& pool : pools) {
            if (pool.threads) pool.threads->shutdown();
        }
    }

    // A place for a new connection from `address`, or none when it would pass a bound.
    std::shared_ptr<void> admit(const std::string& address) {
        std::lock_guard lock(addresses_mutex);
        std::size_t& mine = per_address[address];
        if (open >= options.connections || mine >= options.per_address) {
            if (mine == 0) per_address.erase(address);
            return nullptr;
        }
        ++mine;
        ++open;
        return std::shared_ptr<void>(this, [this, address](void*) {
            std::lock_guard held(addresses_mutex);
            if (--per_address[address] == 0) per_address.erase(address);
            --open;
        });
    }

    void arm(Loop& loop, const ClientConnection& client, std::uint32_t events) {
        epoll_event event{};
        event.events = events | EPOLLONESHOT;
        event.data.fd = client.fd();
        ::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, client.fd(), &event);
    }

    void wake(Loop& loop) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(loop.wake, &one, sizeof one);
    }

    void accept_all(Loop& loop, std::size_t index) {
        for (int accepted = 0; accepted < 64; ++accepted) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // none left, or out of descriptors until some close
            const auto [host, client_port] = client_of(address, length);
            auto ticket = admit(host);
            if (!ticket) {
                ::close(fd);
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto client = std::make_unique<ClientConnection>(fd, host, client_port, context);
            client->ticket = std::move(ticket);
            client->loop = index;
            client->deadline = Clock::now() + options.idle_timeout;
            epoll_event event{};
            event.events = EPOLLIN | EPOLLONESHOT;
            event.data.fd = fd;
            if (::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &event) != 0) continue;
            loop.clients[fd] = std::move(client);
        }
    }

    void refuse(Loop& loop, ClientConnection& client, int status, const std::string& message,
                const std::string& method, const std::string& path) {
        log(method, path, status);
        client.output = refusal_reply(status, message);
        client.phase = ClientConnection::Phase::refusing;
        client.deadline = Clock::now() + LINGER;
        handle(loop, client);
    }

    void drop(Loop& loop, ClientConnection& client) { loop.clients.erase(client.fd()); }

    // Moves on with a connection after its socket became ready (or it came back).
    void handle(Loop& loop, ClientConnection& client) {
        using Phase = ClientConnection::Phase;
        using Step = ClientConnection::Step;
        switch (client.phase) {
            case Phase::handshake: {
                const Step step = client.handshake();
                if (step == Step::failed) return drop(loop, client);
                if (step != Step::done) {
                    return arm(loop, client, step == Step::want_write ? EPOLLOUT : EPOLLIN);
                }
                client.phase = Phase::head;
                client.deadline = Clock::now() + options.idle_timeout;
                return handle(loop, client);
            }
            case Phase::head:
            case Phase::body:
                for (;;) {
                    const std::size_t before = client.input.size();
                    const std::size_t limit =
                        client.phase == Phase::head
                            ? HEAD_LIMIT
                            : client.head->size + client.head->content_length.value_or(0);
                    const Step step = client.read_available(limit);
                    if (step == Step::failed) return drop(loop, client);
                    if (client.phase == Phase::body && client.input.size() > before) {
                        client.deadline =
                            std::min(Clock::now() + options.idle_timeout, client.give_up);
                    }
                    const Phase phase = client.phase;
                    if (!advance(loop, client)) return;  // served or refused
                    if (step != Step::done || client.phase == phase) {
                        return arm(loop, client, step == Step::want_write ? EPOLLOUT : EPOLLIN);
                    }
                }
            case Phase::refusing: {
                const Step step = client.write_available(client.output);
                if (step == Step::failed) return drop(loop, client);
                if (step != Step::done) {
                    return arm(loop, client, step == Step::want_read ? EPOLLIN : EPOLLOUT);
                }
                client.finish_sending();
                client.phase = Phase::draining;
                [[fallthrough]];
            }
            case Phase::draining:
                if (!client.discard_available(client.drained) || client.drained > LINGER_BYTES) {
                    return drop(loop, client);
                }
                return arm(loop, client, EPOLLIN);
        }
    }

    // Looks at what a connection has sent: false once it is served or refused.
    bool advance(Loop& loop, ClientConnection& client) {
        using Phase = ClientConnection::Phase;
        if (client.phase == Phase::head) {
            const HeadCheck check = check_head(client.input);
            if (std::holds_alternative<HeadIncomplete>(check)) {
                if (!client.started && !client.input.empty()) {
                    client.started = true;
                    client.deadline = Clock::now() + options.idle_timeout;
                }
                return true;
            }
            if (const auto* refusal = std::get_if<HeadRefusal>(&check)) {
                refuse(loop, client, refusal->status, refusal->message, refusal->method,
                       refusal->path);
                return false;
            }
            const RequestHead& head = std::get<RequestHead>(check);
            const bool upload = head.path == "/upload";
            const std::uint64_t length = head.content_length.value_or(0);
            if (length > (upload ? MAX_UPLOAD : MAX_BODY)) {
                refuse(loop, client, 413,
                       upload ? "Maximum file size is 2 GiB" : "The request is too large",
                       head.method, head.path);
                return false;
            }
            client.head = head;
            const Kind kind = kind_of(head);
            if (kind != Kind::transfer && client.input.size() < head.size + length) {
                // The body comes into the buffer before any worker sees the request.
                if (buffered.fetch_add(length) + length > BUFFER_BUDGET) {
                    buffered -= length;
                    refuse(loop, client, 503, "The server is busy; try again", head.method,
                           head.path);
                    return false;
                }
                client.reserved = length;
                client.phase = Phase::body;
                client.give_up = Clock::now() + 4 * options.idle_timeout;
                client.deadline = Clock::now() + options.idle_timeout;
                if (head.expect_continue) {
                    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
                    if (client.write_available(interim) != ClientConnection::Step::done) {
                        drop(loop, client);
                        return false;
                    }
                }
                return true;
            }
            dispatch(loop, client, kind);
            return false;
        }
        if (client.input.size() < client.head->size + client.head->content_length.value_or(0)) {
            return true;
        }
        dispatch(loop, client, kind_of(*client.head));
        return false;
    }

    void release_reservation(ClientConnection& client) {
        buffered -= client.reserved;
        client.reserved = 0;
    }

    // Hands the connection to a worker of its request's kind.
    void dispatch(Loop& loop, ClientConnection& client, Kind kind) {
        Pool& pool = pools[static_cast<std::size_t>(kind)];
        const KindLimits& limits = KINDS[static_cast<std::size_t>(kind)];
        if (pool.in_flight >= limits.threads + limits.waiting) {
            release_reservation(client);
            return refuse(loop, client, 503, "The server is busy; try again", client.head->method,
                          client.head->path);
        }
        ++pool.in_flight;
        const auto found = loop.clients.find(client.fd());
        ClientConnection* taken = found->second.release();
        loop.clients.erase(found);
        pool.threads->enqueue([this, taken, kind] { serve(Connection(taken), kind); });
    }

    // On a worker: one request, then the connection goes back to its loop or is closed.
    void serve(Connection client, Kind kind) {
        if (kind == Kind::poll) yield_to_others();
        {
            std::lock_guard lock(serving_mutex);
            serving.insert(client.get());
        }
        const RequestHead& head = *client->head;
        const std::uint64_t length = head.content_length.value_or(0);
        const std::uint64_t arrived =
            std::min<std::uint64_t>(length, client->input.size() - head.size);
        RequestStream stream(
            *client, kind == Kind::transfer ? length - arrived : 0,
            kind == Kind::transfer ? 3 * options.idle_timeout : options.idle_timeout);
        bool closed = false;
        const bool served = router.serve(stream, stopping, closed);
        stream.consume();
        release_reservation(*client);
        {
            std::lock_guard lock(serving_mutex);
            serving.erase(client.get());
        }
        --pools[static_cast<std::size_t>(kind)].in_flight;
        if (stopping && served) client->finish_sending();
        if (stopping || !served) return;

        client->head.reset();
        client->started = false;
        if (closed || !stream.reusable()) {
            // What the client may still be sending is read and dropped for a while.
            client->finish_sending();
            client->phase = ClientConnection::Phase::draining;
            client->deadline = Clock::now() + LINGER;
        } else {
            client->phase = ClientConnection::Phase::head;
            client->deadline = Clock::now() + options.idle_timeout;
        }
        Loop& loop = *loops[client->loop];
        {
            std::lock_guard lock(loop.returned_mutex);
            loop.returned.push_back(std::move(client));
        }
        wake(loop);
    }

    void sweep(Loop& loop) {
        const auto now = Clock::now();
        std::vector<int> expired;
        for (const auto& [fd, client] : loop.clients) {
            if (client->deadline <= now) expired.push_back(fd);
        }
        for (const int fd : expired) {
            const auto found = loop.clients.find(fd);
            release_reservation(*found->second);
            loop.clients.erase(found);
        }
    }

    void run_loop(std::size_t index) {
        Loop& loop = *loops[index];
        std::array<epoll_event, 256> events{};
        auto next_sweep = Clock::now() + SWEEP;
        while (!stopping) {
            const int ready =
                ::epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(SWEEP.count()));
            for (int i = 0; i < ready && !stopping; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == listener) {
                    accept_all(loop, index);
                } else if (fd == loop.wake) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto got = ::read(loop.wake, &count, sizeof count);
                    std::vector<Connection> back;
                    {
                        std::lock_guard lock(loop.returned_mutex);
                        back.swap(loop.returned);
                    }
                    for (auto& client : back) {
                        ClientConnection& returned = *client;
                        loop.clients[returned.fd()] = std::move(client);
                        handle(loop, returned);  // a next request may be there already
                    }
                } else if (const auto found = loop.clients.find(fd); found != loop.clients.end()) {
                    handle(loop, *found->second);
                }
            }
            if (Clock::now() >= next_sweep) {
                sweep(loop);
                next_sweep = Clock::now() + SWEEP;
            }
        }
        for (auto& [fd, client] : loop.clients)
            release_reservation(*client);
        loop.clients.clear();
    }
};

Front::Front(SSL_CTX* context, Router& router, FrontOptions options, RefusalLog log)
    : state_(std::make_unique<State>(context, router, std::move(options), std::move(log))) {
    State& state = *state_;
    // Every connection takes a descriptor; leave some for the database and the files.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        state.options.connections = std::min<std::size_t>(
            state.options.connections, files.rlim_cur > 128 ? files.rlim_cur - 128 : 1);
    }
    state.listener = listening_socket(state.options.listen, state.options.port);
    state.port = state.listener >= 0 ? bound_port(state.listener) : -1;
    if (state.port <= 0) {
        throw InvalidValue("Cannot listen on " + state.options.listen + ":" +
                           std::to_string(state.options.port));
    }
    const std::size_t loops = loop_count();
    for (std::size_t i = 0; i < loops; ++i) {
        auto loop = std::make_unique<State::Loop>();
        loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event listen_event{};
        listen_event.events = EPOLLIN | EPOLLEXCLUSIVE;
        listen_event.data.fd = state.listener;
        epoll_event wake_event{};
        wake_event.events = EPOLLIN;
        wake_event.data.fd = loop->wake;
        if (loop->epoll < 0 || loop->wake < 0 ||
            ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, state.listener, &listen_event) != 0 ||
            ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &wake_event) != 0) {
            throw Failure("Cannot set up the connection loops");
        }
        state.loops.push_back(std::move(loop));
    }
    for (std::size_t kind = 0; kind < KINDS.size(); ++kind) {
        state.pools[kind].threads = std::make_unique<httplib::ThreadPool>(KINDS[kind].threads);
    }
}

Front::~Front() = default;

int Front::port() const {
    return state_->port;
}

void Front::run() {
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < state_->loops.size(); ++i)
        others.emplace_back([this, i] { state_->run_loop(i); });
    state_->run_loop(0);
    for (auto& thread : others)
        thread.join();
    // Requests under way get a while to finish their replies; then what is left is cut.
    const auto grace = Clock::now() + 2s;
    for (;;) {
        {
            std::lock_guard lock(state_->serving_mutex);
            if (state_->serving.empty() || Clock::now() >= grace) {
                for (ClientConnection* client : state_->serving)
                    client->shut_down();
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    state_->end_pools();
}

void Front::stop() {
    State& state = *state_;
    state.stopping = true;
    // New connections are refused from now on, not left waiting in the queue.
    ::shutdown(state.listener, SHUT_RDWR);
    for (const auto& loop : state.loops)
        state.wake(*loop);
}

}  // namespace elmavor::testserver
