// The actions behind "Check updates" and "Chat / call history".

#include "app.h"
#include "history_window.h"

namespace elmavor::app {

void App::check_updates() {
    updates_.check();
}

void App::open_history() {
    const auto& connection = session_.conn();
    if (chat_.mode() != Mode::online || !connection) {
        shell_.dialogs().information(
            shell_.root(), QStringLiteral("History"),
            QStringLiteral("LAN chat history is stored locally and shown in the conversation. "
                           "Server call history requires online sign-in."));
        return;
    }
    const auto& target = chat_.target();
    std::string peer = target && *target != "*" ? *target : std::string();
    // Compared by identity: a new sign-in, even as the same user, ends the viewer.
    HistoryWindow::open(shell_, connection, std::move(peer),
                        [this](const std::shared_ptr<Connection>& bound) {
                            return chat_.logged_in() && session_.conn() == bound;
                        });
}

}  // namespace elmavor::app
