#pragma once
// Packets: a 4-byte big-endian length n (2..65536) followed by n bytes of the canonical
// encoding of one JSON object. Used over the TLS sessions between peers.

#include <nlohmann/json.hpp>
#include <string>

#include "elmavor/net/byte_stream.h"

namespace elmavor::lan {

// The framing runs over any byte stream: TLS sessions, in-memory test streams.
using net::ByteStream;

// Exactly n bytes; ConnectionError "LAN connection interrupted" when the stream ends first.
std::string read_exact(ByteStream& stream, std::size_t n);

// Writes `value` as one packet; InvalidValue "LAN request too large" (nothing written)
// when its encoding exceeds 65536 bytes.
void packet(ByteStream& stream, const nlohmann::json& value);

// Reads one packet. InvalidValue "Invalid LAN packet" for a length outside 2..65536 (the
// body is not read), the parser's message for a body that is not JSON, "Invalid LAN
// object" for JSON that is not an object.
nlohmann::json read_packet(ByteStream& stream);

}  // namespace elmavor::lan
