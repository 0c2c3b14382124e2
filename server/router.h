#pragma once
// cpp-httplib's request parsing, routing and replies, driven over connections the front
// owns (front.h) instead of the library's own sockets and threads.

#include <httplib.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace elmavor::testserver {

class Router : public httplib::Server {
public:
    // The library streams a reply body only while it holds a listening socket; a descriptor
    // that is never listened on stands in for it.
    Router() : stand_in_(::eventfd(0, EFD_CLOEXEC)) { svr_sock_ = stand_in_; }
    ~Router() override {
        if (stand_in_ >= 0) ::close(stand_in_);
    }
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Reads one request from `stream`, runs its handler and writes the reply. False when
    // the stream failed; `closed` is set when the client asked to close the connection.
    // With `close`, the reply says that the server closes it.
    bool serve(httplib::Stream& stream, bool close, bool& closed) {
        return process_request(stream, close, closed, nullptr);
    }

private:
    int stand_in_;
};

}  // namespace elmavor::testserver
