// The orderly exit.

#include "app.h"
#include "elmavor/core/diagnostics.h"
#include "elmavor/core/paths.h"
#include "elmavor/lan/engine.h"
#include "elmavor/onboarding/session.h"

namespace elmavor::app {

void App::quit() {
    if (quitting) return;
    quitting = true;
    stop->set();
    auto engine = std::exchange(lan_engine, nullptr);
    auto tray_taken = notifier_.take_tray();
    auto conn_taken = std::exchange(conn, nullptr);
    logged_in = false;
    close_voice();

    // A remembered session keeps its token valid for the next start; otherwise the server
    // is told the session is over.
    std::error_code ignored;
    const bool remembered = std::filesystem::exists(onboarding::session_path(), ignored);
    run_in_background(
        shell_.events(),
        [engine, conn_taken, remembered] {
            // The call control client, closed first, arrives with the calls.
            try {
                if (engine) engine->close();
            } catch (...) {
                diagnostics::record("shutdown", std::current_exception());
            }
            if (conn_taken && !remembered) logout(conn_taken);
        },
        nothing, nothing);

    // Qt's tray icon lives on the UI thread, so it is removed here rather than by the
    // clean-up thread.
    if (tray_taken) {
        try {
            tray_taken->stop();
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

}  // namespace elmavor::app
