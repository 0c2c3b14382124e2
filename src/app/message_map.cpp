/*
 * Records sit in a vector in arrival order and a hash index maps each key to a position there, so
 * both must change together.
 */
#include "message_map.h"

namespace elmavor::app {

// The text "7" becomes "s7" and the number 7 "v7"; a null or absent id becomes "vnull".
std::string MessageMap::key_of(const nlohmann::json& id) {
    if (id.is_string()) return "s" + id.get<std::string>();
    return "v" + id.dump();
}

void MessageMap::store(Record record) {
    if (!record) return;
    const auto it = record->find("id");
    const std::string key = key_of(it == record->end() ? nlohmann::json() : *it);
    const auto [slot, added] = index_.try_emplace(key, order_.size());
    if (added) {
        order_.push_back(std::move(record));
    } else {
        order_[slot->second] = std::move(record);
    }
}

Record MessageMap::find(const nlohmann::json& id) const {
    const auto it = index_.find(key_of(id));
    return it == index_.end() ? nullptr : order_[it->second];
}

void MessageMap::clear() {
    order_.clear();
    index_.clear();
}

}  // namespace elmavor::app
