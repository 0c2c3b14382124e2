/*
 * Answers yes-or-no questions about a JSON message record from its text fields, keeping no state
 * and changing nothing. Sender, recipient and file id are read through text_field, so a record
 * that is malformed gives empty strings rather than an exception; the two file name checks are
 * left to the transfers helpers.
 */
#include "elmavor/conversation/records.h"

#include "elmavor/transfers/constants.h"
#include "elmavor/transfers/names.h"

namespace elmavor::conversation {

std::string text_field(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool belongs(const nlohmann::json& record, const Target& target, const std::string& me) {
    if (!target) return false;
    const std::string recipient = text_field(record, "recipient");
    // The sender plays no part here: a record from anyone to "group:7" belongs to target
    // "group:7", while a direct message from a group member does not.
    if (*target == "*" || target->starts_with("group:")) return recipient == *target;
    const std::string sender = text_field(record, "sender");
    // {sender, recipient} == {target, me} as sets (a note to oneself has both equal).
    return (sender == *target && recipient == me) || (sender == me && recipient == *target);
}

bool part_message(const nlohmann::json& record) {
    return transfers::offer_filename(record).starts_with(transfers::PART_PREFIX);
}

bool folder_offer_record(const nlohmann::json& record) {
    return transfers::folder_offer(record);
}

bool own_record(const nlohmann::json& record, const std::string& me) {
    return text_field(record, "sender") == me;
}

bool incoming_offer(const nlohmann::json& record, const std::string& me) {
    return !text_field(record, "file_id").empty() && text_field(record, "recipient") == me;
}

}  // namespace elmavor::conversation
