#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <csignal>
#include <stdexcept>

namespace elmavor::testing {
namespace {

// The longest a single poll lasts, and so roughly how late a polling thread notices the stop flag.
constexpr int SLICE_MS = 20;

// Builds the TLS settings from PEM text, in which the first certificate is the server's own and
// the rest are sent along as its chain.
std::shared_ptr<SSL_CTX> make_context(const ServerIdentity& identity) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) throw std::runtime_error("SSL_CTX_new failed");
    BIO* bio =
        BIO_new_mem_buf(identity.chain_pem.data(), static_cast<int>(identity.chain_pem.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (leaf == nullptr || SSL_CTX_use_certificate(context.get(), leaf) != 1) {
        throw std::runtime_error("bad server certificate");
    }
    // The context holds its own reference to the leaf, so this one is released. The chain
    // certificates below are handed over by add0 and must not be freed here.
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        SSL_CTX_add0_chain_cert(context.get(), extra);
    }
    // The loop ends when no further certificate can be read, which leaves an error in OpenSSL's
    // queue for this thread. It is cleared so that it is not taken for the failure of a later
    // call.
    ERR_clear_error();
    BIO_free(bio);
    bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Comes after the certificate because OpenSSL compares the key with the certificate already
    // loaded and refuses one that does not match.
    if (key == nullptr || SSL_CTX_use_PrivateKey(context.get(), key) != 1) {
        throw std::runtime_error("bad server key");
    }
    EVP_PKEY_free(key);
    return context;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Sizes are compared first, since a string_view need not end in a zero byte; the bounded
        // comparison then ignores case.
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers)
        names.push_back(name);
    return names;
}

bool ScriptedPeer::wait_readable() {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll alone
    // would wait for data that is already here.
    if (tls_ != nullptr && SSL_pending(tls_) > 0) return true;
    while (!server_.stopping()) {
        pollfd entry{socket_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, SLICE_MS);
        if (ready > 0) return true;
        if (ready < 0) return false;
    }
    return false;
}

long ScriptedPeer::read_some(char* buffer, int size) {
    if (!wait_readable()) return -1;
    if (tls_ == nullptr) return ::recv(socket_, buffer, static_cast<std::size_t>(size), 0);
    const int n = SSL_read(tls_, buffer, size);
    return n > 0 ? n : -1;
}

// Returns nothing when the connection ends or the server stops before the headers are complete.
// Bytes beyond the request stay in the buffer for the next call. Without with_body the body is
// left unread and the recorded body is empty.
std::optional<RecordedRequest> ScriptedPeer::read_request(bool with_body) {
    std::size_t end;
    char chunk[16384];
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        const long n = read_some(chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto space = first.find(' ');
    const auto second = first.find(' ', space + 1);
    request.method = first.substr(0, space);
    // For "GET /me HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from
    // position 4, "/me".
    request.target = first.substr(space + 1, second - space - 1);
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    const auto length = request.header("Content-Length");
    const std::size_t size = length && with_body ? std::stoull(*length) : 0;
    while (buffer_.size() < size) {
        const long n = read_some(chunk, sizeof chunk);
        // A connection that ends within the body still yields a request, with the part that
        // arrived.
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t taken = std::min(size, buffer_.size());
    request.body = buffer_.substr(0, taken);
    buffer_.erase(0, taken);
    // Recorded before the script can reply, so a client that has its answer will find the request
    // in requests().
    server_.record(request);
    return request;
}

// Repeats until all bytes are out, as one call may take only part of them. It gives up silently
// when the client has gone, which is normal in tests that break a transfer.
void ScriptedPeer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const long n = tls_ != nullptr
                           ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                           : ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ScriptedPeer::hold() {
    char byte;
    while (!server_.stopping()) {
        pollfd entry{socket_, POLLIN, 0};
        if (::poll(&entry, 1, SLICE_MS) > 0) {
            // Peeking tells a closed connection from arriving data without taking bytes that
            // SSL_read needs for its records.
            if (::recv(socket_, &byte, 1, MSG_PEEK) <= 0) return;
            if (tls_ == nullptr) {
                // Bytes of a handshake nobody answers: keep them unread, but do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(SLICE_MS));
            } else if (SSL_read(tls_, &byte, 1) <= 0) {
                return;
            }
        }
    }
}

ScriptedServer::ScriptedServer(const ServerIdentity& identity, Script script, bool handshake)
    : script_(std::move(script)), handshake_(handshake), context_(make_context(identity)) {
    // SSL_write has no counterpart to MSG_NOSIGNAL, so without this a client that hangs up could
    // end the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and the port are ready for the thread to use.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Joining the acceptor first means that no socket or thread is added any more;
// shutting the sockets down wakes threads blocked in TLS calls; and descriptors are closed after
// the joins, so that their numbers cannot be reused while a thread still works with them.
ScriptedServer::~ScriptedServer() {
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (const int socket : sockets_)
            ::shutdown(socket, SHUT_RDWR);
    }
    for (auto& thread : threads_)
        thread.join();
    for (const int socket : sockets_)
        ::close(socket);
    ::close(listener_);
}

void ScriptedServer::set_identity(const ServerIdentity& identity) {
    auto context = make_context(identity);
    std::lock_guard lock(mutex_);
    // Connections accepted earlier keep the old context alive through their own reference; later
    // handshakes use the new one.
    context_ = std::move(context);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedServer::record(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

void ScriptedServer::accept_loop() {
    while (!stop_) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, SLICE_MS) <= 0) continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        // Taken before the handshake, so a connection that fails there has used up a number as
        // well.
        const int index = accepted_++;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        threads_.emplace_back([this, socket, index] { serve(socket, index); });
    }
}

void ScriptedServer::serve(int socket, int index) {
    SSL* tls = nullptr;
    if (handshake_) {
        std::shared_ptr<SSL_CTX> context;
        {
            std::lock_guard lock(mutex_);
            context = context_;
        }
        tls = SSL_new(context.get());
        SSL_set_fd(tls, socket);
        // A client that rejects the certificate may end here, and then the script does not run and
        // no request is recorded.
        if (SSL_accept(tls) != 1) {
            ERR_clear_error();
            SSL_free(tls);
            ::shutdown(socket, SHUT_RDWR);
            return;
        }
    }
    ScriptedPeer peer(*this, socket, tls, index);
    // An exception that left the thread would end the process, so a failing script just ends its
    // connection.
    try {
        script_(peer);
    } catch (...) {
    }
    if (tls != nullptr) {
        // Tells the client that the stream ends on purpose. The descriptor itself is closed later,
        // by the destructor.
        SSL_shutdown(tls);
        SSL_free(tls);
    }
    ERR_clear_error();
    ::shutdown(socket, SHUT_RDWR);
}

// Adds no headers of its own, so a test can leave out the length or send a wrong one.
std::string raw_reply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string json_reply(int status, std::string_view body) {
    return raw_reply(
        status,
        {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
        body);
}

}  // namespace elmavor::testing
