// The orderly exit, and the end of the process.

#include <cstdlib>

#include "app.h"
#include "elmavor/core/diagnostics.h"
#include "elmavor/lan/engine.h"
#include "elmavor/onboarding/session.h"

namespace elmavor::app {

void App::quit() {
    if (quitting_) return;
    quitting_ = true;  // the event pump stops for good
    auto conn = session_.take_for_exit();
    auto engine = lan_.take_for_exit();
    auto tray = notifier_.take_tray();
    auto voice = call_.take_voice();
    chat_.close();

    // A remembered session keeps its token valid for the next start; otherwise the server
    // is told the session is over. The process waits a little for this thread at its end
    // (end_process), so that the "/logout" has its chance to go out.
    std::error_code ignored;
    const bool remembered = std::filesystem::exists(onboarding::session_path(), ignored);
    cleaned_up_ = run_in_background(
        shell_.events(),
        [voice, engine, conn, remembered] {
            // The call is ended on the server before the "/logout" can overtake it.
            try {
                if (voice) CallWindow::finish(voice);
            } catch (...) {
                diagnostics::record("shutdown", std::current_exception());
            }
            try {
                if (engine) engine->close();
            } catch (...) {
                diagnostics::record("shutdown", std::current_exception());
            }
            if (conn && !remembered) OnlineSession::logout(conn);
        },
        nothing, nothing);

    // Qt's tray icon lives on the UI thread, so it is removed here rather than by the
    // clean-up thread.
    if (tray) {
        try {
            tray->stop();
        } catch (...) {
            diagnostics::record("tray-stop", std::current_exception());
        }
    }
    for (QObject* child : shell_.root()->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && widget->isWindow())
            widget->hide();
    }
    shell_.root()->hide();
    if (shell_.services().end_program) shell_.services().end_program();
}

bool App::wait_for_clean_up(std::chrono::milliseconds bound) const {
    return !cleaned_up_ || cleaned_up_->wait(bound);
}

void end_process(const App& app, int code) {
    app.wait_for_clean_up(EXIT_WAIT);
    std::_Exit(code);
}

}  // namespace elmavor::app
