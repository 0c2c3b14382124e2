// The tray icon, showing and hiding the main window, notifications and the orderly exit.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app.h"
#include "elmavor/core/diagnostics.h"
#include "elmavor/core/paths.h"
#include "elmavor/lan/engine.h"
#include "elmavor/onboarding/session.h"

namespace elmavor::app {
namespace {

constexpr int POPUP_MS = 10000;

}  // namespace

void App::start_tray() {
    if (tray) return;
    // The tray shows the full "icon-white.png"; without it there is no tray icon.
    QImage icon(QString::fromStdString(utf8(services_.assets / "icon-white.png")));
    if (icon.isNull() || !services_.make_tray) return;
    TrayActions actions{
        [events = events, this] { events->put(events::Callback{[this] { show(); }}); },
        [events = events, this] { events->put(events::Callback{[this] { quit(); }}); }};
    try {
        tray = services_.make_tray(icon.convertToFormat(QImage::Format_RGB888), std::move(actions));
    } catch (...) {
        tray.reset();  // tried again when the next chat window is entered
    }
}

void App::show() {
    root->setWindowState(root->windowState() & ~Qt::WindowMinimized);
    root->show();
    root->raise();
    root->activateWindow();
}

void App::hide() {
    if (tray) {
        root->hide();  // withdrawn: only the tray icon remains
    } else {
        root->showMinimized();
    }
}

void App::notify(const QString& text) {
    if (muted.get()) return;
    if (tray) {
        try {
            tray->show_message(QStringLiteral("Elmavor"), text);
        } catch (...) {
            // The pop-up below still tells the user.
        }
    }
    QApplication::beep();
    notify_popup(text);
}

void App::notify_popup(const QString& text) {
    auto* popup = new QWidget(root, Qt::Window | Qt::WindowStaysOnTopHint);
    popup->setObjectName(QStringLiteral("notification"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setWindowTitle(QStringLiteral("Elmavor notification"));
    auto* column = new QVBoxLayout(popup);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(0);
    auto* words = new QLabel(popup);
    words->setTextFormat(Qt::PlainText);
    words->setText(text);
    words->setWordWrap(true);
    words->setFixedWidth(330);
    column->addWidget(words);
    column->addSpacing(8);
    auto* open = new QPushButton(QStringLiteral("Open Elmavor"), popup);
    QObject::connect(open, &QPushButton::clicked, guard(), guarded("popup_open", [this, popup] {
                         show();
                         popup->close();
                     }));
    column->addWidget(open, 0, Qt::AlignLeft);
    column->addSpacing(8);
    // Near the tray: the bottom-right corner, each open pop-up stacked above the last.
    popup->adjustSize();
    if (const QScreen* screen = root->screen()) {
        const QRect area = screen->availableGeometry();
        int stacked = 0;
        for (const auto* other : root->findChildren<QWidget*>(popup->objectName())) {
            if (other != popup && other->isVisible()) ++stacked;
        }
        const QSize size = popup->sizeHint();
        popup->move(area.right() - size.width() - 24,
                    std::max(area.top(), area.bottom() - (stacked + 1) * (size.height() + 40)));
    }
    popup->show();
    services_.scheduler->arm(
        POPUP_MS, popup, [popup] { popup->close(); }, "popup_close");
}

void App::quit() {
    if (quitting) return;
    quitting = true;
    stop->set();
    auto voice_taken = std::exchange(voice, nullptr);
    auto engine = std::exchange(lan_engine, nullptr);
    auto tray_taken = std::exchange(tray, nullptr);
    auto conn_taken = std::exchange(conn, nullptr);
    logged_in = false;
    if (call_window) delete call_window.data();
    call_window = nullptr;
    call_id.reset();

    // A remembered session keeps its token valid for the next start; otherwise the server
    // is told the session is over.
    std::error_code ignored;
    const bool remembered = std::filesystem::exists(onboarding::session_path(), ignored);
    run_in_background(
        events,
        [voice_taken, engine, conn_taken, remembered] {
            // Closing the call control client arrives with the calls.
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
    for (QObject* child : root->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && widget->isWindow())
            widget->hide();
    }
    root->hide();
    if (services_.end_program) services_.end_program();
}

}  // namespace elmavor::app
