#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace elmavor::lan {

constexpr std::uint16_t TCP_PORT = 24445;      // TLS session listener
constexpr std::uint16_t UDP_PORT = 24446;      // discovery announcements
constexpr std::int64_t MAX_FILE = 2147483648;  // largest offered file, inclusive
constexpr std::size_t MAX_PACKET = 65536;      // largest packet body

constexpr const char* PROTOCOL = "ElmavorLAN2";  // the "app" tag of every announcement
constexpr std::size_t NAME_LIMIT = 48;           // characters of a device name
constexpr double ONLINE_WINDOW = 25.0;           // seconds a device counts as online
constexpr std::size_t PEER_LIMIT = 512;          // the peer table prunes above this
constexpr double DEVICE_ROW_INTERVAL = 10.0;     // seconds between unchanged devices rows
constexpr std::size_t ANNOUNCE_LIMIT = 2048;     // largest accepted announcement, bytes
constexpr std::size_t DATAGRAM_BUFFER = 4096;    // larger datagrams are discarded unread

constexpr int SESSION_SLOTS = 12;             // inbound sessions at a time
constexpr int ADDRESS_SLOTS = 4;              // of those, from one address
constexpr std::size_t MESSAGE_LIMIT = 8000;   // characters of a received message
constexpr std::size_t FILE_NAME_LIMIT = 180;  // characters of a received file name
constexpr std::int64_t OUTBOX_LIMIT = 4096;   // pending rows in all
constexpr int PASS_ROWS = 50;                 // pending rows one delivery pass looks at
constexpr std::size_t CHUNK = 1048576;        // file streams move 1 MiB at a time
// Offers named so carry one file each of a folder sent file by file. They stay hidden, and
// only the index offer that follows them leads anyone to fetch them.
constexpr std::string_view PART_OFFER_PREFIX = ".elmavor-part-";

constexpr std::chrono::seconds LOOP_INTERVAL{4};       // broadcast and delivery
constexpr std::chrono::seconds SOCKET_WAIT{1};         // accept and receive poll
constexpr std::chrono::seconds CONNECT_TIMEOUT{10};    // requester: connect + handshake
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{15};  // receiver: handshake
constexpr std::chrono::seconds IO_TIMEOUT{120};        // every later read or write
constexpr std::chrono::seconds BUSY_TIMEOUT{15};       // store writes blocked by another

}  // namespace elmavor::lan
