// Discovery: the announcement, the broadcast and discovery loops and the peer table.
#include <algorithm>
#include <cmath>
#include <set>

#include "elmavor/core/errors.h"
#include "elmavor/lan/address.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/engine.h"
#include "elmavor/lan/text.h"
#include "elmavor/lan/values.h"
#include "elmavor/platform/network.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;

bool device_id_text(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // Uppercase digits are refused, so one id has one spelling and ids can be compared as plain
    // strings.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool device_name(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    const std::size_t length = code_points(text);
    // Counts code points, not bytes: 48 Cyrillic letters take 96 bytes and still pass.
    return length >= 1 && length <= NAME_LIMIT && !has_control(text);
}

}  // namespace

std::string Engine::announcement() const {
    return canonical(
        {{"active", true}, {"app", PROTOCOL}, {"id", id_}, {"name", name_}, {"port", port()}});
}

void Engine::announce(std::string_view raw, const std::string& address) {
    // Size and source are checked before parsing, so an oversized datagram costs no JSON work.
    if (!local_ip(address) || raw.size() > ANNOUNCE_LIMIT) return;
    // The last argument turns parse exceptions off; malformed input comes back as a discarded
    // value.
    const json value = json::parse(raw.begin(), raw.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    const auto app = value.find("app");
    const auto active_flag = value.find("active");
    if (app == value.end() || *app != PROTOCOL) return;
    if (active_flag == value.end() || !truthy(*active_flag)) return;
    const auto id = value.find("id");
    const auto name = value.find("name");
    const auto port = value.find("port");
    if (id == value.end() || name == value.end() || port == value.end()) return;
    if (!device_id_text(*id) || !device_name(*name)) return;
    // The range is checked on the JSON number, before it is narrowed to int: 4294972296 is refused
    // here and cannot wrap round to 5000.
    if (!port->is_number_integer() || *port < 1024 || *port > 65535) return;
    // A broadcast also reaches its own sender, which must not list itself as a peer.
    if (*id == id_) return;

    Peer entry{
        id->get<std::string>(), name->get<std::string>(), address, port->get<int>(), now(), false};
    {
        std::lock_guard guard(lock_);
        // Pruning waits until the limit is passed: with 512 entries a new device still gets in as
        // the 513th, and the next announcement then clears out the silent ones.
        if (peers_.size() > PEER_LIMIT) {
            const double now_time = entry.seen;
            std::erase_if(peers_, [&](const Peer& peer) {
                const bool silent = now_time - peer.seen >= ONLINE_WINDOW;
                // Dropped along with the peer, or the map would keep devices that the table no
                // longer holds.
                if (silent) device_rows_.erase(peer.id);
                return silent;
            });
        }
        if (peers_.size() > PEER_LIMIT) return;
        const auto known = std::find_if(peers_.begin(), peers_.end(),
                                        [&](const Peer& peer) { return peer.id == entry.id; });
        bool changed = true;
        if (known == peers_.end()) {
            peers_.push_back(entry);
        } else {
            // The time is left out of the comparison, since it differs with nearly every
            // announcement.
            changed =
                known->name != entry.name || known->ip != entry.ip || known->port != entry.port;
            *known = entry;
        }
        const auto written = device_rows_.find(entry.id);
        // With a row written at 100.0, unchanged announcements at 104 and 108 only refresh the
        // table; the one at 112 writes again. The absolute difference lets a clock set far back
        // cause a write at once, where a signed one would hold rows back until the clock caught
        // up.
        if (!changed && written != device_rows_.end() &&
            std::abs(entry.seen - written->second) < DEVICE_ROW_INTERVAL) {
            return;
        }
        // Marked before the write, while the lock is held, so a second announcement handled
        // meanwhile does not write the same row. The handler below takes the mark back if the
        // write fails.
        device_rows_[entry.id] = entry.seen;
    }
    try {
        // Runs with lock_ released: a commit may wait for the disk or another connection, and
        // list_peers() and peer() would wait with it.
        db([&](Database& store) {
            store.run("INSERT OR REPLACE INTO devices (id, name, ip, port) VALUES (?, ?, ?, ?)",
                      entry.id, entry.name, entry.ip, entry.port);
        });
    } catch (const std::exception&) {
        // The entry is in the table already; the next announcement, about four seconds
        // later, writes the row again.
        std::lock_guard guard(lock_);
        device_rows_.erase(entry.id);
    }
}

std::vector<Peer> Engine::list_peers(bool include_offline) const {
    const double now_time = now();
    std::vector<Peer> out;
    std::lock_guard guard(lock_);
    for (const Peer& entry : peers_) {
        const bool online = now_time - entry.seen < ONLINE_WINDOW;
        if (!online && !include_offline) continue;
        out.push_back(entry);
        // Set on the copy alone; the table's own entry stays as it was.
        out.back().online = online;
    }
    return out;
}

Peer Engine::peer(const std::string& fid) const {
    Peer copy;
    {
        std::lock_guard guard(lock_);
        const auto found = std::find_if(peers_.begin(), peers_.end(),
                                        [&](const Peer& entry) { return entry.id == fid; });
        if (found != peers_.end()) copy = *found;
    }
    // An unknown device leaves the copy with its empty id. One loaded from the store has a time of
    // 0, so it counts as offline until it is heard.
    if (copy.id.empty() || now() - copy.seen > ONLINE_WINDOW) {
        throw InvalidValue("LAN recipient is offline");
    }
    return copy;
}

void Engine::broadcast_loop() {
    while (!stop_.is_set()) {
        // While LAN mode is off the loop keeps turning, so switching it on takes effect by the
        // next round without a new thread.
        if (active) {
            try {
                const std::string datagram = announcement();
                // A set, because two interfaces may share a broadcast address, which should get
                // the datagram once. The limited broadcast stays even when the interfaces cannot
                // be listed.
                std::set<std::string> destinations{"255.255.255.255"};
                if (const auto interfaces = platform::ipv4_interfaces()) {
                    for (const auto& item : *interfaces) {
                        // Loopback needs its own test, since local_ip() accepts it.
                        if (item.broadcast && local_ip(item.address) &&
                            !item.address.starts_with("127.")) {
                            destinations.insert(*item.broadcast);
                        }
                    }
                }
                for (const auto& destination : destinations) {
                    try {
                        udp_->send_to(datagram.data(), datagram.size(), destination, udp_port_);
                    } catch (const platform::SocketError&) {
                        // this network is unreachable; the others still get it
                    }
                }
            } catch (const std::exception&) {
                // nothing to announce this round
            }
        }
        // Waits on the stop signal instead of sleeping, so setting it ends the loop without
        // sitting out the interval.
        stop_.wait(LOOP_INTERVAL);
    }
}

void Engine::discovery_loop() {
    std::string buffer(DATAGRAM_BUFFER, '\0');
    while (!stop_.is_set()) {
        std::optional<platform::Datagram> datagram;
        try {
            // Returns empty-handed after SOCKET_WAIT, so the stop flag is looked at about every
            // second even on a silent network.
            datagram = udp_->receive_from(buffer.data(), buffer.size(), SOCKET_WAIT);
        } catch (const platform::SocketError&) {
            return;  // the socket was closed
        }
        if (!datagram || datagram->truncated || stop_.is_set()) continue;
        // The view points into the buffer that the next datagram overwrites; announce() copies
        // what it keeps.
        announce(std::string_view(buffer.data(), datagram->size), datagram->address);
    }
}

}  // namespace elmavor::lan
