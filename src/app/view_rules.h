#pragma once
// The texts and rows the chat window shows, computed from records and rows alone, apart from
// any widget.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "elmavor/conversation/records.h"

namespace elmavor::app {

using conversation::Target;

// One row of the people list: its target key, three column texts and a colour tag
// ("room", "online" or "offline").
struct PeopleRow {
    QString key;
    QString name;
    QString group;
    QString status;
    QString tag;
    bool operator==(const PeopleRow&) const = default;
};

struct PeopleQuery {
    const std::vector<nlohmann::json>& user_rows;
    const std::vector<nlohmann::json>& group_rows;  // online only; ignored on the LAN
    bool lan = false;
    std::string me;
    QString search;
    // Position in the group filter: 0 is "All my groups", p the p-th group.
    int filter_position = 0;
};

std::vector<PeopleRow> people_rows(const PeopleQuery& query);

// "All my groups" followed by the group names in order.
QStringList group_filter_entries(const std::vector<nlohmann::json>& group_rows);

QString heading_text(const Target& target, const std::vector<nlohmann::json>& user_rows,
                     const std::vector<nlohmann::json>& group_rows, bool lan);

// The record's sender name (else its sender), " · " and its time in local time.
QString header_line(const nlohmann::json& record);
// What the conversation shows as a record's body: a folder offer reads
// "Folder offered: {name}", everything else its body.
QString body_text(const nlohmann::json& record);

// size ÷ 1024 with one decimal, a tie going to the even tenth ("0.2" for 256 bytes).
QString kib_text(const nlohmann::json& size);
// The download window's row: label, then size (or " — direct folder").
QString offer_row(const nlohmann::json& record);
// The offers list entry: offer_row and the state in brackets.
QString offer_entry(const nlohmann::json& record);

// The notification for a LAN record that is neither own nor a part message.
QString lan_notification(const nlohmann::json& record);
// The notification for a server record that is neither own nor a part message.
QString online_notification(const nlohmann::json& record);

// "group:" followed by the group row's id.
std::string group_target(const nlohmann::json& group);
// The conversations an online session can choose: every user's name and "group:{id}" of
// every group.
std::vector<std::string> online_targets(const std::vector<nlohmann::json>& user_rows,
                                        const std::vector<nlohmann::json>& group_rows);

// done × 100 ÷ total as a whole percent, a tie going to the even one.
int progress_percent(std::int64_t done, std::int64_t total);

}  // namespace elmavor::app
