#pragma once
// The commands of elmavor-lan: one JSON object in, one JSON object out.

#include <nlohmann/json.hpp>
#include <string>

#include "elmavor/lan/engine.h"

namespace elmavor::tool {

// What --help prints: the options and every command with its fields.
extern const char* const USAGE;

// Runs one command line against the engine. The reply echoes "command" (and "tag" when the
// command has one) and holds "ok"; a failure gives "ok": false and "error" with the
// failure's message. Never throws. Sets `quit` for "close".
nlohmann::json run_command(lan::Engine& engine, const std::string& line, bool& quit);

// An engine event as one output object: {"event": kind, "record": value}.
nlohmann::json event_line(const std::string& kind, const nlohmann::json& record);

}  // namespace elmavor::tool
