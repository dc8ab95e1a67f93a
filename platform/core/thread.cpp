/*
 * Gives threads message queues that others reach by number through a process-wide registry, and
 * runs a thread from start to clean-up. A new thread opens its queue before it waits to be
 * resumed, so it can collect messages while suspended; it closes the queue before it signals its
 * end. Posting holds the registry lock while it pushes, whereas a thread reads through its own
 * thread-local pointer and takes the queue's lock alone. The lock order is registry first, queue
 * second.
 */
#include "platform/core/thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace zur {

class CThreadQueue {
public:
    void Push(const Message& m) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(m);
        }
        // Set after the append, so a reader that wakes finds the message. Several pushes may merge
        // into one signal of this auto-reset event, which is why GetThreadMessage tries the queue
        // before each sleep.
        m_arrived.Set();
    }
    bool Take(Message& out, std::uint32_t lo, std::uint32_t hi, bool remove) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
            // 0, 0 means no filter. Otherwise the oldest match is taken even from the middle: with
            // 5, 12, 7 queued and a filter of 10 to 20, 12 comes out and 5 and 7 keep their order.
            if ((lo == 0 && hi == 0) || (it->message >= lo && it->message <= hi)) {
                out = *it;
                if (remove)
                    m_messages.erase(it);
                return true;
            }
        }
        return false;
    }
    // Unlike in Take, 0, 0 is no wildcard here: it removes only messages numbered 0.
    int RemoveAll(std::uint32_t lo, std::uint32_t hi) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto before = m_messages.size();
        std::erase_if(m_messages,
                      [&](const Message& m) { return m.message >= lo && m.message <= hi; });
        return static_cast<int>(before - m_messages.size());
    }
    CEvent& Arrived() { return m_arrived; }

private:
    std::mutex m_mutex;
    std::deque<Message> m_messages;
    CEvent m_arrived{false, false};
};

namespace {

struct QueueRegistry {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<CThreadQueue>> queues;
};

QueueRegistry& Registry() {
    // Never deleted, so threads still running while the process exits can go on using the
    // registry.
    static QueueRegistry* registry = new QueueRegistry;
    return *registry;
}

std::atomic<std::uint32_t> g_nextThreadId{1};

thread_local CWinThread* t_threadObject = nullptr;
thread_local std::uint32_t t_queueId = 0;
thread_local std::shared_ptr<CThreadQueue> t_queue;

std::shared_ptr<CThreadQueue> OpenQueue(std::uint32_t id) {
    auto q = std::make_shared<CThreadQueue>();
    {
        QueueRegistry& r = Registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.queues[id] = q;
    }
    t_queue = q;
    t_queueId = id;
    return q;
}

void CloseQueue(std::uint32_t id) {
    QueueRegistry& r = Registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.queues.erase(id);
    }
    t_queue.reset();
    t_queueId = 0;
}

} // namespace

CWinThread::CWinThread() : m_nThreadID(g_nextThreadId.fetch_add(1)) {}

CWinThread::~CWinThread() {
    if (m_attached)
        DetachFromCurrentThread();
    if (m_started && !m_bAutoDelete) {
        // The owner destroys the object only after the thread has ended
        // (it waits for the handle first), so this join returns at once.
        pthread_join(m_thread, nullptr);
    }
}

bool CWinThread::CreateThread(std::uint32_t createFlags, std::size_t stackSize) {
    if (m_started || !m_resume.IsValid() || !m_ended.IsValid())
        return false;
    if (!(createFlags & kCreateSuspended))
        m_resume.Set();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    if (stackSize != 0)
        pthread_attr_setstacksize(&attr, stackSize);
    const int rc = pthread_create(&m_thread, &attr, &CWinThread::ThreadEntry, this);
    pthread_attr_destroy(&attr);
    m_started = rc == 0;
    return m_started;
}

std::uint32_t CWinThread::ResumeThread() {
    if (!m_started)
        return kNoThreadId;
    // The event is manual-reset, so this zero-length wait only looks at it. The first call on a
    // suspended thread returns 1 and later ones 0, because the event stays set.
    const bool wasSuspended = WaitForSingleObject(m_resume, 0) != kWaitObject0;
    m_resume.Set();
    return wasSuspended ? 1 : 0;
}

void* CWinThread::ThreadEntry(void* self) {
    auto* t = static_cast<CWinThread*>(self);
    t_threadObject = t;
    const std::uint32_t id = t->m_nThreadID;
    OpenQueue(id);
    WaitForSingleObject(t->m_resume, kInfinite);
    try {
        if (t->InitInstance())
            t->Run();
        else
            t->ExitInstance();
    } catch (...) {
        // A thread body must not take the process down with it; the thread
        // simply ends.
    }
    CloseQueue(id);
    t_threadObject = nullptr;
    // Read after the body, which may still have changed the flag. When it is set nobody joins the
    // thread, so the thread detaches itself and deletes its object last.
    const bool autoDelete = t->m_bAutoDelete;
    if (autoDelete) {
        pthread_detach(t->m_thread);
        t->m_ended.Complete();
        delete t;
    } else {
        // The owner may destroy the object as soon as this is set.
        t->m_ended.Complete();
    }
    return nullptr;
}

int CWinThread::Run() {
    Message m;
    // Messages other than WM_QUIT are taken and dropped; a thread that has to act on them
    // overrides Run.
    while (GetThreadMessage(m, kInfinite)) {
        if (m.message == WM_QUIT)
            break;
    }
    return ExitInstance();
}

void CWinThread::AttachToCurrentThread() {
    t_threadObject = this;
    m_attachedQueue = OpenQueue(m_nThreadID);
    m_attached = true;
}

// Must run on the thread that was attached, because CloseQueue clears the thread-local queue of
// whichever thread calls it.
void CWinThread::DetachFromCurrentThread() {
    if (!m_attached)
        return;
    CloseQueue(m_nThreadID);
    m_attachedQueue.reset();
    if (t_threadObject == this)
        t_threadObject = nullptr;
    m_attached = false;
}

CWinThread* GetCurrentThreadObject() { return t_threadObject; }

WindowHandle GetCurrentThreadMainWindow() {
    return t_threadObject ? t_threadObject->m_hMainWnd : kNoWindow;
}

std::uint32_t GetCurrentThreadQueueId() { return t_queueId; }

bool PostThreadMessage(std::uint32_t threadId, std::uint32_t message, WPARAM wParam,
                       LPARAM lParam) {
    QueueRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(threadId);
    if (it == r.queues.end())
        return false;
    // Pushed under the registry lock, so CloseQueue cannot remove the entry between the lookup and
    // the push. True means queued, not handled: the thread may end without reading it.
    it->second->Push(Message{kNoWindow, message, wParam, lParam});
    return true;
}

int RemoveThreadMessages(std::uint32_t threadId, std::uint32_t filterMin, std::uint32_t filterMax) {
    QueueRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(threadId);
    return it == r.queues.end() ? 0 : it->second->RemoveAll(filterMin, filterMax);
}

bool PeekThreadMessage(Message& out, std::uint32_t filterMin, std::uint32_t filterMax,
                       bool remove) {
    return t_queue && t_queue->Take(out, filterMin, filterMax, remove);
}

bool GetThreadMessage(Message& out, std::uint32_t timeoutMs) {
    if (!t_queue)
        return false;
    for (;;) {
        if (t_queue->Take(out, 0, 0, true))
            return true;
        if (WaitForSingleObject(t_queue->Arrived(), timeoutMs) != kWaitObject0)
            return false;
    }
}

// The weak reference does not keep the queue alive after its thread has closed it; Deliver then
// drops the message. Made on a thread without a queue, the window gets no handle.
CQueueWindow::CQueueWindow() : m_queue(t_queue) {
    if (t_queue)
        m_handle = RegisterWindowHandle(this);
}

CQueueWindow::~CQueueWindow() { Destroy(); }

void CQueueWindow::Destroy() {
    if (m_handle != kNoWindow) {
        UnregisterWindowHandle(m_handle);
        m_handle = kNoWindow;
    }
}

void CQueueWindow::Deliver(const Message& message) {
    if (auto q = m_queue.lock())
        q->Push(message);
}

} // namespace zur
