// The poll loop of an online session.

#include "poll_loop.h"

#include <algorithm>

#include "elmavor/conversation/records.h"
#include "elmavor/core/errors.h"
#include "elmavor/server_client/connection.h"

namespace elmavor::app {
namespace {

using nlohmann::json;

constexpr const char* BAD_REPLY = "The server's reply could not be understood";

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "users" and "messages" are required lists; the rest is read where it is used.
void check_poll_reply(const json& reply) {
    if (!reply.is_object()) throw InvalidValue(BAD_REPLY);
    const auto users = reply.find("users");
    const auto messages = reply.find("messages");
    if (users == reply.end() || !users->is_array() || messages == reply.end() ||
        !messages->is_array())
        throw InvalidValue(BAD_REPLY);
}

void report_device(const Connection& conn) {
    try {
        conn.api("/device", conn.device_info());
    } catch (...) {
        // A failed report waits for the next interval like a sent one.
    }
}

}  // namespace

bool stored_record(const json& record) {
    if (!record.is_object()) return false;
    const auto id = record.find("id");
    return id != record.end() && id->is_number_integer();
}

json identity_reply(json reply) {
    if (conversation::text_field(reply, "username").empty())
        throw InvalidValue("The server's reply does not name the signed-in user");
    return reply;
}

void poll(std::shared_ptr<Connection> conn, std::shared_ptr<StopSignal> stop,
          std::shared_ptr<EventQueue> events, SessionTimes times, PollHooks hooks) {
    const auto now = [&times] { return times.clock ? times.clock() : wall_seconds(); };
    std::int64_t after = 0;
    bool first = true;  // catching up: pages handed on now raise no notifications
    double last_report = 0;
    std::optional<json> scope;
    while (!stop->is_set()) {
        try {
            json reply = conn->api("/poll?after=" + std::to_string(after));
            // A session that ended while the request was out hands nothing on: after a
            // switch back from LAN mode its connection is the new session's again.
            if (stop->is_set()) return;
            check_poll_reply(reply);
            std::optional<json> revision;
            if (const auto it = reply.find("scope_revision"); it != reply.end()) revision = *it;
            if (scope && (!revision || *revision != *scope)) {
                // What the user may see changed: reload everything from the start.
                events->put(events::ScopeReset{conn});
                after = 0;
                first = true;
                scope = std::move(revision);
                continue;
            }
            scope = std::move(revision);

            if (const double moment = now(); moment - last_report > times.report_seconds) {
                report_device(*conn);
                last_report = moment;
            }

            const auto& messages = reply["messages"];
            const std::int64_t before = after;
            for (const auto& record : messages) {
                if (stored_record(record))
                    after = std::max(after, record["id"].get<std::int64_t>());
            }
            // A full page whose ids did not move the cursor cannot be followed at once
            // without asking for the very same page forever.
            const bool caught_up = messages.size() < POLL_PAGE || after == before;
            events->put(events::Poll{std::move(reply), !first, conn});
            if (caught_up) {
                first = false;
                stop->wait(times.poll);
            }
        } catch (const AuthenticationError&) {
            if (hooks.expired) events->put(events::Callback{hooks.expired});
            return;
        } catch (const std::exception& failure) {
            // Put even when the session has just ended: the request in flight then failed,
            // and the loop ends at the wait below, so the line is set once.
            events->put(
                events::Status{std::string("Disconnected: ") + failure.what() + " • retrying"});
            stop->wait(times.retry);
        }
    }
}

}  // namespace elmavor::app
