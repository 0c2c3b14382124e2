#pragma once
// The transfer windows as tests reach them: the open send and download windows, their rows,
// drops of local paths, and the "progress" figures an App is given.

#include <QCoreApplication>
#include <QDropEvent>
#include <QListWidget>
#include <QMimeData>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <vector>

#include "app_harness.h"
#include "download_window.h"
#include "send_window.h"

namespace elmavor::app::testing {

// The open window of its kind over the main window, or null; one on its way out does not
// count.
template <class Window>
Window* open_window(App& app) {
    for (auto* window : app.shell().root()->findChildren<Window*>()) {
        if (window->isVisible()) return window;
    }
    return nullptr;
}
inline SendWindow* send_window(App& app) {
    return open_window<SendWindow>(app);
}
inline DownloadWindow* download_window(App& app) {
    return open_window<DownloadWindow>(app);
}

inline QStringList rows(const QListWidget* list) {
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << list->item(row)->text();
    return out;
}

// Drags `paths` (and one web address, which carries no file) onto `target` and drops them
// there, as from Explorer; returns the action the drop was answered with.
inline Qt::DropAction drop(QWidget* target, const std::vector<std::filesystem::path>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& path : paths)
        urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
    urls << QUrl(QStringLiteral("https://example.org/page"));
    data.setUrls(urls);
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    // The drop goes to the widget that accepted the drag: `target` or one of its parents.
    QDragEnterEvent enter(QPoint(5, 5), offered, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return Qt::IgnoreAction;
    QDropEvent event(QPointF(5, 5), offered, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
    return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
}

// The text of the status line.
inline std::string status_of(App& app) {
    return app.shell().status().get().toStdString();
}

}  // namespace elmavor::app::testing
