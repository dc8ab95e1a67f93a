// The off-screen drawing context of the progress bar, over memory contexts.
#include "export/buffered_dc.h"
#include "tests/support/ui_support.h"

using namespace uitest;

namespace {

// A memory context with a bitmap of its own selected.
struct CSurface {
    CSurface(int width, int height) {
        EXPECT_TRUE(m_dc.CreateCompatibleDC(nullptr));
        EXPECT_TRUE(m_bitmap.CreateCompatibleBitmap(&m_dc, width, height));
        EXPECT_NE(m_dc.SelectObject(&m_bitmap), nullptr);
    }
    zur::CBitmap m_bitmap;
    zur::CDC m_dc;
};

class BufferedContext : public CUiTest {};

} // namespace

// CBufferedDC over a memory context: nothing reaches the target before the
// release, then the whole clip box at once; the window origin makes client
// coordinates land in the bitmap.
TEST_F(BufferedContext, ComposesOffscreenAndCopiesItsClipBox) {
    CSurface surface(40, 20);
    zur::CDC& target = surface.m_dc;
    target.FillSolidRect(zur::CRect{0, 0, 40, 20}, zur::RGB(255, 255, 255));
    target.IntersectClipRect(zur::CRect{10, 5, 30, 15});
    {
        CBufferedDC dc(target);
        dc.FillSolidRect(zur::CRect{0, 0, 40, 20}, zur::RGB(255, 0, 0));
        dc.FillSolidRect(zur::CRect{12, 6, 14, 8}, zur::RGB(0, 0, 255));
        EXPECT_EQ(target.GetPixel(15, 10), zur::RGB(255, 255, 255)) << "drawn before the release";
        EXPECT_EQ(dc.GetPixel(13, 7), zur::RGB(0, 0, 255));
    }
    EXPECT_EQ(target.GetPixel(15, 10), zur::RGB(255, 0, 0));
    EXPECT_EQ(target.GetPixel(13, 7), zur::RGB(0, 0, 255));
    EXPECT_EQ(target.GetPixel(10, 5), zur::RGB(255, 0, 0));
    EXPECT_EQ(target.GetPixel(29, 14), zur::RGB(255, 0, 0));
    // Outside the clip box the target is untouched.
    EXPECT_EQ(target.GetPixel(9, 10), zur::RGB(255, 255, 255));
    EXPECT_EQ(target.GetPixel(30, 10), zur::RGB(255, 255, 255));
    EXPECT_EQ(target.GetPixel(15, 4), zur::RGB(255, 255, 255));
}

// No printer exists here: a memory context flagged as printing stands in for
// one, which is all CBufferedDC asks of a printer context.
TEST_F(BufferedContext, DrawsStraightIntoAPrinterAndLeavesItsHandle) {
    CSurface page(20, 20);
    zur::CDC& printer = page.m_dc;
    printer.m_bPrinting = true;
    const zur::HDC handle = printer.GetSafeHdc();
    {
        CBufferedDC dc(printer);
        EXPECT_EQ(dc.GetSafeHdc(), handle);
        dc.FillSolidRect(zur::CRect{0, 0, 10, 10}, zur::RGB(0, 255, 0));
        EXPECT_EQ(printer.GetPixel(5, 5), zur::RGB(0, 255, 0));
    }
    ASSERT_EQ(printer.GetSafeHdc(), handle);
    printer.FillSolidRect(zur::CRect{10, 10, 20, 20}, zur::RGB(0, 0, 255));
    EXPECT_EQ(printer.GetPixel(15, 15), zur::RGB(0, 0, 255));
}
