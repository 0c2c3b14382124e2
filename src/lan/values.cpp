/*
 * Inspects JSON values of unknown type: a truth test by kind, and member lookups that answer with
 * a null pointer instead of throwing.
 */
#include "elmavor/lan/values.h"

namespace elmavor::lan {

using nlohmann::json;

bool truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return value != 0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

// The pointer refers into the object, so it must not outlive it or a change to it. A member that
// holds JSON null still gives a non-null pointer.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Null covers three cases alike: no object, no such member, or a member of another type.
const std::string* text_member(const json& object, const char* key) {
    const json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace elmavor::lan
