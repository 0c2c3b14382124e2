// The test server's check of a request head over arbitrary bytes: it never reads past
// them, a head it accepts fits its limits and has a body length whenever its method needs
// one, and it waits for more only while the bytes are still short of the limits.

#include <cstdint>
#include <string_view>

#include "request_head.h"

using namespace elmavor::testserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const HeadCheck check = check_head(bytes);
    if (std::holds_alternative<HeadIncomplete>(check)) {
        if (size >= MAX_REQUEST_LINE + MAX_HEADER_BLOCK) __builtin_trap();
    } else if (const auto* head = std::get_if<RequestHead>(&check)) {
        if (head->size > size || head->size > MAX_REQUEST_LINE + MAX_HEADER_BLOCK) {
            __builtin_trap();
        }
        if (head->size < 4 || bytes.substr(head->size - 4, 4) != "\r\n\r\n") __builtin_trap();
        if (head->method == "POST" && !head->content_length) __builtin_trap();
    } else if (std::get<HeadRefusal>(check).status < 400) {
        __builtin_trap();
    }
    return 0;
}
