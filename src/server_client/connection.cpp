/*
 * Sends JSON requests to the server over HTTPS with a pinned certificate and turns failures into
 * errors a user can act on. The constructor parses the address and reads the certificate once, and
 * each link made by open shares both. The token and the timeout may change between requests, so a
 * mutex guards them. The api overload without a link opens one for a single request, while the
 * other lets a caller reuse a link.
 */
#include "elmavor/server_client/connection.h"

#include <openssl/pem.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/openssl.h"
#include "elmavor/core/paths.h"
#include "elmavor/server_client/device.h"
#include "elmavor/server_client/errors.h"
#include "json_reply.h"

namespace elmavor::server_client {
namespace {

constexpr std::uintmax_t MAX_CERTIFICATE_FILE = 1048576;

// Parses the first certificate just to refuse a bad file early; what is returned is the whole PEM
// text. The text is shared, so links made by open need no copy of their own.
std::shared_ptr<const std::string> read_pinned(const std::filesystem::path& cert) {
    const std::string name = utf8(cert.filename());
    auto content = read_file(cert, MAX_CERTIFICATE_FILE);
    if (!content) throw InvalidValue("Cannot read the pinned certificate " + name);
    auto pem = std::make_shared<const std::string>(std::move(*content));
    // The BIO reads straight from pem without copying, so pem has to outlive it.
    ssl::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    ssl::X509Ptr first(bio ? PEM_read_bio_X509(bio.get(), nullptr, ssl::no_passphrase, nullptr)
                           : nullptr);
    if (!first) {
        throw InvalidValue(ssl::last_error("The pinned certificate file holds no certificate"));
    }
    return pem;
}

}  // namespace

Connection::Connection(std::string_view url, const std::filesystem::path& cert)
    : address_(parse_server_address(url, AddressForm::connection)), pinned_(read_pinned(cert)) {}

// Returns a copy, so the lock is not held while the caller uses it.
std::string Connection::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void Connection::set_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

std::chrono::milliseconds Connection::timeout() const {
    std::lock_guard lock(mutex_);
    return timeout_;
}

void Connection::set_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    timeout_ = timeout;
}

std::unique_ptr<HttpsConnection> Connection::open() const {
    return std::make_unique<HttpsConnection>(pinned_, address_.host, address_.port, timeout());
}

nlohmann::json Connection::api(std::string_view path,
                               const std::optional<nlohmann::ordered_json>& payload) const {
    // The temporary link lives until the inner call has returned its parsed reply.
    return api(*open(), path, payload);
}

nlohmann::json Connection::api(HttpsConnection& link, std::string_view path,
                               const std::optional<nlohmann::ordered_json>& payload) const {
    // Set again for each request, so a reused link follows set_timeout and does not keep the
    // longer or shorter limit of an earlier path.
    link.set_timeout(path.starts_with("/calls/") ? CALLS_TIMEOUT : timeout());
    const auto reach = [&] {
        return "Cannot reach " + address_.authority() +
               ". From outside the LAN use a public IP/DNS and verify router TCP "
               "forwarding/firewall. A LAN-only address cannot work over the Internet.";
    };

    std::string body;
    ReplyHead head;
    std::string reply;
    try {
        if (payload) {
            // Sign-in requests carry the device report under "device", while "/device" gets just
            // "local_ip" at the top level. Other payloads go out unchanged.
            const bool signs_in = path == "/login" || path == "/register";
            if (signs_in || path == "/device") {
                if (!payload->is_object()) throw InvalidValue("The request must be a JSON object");
                // "local_ip" is the address of the socket that carries this very request,
                // so the connection is made first.
                nlohmann::ordered_json out = *payload;
                if (signs_in) out["device"] = device_info();
                link.connect();
                (signs_in ? out["device"]["local_ip"] : out["local_ip"]) = link.local_address();
                body = dump_json(out);
            } else {
                body = dump_json(*payload);
            }
        }
        Request request;
        request.method = payload ? "POST" : "GET";
        request.target = std::string(path);
        request.headers = {{"Authorization", "Bearer " + token()},
                           {"Content-Type", "application/json"}};
        request.body = body;
        request.on_body = [&reply](std::string_view piece) { append_reply(reply, piece); };
        // on_body appends to reply while send runs, so reply has to be declared outside the try
        // block and is complete once send returns.
        head = link.send(request);
    } catch (const CertificateError&) {
        throw CertificateError(CERTIFICATE_MESSAGE);
    } catch (const TimeoutError&) {
        throw TimeoutError(reach());
    } catch (const RefusedError&) {
        throw RefusedError(reach());
    }

    // Parsed before the status is checked, because error replies carry their message in JSON too.
    nlohmann::json parsed = parse_json(reply);
    if (head.status >= 200 && head.status <= 299) return parsed;
    const std::string message = error_text(parsed, "Request failed");
    // 401 gets its own type so that callers can tell a rejected sign-in from other refusals;
    // check_service relies on it.
    if (head.status == 401) throw AuthenticationError(message);
    throw InvalidValue(message);
}

nlohmann::json Connection::check_service() const {
    nlohmann::json reply;
    try {
        reply = api("/health");
    } catch (const AuthenticationError&) {
        throw InvalidValue(
            "Registration endpoint check failed. Update the Server to v0.5 and verify this URL "
            "reaches Elmavor TCP 24444, not the Delquaro Relay port.");
    }
    // value throws on anything but an object, so is_object comes first. A missing key yields null,
    // which matches neither comparison. "registration" must be the boolean true; 1 or "true" does
    // not count.
    const bool service = reply.is_object() && reply.value("service", nlohmann::json()) == "Elmavor";
    const bool registration =
        reply.is_object() && reply.value("registration", nlohmann::json()) == true;
    if (!service || !registration) {
        throw InvalidValue("This endpoint is not an Elmavor registration server");
    }
    return reply;
}

nlohmann::ordered_json Connection::device_info() const {
    // Not just a read: device_report creates and stores a device id when there is no usable one.
    return device_report(app_home());
}

}  // namespace elmavor::server_client
