/*
 * Gives a test its own temporary folder as the current directory, with the error log and local
 * store inside it, and collects message-view text in memory. Setup failures are reported to gtest
 * without stopping the constructor, so the test body still runs. The destructor takes the steps
 * back in order: sink, store, directory, then the folder. The current directory belongs to the
 * whole process, so two of these objects must not overlap.
 */
#include "tests/support/host_fixture.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace kestotest {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

CHostEnvironment::CHostEnvironment() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd))
        m_oldCwd = cwd;
    const char* base = std::getenv("KESTO_TEST_TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/host-XXXXXX";
    // mkdtemp replaces the six X inside templ itself, so m_dir must be taken from templ after this
    // call.
    if (!::mkdtemp(templ.data()))
        ADD_FAILURE() << "cannot make a working folder";
    m_dir = templ;
    if (::chdir(m_dir.c_str()) != 0)
        ADD_FAILURE() << "cannot enter " << m_dir;
    zurbase::SetErrorLogPath(m_dir + "/error.log");
    if (!zurbase::OpenLocalStore(m_dir + "/local.db"))
        ADD_FAILURE() << "cannot open the local store";
    zurbase::ResetCounters();
    zurbase::SetMessageViewSink([this](const zurbase::MessageViewEntry& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(e.message);
    });
}

CHostEnvironment::~CHostEnvironment() {
    // The sink captured `this`, so it has to go before m_mutex and m_messages do.
    zurbase::SetMessageViewSink(nullptr);
    zurbase::CloseLocalStore();
    if (!m_oldCwd.empty() && ::chdir(m_oldCwd.c_str()) != 0) {
    }
    // A failed test keeps its folder, with the log and store still in it.
    if (!m_dir.empty() && !::testing::Test::HasFailure()) {
        const std::string cmd = "rm -rf '" + m_dir + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
}

std::string CHostEnvironment::ErrorLog() const { return ReadWholeFile(m_dir + "/error.log"); }

std::vector<std::string> CHostEnvironment::Messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

void CHostEnvironment::ClearMessages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
}

void CHostEnvironment::WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream out(m_dir + "/" + name, std::ios::binary);
    out << content;
}

std::string CHostEnvironment::ReadFile(const std::string& name) const {
    return ReadWholeFile(m_dir + "/" + name);
}

} // namespace kestotest
