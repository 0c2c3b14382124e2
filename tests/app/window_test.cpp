/*
 * Builds the App on a bare QMainWindow and checks the title, start size, minimum size and
 * background colour that it gives the window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>

#include "app.h"

namespace elmavor::app {
namespace {

TEST(MainWindow, TitleSizesAndBackground) {
    QMainWindow root;
    App app(&root);
    EXPECT_EQ(root.windowTitle(), QStringLiteral("DELQUARO Elmavor • Messenger"));
    EXPECT_EQ(root.size(), QSize(1100, 760));
    EXPECT_EQ(root.minimumSize(), QSize(960, 680));
    EXPECT_EQ(root.palette().color(QPalette::Window), QColor("#f2f5f9"));
}

}  // namespace
}  // namespace elmavor::app
