#pragma once
// Reading the JSON replies of the server.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace elmavor::server_client {

// JSON replies are read whole; a server sending more than this is refused.
constexpr std::size_t MAX_REPLY = 64 * 1048576;

void append_reply(std::string& reply, std::string_view piece);

// The parsed text; a text that is not JSON fails with an InvalidValue carrying the
// parser's own message.
nlohmann::json parse_json(const std::string& text);

// The reply's non-empty "error" text, else `fallback`.
std::string error_text(const nlohmann::json& reply, const std::string& fallback);

// Compact JSON; text that is not valid UTF-8 is sent with replacement characters.
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace elmavor::server_client
