/*
 * Turns a JSON object into a length-prefixed frame on a byte stream and back. Writing encodes and
 * checks the size before the first byte goes out; reading takes the prefix, bounds it, then
 * fetches and parses the body. Nothing is kept between calls, so reads must stay aligned to frame
 * starts.
 */
#include "elmavor/lan/framing.h"

#include "elmavor/core/errors.h"
#include "elmavor/core/json_nesting.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/constants.h"

namespace elmavor::lan {

std::string read_exact(ByteStream& stream, std::size_t n) {
    std::string data(n, '\0');
    std::size_t have = 0;
    // One read may deliver fewer bytes than asked for, so each pass requests only the rest; n = 0
    // never touches the stream.
    while (have < n) {
        const std::size_t got = stream.read_some(data.data() + have, n - have);
        if (got == 0) throw ConnectionError("LAN connection interrupted");
        have += got;
    }
    return data;
}

void packet(ByteStream& stream, const nlohmann::json& value) {
    const std::string body = canonical(value);
    if (body.size() > MAX_PACKET) throw InvalidValue("LAN request too large");
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    // Most significant byte first: a 300-byte body gets the prefix 00 00 01 2C.
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame += body;
    stream.write_all(frame.data(), frame.size());
}

nlohmann::json read_packet(ByteStream& stream) {
    const std::string prefix = read_exact(stream, 4);
    std::uint32_t n = 0;
    for (unsigned char c : prefix)
        n = (n << 8) | c;
    // Checked before the body is read, so an announced length never sizes a buffer beyond
    // MAX_PACKET. The shortest object, {}, takes 2 bytes.
    if (n < 2 || n > MAX_PACKET) throw InvalidValue("Invalid LAN packet");
    const std::string body = read_exact(stream, n);
    // A hostile peer could nest tens of thousands of levels inside 64 KiB; the recursive
    // encoder that verifies signatures must never see that.
    nlohmann::json value = parse_with_nesting_limit(body, 32, "Invalid LAN packet");
    if (!value.is_object()) throw InvalidValue("Invalid LAN object");
    return value;
}

}  // namespace elmavor::lan
