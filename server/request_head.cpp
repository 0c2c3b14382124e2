/*
 * Judges whether the bytes received so far begin with an acceptable request head, an unfinished
 * one or one to refuse with a status. check_head keeps no state between calls, so the caller
 * passes the whole buffer again, from its first byte, after more has arrived. The request line is
 * checked first, then the headers up to the blank line, and last the rules that tie the method to
 * the length. Limits are tested before more bytes are asked for, so a head that never ends is
 * refused rather than awaited.
 */
#include "request_head.h"

#include <algorithm>
#include <cctype>

namespace elmavor::testserver {
namespace {

// Request log lines show at most this much of a refused request's path.
constexpr std::size_t LOGGED_PATH = 100;

bool token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

// Folds the case of `name` alone, so `lower_case` must already be lower case. The sizes are
// compared first because std::equal reads as many characters of the second text as the first one
// has.
bool named(std::string_view name, std::string_view lower_case) {
    return name.size() == lower_case.size() &&
           std::equal(name.begin(), name.end(), lower_case.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// 1 to 19 decimal digits, which always fit in 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool carries_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

HeadCheck check_head(std::string_view bytes) {
    const auto line_end = bytes.find('\n');
    // Without a newline, npos is larger than the size and the whole buffer is taken. The cap still
    // leaves a method and path to log when the line is too long.
    const std::string_view line =
        bytes.substr(0, std::min(line_end, bytes.size())).substr(0, MAX_REQUEST_LINE);
    const auto first_space = line.find(' ');
    const std::string_view method = line.substr(0, first_space);
    std::string_view target;
    if (first_space != std::string_view::npos) {
        target = line.substr(first_space + 1);
        target = target.substr(0, target.find(' '));
    }
    const auto refuse = [&](int status, const char* message) -> HeadCheck {
        const std::string_view path = target.substr(0, target.find('?'));
        return HeadRefusal{status, message, std::string(method.substr(0, 16)),
                           std::string(path.substr(0, LOGGED_PATH))};
    };

    // The newline counts towards the limit: one at index 8191 makes a line of 8192 bytes, which
    // passes, while 8192 bytes without a newline can no longer fit.
    if (line_end == std::string_view::npos ? bytes.size() >= MAX_REQUEST_LINE
                                           : line_end + 1 > MAX_REQUEST_LINE) {
        return refuse(414, "The request line is too long");
    }
    if (line_end == std::string_view::npos) return HeadIncomplete{};
    const auto version = line.substr(line.rfind(' ') + 1);
    // The order matters: line_end is tested before the byte in front of it is read, and a target
    // that isn't empty proves that first_space is a real position. "GET /a b HTTP/1.1" fails
    // because " b HTTP/1.1" follows the target instead of the version alone. The version still
    // ends in its '\r'.
    if (line_end == 0 || bytes[line_end - 1] != '\r' || !token(method) || target.empty() ||
        target.front() != '/' ||
        line.substr(first_space + 1 + target.size()) != std::string(" ") + std::string(version) ||
        (version != "HTTP/1.1\r" && version != "HTTP/1.0\r")) {
        return refuse(400, "Malformed request line");
    }

    RequestHead head;
    head.method = method;
    head.path = target.substr(0, target.find('?'));
    const std::string_view block = bytes.substr(line_end + 1);
    std::size_t position = 0;
    for (std::size_t lines = 0;; ++lines) {
        const auto end = block.find('\n', position);
        // With 100 headers the blank line is reached at lines == 100 and passes. Bytes after a
        // found newline aren't counted, so a body that has already arrived doesn't use up the
        // header limit.
        if (lines > MAX_HEADER_LINES ||
            (end == std::string_view::npos ? block.size() : end + 1) > MAX_HEADER_BLOCK) {
            return refuse(431, "The request headers are too large");
        }
        if (end == std::string_view::npos) return HeadIncomplete{};
        // A bare '\n' is refused before block[end - 1] could read the previous line's end, or
        // index -1 at the start.
        if (end == position || block[end - 1] != '\r') return refuse(400, "Malformed header");
        const std::string_view header = block.substr(position, end - 1 - position);
        position = end + 1;
        if (header.empty()) break;  // the blank line

        const auto colon = header.find(':');
        // A space before the colon or at the start of the line is no token character, so "Host :
        // x" and folded headers are refused.
        if (colon == std::string_view::npos || !token(header.substr(0, colon))) {
            return refuse(400, "Malformed header");
        }
        const std::string_view name = header.substr(0, colon);
        const std::string_view value = trimmed(header.substr(colon + 1));
        if (named(name, "content-length")) {
            const auto length = plain_number(value);
            // Repeats are compared as numbers: "5" and "05" agree, "5" and "6" are refused.
            if (!length || (head.content_length && *head.content_length != *length)) {
                return refuse(400, "The request length must be a plain decimal number");
            }
            head.content_length = length;
        } else if (named(name, "transfer-encoding")) {
            return refuse(411, "The request must say its length");
        } else if (named(name, "expect") && named(value, "100-continue")) {
            head.expect_continue = true;
        }
    }
    // "GET / HTTP/1.1" and a blank line: line_end is 15 and position 2, so the size is 18.
    head.size = line_end + 1 + position;
    // An explicit length of 0 satisfies this check, and a GET may carry it too.
    if (carries_body(head.method) && !head.content_length) {
        return refuse(411, "The request must say its length");
    }
    if (!carries_body(head.method) && head.content_length.value_or(0) > 0) {
        return refuse(400, "This request takes no body");
    }
    return head;
}

}  // namespace elmavor::testserver
