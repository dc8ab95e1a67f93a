// The GUI suites run real widgets: a QApplication on the offscreen platform,
// at scale 1 so that grabbed pixels are layout pixels.
#include "platform/ui/app.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QTEST_DISABLE_STACK_DUMP", "1", 0);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    QApplication app(argc, argv);
    if (!zur::InitUiApplication()) {
        std::fprintf(stderr,
                     "the toolkit's Chinese translations are missing (qt6-translations-l10n)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
