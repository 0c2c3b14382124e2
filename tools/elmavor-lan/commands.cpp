/*
 * Turns one line of JSON text into one call on the LAN engine, and the outcome into one JSON
 * object. run_command() parses the line, copies the tag and the command name into the reply and
 * hands over to run(), which picks a branch by name and reads its fields through field(), text()
 * and optional_text(). These helpers report a bad field by throwing, and run_command() catches, so
 * a branch in run() needs no error handling of its own. Nothing is kept here between calls: what
 * lasts is in the engine and in the caller's `quit`.
 */
#include "commands.h"

#include "elmavor/core/errors.h"
#include "elmavor/core/json_nesting.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/uuid.h"

namespace elmavor::tool {

using nlohmann::json;

// The command names and fields here are matched by hand in run(), and the default ports repeat
// lan::TCP_PORT and lan::UDP_PORT, which main() uses; a change on one side must be made on the
// other.
const char* const USAGE = R"(Usage: elmavor-lan [options]

Runs one Elmavor LAN engine without a window. Reads one JSON command per line on standard
input and writes one JSON line per result and per engine event on standard output.

Options:
  --home DIR        application home (default: the user's Elmavor folder); the engine keeps
                    its identity and store in DIR/lan
  --name NAME       device name shown to other PCs (default: the host name)
  --tcp-port N      session port (default 24445; 0 picks a free port)
  --udp-port N      discovery port (default 24446)
  --help            this text

The engine starts inactive: it listens for other PCs but announces, accepts and delivers
nothing until "activate". The first line written is
  {"event": "ready", "id": ..., "name": ..., "port": ..., "udp_port": ...}

Commands ("tag" is optional in every command and is echoed in its reply):
  {"command": "activate"}                     enter LAN mode
  {"command": "deactivate"}                   leave LAN mode
  {"command": "identity"}                     id, name, port, udp_port, active and
                                              "announcement", the text this device
                                              broadcasts
  {"command": "announce", "data": S, "address": A}
                                              handle S as an announcement received from
                                              address A (to introduce devices that cannot
                                              hear each other's broadcasts)
  {"command": "peers", "include_offline": B}  known devices (default: online ones only)
  {"command": "history"}                      every stored message record
  {"command": "send", "target": T, "text": S, "nonce": N}
                                              T is "*" (every known device) or a device
                                              id; N is an optional UUID (a new one by
                                              default; reuse it to retry the same message)
  {"command": "offer", "path": P, "target": ID, "name": S}
                                              offer a file to one device; "name" is
                                              optional and replaces the file's own name
  {"command": "download", "message": R, "destination": P}
  {"command": "download", "id": I, "destination": P}
                                              fetch the file of a received offer: the
                                              record R itself, or the id of a stored one
  {"command": "flush"}                        run one delivery pass now
  {"command": "close"}                        stop the engine and exit

Replies: {"command": ..., "ok": true, "result": ...}
         {"command": ..., "ok": false, "error": "message"}
Events:  {"event": "lan-message", "record": {...}}
         {"event": "lan-delivery", "record": {...}}
End of input closes the engine as "close" does.
)";

namespace {

// The reference points into `command`, so it is good only while that object lives and stays
// unchanged.
const json& field(const json& command, const char* key) {
    const auto found = command.find(key);
    if (found == command.end()) throw InvalidValue(std::string("Missing \"") + key + "\"");
    return *found;
}

std::string text(const json& command, const char* key) {
    const json& value = field(command, key);
    if (!value.is_string()) throw InvalidValue(std::string("\"") + key + "\" must be a text");
    return value.get<std::string>();
}

// A missing field and an explicit null both give an empty text, so callers cannot tell them from
// "". A value of another type, such as 5, is still an error.
std::string optional_text(const json& command, const char* key) {
    const auto found = command.find(key);
    if (found == command.end() || found->is_null()) return {};
    if (!found->is_string()) throw InvalidValue(std::string("\"") + key + "\" must be a text");
    return found->get<std::string>();
}

// Scans the history from its start and returns a copy of the first match. A record without an "id"
// compares as null, which equals no text, so it is passed over.
json stored_offer(lan::Engine& engine, const std::string& id) {
    for (const json& record : engine.history()) {
        if (record.value("id", json()) == id) return record;
    }
    throw InvalidValue("No stored message with that id");
}

// Returns the value for "result"; commands with nothing to report return null, so a successful
// reply still has that key. Failures leave by exception.
json run(lan::Engine& engine, const std::string& name, const json& command, bool& quit) {
    if (name == "activate" || name == "deactivate") {
        engine.active = name == "activate";
        return nullptr;
    }
    if (name == "identity") {
        return {{"id", engine.id()},
                {"name", engine.name()},
                {"port", engine.port()},
                {"udp_port", engine.udp_port()},
                {"active", engine.active.load()},
                {"announcement", engine.announcement()}};
    }
    if (name == "announce") {
        engine.announce(text(command, "data"), text(command, "address"));
        return nullptr;
    }
    if (name == "peers") {
        // Unlike the text fields, a wrong type is no error here: "include_offline": 1 counts as
        // false and lists online devices only.
        const auto flag = command.find("include_offline");
        const bool include_offline =
            flag != command.end() && flag->is_boolean() && flag->get<bool>();
        return engine.list_peers(include_offline);
    }
    if (name == "history") return engine.history();
    if (name == "send") {
        // The nonce is settled before the send and returned with the result, so the caller can
        // repeat the same message. A failed send returns only the error, so a caller that wants to
        // retry after a failure has to supply its own nonce.
        std::string nonce = optional_text(command, "nonce");
        if (nonce.empty()) nonce = uuid4();
        json result = engine.send(text(command, "target"), text(command, "text"), nonce);
        result["nonce"] = nonce;
        return result;
    }
    if (name == "offer") {
        return engine.offer(utf8_path(text(command, "path")), text(command, "target"), {},
                            optional_text(command, "name"));
    }
    if (name == "download") {
        // "message" wins when both fields are given, and "id" is then not read. A null "message"
        // still counts as present and is refused below instead of falling back to "id".
        const json message = command.contains("message")
                                 ? field(command, "message")
                                 : stored_offer(engine, text(command, "id"));
        if (!message.is_object()) throw InvalidValue("\"message\" must be a record");
        return engine.download(message, utf8_path(text(command, "destination")));
    }
    if (name == "flush") {
        engine.flush_queue();
        return nullptr;
    }
    if (name == "close") {
        engine.close();
        // Set only once close() has returned: if it throws, the caller gets an error reply and
        // goes on reading commands.
        quit = true;
        return nullptr;
    }
    throw InvalidValue("Unknown command: " + name);
}

}  // namespace

json run_command(lan::Engine& engine, const std::string& line, bool& quit) {
    json reply = {{"ok", false}};
    try {
        // Commands are shallow; a line nested thousands deep would exhaust the stack when
        // its value is copied, written or freed.
        const json command = parse_with_nesting_limit(line, 32, "A command nests too deeply");
        // Checked before any lookup, since find() on an array or a number finds nothing and would
        // report a missing "command" instead.
        if (!command.is_object()) throw InvalidValue("A command is a JSON object");
        // Copied before the command is examined, so that later errors, even a missing "command",
        // can be matched to their request. The tag may be any JSON value. Text that fails to parse
        // gets a reply without one.
        if (const auto tag = command.find("tag"); tag != command.end()) reply["tag"] = *tag;
        const std::string name = text(command, "command");
        reply["command"] = name;
        reply["result"] = run(engine, name, command, quit);
        reply["ok"] = true;
    } catch (const std::exception& error) {
        reply.erase("result");
        reply["error"] = error.what();
    }
    return reply;
}

json event_line(const std::string& kind, const json& record) {
    return {{"event", kind}, {"record", record}};
}

}  // namespace elmavor::tool
