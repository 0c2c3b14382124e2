/*
 * Tells the user of news by balloon, beep and pop-up, and hides or restores the main window.
 * Whether `tray_` is set decides both whether a balloon is tried and whether hiding withdraws or
 * minimises the window. The action given to `notify` goes to the balloon and to the pop-up's
 * button, and either one runs it after `show`.
 */
#include "notifier.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "elmavor/core/paths.h"
#include "shell.h"

namespace elmavor::app {
namespace {

constexpr int POPUP_MS = 10000;

}  // namespace

Notifier::Notifier(Shell& shell, std::function<void()> exit)
    : shell_(shell), exit_(std::move(exit)) {}

void Notifier::start_tray() {
    if (tray_) return;
    // The tray shows the full "icon-white.png"; without it there is no tray icon.
    const auto& services = shell_.services();
    QImage icon(QString::fromStdString(utf8(services.assets / "icon-white.png")));
    if (icon.isNull() || !services.make_tray) return;
    // The menu only puts events: both items run on the UI thread through the pump.
    TrayActions actions{
        [queue = shell_.events(), this] { queue->put(events::Callback{[this] { show(); }}); },
        [queue = shell_.events(), exit = exit_] { queue->put(events::Callback{exit}); },
        [queue = shell_.events(), this] {
            // `balloon_opens_` is read when the event runs, not when the tray puts it, so the
            // newest notification's action applies.
            queue->put(events::Callback{[this] {
                show();
                if (balloon_opens_) balloon_opens_();
            }});
        }};
    try {
        tray_ = services.make_tray(icon.convertToFormat(QImage::Format_RGB888), std::move(actions));
    } catch (...) {
        tray_.reset();
    }
}

void Notifier::show() {
    QMainWindow* root = shell_.root();
    // Clears the minimised bit alone, so a maximised window comes back maximised.
    root->setWindowState(root->windowState() & ~Qt::WindowMinimized);
    root->show();
    root->raise();
    root->activateWindow();
}

void Notifier::hide() {
    if (tray_) {
        shell_.root()->hide();  // withdrawn: only the tray icon remains
    } else {
        shell_.root()->showMinimized();
    }
}

void Notifier::notify(const QString& text, std::function<void()> open) {
    if (muted_.get()) return;
    if (tray_) {
        try {
            // Copied, since the pop-up below needs `open` too, and set before the balloon appears.
            // An empty `open` is stored as well, so a click cannot open an earlier balloon's
            // conversation.
            balloon_opens_ = open;
            tray_->show_message(QStringLiteral("Elmavor"), text);
        } catch (...) {
            // The pop-up below still tells the user.
        }
    }
    QApplication::beep();
    popup(text, std::move(open));
}

void Notifier::popup(const QString& text, std::function<void()> opens) {
    QMainWindow* root = shell_.root();
    auto* popup = new QWidget(root, Qt::Window | Qt::WindowStaysOnTopHint);
    popup->setObjectName(QStringLiteral("notification"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setWindowTitle(QStringLiteral("Elmavor notification"));
    auto* column = new QVBoxLayout(popup);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(0);
    auto* words = new QLabel(popup);
    // A label left to detect the format itself could render message text as markup.
    words->setTextFormat(Qt::PlainText);
    words->setText(text);
    words->setWordWrap(true);
    words->setFixedWidth(330);
    column->addWidget(words);
    column->addSpacing(8);
    auto* open = new QPushButton(QStringLiteral("Open Elmavor"), popup);
    QObject::connect(open, &QPushButton::clicked, shell_.guard(),
                     shell_.guarded("popup_open", [this, popup, opens] {
                         show();
                         // Closing only schedules the deletion, so the button and its handler last
                         // until `opens` has run.
                         popup->close();
                         if (opens) opens();
                     }));
    column->addWidget(open, 0, Qt::AlignLeft);
    column->addSpacing(8);
    // Near the tray: the bottom-right corner, each open pop-up stacked above the last.
    popup->adjustSize();
    if (const QScreen* screen = root->screen()) {
        const QRect area = screen->availableGeometry();
        int stacked = 0;
        // A closed pop-up may still be a child awaiting deletion; the visibility test leaves it
        // out of the count.
        for (const auto* other : root->findChildren<QWidget*>(popup->objectName())) {
            if (other != popup && other->isVisible()) ++stacked;
        }
        const QSize size = popup->sizeHint();
        // With a height of 100 and an area bottom of 1039, the first pop-up's top is at 1039 - 140
        // = 899 and the second's at 1039 - 280 = 759. A stack too tall for the screen stops at its
        // top edge.
        popup->move(area.right() - size.width() - 24,
                    std::max(area.top(), area.bottom() - (stacked + 1) * (size.height() + 40)));
    }
    popup->show();
    shell_.services().scheduler->arm(
        POPUP_MS, popup, [popup] { popup->close(); }, "popup_close");
}

}  // namespace elmavor::app
