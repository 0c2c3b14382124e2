#include "elmavor/server_client/https.h"

#include <curl/curl.h>
#include <curl/header.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "elmavor/core/errors.h"
#include "elmavor/core/openssl.h"
#include "elmavor/platform/network.h"
#include "elmavor/server_client/errors.h"

namespace elmavor::server_client {
namespace {

constexpr long BULK_BUFFER = 1048576;
// How often a waiting exchange looks at its time limit and at `shutdown`.
constexpr int WAKE_MS = 100;

using SlistPtr = std::unique_ptr<curl_slist, ssl::Deleter<curl_slist_free_all>>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw Failure("The HTTPS library could not start");
        }
    });
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

using Anchors = std::vector<ssl::X509Ptr>;

// The certificates of a pinned PEM text. Every call opens a connection of its own, and
// parsing the pin for each one cost about a sixth of a short call's processor time; so the
// last text parsed is kept, for the connections of the same server that follow.
std::shared_ptr<const Anchors> parsed_anchors(const std::string& pem) {
    static std::mutex mutex;
    static std::string last_pem;
    static std::shared_ptr<const Anchors> last;
    std::lock_guard lock(mutex);
    if (last && last_pem == pem) return last;
    auto anchors = std::make_shared<Anchors>();
    ssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio) {
        ssl::X509Ptr certificate(
            PEM_read_bio_X509(bio.get(), nullptr, ssl::no_passphrase, nullptr));
        if (!certificate) break;
        anchors->push_back(std::move(certificate));
    }
    ERR_clear_error();
    last_pem = pem;
    last = std::move(anchors);
    return last;
}

}  // namespace

std::optional<std::string> ReplyHead::header(std::string_view name) const {
    for (const auto& entry : headers) {
        if (same_name(entry.name, name)) return entry.value;
    }
    return std::nullopt;
}

struct HttpsConnection::Impl {
    std::shared_ptr<const std::string> pem;
    std::shared_ptr<const Anchors> anchors;  // `pem` parsed
    std::string host;
    int port = 0;
    std::string base_url;
    std::atomic<long long> timeout_ms{0};
    std::chrono::milliseconds max_idle{0};
    std::optional<std::chrono::steady_clock::time_point> last_exchange;  // its end
    CURL* easy = nullptr;
    CURLM* multi = nullptr;  // runs `easy` and keeps its connection between exchanges

    // Sockets live from the open callback to the close callback; `shutdown` reaches them
    // only under the lock, so a descriptor is never shut after the system reused it. The
    // connection made ahead of a request waits in `pending` for the open callback.
    mutable std::mutex mutex;
    std::vector<platform::Socket> sockets;
    platform::Socket pending;
    bool shut = false;
    std::atomic<bool> shut_flag{false};
    SlistPtr resolve;
    std::string pinned_peer;  // the address in `resolve`

    // The exchange under way. Its callbacks all run on the thread that sends it.
    const Request* request = nullptr;
    ReplyHead head;
    bool head_done = false;
    std::exception_ptr callback_error;
    std::exception_ptr connect_error;
    char error_text[CURL_ERROR_SIZE] = {};

    // The time limit of each wait for the network once the request goes out: the last
    // moment a byte moved either way, and whether the limit ran out.
    bool watching = false;
    bool idle_expired = false;
    std::chrono::steady_clock::time_point last_activity;
    curl_off_t last_received = 0;
    curl_off_t last_sent = 0;

    bool cancelled() const { return shut_flag.load(); }
    // A connected socket to host:port, address by address, each within the time-out; with
    // `pinned`, to the address the library was told to use for the name, if any.
    platform::Socket connect_socket(bool pinned);
    void moved() { last_activity = std::chrono::steady_clock::now(); }
    void make_handle();
    void drop_handle() noexcept;
    CURLcode perform();
};

namespace {

HttpsConnection::Impl& self(void* data) {
    return *static_cast<HttpsConnection::Impl*>(data);
}

std::exception_ptr connect_failure(const platform::SocketError& error) {
    switch (error.kind()) {
        case platform::SocketError::Kind::refused:
            return std::make_exception_ptr(RefusedError("Connection refused"));
        case platform::SocketError::Kind::timed_out:
            return std::make_exception_ptr(TimeoutError("Connection timed out"));
        case platform::SocketError::Kind::cancelled:
            return std::make_exception_ptr(ConnectionError("Connection closed"));
        case platform::SocketError::Kind::failed:
            break;
    }
    return std::make_exception_ptr(ConnectionError(std::string("Cannot connect: ") + error.what()));
}

curl_socket_t native(const platform::Socket& socket) {
    return static_cast<curl_socket_t>(socket.native());
}

// Every connection is made here rather than by the library, so that a connect can be
// cancelled and refusals and time-outs keep their own failures. The library's address
// (resolved from the name that `connect` pinned, when it ran) is the one asked for.
curl_socket_t open_socket(void* data, curlsocktype purpose, curl_sockaddr*) {
    auto& s = self(data);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    {
        std::lock_guard lock(s.mutex);
        if (s.shut) return CURL_SOCKET_BAD;
        if (s.pending.valid()) {
            s.sockets.push_back(std::move(s.pending));
            return native(s.sockets.back());
        }
    }
    // Each exchange tries host:port once; the library's next address would only repeat it.
    if (s.connect_error) return CURL_SOCKET_BAD;
    try {
        platform::Socket socket = s.connect_socket(true);
        std::lock_guard lock(s.mutex);
        if (s.shut) return CURL_SOCKET_BAD;
        s.sockets.push_back(std::move(socket));
        return native(s.sockets.back());
    } catch (...) {
        s.connect_error = std::current_exception();
        return CURL_SOCKET_BAD;
    }
}

int socket_options(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

int close_socket(void* data, curl_socket_t socket) {
    auto& s = self(data);
    std::lock_guard lock(s.mutex);
    std::erase_if(s.sockets,
                  [socket](const platform::Socket& held) { return native(held) == socket; });
    return 0;
}

// The library parses the status line and headers; the blank line that ends a head is the
// moment to take them. An interim reply (100 Continue) may come before the final one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = self(user);
    const std::size_t length = size * count;
    s.moved();
    if (!trim(std::string_view(data, length)).empty()) return length;
    try {
        long status = 0;
        curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return length;
        ReplyHead head;
        head.status = static_cast<int>(status);
        for (curl_header* header = nullptr;
             (header = curl_easy_nextheader(s.easy, CURLH_HEADER, -1, header)) != nullptr;) {
            head.headers.push_back({header->name, header->value});
        }
        curl_off_t declared = -1;
        curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared >= 0) head.content_length = static_cast<std::uint64_t>(declared);
        s.head = std::move(head);
        s.head_done = true;
        if (s.request->on_head) s.request->on_head(s.head);
    } catch (...) {
        s.callback_error = std::current_exception();
        return 0;
    }
    return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& s = self(user);
    const std::size_t length = size * count;
    s.moved();
    try {
        if (s.request->on_body) s.request->on_body(std::string_view(data, length));
    } catch (...) {
        s.callback_error = std::current_exception();
        return length == 0 ? 1 : 0;
    }
    return length;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& s = self(user);
    s.moved();
    try {
        return s.request->source(buffer, size * count);
    } catch (...) {
        s.callback_error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// The connection is set up and the request about to go out: from now on every wait for the
// network has the time limit.
int on_request(void* user, char*, char*, int, int) {
    auto& s = self(user);
    s.watching = true;
    s.moved();
    return CURL_PREREQFUNC_OK;
}

// Called every WAKE_MS at least. The library's own low-speed limit averages over a window
// of several seconds, so a server that goes silent right after a request would get several
// seconds more than the limit; the limit is kept here instead.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& s = self(user);
    if (s.cancelled()) return 1;
    if (received != s.last_received || sent != s.last_sent) {
        s.last_received = received;
        s.last_sent = sent;
        s.moved();
    }
    if (s.watching && std::chrono::steady_clock::now() - s.last_activity >=
                          std::chrono::milliseconds(s.timeout_ms.load())) {
        s.idle_expired = true;
        return 1;
    }
    return 0;
}

// Partial-chain verification, so that a pinned intermediate or leaf is an anchor of its
// own, and the pinned certificates put into the store directly, whatever else the library
// does with its own certificate options.
CURLcode on_tls_context(CURL*, void* context, void* user) {
    auto* tls = static_cast<SSL_CTX*>(context);
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(tls), X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    X509_STORE* store = SSL_CTX_get_cert_store(tls);
    for (const auto& certificate : *self(user).anchors) {
        if (store) X509_STORE_add_cert(store, certificate.get());
    }
    ERR_clear_error();  // a certificate the library's own loading already put there
    return CURLE_OK;
}

}  // namespace

platform::Socket HttpsConnection::Impl::connect_socket(bool pinned) {
    std::vector<std::string> addresses;
    if (pinned && !pinned_peer.empty()) {
        addresses.push_back(pinned_peer);
    } else {
        try {
            addresses = platform::resolve(host, port);
        } catch (const platform::SocketError& error) {
            throw ConnectionError("Could not resolve host " + host + ": " + error.what());
        }
        if (addresses.empty()) throw ConnectionError("Could not resolve host " + host);
    }
    std::exception_ptr last;
    for (const auto& address : addresses) {
        try {
            platform::Socket socket =
                platform::Socket::connect_tcp(address, port, std::chrono::milliseconds(timeout_ms),
                                              [this] { return cancelled(); });
            socket.set_blocking(true);
            return socket;
        } catch (const platform::SocketError& error) {
            last = connect_failure(error);
            if (error.kind() == platform::SocketError::Kind::cancelled) break;
        }
    }
    std::rethrow_exception(last);
}

void HttpsConnection::Impl::make_handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        drop_handle();
        throw Failure("The HTTPS library could not start");
    }
    curl_blob anchor{const_cast<char*>(pem->data()), pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &anchor);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    // Every new connection verifies the certificate again: no resumed sessions.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socket_options);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
}

void HttpsConnection::Impl::drop_handle() noexcept {
    // The multi handle first: it closes the connection it kept.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    multi = nullptr;
    easy = nullptr;
}

// What curl_easy_perform does, but waking every WAKE_MS instead of every second, so that
// the time limit and `shutdown` take effect promptly.
CURLcode HttpsConnection::Impl::perform() {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    for (;;) {
        int running = 0;
        CURLMcode status = curl_multi_perform(multi, &running);
        if (status == CURLM_OK && running == 0) {
            int left = 0;
            if (const CURLMsg* message = curl_multi_info_read(multi, &left);
                message != nullptr && message->msg == CURLMSG_DONE) {
                result = message->data.result;
            }
            break;
        }
        if (status == CURLM_OK) status = curl_multi_poll(multi, nullptr, 0, WAKE_MS, nullptr);
        if (status != CURLM_OK) break;
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

HttpsConnection::HttpsConnection(std::shared_ptr<const std::string> pinned_pem, std::string host,
                                 int port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->pem = std::move(pinned_pem);
    impl_->anchors = parsed_anchors(*impl_->pem);
    impl_->host = std::move(host);
    impl_->port = port;
    const bool ipv6 = impl_->host.find(':') != std::string::npos;
    impl_->base_url =
        "https://" + (ipv6 ? "[" + impl_->host + "]" : impl_->host) + ":" + std::to_string(port);
    impl_->timeout_ms = timeout.count();
    impl_->make_handle();
}

HttpsConnection::~HttpsConnection() {
    impl_->drop_handle();
}

void HttpsConnection::set_timeout(std::chrono::milliseconds timeout) {
    impl_->timeout_ms = timeout.count();
}

void HttpsConnection::set_max_idle(std::chrono::milliseconds idle) {
    impl_->max_idle = idle;
}

std::chrono::milliseconds HttpsConnection::timeout() const {
    return std::chrono::milliseconds(impl_->timeout_ms.load());
}

void HttpsConnection::connect() {
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (s.shut) throw ConnectionError("Connection closed");
        if (s.pending.valid() || !s.sockets.empty()) return;
    }
    platform::Socket socket = s.connect_socket(false);

    // The library resolves a name again before it asks for a socket; pin that answer to the
    // address connected here. An IPv6 address needs no answer (and cannot be written as a
    // name in the library's list).
    if (s.host.find(':') == std::string::npos) {
        const std::string peer = socket.peer_address();
        const bool ipv6 = peer.find(':') != std::string::npos;
        const std::string entry =
            s.host + ":" + std::to_string(s.port) + ":" + (ipv6 ? "[" + peer + "]" : peer);
        s.resolve.reset(curl_slist_append(nullptr, entry.c_str()));
        s.pinned_peer = peer;
        curl_easy_setopt(s.easy, CURLOPT_RESOLVE, s.resolve.get());
    }

    std::lock_guard lock(s.mutex);
    if (s.shut) throw ConnectionError("Connection closed");
    s.pending = std::move(socket);
}

std::string HttpsConnection::local_address() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->pending.valid()) return impl_->pending.local_address();
    if (!impl_->sockets.empty()) return impl_->sockets.back().local_address();
    return {};
}

ReplyHead HttpsConnection::send(const Request& request) {
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (s.shut) throw ConnectionError("Connection closed");
    }
    if (request.method != "GET" && request.method != "POST") {
        throw InvalidValue("Unsupported request method " + request.method);
    }
    if (s.max_idle.count() > 0 && s.last_exchange &&
        std::chrono::steady_clock::now() - *s.last_exchange > s.max_idle) {
        s.drop_handle();  // closes the kept connection
        s.make_handle();
    }
    s.last_exchange.reset();
    // The connection is made here, not by the library: see open_socket.
    connect();

    // The library's own headers that the server would otherwise see are removed.
    SlistPtr headers;
    bool has_type = false;
    const auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) throw Failure("Out of memory");
        headers.release();
        headers.reset(next);
    };
    for (const auto& header : request.headers) {
        has_type = has_type || same_name(header.name, "Content-Type");
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    add("Accept:");
    add("Expect:");
    if (!has_type) add("Content-Type:");

    CURL* easy = s.easy;
    const std::string url = s.base_url + request.target;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (request.source) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.source_size));
        } else {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                             request.body.empty() ? "" : request.body.data());
        }
    }
    const long long timeout_ms = s.timeout_ms.load();
    // The TCP and TLS set-up; the waits after it are limited by on_progress.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, request.bulk ? BULK_BUFFER : 16384L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, request.bulk ? BULK_BUFFER : 65536L);

    s.request = &request;
    s.head = {};
    s.head_done = false;
    s.callback_error = nullptr;
    s.connect_error = nullptr;
    s.error_text[0] = '\0';
    s.watching = false;
    s.idle_expired = false;
    s.last_received = 0;
    s.last_sent = 0;
    s.moved();
    const CURLcode code = s.perform();
    s.request = nullptr;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (code == CURLE_OK && s.head_done) {
        s.last_exchange = std::chrono::steady_clock::now();
        return s.head;
    }

    // The status line is read even when the head that follows it is refused.
    long status = s.head.status;
    if (!s.head_done) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A failed exchange keeps no connection for the next one.
    s.drop_handle();
    s.make_handle();
    if (s.callback_error) std::rethrow_exception(s.callback_error);
    if (s.cancelled()) throw ConnectionError("Connection closed");
    if (s.idle_expired) {
        throw TimeoutError("Timed out: nothing moved on the connection for " +
                           (timeout_ms % 1000 == 0 ? std::to_string(timeout_ms / 1000) + " s"
                                                   : std::to_string(timeout_ms) + " ms"));
    }
    if (code == CURLE_COULDNT_CONNECT && s.connect_error) std::rethrow_exception(s.connect_error);
    const std::string message =
        s.error_text[0] != '\0' ? std::string(s.error_text) : std::string(curl_easy_strerror(code));
    switch (code) {
        case CURLE_OK:
            throw ConnectionError("The server sent no reply");
        case CURLE_PEER_FAILED_VERIFICATION:
            throw CertificateError(message);
        case CURLE_OPERATION_TIMEDOUT:
            throw TimeoutError(message);
        case CURLE_WEIRD_SERVER_REPLY:
            if (message.starts_with("Invalid Content-Length")) {
                throw InvalidLengthError(message, static_cast<int>(status));
            }
            throw ConnectionError(message);
        default:
            throw ConnectionError(message);
    }
}

void HttpsConnection::shutdown() noexcept {
    auto& s = *impl_;
    std::lock_guard lock(s.mutex);
    s.shut = true;
    s.shut_flag = true;
    for (auto& socket : s.sockets)
        socket.shutdown();
    s.pending.close();
}

}  // namespace elmavor::server_client
