// announce over arbitrary datagrams from a LAN and a global address: it never fails, and
// every entry it lets into the peer table obeys the acceptance rules.

#include <cstdint>
#include <string>

#include "elmavor/lan/address.h"
#include "elmavor/lan/text.h"
#include "lan_fuzz_support.h"

namespace {

bool valid(const elmavor::lan::Peer& peer) {
    const bool id_ok =
        peer.id.size() == 64 && peer.id.find_first_not_of("0123456789abcdef") == std::string::npos;
    const std::size_t name_length = elmavor::code_points(peer.name);
    return id_ok && name_length >= 1 && name_length <= elmavor::lan::NAME_LIMIT &&
           !elmavor::lan::has_control(peer.name) && peer.port >= 1024 && peer.port <= 65535 &&
           elmavor::lan::local_ip(peer.ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const sources[] = {"192.168.1.20", "10.0.0.7", "8.8.8.8", "100.64.0.1"};
    auto& engine = *elmavor::fuzzing::fuzz_engine().engine;
    const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        engine.announce(raw, sources[data[0] % 4]);
    } catch (...) {
        __builtin_trap();  // announce must never fail
    }
    for (const auto& peer : engine.list_peers(true)) {
        if (!valid(peer) || peer.id == engine.id()) __builtin_trap();
    }
    if (engine.list_peers(true).size() > elmavor::lan::PEER_LIMIT + 1) __builtin_trap();
    return 0;
}
