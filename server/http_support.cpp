/*
 * Shared steps of a request handler: read the token, body and numbers from the request, and write
 * the answer as JSON. The readers signal bad input by throwing Refusal, so they belong inside the
 * work given to guarded, which turns the exception into a status and an "error" text.
 */
#include "http_support.h"

#include <charconv>
#include <iostream>

#include "elmavor/core/errors.h"
#include "elmavor/core/json_nesting.h"

namespace elmavor::testserver {

// Invalid UTF-8 in a string is replaced when dumped. By default dump would throw, and from a catch
// block of guarded that exception would escape to the caller.
void reply_json(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json");
}

void guarded(httplib::Response& response, const std::function<void()>& work) {
    try {
        work();
    } catch (const Refusal& refusal) {
        reply_json(response, refusal.status(), {{"error", refusal.what()}});
    } catch (const InvalidValue& error) {
        reply_json(response, 400, {{"error", error.what()}});
    } catch (const std::exception& error) {
        // The real cause goes to standard error only; the client gets a fixed text without
        // internal details.
        std::cerr << "elmavor-testserver: " << error.what() << std::endl;
        reply_json(response, 500, {{"error", "Internal server error"}});
    }
}

// The prefix match is case-sensitive. "Bearer abc" yields "abc"; a missing header or another
// scheme yields an empty string.
std::string bearer(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (header.size() < prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return {};
    return header.substr(prefix.size());
}

Account signed_in(Store& store, const httplib::Request& request) {
    auto account = store.account_for(bearer(request));
    if (!account) throw Refusal(401, "Your session has ended. Sign in again.");
    return *account;
}

nlohmann::json json_body(const httplib::Request& request) {
    if (request.body.empty()) return nlohmann::json::object();
    static const std::string too_deep = "The request is nested too deeply";
    nlohmann::json body;
    try {
        body = parse_with_nesting_limit(request.body, JSON_NESTING_LEVELS, too_deep);
    } catch (const InvalidValue& error) {
        // The text tells the nesting limit apart from other parse errors, so the same string must
        // be passed to the parser and compared here.
        if (error.what() == too_deep) throw Refusal(400, too_deep);
        throw Refusal(400, "The request must be a JSON object");
    }
    if (!body.is_object()) throw Refusal(400, "The request must be a JSON object");
    return body;
}

std::int64_t integer_param(const httplib::Request& request, const char* key,
                           std::int64_t fallback) {
    if (!request.has_param(key)) return fallback;
    const std::string text = request.get_param_value(key);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "-5" passes, while "12x", "+5", an empty value and a number
    // beyond 64 bits are refused.
    if (error != std::errc() || end != text.data() + text.size()) {
        throw Refusal(400, std::string("\"") + key + "\" must be a whole number");
    }
    return value;
}

}  // namespace elmavor::testserver
