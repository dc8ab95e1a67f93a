// The platform's thread class and the per-thread message queues.
#pragma once

#include "platform/core/message.h"
#include "platform/core/sync.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pthread.h>

namespace zur {

constexpr std::uint32_t kCreateSuspended = 0x4;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t kNoThreadId = 0xFFFFFFFFu;

class CThreadQueue;

// One thread and its object. The object can outlive its thread (clear
// m_bAutoDelete); it is only destroyed once the thread has ended.
class CWinThread {
public:
    CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;
    virtual ~CWinThread();

    // stackSize 0 takes the default. False when no thread could be made.
    bool CreateThread(std::uint32_t createFlags = 0, std::size_t stackSize = 0);
    // Returns the previous suspend count (1 for a suspended thread, else 0).
    std::uint32_t ResumeThread();
    bool HasThread() const { return m_started; }
    // The thread's handle: signalled once the thread has ended.
    CSyncObject& ThreadHandle() { return m_ended; }
    // kWaitObject0 once the thread has ended, kWaitTimeout before.
    std::uint32_t WaitForEnd(std::uint32_t timeoutMs) { return WaitForSingleObject(m_ended, timeoutMs); }

    virtual bool InitInstance() { return false; }
    // The default body pumps the thread's queue until WM_QUIT.
    virtual int Run();
    virtual int ExitInstance() { return 0; }

    // Makes this object the thread object of the calling thread (the host's
    // user-interface thread has one), with a message queue of its own.
    void AttachToCurrentThread();
    void DetachFromCurrentThread();

    std::uint32_t m_nThreadID = 0;
    WindowHandle m_hMainWnd = kNoWindow;
    bool m_bAutoDelete = true;

private:
    static void* ThreadEntry(void* self);

    pthread_t m_thread{};
    bool m_started = false;
    bool m_attached = false;
    CEvent m_resume{true, false};
    CCompletion m_ended;
    std::shared_ptr<CThreadQueue> m_attachedQueue;
};

// The thread object of the calling thread, or none.
CWinThread* GetCurrentThreadObject();
// Its main window, or none when the calling thread has no thread object.
WindowHandle GetCurrentThreadMainWindow();
std::uint32_t GetCurrentThreadQueueId();

// False when the thread has no message queue (not started yet, or ended).
bool PostThreadMessage(std::uint32_t threadId, std::uint32_t message, WPARAM wParam,
                       LPARAM lParam);
// Looks in the calling thread's own queue for the first message whose number
// lies in [filterMin, filterMax] (0, 0: any) and removes it when asked.
bool PeekThreadMessage(Message& out, std::uint32_t filterMin, std::uint32_t filterMax,
                       bool remove);
// Removes the queued messages numbered in [filterMin, filterMax] from the
// queue of any thread; the number removed.
int RemoveThreadMessages(std::uint32_t threadId, std::uint32_t filterMin, std::uint32_t filterMax);
// Waits for the next message of the calling thread's queue.
bool GetThreadMessage(Message& out, std::uint32_t timeoutMs = kInfinite);

// A window without a screen presence whose messages land in the queue of the
// thread that made it: how a worker or a test receives posted window messages
// without a toolkit.
class CQueueWindow : private IWindowMessageTarget {
public:
    CQueueWindow();
    ~CQueueWindow();
    CQueueWindow(const CQueueWindow&) = delete;
    CQueueWindow& operator=(const CQueueWindow&) = delete;
    WindowHandle Handle() const { return m_handle; }
    void Destroy();

private:
    void Deliver(const Message& message) override;
    std::weak_ptr<CThreadQueue> m_queue;
    WindowHandle m_handle = kNoWindow;
};

} // namespace zur
