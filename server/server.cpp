/*
 * Builds a running test server out of a home folder and joins its parts. The constructor checks
 * the home, creates the shared Impl, links the store's call changes to the audio and video relays,
 * sets up the router's error replies and logging, registers the endpoints, and last creates the
 * front on top of the TLS context and that router. Requests logged by the router and those logged
 * by the front end up in the same log_request, which a mutex guards. run, stop and port just pass
 * to the front, so they need a fully built object.
 */
#include "elmavor/testserver/server.h"

#include <openssl/err.h>

#include <iostream>

#include "elmavor/core/errors.h"
#include "elmavor/core/openssl.h"
#include "elmavor/core/paths.h"
#include "elmavor/testserver/home.h"
#include "http_support.h"
#include "server_impl.h"

namespace elmavor::testserver {
namespace {

// The server side of TLS 1.2 or later with the home's certificate and key.
SSL_CTX* tls_context(const std::filesystem::path& home) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) throw Failure(ssl::last_error());
    // Set before the key is loaded, because OpenSSL asks this callback for a passphrase when it
    // meets an encrypted PEM key.
    SSL_CTX_set_default_passwd_cb(context, ssl::no_passphrase);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Clients never resume a session (each connection verifies the pinned certificate
    // again), so TLS 1.3 session tickets would only be small records before each reply.
    SSL_CTX_set_num_tickets(context, 0);
    // Idle connections give their buffers back; writes may end part-way and resume.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The key is loaded after the certificate and then compared with it, so a mismatched pair
    // fails here at start and not in the first handshake.
    if (SSL_CTX_use_certificate_chain_file(context, utf8(certificate_file(home)).c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, utf8(key_file(home)).c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        // OpenSSL keeps errors in a queue per thread; entries left there could be taken for the
        // failure of a later, unrelated TLS call on this thread.
        ERR_clear_error();
        SSL_CTX_free(context);
        throw InvalidValue("Cannot load the server's certificate or key");
    }
    return context;
}

}  // namespace

// Members are initialized in the order of their declaration, so options is already filled when
// audio reads audio_outage from it. The TLS context is freed by its deleter, and front, declared
// after tls and http, is destroyed before both.
TestServer::Impl::Impl(const std::filesystem::path& home_folder, ServeOptions serve_options)
    : home(home_folder),
      options(std::move(serve_options)),
      store(home_folder),
      audio(options.audio_outage),
      tls(tls_context(home_folder), SSL_CTX_free) {}

void TestServer::Impl::log_request(const std::string& method, const std::string& path, int status) {
    // The line isn't even built when neither target is on. The file is opened in the constructor
    // before the front exists, so this test needs no lock.
    if (!options.verbose && !request_log.is_open()) return;
    const std::string line = method + " " + path + " " + std::to_string(status);
    std::lock_guard lock(log_mutex);
    if (options.verbose) std::cerr << line << std::endl;
    if (request_log.is_open()) request_log << line << std::endl;
}

// The files are checked before Impl is made because the Store constructor creates folders in the
// home; a folder without a server is refused before that happens.
TestServer::TestServer(const std::filesystem::path& home, ServeOptions options) {
    if (!std::filesystem::exists(certificate_file(home)) ||
        !std::filesystem::exists(key_file(home))) {
        throw InvalidValue(utf8(home) + " holds no server; run init first");
    }
    impl_ = std::make_unique<Impl>(home, std::move(options));
    // The callbacks below capture this reference. It points to the heap object that impl_ owns.
    // The options parameter has been moved from, so settings are read from server.options from
    // here on.
    auto& server = *impl_;

    // The store calls this while it holds its database lock, so the work must stay short. Waiters
    // are woken first, and the relay state of an ended call is dropped after that.
    server.store.on_call_change([&server](const std::string& id, bool ended) {
        server.audio.wake(id);
        if (ended) {
            server.audio.forget(id);
            server.video.forget(id);
        }
    });

    auto& http = server.http;
    // Only the reply's Keep-Alive header: the front keeps the connections.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(server.options.idle_timeout);
    // The cast to whole seconds truncates, so an idle timeout below one second would become 0; it
    // is raised to 1.
    http.set_keep_alive_timeout(std::max<std::int64_t>(1, idle.count()));
    http.set_keep_alive_max_count(100000);
    // The front has checked every length already.
    http.set_payload_max_length(2147483648ULL);
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        // A handler that refused with its own message has already filled the body, and that
        // message is kept.
        if (response.body.empty()) {
            reply_json(response, response.status,
                       {{"error", response.status == 404 ? "Not found" : "Request failed"}});
        }
    });
    // The exception's text goes to stderr alone, while the client gets a fixed message that tells
    // nothing of the internals.
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::cerr << "elmavor-testserver: " << e.what() << std::endl;
            } catch (...) {
            }
            reply_json(response, 500, {{"error", "Internal server error"}});
        });
    if (!server.options.request_log.empty()) {
        server.request_log.open(server.options.request_log, std::ios::app);
        if (!server.request_log) {
            throw InvalidValue("Cannot write " + utf8(server.options.request_log));
        }
    }
    // Logged once the reply is settled but before it is written, so that a client that has
    // its reply finds the request in the log.
    http.set_post_routing_handler(
        [&server](const httplib::Request& request, const httplib::Response& response) {
            server.log_request(request.method, request.path, response.status);
        });

    add_account_routes(server);
    add_message_routes(server);
    add_call_routes(server);

    FrontOptions front;
    front.listen = server.options.listen;
    front.port = server.options.port;
    front.idle_timeout = server.options.idle_timeout;
    front.per_address = server.options.connections_per_address;
    // Made last: it gets the raw TLS pointer and the router, whose handlers and routes are
    // complete by now. Its callback puts the requests that the front reports into the same log.
    server.front = std::make_unique<Front>(
        server.tls.get(), http, front,
        [&server](const std::string& method, const std::string& path, int status) {
            server.log_request(method, path, status);
        });
}

TestServer::~TestServer() = default;

int TestServer::port() const {
    return impl_->front->port();
}

void TestServer::run() {
    impl_->front->run();
}

void TestServer::stop() {
    impl_->front->stop();
}

}  // namespace elmavor::testserver
