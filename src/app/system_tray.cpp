/*
 * Puts the program's icon in the system tray through Qt and turns clicks on its menu, the icon and
 * its balloon into calls of the callbacks it was given. The factory at the end checks for a tray
 * first.
 */
#include <QAction>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "tray.h"

namespace elmavor::app {
namespace {

class SystemTray final : public TrayIcon {
public:
    SystemTray(const QImage& icon, TrayActions actions) : actions_(std::move(actions)) {
        auto* open = menu_.addAction(QStringLiteral("Open Elmavor"));
        auto* exit = menu_.addAction(QStringLiteral("Exit"));
        menu_.setDefaultAction(open);
        QObject::connect(open, &QAction::triggered, [this] { actions_.open(); });
        QObject::connect(exit, &QAction::triggered, [this] { actions_.exit(); });
        icon_.setIcon(QIcon(QPixmap::fromImage(icon)));
        icon_.setToolTip(QStringLiteral("Elmavor"));
        icon_.setContextMenu(&menu_);
        // Activating the icon itself runs the default item.
        QObject::connect(
            &icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    actions_.open();
            });
        QObject::connect(&icon_, &QSystemTrayIcon::messageClicked, [this] {
            // Unlike the other two callbacks, this one may be left empty; calling an empty
            // std::function would throw.
            if (actions_.message_clicked) actions_.message_clicked();
        });
        icon_.show();
    }

    void show_message(const QString& title, const QString& text) override {
        icon_.showMessage(title, text, QSystemTrayIcon::Information);
    }

    // Only hides the icon; the menu and callbacks live until destruction.
    void stop() override { icon_.hide(); }

private:
    TrayActions actions_;
    // Declared before the icon, so destroyed after it: setContextMenu does not take ownership.
    QMenu menu_;
    QSystemTrayIcon icon_;
};

}  // namespace

std::unique_ptr<TrayIcon> system_tray(const QImage& icon, TrayActions actions) {
    // Callers must handle null, as quit() does.
    if (!QSystemTrayIcon::isSystemTrayAvailable() || icon.isNull()) return nullptr;
    return std::make_unique<SystemTray>(icon, std::move(actions));
}

}  // namespace elmavor::app
