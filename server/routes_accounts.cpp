// Health, registration, sign-in and sign-out, the device report and the admin page.

#include "http_support.h"
#include "server_impl.h"
#include "validation.h"

namespace elmavor::testserver {
namespace {

// Fixed text with no server state in it; GET /admin hands it out without a sign-in check.
constexpr const char* ADMIN_PAGE = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Elmavor test server</title></head>
<body><h1>Elmavor test server</h1>
<p>This server is administered from its command line:
<code>elmavor-testserver user approve HOME NAME</code>,
<code>elmavor-testserver group add HOME NAME</code> and the other commands that
<code>elmavor-testserver help</code> lists.</p></body></html>
)html";

// True needs a JSON true under `key`. A missing key, null, 1 or the string "true" all read as
// false, and so does a body that is no object, because find then returns end().
bool flag(const nlohmann::json& body, const char* key) {
    const auto found = body.find(key);
    return found != body.end() && found->is_boolean() && found->get<bool>();
}

// A missing key or a value of another type becomes an empty string, so the caller can't tell it
// from an empty string that was sent.
std::string text(const nlohmann::json& body, const char* key) {
    const auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The handlers hold a reference to the store, which must therefore outlive them. `registration` is
// copied here, so changing the option after this call doesn't reach /health or /register.
void add_account_routes(TestServer::Impl& server) {
    auto& http = server.http;
    Store& store = server.store;
    const bool registration = server.options.registration;

    http.Get("/health", [registration](const httplib::Request&, httplib::Response& response) {
        reply_json(
            response, 200,
            {{"service", "Elmavor"}, {"registration", registration}, {"version", ELMAVOR_VERSION}});
    });

    http.Post("/register", [&store, registration](const httplib::Request& request,
                                                  httplib::Response& response) {
        guarded(response, [&] {
            // Tested before the body is parsed, so a server closed to registrations refuses a
            // malformed body for the same reason as a good one.
            if (!registration) throw Refusal(403, "This server does not take registrations");
            const auto body = json_body(request);
            NewAccount account = account_request(body, true);
            // Set after account_request and before create_account, so the account is stored as
            // pending whatever status account_request left in it.
            account.status = "pending";
            store.create_account(account, text(body, "password"));
            // `body` is const, and operator[] on a const JSON object requires the key to exist, so
            // this test can't be dropped. The device is recorded after the account whose name it
            // is filed under.
            if (body.contains("device")) {
                store.record_device(account.name, body["device"], request.remote_addr);
            }
            reply_json(response, 200,
                       {{"ok", true},
                        {"message",
                         "Registration received. An administrator must approve your account "
                         "before you can sign in."}});
        });
    });

    http.Post("/login", [&store](const httplib::Request& request, httplib::Response& response) {
        guarded(response, [&] {
            const auto body = json_body(request);
            // Signing in comes before the device is recorded, and the device is filed under the
            // username in the store's reply, not under the text the client typed.
            auto reply = store.sign_in(text(body, "username"), text(body, "password"),
                                       flag(body, "remember"));
            if (body.contains("device")) {
                store.record_device(reply["username"], body["device"], request.remote_addr);
            }
            reply_json(response, 200, reply);
        });
    });

    http.Get("/me", [&store](const httplib::Request& request, httplib::Response& response) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            reply_json(
                response, 200,
                {{"username", user.name}, {"display_name", user.display()}, {"role", user.role}});
        });
    });

    http.Post("/logout", [&store](const httplib::Request& request, httplib::Response& response) {
        guarded(response, [&] {
            // No signed_in call here: the bearer value goes straight to the store, and the reply
            // is the same whenever sign_out returns normally.
            store.sign_out(bearer(request));
            reply_json(response, 200, {{"ok", true}});
        });
    });

    http.Post("/device", [&store](const httplib::Request& request, httplib::Response& response) {
        guarded(response, [&] {
            const Account user = signed_in(store, request);
            // The whole body is the device report here, while /register and /login take it from
            // the "device" key of theirs.
            store.record_device(user.name, json_body(request), request.remote_addr);
            reply_json(response, 200, {{"ok", true}});
        });
    });

    http.Get("/admin", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(ADMIN_PAGE, "text/html; charset=utf-8");
    });
}

}  // namespace elmavor::testserver
