/*
 * Prepares the running QApplication for dialogs laid out in dialog units. Start-up takes the
 * application font from DialogFont, the same function that resolves template faces;
 * GetDialogBaseUnits measures such a font, and its result converts dialog units to pixels. Fonts
 * can only be measured once the application object exists.
 */
#include "platform/ui/app.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>
#include <cmath>

namespace zur {

namespace {
constexpr const char* kTranslatorName = "zurQtTranslations";
constexpr int kApplicationFontPoints = 9;
} // namespace

bool InitUiApplication() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return false;
    // Fusion on every platform plug-in: the same look on the screen, under
    // the offscreen platform and in the pictures the tests compare.
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setFont(DialogFont("宋体", kApplicationFontPoints));
    // The named translator is a child of the application, so a second call finds it and does not
    // install another.
    if (app->findChild<QTranslator*>(QLatin1String(kTranslatorName)))
        return true;
    auto* translator = new QTranslator(app);
    translator->setObjectName(QLatin1String(kTranslatorName));
    const bool loaded =
        translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (!loaded) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

QFont DialogFont(const std::string& face, int points) {
    QStringList families;
    if (!face.empty())
        families << QString::fromStdString(face);
    families << QStringLiteral("SimSun") << QStringLiteral("宋体")
             << QStringLiteral("WenQuanYi Micro Hei") << QStringLiteral("Noto Sans CJK SC")
             << QStringLiteral("Noto Sans SC") << QStringLiteral("Droid Sans Fallback");
    // Keeps the first occurrence, so the requested face stays in front of the fallbacks.
    families.removeDuplicates();
    QFont font;
    font.setFamilies(families);
    font.setPointSize(points > 0 ? points : kApplicationFontPoints);
    return font;
}

int DialogBaseUnits::ToPixelsX(int units) const {
    // Halves round away from zero: 10 units at width 7 are 17.5, so 18 pixels.
    return static_cast<int>(std::lround(static_cast<double>(units) * width / 4.0));
}

int DialogBaseUnits::ToPixelsY(int units) const {
    return static_cast<int>(std::lround(static_cast<double>(units) * height / 8.0));
}

DialogBaseUnits GetDialogBaseUnits(const QFont& font) {
    const QFontMetrics fm(font);
    // The average over 52 letters, rounded to nearest: a total of 338 gives 338 / 26 = 13, then
    // (13 + 1) / 2 = 7 for an average of 6.5.
    const int total = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return DialogBaseUnits{(total / 26 + 1) / 2, fm.height()};
}

} // namespace zur
