#pragma once
// The records of the current mode, in first-insertion order. Records are shared: the offers
// list and the transfer flows hold the very objects stored here, so a state set on one of
// them is seen by every view.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace elmavor::app {

using Record = std::shared_ptr<nlohmann::json>;

class MessageMap {
public:
    // Stores the record under its "id"; an id already present keeps its place and gets the
    // new record.
    void store(Record record);
    Record find(const nlohmann::json& id) const;
    void clear();

    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    auto begin() const { return order_.begin(); }
    auto end() const { return order_.end(); }

private:
    // Online ids are numbers and LAN ids are texts; the two never meet in one map, but the
    // key keeps them apart anyway.
    static std::string key_of(const nlohmann::json& id);

    std::vector<Record> order_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace elmavor::app
