/*
 * Turns loosely typed JSON rows and records into the strings, people rows and target keys of the
 * chat window. The helpers at the top absorb missing or mistyped fields, so the public functions
 * work on plain text, flags and byte counts. Target keys tie the functions together: "*" is the
 * LAN room, "group:" plus an id is a group, and anything else is a user name. people_rows and
 * online_targets build such keys, and heading_text takes them apart again. No state is kept
 * between calls, so the functions need no particular order.
 */
#include "view_rules.h"

#include "elmavor/core/local_time.h"
#include "elmavor/transfers/names.h"

namespace elmavor::app {
namespace {

using conversation::text_field;

// A text field; a whole number (a server may send group ids as numbers) as its digits.
QString text_of(const nlohmann::json& record, const char* key) {
    if (record.is_object()) {
        const auto it = record.find(key);
        // An id sent as 7 and one sent as "7" both become "7", so ids can be compared as text
        // whichever form the server used.
        if (it != record.end() && it->is_number_integer())
            return QString::fromStdString(it->dump());
    }
    return QString::fromStdString(text_field(record, key));
}

// The person's shown name: "display" when the row has one, else "name".
QString shown_name(const nlohmann::json& row) {
    const QString display = text_of(row, "display");
    return display.isEmpty() ? text_of(row, "name") : display;
}

// Only a JSON true counts as online; a missing flag, 1 or "true" reads as offline.
bool online_flag(const nlohmann::json& row) {
    const auto it = row.find("online");
    return it != row.end() && it->is_boolean() && it->get<bool>();
}

// The pointer refers into `row`, so it is valid only as long as the row is; null when "groups" is
// absent or no array.
const nlohmann::json* groups_of(const nlohmann::json& row) {
    const auto it = row.find("groups");
    return it != row.end() && it->is_array() ? &*it : nullptr;
}

// Half-to-even division of non-negative numbers.
std::int64_t divide_even(std::int64_t numerator, std::int64_t denominator) {
    std::int64_t quotient = numerator / denominator;
    // Doubling the remainder finds a tie without fractions: 2560 / 1024 leaves 512, a tie, and the
    // even 2 stays; 3584 / 1024 ties at 3 and goes up to 4.
    const std::int64_t twice_rest = 2 * (numerator % denominator);
    if (twice_rest > denominator || (twice_rest == denominator && quotient % 2 != 0)) ++quotient;
    return quotient;
}

// A fractional size is cut toward zero, and a value that is no number counts as 0 bytes.
std::int64_t whole_bytes(const nlohmann::json& size) {
    if (size.is_number_integer()) return size.get<std::int64_t>();
    if (size.is_number_float()) return static_cast<std::int64_t>(size.get<double>());
    return 0;
}

}  // namespace

// Room rows come first, then people, each in the order of the input rows. The search text narrows
// only the people; rooms stay listed.
std::vector<PeopleRow> people_rows(const PeopleQuery& query) {
    std::vector<PeopleRow> rows;
    const QString needle = query.search.trimmed().toLower();
    const nlohmann::json* chosen = nullptr;
    if (query.lan) {
        rows.push_back({"*", "LAN common room", "LAN", "Room", "room"});
    } else {
        const int groups = static_cast<int>(query.group_rows.size());
        // Position 1 is index 0. A position outside the list leaves `chosen` null, which acts like
        // "All my groups".
        if (query.filter_position >= 1 && query.filter_position <= groups)
            chosen = &query.group_rows[static_cast<std::size_t>(query.filter_position - 1)];
        for (const auto& group : query.group_rows) {
            // Compares addresses, not ids, so exactly the row picked in the filter is kept.
            if (chosen != nullptr && &group != chosen) continue;
            const QString name = text_of(group, "name");
            rows.push_back({"group:" + text_of(group, "id"), "# " + name, name, "Room", "room"});
        }
    }
    const QString chosen_id = chosen != nullptr ? text_of(*chosen, "id") : QString();
    for (const auto& person : query.user_rows) {
        if (!person.is_object() || text_field(person, "name") == query.me) continue;
        const QString shown = shown_name(person);
        // The search looks at the shown name alone: someone with a "display" is not found by a
        // differing "name".
        if (!needle.isEmpty() && !shown.toLower().contains(needle)) continue;
        QStringList shared;
        bool in_chosen = false;
        if (const auto* groups = groups_of(person)) {
            // Runs on after a match, because the group column lists all of the person's groups,
            // not just the chosen one.
            for (const auto& group : *groups) {
                shared << text_of(group, "name");
                if (chosen != nullptr && text_of(group, "id") == chosen_id) in_chosen = true;
            }
        }
        if (chosen != nullptr && !in_chosen) continue;
        const QString group = !shared.isEmpty() ? shared.join(", ")
                              : query.lan       ? QStringLiteral("LAN")
                                                : QStringLiteral("—");
        const bool online = online_flag(person);
        rows.push_back({text_of(person, "name"), shown, group, online ? "Online" : "Offline",
                        online ? "online" : "offline"});
    }
    return rows;
}

// Each group row gets an entry, even one with an empty name, so that an entry's index stays usable
// as PeopleQuery::filter_position.
QStringList group_filter_entries(const std::vector<nlohmann::json>& group_rows) {
    QStringList entries{QStringLiteral("All my groups")};
    for (const auto& group : group_rows)
        entries << text_of(group, "name");
    return entries;
}

QString heading_text(const Target& target, const std::vector<nlohmann::json>& user_rows,
                     const std::vector<nlohmann::json>& group_rows, bool lan) {
    if (!target) return QStringLiteral("Select a user or group");
    if (*target == "*") return QStringLiteral("LAN common room");
    if (target->starts_with("group:")) {
        // Skips the six characters of "group:", so "group:12" looks up id "12".
        const QString id = QString::fromStdString(target->substr(6));
        for (const auto& group : group_rows) {
            if (text_of(group, "id") == id) return "# " + text_of(group, "name");
        }
        return QStringLiteral("# Group");
    }
    for (const auto& person : user_rows) {
        if (text_field(person, "name") != *target) continue;
        if (online_flag(person)) return shown_name(person) + " · Online";
        return shown_name(person) + (lan ? " · Offline" : " · Offline — queued on server");
    }
    // A target without a user row is shown by its raw key and treated as offline.
    return QString::fromStdString(*target) + (lan ? " · Offline" : " · Offline — queued on server");
}

QString header_line(const nlohmann::json& record) {
    QString name = text_of(record, "sender_name");
    if (name.isEmpty()) name = text_of(record, "sender");
    const auto created = record.find("created");
    const double when =
        created != record.end() && created->is_number() ? created->get<double>() : 0.0;
    return name + " · " + QString::fromStdString(format_local_time(when));
}

QString body_text(const nlohmann::json& record) {
    // The label's first 8 characters, the length of "Folder: ", are cut off, so this depends on
    // offer_label starting folder labels that way.
    if (transfers::folder_offer(record))
        return "Folder offered: " + QString::fromStdString(transfers::offer_label(record))
                                        .mid(QStringLiteral("Folder: ").size());
    return text_of(record, "body");
}

QString kib_text(const nlohmann::json& size) {
    const std::int64_t bytes = whole_bytes(size);
    const std::int64_t magnitude = bytes < 0 ? -bytes : bytes;
    // Works in tenths of a KiB on the magnitude, since divide_even takes no negatives: 1536 bytes
    // give 15, shown as "1.5". The sign is added afterwards, and dropped when the result rounds to
    // 0.0.
    const std::int64_t tenths = divide_even(magnitude * 10, 1024);
    return QStringLiteral("%1%2.%3")
        .arg(bytes < 0 && tenths != 0 ? "-" : "")
        .arg(tenths / 10)
        .arg(tenths % 10);
}

QString offer_row(const nlohmann::json& record) {
    const auto size = record.find("size");
    const QString amount =
        transfers::folder_offer(record)
            ? QStringLiteral(" — direct folder")
            : " — " + kib_text(size != record.end() ? *size : nlohmann::json(0)) + " KiB";
    return QString::fromStdString(transfers::offer_label(record)) + amount;
}

QString offer_entry(const nlohmann::json& record) {
    return offer_row(record) + " [" + text_of(record, "state") + "]";
}

QString lan_notification(const nlohmann::json& record) {
    QString name = text_of(record, "sender_name");
    if (name.isEmpty()) name = QStringLiteral("LAN device");
    const QString kind = text_field(record, "file_id").empty() ? QStringLiteral("Message: ")
                                                               : QStringLiteral("File received: ");
    // The first 80 characters, counted as code points.
    const std::u32string body = text_of(record, "body").toStdU32String();
    // Cutting in UTF-32 keeps a character outside the 16-bit range whole, where a cut in QString's
    // UTF-16 units could split its surrogate pair.
    return kind + name + " — " + QString::fromStdU32String(body.substr(0, 80));
}

QString online_notification(const nlohmann::json& record) {
    QString name = text_of(record, "sender_name");
    if (name.isEmpty()) name = text_of(record, "sender");
    const QString kind = text_field(record, "file_id").empty()
                             ? QStringLiteral("Message from ")
                             : QStringLiteral("File received from ");
    // A filename replaces the body with the uncut offer label, while the wording before it depends
    // on "file_id" alone.
    if (!text_field(record, "filename").empty())
        return kind + name + ": " + QString::fromStdString(transfers::offer_label(record));
    // The first 100 characters, counted as code points.
    const std::u32string body = text_of(record, "body").toStdU32String();
    return kind + name + ": " + QString::fromStdU32String(body.substr(0, 100));
}

std::string group_target(const nlohmann::json& group) {
    return "group:" + text_of(group, "id").toStdString();
}

// Unlike people_rows, this does not leave out the user's own name.
std::vector<std::string> online_targets(const std::vector<nlohmann::json>& user_rows,
                                        const std::vector<nlohmann::json>& group_rows) {
    std::vector<std::string> keys;
    for (const auto& person : user_rows)
        keys.push_back(text_of(person, "name").toStdString());
    for (const auto& group : group_rows)
        keys.push_back(group_target(group));
    return keys;
}

int progress_percent(std::int64_t done, std::int64_t total) {
    // Keeps the divisor positive, so 0 of 0 gives 0. There is no upper cap: `done` above `total`
    // gives more than 100. Ties: 1 of 8 is 12, 3 of 8 is 38.
    if (total < 1) total = 1;
    if (done < 0) done = 0;
    return static_cast<int>(divide_even(done * 100, total));
}

}  // namespace elmavor::app
