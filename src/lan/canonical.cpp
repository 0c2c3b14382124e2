#include "elmavor/lan/canonical.h"

#include "elmavor/core/errors.h"

namespace elmavor::lan {

std::string canonical(const nlohmann::json& value) {
    // nlohmann::json keeps object members in a std::map, so its compact dump already sorts
    // keys by their UTF-8 bytes, which is code point order; ensure_ascii gives the escapes.
    try {
        return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        throw InvalidValue(error.what());
    }
}

}  // namespace elmavor::lan
