// Plays the host around the code under test: a working folder of its own
// (the settings file lives in the current directory), the error log, the
// local object store and a capture of the message view.
#pragma once

#include "zurbase/zurbase_host.h"

#include <mutex>
#include <string>
#include <vector>

namespace kestotest {

class CHostEnvironment {
public:
    CHostEnvironment();
    ~CHostEnvironment();
    CHostEnvironment(const CHostEnvironment&) = delete;
    CHostEnvironment& operator=(const CHostEnvironment&) = delete;

    const std::string& Dir() const { return m_dir; }
    std::string ErrorLog() const;
    std::vector<std::string> Messages() const;
    void ClearMessages();
    // Writes a file into the working folder.
    void WriteFile(const std::string& name, const std::string& content) const;
    std::string ReadFile(const std::string& name) const;

private:
    std::string m_dir, m_oldCwd;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

std::string ReadWholeFile(const std::string& path);

} // namespace kestotest
