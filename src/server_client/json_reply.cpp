/*
 * Gathers a reply's pieces under a size limit, parses the whole, picks the server's error message
 * out of it, and writes values back as JSON text.
 */
#include "json_reply.h"

#include "elmavor/core/errors.h"

namespace elmavor::server_client {

void append_reply(std::string& reply, std::string_view piece) {
    // Checked before appending, so the text never grows past the limit; exactly MAX_REPLY bytes
    // still pass.
    if (reply.size() + piece.size() > MAX_REPLY)
        throw InvalidValue("The server's reply is too large");
    reply.append(piece);
}

nlohmann::json parse_json(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        // "[json.exception.parse_error.101] parse error at ...": the tag is for developers.
        std::string message = error.what();
        if (message.starts_with('[')) {
            // Without a closing "] " the message stays whole; the + 2 drops those two characters
            // along with the tag.
            if (const auto end = message.find("] "); end != std::string::npos) {
                message.erase(0, end + 2);
            }
        }
        throw InvalidValue(message);
    }
}

std::string error_text(const nlohmann::json& reply, const std::string& fallback) {
    if (reply.is_object()) {
        const auto found = reply.find("error");
        if (found != reply.end() && found->is_string() && !found->get<std::string>().empty()) {
            return found->get<std::string>();
        }
    }
    return fallback;
}

std::string dump_json(const nlohmann::ordered_json& value) {
    // The -1 means no line breaks or indentation.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace elmavor::server_client
