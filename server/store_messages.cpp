// Messages, file offers and the history views of the test server.

#include <limits>

#include "elmavor/core/uuid.h"
#include "elmavor/testserver/store.h"
#include "validation.h"

namespace elmavor::testserver {
namespace {

// The most messages one poll returns and also the largest limit history accepts. The refusal text
// in history spells out 200, so both have to change together.
constexpr int POLL_PAGE = 200;
// Compared with characters(body), not with the byte length of the text. The refusal in
// post_message names the same number.
constexpr std::size_t MAX_BODY = 8000;
constexpr double ONLINE_FOR = 20.0;
// The history query compares the first 14 characters of a file name with this prefix, which is 14
// characters long. A longer or shorter prefix needs a new number in that SQL, or nothing would
// match and the parts would show up.
constexpr std::string_view PART_PREFIX = ".elmavor-part-";

// Messages `?1` may see: its own, those sent to it, and those of its groups.
constexpr const char* VISIBLE =
    "(m.sender = ?1 OR m.recipient = ?1 OR m.recipient IN"
    " (SELECT 'group:' || group_id FROM members WHERE user = ?1))";

// The columns every message view reads, in this order.
constexpr const char* MESSAGE_COLUMNS =
    "m.id, m.sender, m.recipient, m.body, m.created, m.file_id, f.name, f.size, f.sha, f.state,"
    " su.status, su.first_name, su.last_name, ru.status, ru.first_name, ru.last_name, g.name";
// Left joins keep a message whose file, user or group row is not found; its columns then read as
// null. A recipient is either a user name or "group:" plus a group id, so the group join builds
// that same form from the id before comparing.
constexpr const char* MESSAGE_JOINS =
    " FROM messages m LEFT JOIN files f ON f.id = m.file_id"
    " LEFT JOIN users su ON su.name = m.sender"
    " LEFT JOIN users ru ON ru.name = m.recipient"
    " LEFT JOIN chat_groups g ON 'group:' || g.id = m.recipient";

// Compact JSON as replies carry it; text that is not UTF-8 is written with replacement
// characters.
std::string dump_json(const nlohmann::json& value) {
    // The arguments ask for no indentation and leave non-ASCII text unescaped. With the library's
    // default error handler a single bad byte in a message body would throw and fail the whole
    // reply.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Expects status, first name and last name in three neighbouring columns starting at `column`. A
// null status means the join found no user, and the bare name stands in.
std::string display_of(const Statement& row, int column, const std::string& name) {
    if (row.is_null(column)) return name;
    return Account{name, row.text(column), row.text(column + 1), row.text(column + 2), ""}
        .display();
}

// Reads columns by position, so it depends on the order of MESSAGE_COLUMNS: 0 to 4 are the
// message, 5 to 9 the file, 10 to 12 the sender, 13 to 15 the recipient and 16 the group name. A
// column added in the middle shifts every number after it.
nlohmann::json message_record(const Statement& row) {
    const std::string sender = row.text(1);
    const std::string recipient = row.text(2);
    nlohmann::json record = {{"id", row.integer(0)},
                             {"sender", sender},
                             {"sender_name", display_of(row, 10, sender)},
                             {"recipient", recipient},
                             {"body", row.text(3)},
                             {"created", row.real(4)},
                             {"file_id", nullptr}};
    // "file_id" is present in every record, null for a plain message, while the other file keys
    // exist only when there is a file.
    if (!row.is_null(5)) {
        record["file_id"] = row.text(5);
        record["filename"] = row.text(6);
        record["size"] = row.integer(7);
        record["sha"] = row.text(8);
        record["state"] = row.text(9);
    }
    // Group recipients have no user row, so the prefix decides which joined columns hold the name.
    // A group that is not found falls back to the raw "group:" text.
    record["recipient_name"] = recipient.starts_with("group:")
                                   ? (row.is_null(16) ? recipient : row.text(16))
                                   : display_of(row, 13, recipient);
    return record;
}

}  // namespace

// Parses the finished text, so the structured and the written form of a poll cannot drift apart.
nlohmann::json Store::poll(const Account& user, std::int64_t after) {
    return nlohmann::json::parse(poll_reply(user, after));
}

// Notes the caller's presence, reads groups, messages, scope and users inside one transaction, and
// assembles the text after the commit, so the snapshot is not held open while strings are built.
// The two mutexes are taken one after the other, never nested.
std::string Store::poll_reply(const Account& user, std::int64_t after) {
    const double moment = now();
    // A user who polls is online. Kept in memory: after a restart everyone is back online
    // with their next poll, two seconds later.
    {
        std::lock_guard lock(presence_mutex_);
        polls_[user.name] = moment;
    }
    // One read transaction: every part of the reply shows the same moment.
    const auto reader = db_.reader();
    (*reader).exec("BEGIN");
    nlohmann::json reply;

    std::map<std::string, nlohmann::json> shared;  // user -> groups shared with `user`
    nlohmann::json own_groups = nlohmann::json::array();
    {
        // Gives one row per group of the user and member of that group, the user included. With
        // ann and bob in G1 and ann alone in G2, ann's poll reads (G1, ann), (G1, bob), (G2, ann):
        // her own groups become G1 and G2, and bob shares G1.
        const auto rows = reader.query(
            "SELECT g.id, g.name, other.user FROM members mine"
            " JOIN chat_groups g ON g.id = mine.group_id"
            " JOIN members other ON other.group_id = mine.group_id"
            " WHERE mine.user = ? ORDER BY g.created, g.id, other.user");
        rows->bind(user.name);
        std::string last;
        while (rows->step()) {
            const nlohmann::json group = {{"id", rows->text(0)}, {"name", rows->text(1)}};
            // Rows of one group are neighbours because the sort is by creation time and id before
            // the member, so comparing with the previous id is enough to list each group once.
            if (rows->text(0) != last) own_groups.push_back(group);
            last = rows->text(0);
            // A new map entry starts as a JSON null, which push_back turns into an array.
            shared[rows->text(2)].push_back(group);
        }
    }
    reply["groups"] = own_groups;
    reply["messages"] = nlohmann::json::array();
    {
        // Built once, since it consists of constants only; the user, the position and the page
        // size come in as parameters.
        static const std::string sql = std::string("SELECT ") + MESSAGE_COLUMNS + MESSAGE_JOINS +
                                       " WHERE m.id > ?2 AND " + VISIBLE +
                                       " ORDER BY m.id LIMIT ?3";
        const auto rows = reader.query(sql);
        // The oldest messages after `after` come first. With 450 waiting, a caller that passes on
        // the last id it received gets 200, 200 and then 50.
        rows->bind(user.name).bind(after).bind(POLL_PAGE);
        while (rows->step())
            reply["messages"].push_back(message_record(*rows));
    }
    {
        const auto scope = reader.query("SELECT scope FROM users WHERE name = ?");
        scope->bind(user.name).step();
        reply["scope_revision"] = scope->integer(0);
    }
    // Shared ownership keeps an entry alive for this reply even if another poll replaces it in the
    // roster once the lock is released.
    std::vector<std::shared_ptr<const RosterEntry>> users;
    {
        const auto rows = reader.query(
            "SELECT name, first_name, last_name FROM users WHERE status = 'approved'"
            " ORDER BY name");
        // roster_entry takes no lock itself, so this one has to cover the whole loop.
        std::lock_guard lock(roster_mutex_);
        while (rows->step())
            users.push_back(roster_entry(rows->text(0), rows->text(1), rows->text(2)));
    }
    (*reader).exec("COMMIT");

    // Every poll lists every user, which makes it the server's largest reply by far. Each
    // user's part of the list is kept as text and only "groups" and "online" are filled in
    // here; the keys stay in the order the JSON library writes them, so that the reply is
    // the same text as if the library had written all of it.
    std::vector<bool> online(users.size());
    {
        // The results are copied out under the lock, so other polls need not wait while the text
        // is written. The caller's own entry was set above and therefore counts as online.
        std::lock_guard lock(presence_mutex_);
        for (std::size_t i = 0; i < users.size(); ++i) {
            const auto polled = polls_.find(users[i]->name);
            online[i] = polled != polls_.end() && moment - polled->second < ONLINE_FOR;
        }
    }
    // The library sorts keys, so "groups", "messages" and "scope_revision" all come before
    // "users". A new key that sorts after "users" would have to be written behind the array by
    // hand.
    std::string text = dump_json(reply);
    text.pop_back();  // "}": "users" is the last key
    text += ",\"users\":[";
    for (std::size_t i = 0; i < users.size(); ++i) {
        const RosterEntry& entry = *users[i];
        if (i > 0) text += ',';
        // The caller is in this map too, with all of its own groups; a user who shares none gets
        // an empty array.
        const auto found = shared.find(entry.name);
        text += entry.head;
        text += found == shared.end() ? "[]" : dump_json(found->second);
        text += entry.tail;
        text += online[i] ? "true}" : "false}";
    }
    text += "]}";
    return text;
}

// Returns the cached text parts of one user and rebuilds them when the first or last name differs
// from the row just read. The caller must hold roster_mutex_.
std::shared_ptr<const Store::RosterEntry> Store::roster_entry(const std::string& name,
                                                              const std::string& first,
                                                              const std::string& last) {
    auto& entry = roster_[name];
    if (!entry || entry->first_name != first || entry->last_name != last) {
        const std::string display = Account{name, "approved", first, last, ""}.display();
        // A changed user gets a new object instead of an edit in place, because replies still
        // being written may hold the old one. The finished entry reads
        // {"display":...,"groups":[...],"name":"ann","online":true}, with the array and the last
        // value added per poll.
        entry = std::make_shared<const RosterEntry>(
            RosterEntry{name, first, last, "{\"display\":" + dump_json(display) + ",\"groups\":",
                        ",\"name\":" + dump_json(name) + ",\"online\":"});
    }
    return entry;
}

// Checks the form of the request first, then the recipient, the nonce and the insert inside one
// transaction. A Refusal thrown there leaves before anything is inserted.
nlohmann::json Store::post_message(const Account& user, const nlohmann::json& request) {
    const std::string to = required_text(request, "to");
    const std::string body = required_text(request, "body");
    // Only tests for content: a body with text keeps its surrounding spaces when stored.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw Refusal(400, "The message is empty");
    }
    if (characters(body) > MAX_BODY) throw Refusal(400, "A message has at most 8000 characters");
    std::optional<std::string> nonce;
    // A nonce of null counts as none. Any other value must be a string that parse_uuid accepts,
    // and the parsed result is what gets compared and stored.
    if (request.contains("nonce") && !request["nonce"].is_null()) {
        if (!request["nonce"].is_string() ||
            !(nonce = parse_uuid(request["nonce"].get<std::string>()))) {
            throw Refusal(400, "The nonce must be a UUID");
        }
    }

    return db_.transaction([&] {
        if (to.starts_with("group:")) {
            const auto member = db_.query("SELECT 1 FROM members WHERE group_id = ? AND user = ?");
            // "group:" has six characters, so "group:ab" looks up the group id "ab".
            if (!member->bind(to.substr(6)).bind(user.name).step()) {
                throw Refusal(403, "You are not a member of this group");
            }
        } else {
            const auto recipient = account(to);
            if (!recipient || recipient->status != "approved") throw Refusal(404, "No such user");
        }
        if (nonce) {
            // The same message sent again (a retry) is stored once.
            const auto known = db_.query("SELECT id FROM messages WHERE sender = ? AND nonce = ?");
            // The search is per sender, so two users may use the same nonce. A repeat gets the id
            // of the first message, and its body is not compared or stored.
            if (known->bind(user.name).bind(*nonce).step()) {
                return nlohmann::json{{"ok", true}, {"id", known->integer(0)}};
            }
        }
        db_.query(
               "INSERT INTO messages (sender, recipient, body, created, nonce)"
               " VALUES (?, ?, ?, ?, ?)")
            ->bind(user.name)
            .bind(to)
            .bind(body)
            .bind(now())
            .bind(nonce)
            .run();
        return nlohmann::json{{"ok", true}, {"id", db_.last_insert_rowid()}};
    });
}

void Store::check_file_recipient(const Account&, const std::string& to) {
    auto held = db_.lock();
    // add_file stores any recipient it is given, so groups and users who are not approved have to
    // be refused here beforehand.
    if (to.starts_with("group:")) throw Refusal(400, "Files go to one person at a time");
    const auto recipient = account(to);
    if (!recipient || recipient->status != "approved") throw Refusal(404, "No such user");
}

// Stores the file row, the content if it is passed, and the message announcing the offer, all in
// one transaction, so no offer appears without its file. File and message carry the same time.
nlohmann::json Store::add_file(const Account& user, const std::string& to, const std::string& name,
                               const std::string& file_id, std::uint64_t size,
                               const std::string& sha, const std::string* content) {
    return db_.transaction([&] {
        const double moment = now();
        db_.query(
               "INSERT INTO files (id, sender, recipient, name, size, sha, created)"
               " VALUES (?, ?, ?, ?, ?, ?, ?)")
            ->bind(file_id)
            .bind(user.name)
            .bind(to)
            .bind(name)
            .bind(static_cast<std::int64_t>(size))
            .bind(sha)
            .bind(moment)
            .run();
        // Without content only the file row is written; file_for_download then finds no content
        // and returns it empty along with the path under files_folder().
        if (content) {
            db_.query("INSERT INTO file_contents (id, content) VALUES (?, ?)")
                ->bind(file_id)
                .bind(*content)
                .run();
        }
        db_.query(
               "INSERT INTO messages (sender, recipient, body, created, file_id)"
               " VALUES (?, ?, ?, ?, ?)")
            ->bind(user.name)
            .bind(to)
            .bind("File offered: " + name)
            .bind(moment)
            .bind(file_id)
            .run();
        // The message is inserted last, so the row id returned is that of the message. An insert
        // added after it would change the meaning of "id".
        return nlohmann::json{
            {"ok", true}, {"file_id", file_id}, {"sha", sha}, {"id", db_.last_insert_rowid()}};
    });
}

StoredFile Store::file_for_download(const Account& user, const std::string& id) {
    const auto reader = db_.reader();
    const auto row = reader.query(
        "SELECT f.sender, f.recipient, f.size, f.sha, f.state, c.content FROM files f"
        " LEFT JOIN file_contents c ON c.id = f.id WHERE f.id = ?");
    // A file of other people gets the same answer as an unknown id, so the reply does not reveal
    // that it exists.
    if (!row->bind(id).step() || (row->text(0) != user.name && row->text(1) != user.name)) {
        throw Refusal(404, "No such file");
    }
    // The sender may fetch the file in any state; the recipient has to accept it first.
    if (row->text(0) != user.name && row->text(4) != "accepted") {
        throw Refusal(403, "Accept the file first");
    }
    return StoredFile{id, static_cast<std::uint64_t>(row->integer(2)), row->text(3),
                      files_folder() / id, row->optional_text(5)};
}

nlohmann::json Store::decide(const Account& user, const nlohmann::json& request) {
    const std::string id = required_text(request, "id");
    const std::string decision = required_text(request, "decision");
    if (decision != "accepted" && decision != "rejected") {
        throw Refusal(400, "The decision is accepted or rejected");
    }
    return db_.transaction([&] {
        {
            // Only the recipient may decide, and the sender gets the same 404 as a stranger. The
            // inner block ends the lookup before the update writes to the same table.
            const auto row = db_.query("SELECT recipient FROM files WHERE id = ?");
            if (!row->bind(id).step() || row->text(0) != user.name) {
                throw Refusal(404, "No such file");
            }
        }
        db_.query("UPDATE files SET state = ? WHERE id = ?")->bind(decision).bind(id).run();
        return nlohmann::json{{"ok", true}, {"id", id}, {"state", decision}};
    });
}

// Pages backwards from `before`, which is itself excluded, newest first. "next_before" is the id
// or number of the last item returned and goes into the next call; an empty page hands `before`
// back unchanged.
nlohmann::json Store::history(const Account& user, std::string_view kind, std::int64_t before,
                              int limit, const std::string& peer) {
    if (limit < 1 || limit > POLL_PAGE) throw Refusal(400, "The limit is 1 to 200");
    if (kind != "messages" && kind != "calls") throw Refusal(404, "Not found");
    auto held = db_.lock();
    nlohmann::json items = nlohmann::json::array();
    bool more = false;
    std::int64_t next = before;

    // A message without a file has a null f.name, and comparing null with <> would drop the row,
    // hence the explicit IS NULL.
    if (kind == "messages") {
        // Folder parts travel as hidden offers; the history shows what the users saw.
        std::string sql = std::string("SELECT ") + MESSAGE_COLUMNS + MESSAGE_JOINS +
                          " WHERE m.id < ?2 AND " + VISIBLE +
                          " AND (f.name IS NULL OR substr(f.name, 1, 14) <> ?3)";
        if (peer.starts_with("group:")) {
            sql += " AND m.recipient = ?4";
        } else if (!peer.empty()) {
            // A conversation with one person needs both directions. An empty peer adds no
            // condition and gives everything visible to the user.
            sql +=
                " AND ((m.sender = ?1 AND m.recipient = ?4) OR (m.sender = ?4 AND m.recipient = "
                "?1))";
        }
        sql += " ORDER BY m.id DESC LIMIT ?5";
        Statement rows(db_, sql.c_str());
        // Values are bound by position, so the peer is bound even when no condition uses ?4. The
        // limit asks for one row more than wanted: with 50, a 51st row only sets has_more and is
        // not returned.
        rows.bind(user.name).bind(before).bind(PART_PREFIX).bind(peer).bind(limit + 1);
        while (rows.step()) {
            if (static_cast<int>(items.size()) == limit) {
                more = true;
                break;
            }
            items.push_back(message_record(rows));
            next = rows.integer(0);
        }
    } else {
        std::string sql =
            "SELECT number, id FROM calls WHERE number < ?2 AND (caller = ?1 OR callee = ?1)";
        if (peer.starts_with("group:")) {
            // Gives an empty page for a group instead of a refusal.
            sql += " AND 0";  // calls are between two people only
        } else if (!peer.empty()) {
            sql += " AND (caller = ?3 OR callee = ?3)";
        }
        sql += " ORDER BY number DESC LIMIT ?4";
        Statement rows(db_, sql.c_str());
        rows.bind(user.name).bind(before).bind(peer).bind(limit + 1);
        std::vector<std::pair<std::int64_t, std::string>> found;
        while (rows.step())
            found.emplace_back(rows.integer(0), rows.text(1));
        // One time for the whole page, so all its call records are built against the same moment.
        const double moment = now();
        for (const auto& [number, id] : found) {
            if (static_cast<int>(items.size()) == limit) {
                more = true;
                break;
            }
            nlohmann::json record = call_record(id, moment);
            // The query returns only calls in which the user is caller or callee, so whoever is
            // not the caller was called.
            record["direction"] = record["caller"] == user.name ? "outgoing" : "incoming";
            record.erase("video");
            items.push_back(record);
            next = number;
        }
    }
    return {{"items", items}, {"next_before", next}, {"has_more", more}};
}

}  // namespace elmavor::testserver
