#pragma once
// The state the endpoint handlers share.

#include <httplib.h>

#include <fstream>
#include <mutex>

#include "elmavor/testserver/server.h"
#include "elmavor/testserver/store.h"
#include "relay.h"

namespace elmavor::testserver {

struct TestServer::Impl {
    Impl(const std::filesystem::path& home, ServeOptions options);

    std::filesystem::path home;
    ServeOptions options;
    Store store;
    AudioRelay audio;
    VideoRelay video;
    httplib::SSLServer http;
    int port = 0;
    std::mutex log_mutex;
    std::ofstream request_log;
};

void add_account_routes(TestServer::Impl& server);
void add_message_routes(TestServer::Impl& server);
void add_call_routes(TestServer::Impl& server);

}  // namespace elmavor::testserver
