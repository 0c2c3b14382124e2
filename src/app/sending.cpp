// Sending the composer's text to the selected conversation.

#include "chat_window.h"
#include "elmavor/core/uuid.h"
#include "shell.h"

namespace elmavor::app {

bool ChatWindow::composer_blank() const {
    return !shown() || !message_ || message_->get().trimmed().isEmpty();
}

void ChatWindow::send() {
    if (!shown() || !message_) return;
    const QString text = message_->get().trimmed();
    if (text.isEmpty() || shell_.worker_busy()) return;
    if (!target_) {
        shell_.dialogs().information(shell_.root(), QStringLiteral("Elmavor"),
                                     QStringLiteral("Select a user or group first."));
        return;
    }
    if (!route_.deliver) return;
    const std::string body = text.toStdString();
    // A retry of the same text to the same target keeps its nonce, so it is never stored twice.
    if (!pending_send_ || pending_send_->target != *target_ || pending_send_->text != body)
        pending_send_ = PendingSend{*target_, body, uuid4()};
    shell_.set_worker_busy(true);
    shell_.set_status("Sending…");
    shell_.task([deliver = route_.deliver, sending = *pending_send_] { return deliver(sending); },
                [this, text, current = route_.current](const std::string& done) {
                    if (current && !current()) return;  // the session ended meanwhile
                    // The user may have started a new message meanwhile; only the sent text goes.
                    if (shown() && message_ && message_->get().trimmed() == text)
                        message_->delete_text(0);
                    pending_send_.reset();
                    shell_.set_worker_busy(false);
                    shell_.set_status(done);
                });
}

}  // namespace elmavor::app
