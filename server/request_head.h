#pragma once
// The checks a request head passes before cpp-httplib reads it: the library buffers a
// request line or header block of any length, reads a body without a length until the
// connection closes and takes any text that starts with digits as "Content-Length". The
// front reads heads itself, into a bounded buffer, and asks here what it holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace elmavor::testserver {

// Longest request line (414 beyond), longest header block and most header lines (431).
constexpr std::size_t MAX_REQUEST_LINE = 8192;
constexpr std::size_t MAX_HEADER_BLOCK = 16384;
constexpr std::size_t MAX_HEADER_LINES = 100;

struct RequestHead {
    std::size_t size = 0;  // bytes up to and including the blank line
    std::string method;
    std::string path;                             // the target without its query
    std::optional<std::uint64_t> content_length;  // absent: no "Content-Length"
    bool expect_continue = false;                 // "Expect: 100-continue"
};

struct HeadRefusal {
    int status;
    std::string message;
    std::string method;  // as far as the head got, for the request log
    std::string path;
};

// Not yet a whole head, nor too long for one.
struct HeadIncomplete {};

using HeadCheck = std::variant<HeadIncomplete, RequestHead, HeadRefusal>;

// What the bytes a connection has sent so far begin with. A body is refused when its
// length is no plain decimal number (400), is given twice differently (400), is sent
// chunked or, for a method that carries one, not announced at all (411).
HeadCheck check_head(std::string_view bytes);

}  // namespace elmavor::testserver
