// Entry point of the Qt test programs: the application object on the offscreen platform unless
// the environment names another, then every GoogleTest case. Programs that test widgets are
// built with KIV_TEST_WIDGETS and get a QApplication; the others a QGuiApplication.
#include <gtest/gtest.h>

#include <QtGlobal>
#ifdef KIV_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
