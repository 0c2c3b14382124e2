// What the UI thread makes of the poll loop's events.

#include "notifier.h"
#include "online_session.h"
#include "shell.h"

namespace elmavor::app {

using nlohmann::json;

void OnlineSession::apply_poll(const json& reply, bool notify,
                               const std::shared_ptr<Connection>& from) {
    // A reply of a session that has ended, or of another one, changes nothing.
    if (!from || from != conn_ || !chat_.logged_in()) return;

    // The loop hands on only replies with "users" and "messages" lists; anything else in
    // them that is not a row or a record is passed over.
    static const json none = json::array();
    const auto list = [&reply](const char* key) -> const json& {
        const auto it = reply.is_object() ? reply.find(key) : reply.end();
        return it != reply.end() && it->is_array() ? *it : none;
    };
    const auto rows = [&list](const char* key) {
        std::vector<json> out;
        for (const auto& row : list(key)) {
            if (row.is_object()) out.push_back(row);
        }
        return out;
    };
    const Target before = chat_.target();
    chat_.set_online_rows(rows("users"), rows("groups"));

    const auto& records = list("messages");
    const std::string& me = chat_.me();
    for (const auto& record : records) {
        if (!stored_record(record)) continue;
        chat_.store(std::make_shared<json>(record));
        if (notify && !conversation::own_record(record, me) && !conversation::part_message(record))
            notifier_.notify(online_notification(record), chat_.note_unseen(record));
    }
    // A conversation whose target left the lists is not left on screen under the new heading.
    if (!records.empty() || chat_.messages().empty() || chat_.target() != before) chat_.render();
    if (!shell_.worker_busy()) shell_.set_status("Connected • " + me + " • TLS encrypted");
}

void OnlineSession::scope_reset(const std::shared_ptr<Connection>& from) {
    if (!from || from != conn_) return;
    chat_.reset_scope();
}

void OnlineSession::session_expired(const std::shared_ptr<Connection>& from) {
    if (!from || from != conn_ || !chat_.logged_in()) return;
    hooks_.expired();
}

}  // namespace elmavor::app
