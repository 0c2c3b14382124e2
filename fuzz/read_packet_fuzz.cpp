// read_packet over arbitrary bytes: it returns an object or raises one of the program's
// failures, and a returned object encodes canonically to a packet that reads back equal.

#include <cstdint>
#include <string>

#include "elmavor/core/errors.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/framing.h"
#include "lan_fuzz_support.h"

using elmavor::fuzzing::MemoryStream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
    nlohmann::json value;
    try {
        value = elmavor::lan::read_packet(stream);
    } catch (const elmavor::Failure&) {
        return 0;
    }
    MemoryStream echo;
    try {
        elmavor::lan::packet(echo, value);
    } catch (const elmavor::InvalidValue&) {
        return 0;  // floats may encode longer than they were written
    }
    MemoryStream again(echo.output);
    if (elmavor::lan::read_packet(again) != value) __builtin_trap();
    return 0;
}
