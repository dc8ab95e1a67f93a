// The progress window as the export dialog sets it up, driven by posted
// messages as the export worker sends them.
#include "export/outlocal_thread.h"
#include "export/progress_dlg.h"
#include "res/templates.h"
#include "tests/export/bar_support.h"

#include <QPushButton>
#include <QTest>
#include <cstdlib>

using namespace uitest;

namespace {

// Black is the bar and white its background; the caption is green where the bar lies under it and
// blue elsewhere.
const QColor kBlack(0, 0, 0), kWhite(255, 255, 255), kBlue(0, 0, 255), kGreen(0, 255, 0);

// Counts its releases; otherwise the window as the plug-in makes it.
class CCountedProgressDlg : public CProgressShowDlg {
public:
    // Static, because it is read after the object has been deleted.
    static inline int s_released = 0;
    ~CCountedProgressDlg() override { ++s_released; }
};

class ProgressWindow : public CUiTest {
protected:
    void SetUp() override {
        CUiTest::SetUp();
        CCountedProgressDlg::s_released = 0;
        m_dlg = new CCountedProgressDlg;
        ASSERT_TRUE(m_dlg->Create(IDD_PROGRESSSHOW, m_main.GetSafeHwnd()));
        m_handle = m_dlg->GetSafeHwnd();
        EXPECT_FALSE(m_dlg->IsWindowVisible()) << "made hidden";
        // What the export dialog does with a new window.
        m_dlg->m_exportThreadId = m_uiThread.m_nThreadID;
        m_dlg->SetWindowText("导出遥测站站本地数据");
        m_dlg->ShowWindow(zur::SW_SHOW);
        CCaptionProgressCtrl& bar = m_dlg->m_progress;
        bar.SetShowCaption(true);
        bar.SetPos(0);
        bar.SetStep(1);
        // Eight slices make each step 12.5%.
        bar.SetRange(0, 8);
        bar.SetBarColor(0x00000000);
        // These colours hold blue in the high byte and red in the low one: 0x00FF0000 is the kBlue
        // of the expected pictures, not red.
        bar.SetCaptionColorOnBackground(0x00FF0000);
        bar.SetCaptionColorOnBar(0x0000FF00);
        Pump();
    }
    void TearDown() override {
        // Some tests end with the window destroyed and m_dlg pointing to a deleted object, so the
        // handle is looked up before the pointer is used.
        if (zur::CWnd::FromHandle(m_handle))
            m_dlg->DestroyWindow();
        CUiTest::TearDown();
    }
    // Posts one message for each finished slice from the first number to the last, as the worker
    // would, and then lets the window handle them.
    void Progress(int from, int to) {
        for (int n = from; n <= to; ++n)
            ASSERT_TRUE(
                zur::PostMessage(m_handle, WM_EXPORT_PROGRESS, static_cast<zur::WPARAM>(n), 0));
        Pump();
    }
    QImage ExpectedBarAt(int filled, const QString& text) {
        zur::CRect client;
        m_dlg->m_progress.GetClientRect(&client);
        return ExpectedBar(client.Width(), client.Height(), filled, text, kBlack, kWhite, kGreen,
                           kBlue);
    }

    CCountedProgressDlg* m_dlg = nullptr;
    zur::WindowHandle m_handle = zur::kNoWindow;
};

} // namespace

TEST_F(ProgressWindow, StartsEmptyWithZeroPercentOnTheDialogBackground) {
    EXPECT_EQ(zur::FindOpenDialogs(IDD_PROGRESSSHOW).size(), 1u);
    EXPECT_EQ(m_dlg->GetWindowText(), "导出遥测站站本地数据");
    EXPECT_EQ(m_dlg->m_stopButton.GetWindowText(), "停止");
    // Before the first progress message the caption is the bare percentage, without the words that
    // later messages put in front.
    EXPECT_EQ(Grab(m_dlg->m_progress), ExpectedBarAt(0, QStringLiteral("0%")));
    const QImage window = Grab(*m_dlg);
    EXPECT_EQ(Pixel(window, 2, window.height() - 2), QColor(239, 239, 255));
    EXPECT_EQ(Pixel(window, window.width() - 2, 2), QColor(239, 239, 255));
}

TEST_F(ProgressWindow, ProgressMessagesSetThePercentCaptionAndStepTheBar) {
    zur::CRect client;
    m_dlg->m_progress.GetClientRect(&client);
    // Three messages move the bar three steps, and the caption is worked out from the last number:
    // 3 / 8 = 37.5%.
    Progress(1, 3);
    EXPECT_EQ(m_dlg->m_progress.GetWindowText(), "已完成 37.5%");
    EXPECT_EQ(Grab(m_dlg->m_progress),
              ExpectedBarAt(client.Width() * 3 / 8, QStringLiteral("已完成 37.5%")));
    // The picture of the README.
    const QImage window = Grab(*m_dlg);
    // The test fails when the variable is not set, since it would not know where to save the
    // picture.
    const char* buildDir = std::getenv("KESTO_BUILD_DIR");
    ASSERT_NE(buildDir, nullptr);
    EXPECT_TRUE(window.save(QString::fromUtf8(buildDir) + QStringLiteral("/progress-window.png")));

    Progress(4, 8);
    EXPECT_EQ(m_dlg->m_progress.GetWindowText(), "已完成 100.0%");
    EXPECT_EQ(Grab(m_dlg->m_progress),
              ExpectedBarAt(client.Width(), QStringLiteral("已完成 100.0%")));
    // Neither is clamped.
    Progress(10, 10);
    // The caption follows the number in the message, not the bar's position: 10 / 8 = 125.0%.
    EXPECT_EQ(m_dlg->m_progress.GetWindowText(), "已完成 125.0%");
}

TEST_F(ProgressWindow, EachStopClickPostsOneRequestToTheWorkersQueue) {
    // Empties the thread's queue and counts the stop requests in it. Other messages are removed
    // too, but add 0.
    auto drain = [] {
        int stops = 0;
        zur::Message m;
        while (zur::PeekThreadMessage(m, 0, 0, true))
            stops += m.message == WM_EXPORT_STOP && m.wParam == 0 && m.lParam == 0;
        return stops;
    };
    // Whatever the set-up left in the queue is dropped, so the count below comes from the two
    // clicks alone.
    drain();
    QWidget* stop = m_dlg->m_stopButton.GetWidget();
    QTest::mouseClick(stop, Qt::LeftButton);
    QTest::mouseClick(stop, Qt::LeftButton);
    Pump();
    // Two clicks give two requests: they are not merged, and the first does not disable the
    // button.
    EXPECT_EQ(drain(), 2);
    EXPECT_TRUE(m_dlg->IsWindowVisible()) << "the window waits for the worker's answer";
    EXPECT_TRUE(stop->isEnabled());
    // Without a worker thread a click must post nothing.
    m_dlg->m_exportThreadId = zur::kNoThreadId;
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(drain(), 0);
}

TEST_F(ProgressWindow, DoneWhileHiddenDestroysTheWindowAndReleasesTheObject) {
    // Escape only hides the window. It must live on, because the worker keeps posting to its
    // handle.
    QTest::keyClick(m_dlg->GetWidget(), Qt::Key_Escape);
    Pump();
    EXPECT_FALSE(m_dlg->IsWindowVisible());
    EXPECT_EQ(CCountedProgressDlg::s_released, 0);
    Progress(1, 2); // the export goes on behind the hidden window
    EXPECT_EQ(m_dlg->m_progress.GetWindowText(), "已完成 25.0%");
    ASSERT_TRUE(zur::PostMessage(m_handle, WM_EXPORT_DONE, 0, 0));
    Pump();
    EXPECT_EQ(CCountedProgressDlg::s_released, 1);
    // The handle must lead nowhere once the object is deleted, or a late message would reach freed
    // memory.
    EXPECT_EQ(zur::CWnd::FromHandle(m_handle), nullptr);
    EXPECT_TRUE(zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty());
}

TEST_F(ProgressWindow, TheOwnerDestroyedFirstReleasesItOnceAndALaterDoneIsLost) {
    Progress(1, 1);
    // Still queued when the owner goes: never handled.
    ASSERT_TRUE(zur::PostMessage(m_handle, WM_EXPORT_PROGRESS, 2, 0));
    m_main.DestroyWindow();
    // The count is checked before any pumping: destroying the owner releases the window within the
    // call itself.
    EXPECT_EQ(CCountedProgressDlg::s_released, 1);
    // Posting to a destroyed window fails and queues nothing, so the late done cannot release the
    // object a second time.
    EXPECT_FALSE(zur::PostMessage(m_handle, WM_EXPORT_DONE, 0, 0));
    Pump();
    EXPECT_EQ(CCountedProgressDlg::s_released, 1);
}
