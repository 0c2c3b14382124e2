#pragma once
// The state the endpoint handlers share.

#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "elmavor/testserver/server.h"
#include "elmavor/testserver/store.h"
#include "front.h"
#include "relay.h"
#include "router.h"

namespace elmavor::testserver {

struct TestServer::Impl {
    Impl(const std::filesystem::path& home, ServeOptions options);

    std::filesystem::path home;
    ServeOptions options;
    Store store;
    AudioRelay audio;
    VideoRelay video;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls;
    Router http;  // the endpoints
    std::unique_ptr<Front> front;
    std::mutex log_mutex;
    std::ofstream request_log;

    // One line of the request log (and of --verbose): method, path, status; never a query
    // or a body.
    void log_request(const std::string& method, const std::string& path, int status);
};

void add_account_routes(TestServer::Impl& server);
void add_message_routes(TestServer::Impl& server);
void add_call_routes(TestServer::Impl& server);

}  // namespace elmavor::testserver
