#include "elmavor/core/json_nesting.h"

#include <utility>
#include <vector>

#include "elmavor/core/errors.h"

namespace elmavor {

nlohmann::json parse_with_nesting_limit(std::string_view text, int levels,
                                        const std::string& too_deep) {
    using Event = nlohmann::json::parse_event_t;
    // `depth` counts the containers already open, so one that opens at `levels` would be
    // one level too many.
    const nlohmann::json::parser_callback_t limit = [&](int depth, Event event, nlohmann::json&) {
        const bool opens = event == Event::object_start || event == Event::array_start;
        if (opens && depth >= levels) throw InvalidValue(too_deep);
        return true;
    };
    try {
        return nlohmann::json::parse(text, limit);
    } catch (const nlohmann::json::exception& error) {
        throw InvalidValue(error.what());
    }
}

bool nested_deeper_than(const nlohmann::json& value, int levels) {
    // Containers still to look into, with the level each one stands at.
    std::vector<std::pair<const nlohmann::json*, int>> open;
    if (value.is_structured()) open.emplace_back(&value, 1);
    while (!open.empty()) {
        const auto [container, level] = open.back();
        open.pop_back();
        if (level > levels) return true;
        for (const auto& item : *container) {
            if (item.is_structured()) open.emplace_back(&item, level + 1);
        }
    }
    return false;
}

}  // namespace elmavor
