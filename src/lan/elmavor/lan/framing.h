#pragma once
// Packets: a 4-byte big-endian length n (2..65536) followed by n bytes of the canonical
// encoding of one JSON object. Used over the TLS sessions between peers.

#include <nlohmann/json.hpp>
#include <string>

namespace elmavor::lan {

// A byte stream the framing runs over. TLS sessions and in-memory test streams implement it.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Receives at most `size` bytes; 0 means the peer closed the stream. A time-out raises
    // TimeoutError, a broken stream ConnectionError.
    virtual std::size_t read_some(void* data, std::size_t size) = 0;
    // Sends all bytes or raises.
    virtual void write_all(const void* data, std::size_t size) = 0;
};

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
