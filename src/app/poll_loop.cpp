// The poll loop of an online session, and what the UI thread does with its replies.

#include <algorithm>

#include "app.h"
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

// Online message ids are whole numbers; anything else cannot be stored or counted.
bool stored_record(const json& record) {
    if (!record.is_object()) return false;
    const auto id = record.find("id");
    return id != record.end() && id->is_number_integer();
}

void report_device(const Connection& conn) {
    try {
        conn.api("/device", conn.device_info());
    } catch (...) {
        // A failed report waits for the next interval like a sent one.
    }
}

}  // namespace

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

void App::apply_poll(const json& reply, bool notify, const std::shared_ptr<Connection>& from) {
    // A reply of a session that has ended, or of another one, changes nothing.
    if (!from || from != conn || !logged_in) return;

    // The loop hands on only replies with "users" and "messages" lists; anything else in
    // them that is not a row or a record is passed over.
    static const json none = json::array();
    const auto list = [&reply](const char* key) -> const json& {
        const auto it = reply.is_object() ? reply.find(key) : reply.end();
        return it != reply.end() && it->is_array() ? *it : none;
    };
    user_rows.clear();
    for (const auto& row : list("users")) {
        if (row.is_object()) user_rows.push_back(row);
    }
    group_rows.clear();
    for (const auto& row : list("groups")) {
        if (row.is_object()) group_rows.push_back(row);
    }

    const Target before = target;
    const auto valid = online_targets(user_rows, group_rows);
    if (!target || std::find(valid.begin(), valid.end(), *target) == valid.end()) {
        if (!group_rows.empty() && composer_blank()) {
            target = group_target(group_rows.front());
        } else {
            target.reset();
        }
    }
    render_people();
    update_heading();

    const auto& records = list("messages");
    for (const auto& record : records) {
        if (!stored_record(record)) continue;
        messages.store(std::make_shared<json>(record));
        if (notify && !conversation::own_record(record, me) && !conversation::part_message(record))
            notifier_.notify(online_notification(record));
    }
    // A conversation whose target left the lists is not left on screen under the new heading.
    if (!records.empty() || messages.empty() || target != before) render();
    if (!shell_.worker_busy()) shell_.set_status("Connected • " + me + " • TLS encrypted");
}

void App::session_expired(const std::shared_ptr<Connection>& from) {
    if (!from || from != conn || !logged_in) return;
    signout(false);
    shell_.set_status("Your session expired or access changed. Sign in again.");
}

}  // namespace elmavor::app
