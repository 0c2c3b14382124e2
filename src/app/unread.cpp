// Unread marks: counting what arrives unseen, and opening its conversation from a pop-up.

#include "unread.h"

#include <QMainWindow>

#include "chat_window.h"
#include "shell.h"

namespace elmavor::app {

// Works out which conversation a received record belongs to and keeps a count of unseen ones per
// mode, identity and target. note_unseen raises that count unless the conversation is in view, and
// returns a function that opens it through reveal. seen drops the count again, and both then call
// mark_people.
std::optional<std::string> conversation_of(const nlohmann::json& record, const std::string& me) {
    const std::string recipient = conversation::text_field(record, "recipient");
    if (recipient == "*" || recipient.starts_with("group:")) return recipient;
    const std::string sender = conversation::text_field(record, "sender");
    if (recipient == me && !sender.empty()) return sender;
    return std::nullopt;
}

int Unread::count(const ConversationRef& conversation) const {
    const auto it = counts_.find(conversation);
    // Looked up with find, so that asking never adds a zero entry.
    return it == counts_.end() ? 0 : it->second;
}

QString unread_text(int count) {
    return count == 1 ? QStringLiteral("1 unread message")
                      : QStringLiteral("%1 unread messages").arg(count);
}

std::function<void()> ChatWindow::note_unseen(const nlohmann::json& record) {
    const auto key = conversation_of(record, who_.me);
    if (!logged_in() || !key) return {};
    ConversationRef where{mode_, who_.me, *key};
    const QMainWindow* root = shell_.root();
    // Qt still reports a minimised window as visible, so both are tested.
    const bool in_sight = shown() && target_ == *key && root->isVisible() && !root->isMinimized();
    if (!in_sight) {
        unread_.add(where);
        mark_people();
    }
    // Carries its own copy of the reference, because mode or identity may change before the click;
    // reveal compares them then.
    return [this, where] { reveal(where); };
}

int ChatWindow::unread(const std::string& target) const {
    return unread_.count({mode_, who_.me, target});
}

void ChatWindow::reveal(const ConversationRef& where) {
    // A pop-up of another mode or identity has nothing to open any more.
    if (mode_ != where.mode || who_.me != where.me || !shown()) return;
    show_conversation(where.target);
    render_people();  // selects its row
}

void ChatWindow::seen(const Target& target) {
    if (!target) return;
    unread_.clear({mode_, who_.me, *target});
    mark_people();
}

}  // namespace elmavor::app
