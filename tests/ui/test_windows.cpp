// Window handles, posted messages and destroy processing.
#include "res/templates.h"
#include "tests/support/ui_support.h"

#include <QWidget>
#include <atomic>
#include <thread>
#include <vector>

using namespace uitest;

namespace {

// Checks how the window layer delivers posted messages, ends windows and tracks the thread's main
// window. A dialog made with new notes the posted values it handles and the thread it ran on, and
// counts its release in a static counter that outlives it. The fixture clears that counter before
// each test. Since the dialog deletes itself during destruction, a test that needs its handle
// afterwards saves it first, and then looks only at the handle and the counter.
constexpr std::uint32_t WM_TEST_POST = zur::WM_USER + 7;
constexpr std::uint32_t WM_TEST_DESTROY_SELF = zur::WM_USER + 8;

// A modeless dialog that records posted messages and deletes itself in its
// final hook, as the progress window does.
class CRecordingDlg : public zur::CDialog {
public:
    static inline int s_released = 0;
    CRecordingDlg() : CDialog(IDD_BAR_HOST) {}
    std::vector<zur::WPARAM> m_received;
    // Filled in step with m_received: the same index in both belongs to the same message.
    std::vector<std::thread::id> m_threads;

protected:
    const zur::CMessageMap* GetMessageMap() const override {
        // Built on the first call and shared by all instances. Messages without an entry here are
        // left to the map of CDialog, which it is chained to.
        static const zur::CMessageMap map(
            CDialog::GetMessageMap(),
            {zur::MapMessage<&CRecordingDlg::OnPost>(WM_TEST_POST),
             zur::MapMessage<&CRecordingDlg::OnDestroySelf>(WM_TEST_DESTROY_SELF)});
        return &map;
    }
    // The object must come from new, and nothing may touch it once this has run.
    void PostNcDestroy() override {
        ++s_released;
        delete this;
    }

private:
    zur::LRESULT OnPost(zur::WPARAM w, zur::LPARAM) {
        m_received.push_back(w);
        m_threads.push_back(std::this_thread::get_id());
        return 0;
    }
    // Ends the window while one of its own handlers is still on the stack; after DestroyWindow no
    // member may be used.
    zur::LRESULT OnDestroySelf(zur::WPARAM, zur::LPARAM) {
        DestroyWindow();
        return 0;
    }
};

class WindowLayer : public CUiTest {
protected:
    void SetUp() override {
        CUiTest::SetUp();
        CRecordingDlg::s_released = 0;
    }
};

} // namespace

TEST_F(WindowLayer, PostsFromOtherThreadsArriveInOrderOnTheWindowsThread) {
    auto* dlg = new CRecordingDlg;
    ASSERT_TRUE(dlg->Create(IDD_BAR_HOST, m_main.GetSafeHwnd()));
    const zur::WindowHandle h = dlg->GetSafeHwnd();
    constexpr int kThreads = 4, kEach = 250;
    std::vector<std::thread> posters;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            // The value carries sender and sequence: thread 2 posts 2017 for i = 17, and the check
            // below gets back 2017 / 1000 = 2 and 2017 % 1000 = 17. This holds while kEach is at
            // most 1000.
            for (int i = 0; i < kEach; ++i)
                if (!zur::PostMessage(h, WM_TEST_POST, static_cast<zur::WPARAM>(t * 1000 + i), 0))
                    ++failures;
        });
    for (auto& p : posters)
        p.join();
    ASSERT_TRUE(WaitFor([&] { return dlg->m_received.size() == kThreads * kEach; }));
    EXPECT_EQ(failures.load(), 0);
    // Messages of different threads may mix freely, so each sender has its own expected number;
    // only the order within one sender is checked.
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 0; i < dlg->m_received.size(); ++i) {
        const int t = static_cast<int>(dlg->m_received[i] / 1000);
        ASSERT_EQ(static_cast<int>(dlg->m_received[i] % 1000), next[t]++) << "out of order";
        ASSERT_EQ(dlg->m_threads[i], std::this_thread::get_id());
    }
    dlg->DestroyWindow();
    EXPECT_EQ(CRecordingDlg::s_released, 1);
}

TEST_F(WindowLayer, MessagesQueuedForAWindowThatGoesAreDroppedAndLaterPostsFail) {
    auto* dlg = new CRecordingDlg;
    ASSERT_TRUE(dlg->Create(IDD_BAR_HOST, m_main.GetSafeHwnd()));
    const zur::WindowHandle h = dlg->GetSafeHwnd();
    // Queued, not yet delivered, when the window goes.
    ASSERT_TRUE(zur::PostMessage(h, WM_TEST_POST, 1, 0));
    ASSERT_TRUE(zur::PostMessage(h, WM_TEST_POST, 2, 0));
    // No Pump() since the two posts, so both are still waiting when the dialog deletes itself.
    dlg->DestroyWindow();
    EXPECT_EQ(CRecordingDlg::s_released, 1);
    // A message still delivered here would reach a deleted object.
    Pump();
    EXPECT_FALSE(zur::PostMessage(h, WM_TEST_POST, 3, 0));
    EXPECT_EQ(zur::CWnd::FromHandle(h), nullptr);
    // A new window never gets the old number.
    auto* other = new CRecordingDlg;
    ASSERT_TRUE(other->Create(IDD_BAR_HOST, m_main.GetSafeHwnd()));
    EXPECT_NE(other->GetSafeHwnd(), h);
    EXPECT_FALSE(zur::PostMessage(h, WM_TEST_POST, 4, 0));
    Pump();
    EXPECT_TRUE(other->m_received.empty());
    other->DestroyWindow();
}

TEST_F(WindowLayer, TheFinalHookRunsOnceHoweverTheWindowEnds) {
    enum class End { DestroyWindow, FromItsOwnHandler, OwnerDestroyed };
    for (End end : {End::DestroyWindow, End::FromItsOwnHandler, End::OwnerDestroyed}) {
        SCOPED_TRACE(static_cast<int>(end));
        // SetUp runs once for the whole test, so each round has to clear the counter itself.
        CRecordingDlg::s_released = 0;
        zur::CMainWindow owner;
        ASSERT_TRUE(owner.Create("owner", 300, 200));
        auto* dlg = new CRecordingDlg;
        ASSERT_TRUE(dlg->Create(IDD_BAR_HOST, owner.GetSafeHwnd()));
        dlg->ShowWindow(zur::SW_SHOW);
        const zur::WindowHandle h = dlg->GetSafeHwnd();
        // Shows that the dialog can be found while open, without which the empty result further
        // down would prove nothing.
        ASSERT_EQ(zur::FindOpenDialogs(IDD_BAR_HOST).size(), 1u);
        switch (end) {
        case End::DestroyWindow:
            dlg->DestroyWindow();
            break;
        case End::FromItsOwnHandler:
            ASSERT_TRUE(zur::PostMessage(h, WM_TEST_DESTROY_SELF, 0, 0));
            Pump();
            break;
        case End::OwnerDestroyed:
            owner.DestroyWindow();
            break;
        }
        Pump();
        EXPECT_EQ(CRecordingDlg::s_released, 1);
        EXPECT_TRUE(zur::FindOpenDialogs(IDD_BAR_HOST).empty());
        EXPECT_FALSE(zur::PostMessage(h, WM_TEST_POST, 0, 0));
        // After OwnerDestroyed this is a second call on the same owner; in the other rounds the
        // owner goes after its dialog. Neither may run the hook again.
        owner.DestroyWindow();
        Pump();
        EXPECT_EQ(CRecordingDlg::s_released, 1);
    }
}

TEST_F(WindowLayer, TheMainWindowIsTheThreadsUntilItIsDestroyed) {
    EXPECT_EQ(zur::GetCurrentThreadMainWindow(), m_main.GetSafeHwnd());
    EXPECT_EQ(zur::CWnd::FromHandle(m_main.GetSafeHwnd()), &m_main);
    m_main.DestroyWindow();
    EXPECT_EQ(zur::GetCurrentThreadMainWindow(), zur::kNoWindow);
}
