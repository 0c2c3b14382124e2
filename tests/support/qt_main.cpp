// Test main for GUI units: one QApplication for the whole process (the offscreen platform unless
// the environment names another), then every GoogleTest case; at the end it waits for the
// program's background jobs (a poll loop's last request, say), so that none is still inside
// a library while the process tears the libraries down.

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>

#include "background.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int result = RUN_ALL_TESTS();
    elmavor::app::wait_for_background(std::chrono::seconds(10));
    return result;
}
