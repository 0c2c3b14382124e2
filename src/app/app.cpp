#include "app.h"

#include <QPalette>

namespace elmavor::app {

App::App(QMainWindow* root_window) : root(root_window) {
    root->setWindowTitle(QStringLiteral("DELQUARO Elmavor • Messenger"));
    root->resize(1100, 760);
    root->setMinimumSize(960, 680);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(0xf2, 0xf5, 0xf9));
    root->setPalette(palette);
    root->setAutoFillBackground(true);
}

}  // namespace elmavor::app
