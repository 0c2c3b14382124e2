#include "elmavor/testserver/server.h"

#include <openssl/ssl.h>

#include <iostream>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/testserver/home.h"
#include "http_support.h"
#include "server_impl.h"

namespace elmavor::testserver {
namespace {

// Requests other than uploads carry small JSON or media bodies.
constexpr std::size_t MAX_REQUEST = 4 * 1048576;
constexpr std::size_t MAX_UPLOAD = 2147483648ULL;
// Audio channels keep their connections, and every kept connection holds one thread.
constexpr std::size_t THREADS = 64;

}  // namespace

TestServer::Impl::Impl(const std::filesystem::path& home_folder, ServeOptions serve_options)
    : home(home_folder),
      options(std::move(serve_options)),
      store(home_folder),
      audio(options.audio_outage),
      http(utf8(certificate_file(home_folder)).c_str(), utf8(key_file(home_folder)).c_str()) {}

TestServer::TestServer(const std::filesystem::path& home, ServeOptions options) {
    if (!std::filesystem::exists(certificate_file(home)) ||
        !std::filesystem::exists(key_file(home))) {
        throw InvalidValue(utf8(home) + " holds no server; run init first");
    }
    impl_ = std::make_unique<Impl>(home, std::move(options));
    auto& server = *impl_;
    if (!server.http.is_valid()) throw InvalidValue("Cannot load the server's certificate or key");
    SSL_CTX_set_min_proto_version(server.http.ssl_context(), TLS1_2_VERSION);
    // Clients never resume a session (each connection verifies the pinned certificate
    // again), so TLS 1.3 session tickets would only be small records before each reply.
    SSL_CTX_set_num_tickets(server.http.ssl_context(), 0);

    server.store.on_call_change([&server](const std::string& id, bool ended) {
        server.audio.wake(id);
        if (ended) {
            server.audio.forget(id);
            server.video.forget(id);
        }
    });

    auto& http = server.http;
    http.new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
    http.set_keep_alive_max_count(100000);
    http.set_keep_alive_timeout(10);
    http.set_read_timeout(120);
    http.set_write_timeout(120);
    http.set_tcp_nodelay(true);
    http.set_payload_max_length(MAX_UPLOAD);
    http.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        // Bodies come with their length; a chunked one could grow without bound.
        if (request.has_header("Transfer-Encoding")) {
            reply_json(response, 411, {{"error", "The request must say its length"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool upload = request.path == "/upload";
        const auto length = request.get_header_value<std::uint64_t>("Content-Length");
        if (!upload && length > MAX_REQUEST) {
            reply_json(response, 413, {{"error", "The request is too large"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) {
            reply_json(response, response.status,
                       {{"error", response.status == 404 ? "Not found" : "Request failed"}});
        }
    });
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
    if (server.options.verbose || server.request_log.is_open()) {
        // Method, path and status only: query strings and bodies may hold secrets.
        http.set_logger(
            [&server](const httplib::Request& request, const httplib::Response& response) {
                const std::string line =
                    request.method + " " + request.path + " " + std::to_string(response.status);
                if (server.options.verbose) std::cerr << line << std::endl;
                if (server.request_log.is_open()) {
                    std::lock_guard lock(server.log_mutex);
                    server.request_log << line << std::endl;
                }
            });
    }

    add_account_routes(server);
    add_message_routes(server);
    add_call_routes(server);

    if (server.options.port == 0) {
        server.port = http.bind_to_any_port(server.options.listen);
    } else if (http.bind_to_port(server.options.listen, server.options.port)) {
        server.port = server.options.port;
    } else {
        server.port = -1;
    }
    if (server.port <= 0) {
        throw InvalidValue("Cannot listen on " + server.options.listen + ":" +
                           std::to_string(server.options.port));
    }
}

TestServer::~TestServer() = default;

int TestServer::port() const {
    return impl_->port;
}

void TestServer::run() {
    impl_->http.listen_after_bind();
}

void TestServer::stop() {
    impl_->http.stop();
}

}  // namespace elmavor::testserver
