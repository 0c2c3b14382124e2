/*
 * Builds the main window once and gives other code its common UI plumbing. Work wrapped by
 * guarded, timers included, passes through run_guarded, which turns an exception into a log record
 * and a status message; background results come back through the shared event queue instead, and
 * progress only posts to it. Images load once during construction, and brand later leaves out
 * those that did not. There are two teardown paths: clear defers deletion to the event loop while
 * the program goes on, and close_windows deletes at once at its end.
 */
#include "shell.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QVBoxLayout>

#include "elmavor/core/diagnostics.h"
#include "elmavor/core/paths.h"
#include "elmavor/onboarding/session.h"
#include "style.h"
#include "view_rules.h"

namespace elmavor::app {
namespace {

constexpr const char* RECOVERED =
    "Recovered from a display error; connection still running. See client-errors.log";

QString native(const std::filesystem::path& path) {
    return QString::fromStdString(utf8(path));
}

}  // namespace

// dialogs_ is built from services_, so services_ must stay declared before it in the class, and
// the dialogs pointer must not be null because it is dereferenced here.
Shell::Shell(QMainWindow* root, AppServices services)
    : root_(root), services_(std::move(services)), dialogs_(*services_.dialogs) {
    if (services_.assets.empty()) services_.assets = resource_dir() / "assets";
#ifdef _WIN32
    // Only a caller that passed no function gets this default. On other systems the member stays
    // empty, which OnlineSession::remember_in_force reads as no protection.
    if (!services_.protection) {
        services_.protection = [](std::string_view raw, bool decrypt) {
            return onboarding::protect(raw, decrypt);
        };
    }
#endif
    root_->setWindowTitle(QStringLiteral("DELQUARO Elmavor • Messenger"));
    root_->resize(1100, 760);
    root_->setMinimumSize(960, 680);
    QPalette palette = root_->palette();
    palette.setColor(QPalette::Window, QColor(0xf2, 0xf5, 0xf9));
    root_->setPalette(palette);
    root_->setAutoFillBackground(true);
    configure_style();
    load_images();
}

void Shell::load_images() {
    // The first image that cannot be read ends the loading; those before it stay in use.
    const auto& folder = services_.assets;
    QImage logo(native(folder / "logo.png"));
    if (logo.isNull()) return;
    images_["logo"] = logo.convertToFormat(QImage::Format_ARGB32);
    QImage wordmark(native(folder / "wordmark.png"));
    if (wordmark.isNull()) return;
    images_["wordmark"] = wordmark.convertToFormat(QImage::Format_ARGB32);
    QImage icon(native(folder / "icon-white.png"));
    if (icon.isNull()) return;
    icon = icon.convertToFormat(QImage::Format_RGB888);
    // Fitted within 64 × 64: shrunk keeping its aspect ratio, never enlarged.
    if (icon.width() > 64 || icon.height() > 64)
        icon = icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    images_["app_icon"] = icon;
    QIcon window_icon(QPixmap::fromImage(icon));
#ifdef Q_OS_WIN
    // Reached only after all three PNG files loaded; an elmavor.ico in the same folder then
    // becomes the window icon, while images_ keeps the PNG version.
    const QString ico = native(folder / "elmavor.ico");
    if (QFile::exists(ico)) window_icon = QIcon(ico);
#endif
    root_->setWindowIcon(window_icon);
    QApplication::setWindowIcon(window_icon);
}

void Shell::arm(int ms, std::function<void()> action, std::string what) {
    services_.scheduler->arm(ms, guard(), guarded(what, std::move(action)), what);
}

void Shell::run_guarded(const std::string& what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        diagnostics::record("ui:" + what, std::current_exception());
        recover();
    }
}

void Shell::recover() {
    worker_busy_ = false;
    login_busy_ = false;
    // This runs inside catch blocks, and setting the status can run connected slots, so a second
    // failure is swallowed rather than escaping into the event loop.
    try {
        set_status(RECOVERED);
    } catch (...) {
    }
}

void Shell::progress(std::int64_t done, std::int64_t total) const {
    events_->put(events::Progress{progress_percent(done, total)});
}

void Shell::set_status(const std::string& text) {
    status_.set(QString::fromStdString(text));
}

QWidget* Shell::brand(QWidget* parent) const {
    auto* block = new QFrame(parent);
    block->setProperty(SURFACE, CARD);
    auto* row = new QHBoxLayout(block);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    if (const auto logo = images_.find("logo"); logo != images_.end()) {
        auto* picture = new QLabel(block);
        picture->setPixmap(QPixmap::fromImage(logo->second));
        row->addWidget(picture, 0, Qt::AlignVCenter);
    }
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    if (const auto wordmark = images_.find("wordmark"); wordmark != images_.end()) {
        auto* picture = new QLabel(block);
        picture->setPixmap(QPixmap::fromImage(wordmark->second));
        column->addWidget(picture, 0, Qt::AlignLeft);
    }
    // The text label does not depend on the images, so with none loaded the block still shows the
    // name.
    auto* name = new QLabel(QStringLiteral("Elmavor"), block);
    name->setFont(ui_font(22, true));
    column->addWidget(name, 0, Qt::AlignLeft);
    row->addLayout(column);
    return block;
}

void Shell::clear() {
    // Secondary windows (pop-ups, dialogs of later flows, the call window) go with the
    // content.
    for (QObject* child : root_->children()) {
        // Children that are not windows, the central widget among them, are skipped. deleteLater
        // leaves the child list unchanged for now, so it can be walked directly, unlike in
        // close_windows.
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget == nullptr || !widget->isWindow()) continue;
        widget->hide();
        widget->deleteLater();
    }
    if (QWidget* old = root_->takeCentralWidget()) {
        old->hide();
        old->deleteLater();
    }
}

void Shell::close_windows() {
    // Deleting a window changes the list of children, so the list is taken first.
    QList<QPointer<QWidget>> windows;
    for (QObject* child : root_->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget != nullptr && widget->isWindow()) windows << widget;
    }
    // Deleting one window may take another in the list with it; that QPointer then reads null, and
    // deleting null does nothing.
    for (const auto& window : windows)
        delete window.data();
    delete root_->takeCentralWidget();
}

}  // namespace elmavor::app
