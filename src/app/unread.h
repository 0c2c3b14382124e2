#pragma once
// Which conversations hold messages the user has not seen yet. Counted in memory for the run,
// per mode and identity, so that a mark made in one visit of a mode is still there at the
// next one; nothing of it is stored or sent.

#include <QString>
#include <compare>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mode.h"

namespace elmavor::app {

// A conversation of one mode, as the identity `me` sees it.
struct ConversationRef {
    Mode mode = Mode::none;
    std::string me;
    std::string target;
    auto operator<=>(const ConversationRef&) const = default;
};

// The conversation a received record belongs to: its room or group, else its sender when it
// is addressed to `me`; none for anything else.
std::optional<std::string> conversation_of(const nlohmann::json& record, const std::string& me);

class Unread {
public:
    void add(const ConversationRef& conversation) { ++counts_[conversation]; }
    void clear(const ConversationRef& conversation) { counts_.erase(conversation); }
    int count(const ConversationRef& conversation) const;

private:
    std::map<ConversationRef, int> counts_;
};

// "1 unread message", "3 unread messages".
QString unread_text(int count);

}  // namespace elmavor::app
