// The captioned progress bar on a real window of 200 x 20 pixels.
#include "tests/export/bar_support.h"

#include <QWidget>
#include <cstring>

using namespace uitest;

namespace {

// Colours set by ConfigureForExport() and looked for in the pictures. The setters take 0x00BBGGRR,
// so 0x00FF0000 there is kBlue and 0x0000FF00 is kGreen.
const QColor kBlack(0, 0, 0), kWhite(255, 255, 255), kBlue(0, 0, 255), kGreen(0, 255, 0);

class CaptionBar : public CUiTest {
protected:
    // The client area is checked here because every pixel number in the tests rests on a width of
    // exactly 200.
    void SetUp() override {
        CUiTest::SetUp();
        ASSERT_TRUE(m_host.Open(m_main.GetSafeHwnd()));
        zur::CRect client;
        m_host.m_bar.GetClientRect(&client);
        ASSERT_EQ(client, (zur::CRect{0, 0, kBarWidth, kBarHeight}));
    }
    // The bar's host sits in m_main, so it goes before the base class tears down.
    void TearDown() override {
        m_host.DestroyWindow();
        CUiTest::TearDown();
    }
    // The export dialog's configuration of a bar.
    void ConfigureForExport(int units) {
        // The background colour is left at its default, the system's window colour, and Expected()
        // takes that to be white.
        CCountingBar& bar = m_host.m_bar;
        bar.SetShowCaption(true);
        bar.SetPos(0);
        bar.SetStep(1);
        bar.SetRange(0, units);
        bar.SetBarColor(0x00000000);
        bar.SetCaptionColorOnBackground(0x00FF0000);
        bar.SetCaptionColorOnBar(0x0000FF00);
    }
    QImage Picture() { return Grab(m_host.m_bar); }
    // Colour order for ExpectedBar: bar, background, caption on the bar, caption on the
    // background.
    QImage Expected(int filled, const QString& text) {
        return ExpectedBar(kBarWidth, kBarHeight, filled, text, kBlack, kWhite, kGreen, kBlue);
    }
    // Delivers pending messages first, so a requested paint is counted before the number is read.
    // The count only grows: tests compare with an earlier reading, `++paints` meaning exactly one
    // more paint and `paints` meaning none.
    int Paints() {
        Pump();
        return m_host.m_bar.m_paints;
    }

    CBarHost m_host;
};

} // namespace

TEST_F(CaptionBar, ANewBarIsEmptyWithZeroPercentInHighlightOnWindowColour) {
    const QColor highlight = ToColor(zur::GetSysColor(zur::COLOR_HIGHLIGHT));
    const QColor window = ToColor(zur::GetSysColor(zur::COLOR_WINDOW));
    const QImage picture = Picture();
    EXPECT_EQ(picture, ExpectedBar(kBarWidth, kBarHeight, 0, QStringLiteral("0%"), highlight,
                                   window, window, highlight));
    // Counting the highlight pixels guards against a bar and an expected picture that both lack
    // the text and so compare equal. The assertion also rules out blended edge colours.
    int letters = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = Pixel(picture, x, y);
            ASSERT_TRUE(c == window || c == highlight) << x << "," << y;
            letters += c == highlight;
        }
    EXPECT_GT(letters, 10);
    EXPECT_EQ(m_host.m_bar.GetWindowText(), "") << "the template text is not the caption";
}

// 3 * 200 / 8 is 75 pixels, columns 0 to 74, and 3 * 100 / 8 = 37.5 is shown as 37%. SetPos
// answers with the position before the call, here 0.
TEST_F(CaptionBar, ThreeOfEightFillsTruncatedPixelsAndShowsTruncatedPercent) {
    ConfigureForExport(8);
    EXPECT_EQ(m_host.m_bar.SetPos(3), 0);
    EXPECT_EQ(m_host.m_bar.BarPixels(), 75);
    const QImage picture = Picture();
    EXPECT_EQ(picture, Expected(75, QStringLiteral("37%")));
    EXPECT_EQ(Pixel(picture, 74, 0), kBlack);
    EXPECT_EQ(Pixel(picture, 75, 0), kWhite);
}

// With 1000 units on 200 pixels, five units make one pixel. A step that leaves the truncated width
// alone must cost no paint, which matters in a long run with many small steps.
TEST_F(CaptionBar, RepaintsOnlyWhenTheFilledWidthChanges) {
    ConfigureForExport(1000);
    CCountingBar& bar = m_host.m_bar;
    int paints = Paints();
    EXPECT_EQ(bar.SetPos(10), 0); // 2 pixels
    EXPECT_EQ(Paints(), ++paints);
    EXPECT_EQ(bar.SetPos(11), 10); // 2.2 pixels: the same width
    EXPECT_EQ(Paints(), paints);
    EXPECT_EQ(bar.SetPos(15), 11); // 3 pixels
    EXPECT_EQ(Paints(), ++paints);
    // After WM_SIZE the width counts as unknown: the same width repaints.
    bar.SendMessage(zur::WM_SIZE, zur::SIZE_RESTORED, zur::MakeLParam(kBarWidth, kBarHeight));
    EXPECT_EQ(bar.BarPixels(), -1);
    // Position 15 is set again and is still 3 pixels wide, but 3 differs from the stored -1, so
    // the bar repaints.
    EXPECT_EQ(bar.SetPos(15), 15);
    EXPECT_EQ(Paints(), ++paints);
    // A real resize goes the same way.
    bar.MoveWindow(0, 0, 100, kBarHeight, false);
    // Takes up whatever paints the resize itself causes, so that the next comparison counts SetPos
    // alone. The width is still -1 afterwards; SetPos works it out anew as 15 * 100 / 1000 = 1.5,
    // cut to 1.
    Pump();
    paints = Paints();
    EXPECT_EQ(bar.BarPixels(), -1);
    bar.SetPos(15);
    EXPECT_EQ(Paints(), paints + 1);
    EXPECT_EQ(bar.BarPixels(), 1);
}

TEST_F(CaptionBar, TheSameTextTwiceInvalidatesOnceAndEmptyTextBringsThePercentBack) {
    ConfigureForExport(8);
    CCountingBar& bar = m_host.m_bar;
    bar.SetPos(3);
    int paints = Paints();
    bar.SetWindowText("X");
    EXPECT_EQ(Paints(), ++paints);
    bar.SetWindowText("X");
    EXPECT_EQ(Paints(), paints);
    EXPECT_EQ(Picture(), Expected(75, QStringLiteral("X")));
    // Read again because taking the picture may itself have painted the bar.
    paints = Paints();
    bar.SetWindowText("");
    EXPECT_EQ(Paints(), ++paints);
    EXPECT_EQ(Picture(), Expected(75, QStringLiteral("37%")));
}

// Position 4 of 8 puts the boundary at pixel 100, and twelve wide letters are enough to reach
// across it. The caption is split by pixel, not by letter.
TEST_F(CaptionBar, ACaptionAcrossTheBoundaryTakesOneColourOnEachSide) {
    ConfigureForExport(8);
    m_host.m_bar.SetPos(4);
    m_host.m_bar.SetWindowText("HHHHHHHHHHHH");
    const QImage picture = Picture();
    EXPECT_EQ(picture, Expected(100, QStringLiteral("HHHHHHHHHHHH")));
    // Each side may hold only its own two colours: green and black left of the boundary, blue and
    // white right of it. The two minimum counts prove that the text really lies on both sides.
    int greenLeft = 0, blueRight = 0, wrong = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = Pixel(picture, x, y);
            const bool filled = x < 100;
            greenLeft += filled && c == kGreen;
            blueRight += !filled && c == kBlue;
            wrong +=
                (filled && c != kGreen && c != kBlack) || (!filled && c != kBlue && c != kWhite);
        }
    EXPECT_GT(greenLeft, 20);
    EXPECT_GT(blueRight, 20);
    EXPECT_EQ(wrong, 0);
}

// The second identical call must request nothing, just as a repeated caption does not.
TEST_F(CaptionBar, ShowCaptionOffHidesItAndRequestsThePaintItself) {
    ConfigureForExport(8);
    CCountingBar& bar = m_host.m_bar;
    bar.SetPos(3);
    int paints = Paints();
    bar.SetShowCaption(false);
    EXPECT_EQ(Paints(), ++paints);
    EXPECT_EQ(Picture(), Expected(75, QString()));
    paints = Paints();
    bar.SetShowCaption(false);
    EXPECT_EQ(Paints(), paints);
}

// The size includes the terminating null and the result does not: size 5 takes four letters, 13
// just fits all twelve, 1 leaves room for the null alone. Size 0 must not write even that, so the
// buffer keeps its old text.
TEST_F(CaptionBar, GetTextCopiesTheCaptionCutToTheBuffer) {
    m_host.m_bar.SetWindowText("abcdefghijkl");
    struct Case {
        zur::WPARAM size;
        const char* copied;
        zur::LRESULT result;
    };
    for (const Case& c : {Case{5, "abcd", 4}, Case{13, "abcdefghijkl", 12}, Case{1, "", 0},
                          Case{0, "untouched", 0}}) {
        SCOPED_TRACE(c.size);
        char buffer[32] = "untouched";
        EXPECT_EQ(m_host.m_bar.SendMessage(zur::WM_GETTEXT, c.size,
                                           reinterpret_cast<zur::LPARAM>(buffer)),
                  c.result);
        EXPECT_STREQ(buffer, c.copied);
    }
}

// With 5 to 5 the divisor is zero, so neither the width nor the percent can be computed. The paint
// request must still be answered, or it would be delivered again without end. SetPos(7) returns 0,
// the initial position, which was not pulled into the new range.
TEST_F(CaptionBar, AnEmptyRangeDrawsNothingButAnswersThePaint) {
    CCountingBar& bar = m_host.m_bar;
    bar.SetRange(5, 5);
    int paints = Paints();
    bar.Invalidate(true);
    EXPECT_EQ(Paints(), ++paints);
    Pump();
    EXPECT_EQ(Paints(), paints) << "an unanswered paint comes back";
    EXPECT_EQ(bar.SetPos(7), 0) << "no failure from the division by an empty range";
}

// StepIt goes from 8 to 10 and returns 8; 10 * 200 / 8 gives 250 pixels and 125%. Only the drawing
// is cut to the window: BarPixels keeps 250, and -100 for position -4.
TEST_F(CaptionBar, PositionsOutsideTheRangeAreKeptAndShownAsSuch) {
    ConfigureForExport(8);
    CCountingBar& bar = m_host.m_bar;
    EXPECT_EQ(bar.SetStep(2), 1);
    bar.SetPos(8);
    EXPECT_EQ(bar.StepIt(), 8);
    EXPECT_EQ(bar.BarPixels(), 250);
    EXPECT_EQ(Picture(), Expected(kBarWidth, QStringLiteral("125%")));
    bar.SetPos(-4);
    EXPECT_EQ(bar.BarPixels(), -100);
    EXPECT_EQ(Picture(), Expected(0, QStringLiteral("-50%")));
    // The span is 4,294,967,295, more than 32 signed bits hold, so the width and percent need
    // wider arithmetic to come out at 100%.
    bar.SetRange(INT32_MIN, INT32_MAX);
    bar.SetPos(INT32_MAX);
    EXPECT_EQ(Picture(), Expected(kBarWidth, QStringLiteral("100%")));
}

// A new bar stands at 0, so -1 is no former position but the answer for a missing window. Range
// and step are held by the object and can be set before the window exists.
TEST(CaptionBarWithoutWindow, StoresEverythingButSetPosSaysMinusOne) {
    CCountingBar bar;
    EXPECT_EQ(bar.SetPos(3), -1);
    bar.SetRange(2, 9);
    EXPECT_EQ(bar.SetStep(4), 1);
    bar.SetShowCaption(false);
    std::int32_t lower = 0, upper = 0;
    bar.GetRange(lower, upper);
    EXPECT_EQ(lower, 2);
    EXPECT_EQ(upper, 9);
    EXPECT_EQ(bar.StepIt(), -1);
}
