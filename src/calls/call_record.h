#pragma once
// Reading the keys of call records that the server sends; a key that is absent or of
// another type reads as its default.

#include <string>

#include <nlohmann/json.hpp>

namespace elmavor::calls {

inline std::string text_of(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return "";
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : "";
}

inline std::string id_of(const nlohmann::json& record) {
    return text_of(record, "id");
}

// The video sub-record, an empty object when absent.
inline nlohmann::json video_of(const nlohmann::json& record) {
    if (!record.is_object()) return nlohmann::json::object();
    const auto found = record.find("video");
    return found != record.end() && found->is_object() ? *found : nlohmann::json::object();
}

inline bool has_video_epoch(const nlohmann::json& record) {
    const auto video = video_of(record);
    const auto found = video.find("epoch");
    return found != video.end() && found->is_number_integer();
}

// The video sub-record's "epoch", -1 when absent.
inline long long video_epoch_of(const nlohmann::json& record) {
    return has_video_epoch(record) ? video_of(record)["epoch"].get<long long>() : -1;
}

}  // namespace elmavor::calls
