#pragma once
// Rules the views apply to message records (one chat message or file offer, both modes).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace elmavor::conversation {

using Target = std::optional<std::string>;  // "*", "group:{id}", a user name or device id

// Whether the record is part of the conversation that `target` names: by recipient for the
// LAN room and groups, by the pair {sender, recipient} = {target, me} otherwise; nothing
// belongs when no target is chosen.
bool belongs(const nlohmann::json& record, const Target& target, const std::string& me);

// A hidden offer carrying one file of a direct folder transfer (its name begins with the
// part prefix): stored, but never shown, listed or notified.
bool part_message(const nlohmann::json& record);

// An offer whose name ends with the folder suffix: the index of a transferred folder.
bool folder_offer_record(const nlohmann::json& record);

// Sent by this user or device; never notifies.
bool own_record(const nlohmann::json& record, const std::string& me);

// A record with a non-empty file id addressed to `me`: listed for saving or rejecting.
bool incoming_offer(const nlohmann::json& record, const std::string& me);

// The record's text field, or "" when it is missing, null or not text.
std::string text_field(const nlohmann::json& record, const char* key);

}  // namespace elmavor::conversation
