// A locale whose decimal point is a comma, as an operator's host runs under
// (de_DE, fr_FR, ru_RU, ...): the system's own when it has one, else made
// with localedef into a folder of its own and found there through LOCPATH.
// Header only, so that any suite can use it without a library of its own.
#pragma once

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestotest {

class CDecimalCommaLocale {
public:
    // Looks through setlocale: made before other threads of the process run.
    CDecimalCommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
            if (HasDecimalComma(name)) {
                m_name = name;
                return;
            }
        Make();
    }
    ~CDecimalCommaLocale() {
        // The locale's files stay mapped where the process uses it; removing
        // their names does not take them away.
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }
    CDecimalCommaLocale(const CDecimalCommaLocale&) = delete;
    CDecimalCommaLocale& operator=(const CDecimalCommaLocale&) = delete;

    // Empty when no such locale could be had; Error() says why.
    const std::string& Name() const { return m_name; }
    // What a child process needs in LOCPATH; empty when the system has the
    // locale.
    const std::string& LocalePath() const { return m_dir; }
    const std::string& Error() const { return m_error; }

    // Puts this process under the locale, every category. LOCPATH is set for
    // the call only: while it is set, glibc's newlocale keeps a copy of it
    // for ever, and libraries loaded later call newlocale when they load
    // (p11-kit, which comes with the PostgreSQL driver, does).
    bool Use() const {
        return !m_name.empty() &&
               WithLocalePath([&] { return std::setlocale(LC_ALL, m_name.c_str()) != nullptr; });
    }

private:
    template <typename Fn> bool WithLocalePath(Fn fn) const {
        if (m_dir.empty())
            return fn();
        const char* was = std::getenv("LOCPATH");
        const std::string previous = was ? was : "";
        ::setenv("LOCPATH", m_dir.c_str(), 1);
        const bool result = fn();
        if (was)
            ::setenv("LOCPATH", previous.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
        return result;
    }

    // Through setlocale, not newlocale, for the reason given at Use().
    static bool HasDecimalComma(const char* name) {
        const char* now = std::setlocale(LC_NUMERIC, nullptr);
        const std::string previous = now ? now : "C";
        const bool comma = std::setlocale(LC_NUMERIC, name) != nullptr &&
                           std::strcmp(std::localeconv()->decimal_point, ",") == 0;
        std::setlocale(LC_NUMERIC, previous.c_str());
        return comma;
    }

    void Make() {
        const char* base = std::getenv("KESTO_TEST_TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/locale-XXXXXX";
        if (!::mkdtemp(templ.data())) {
            m_error = std::string("cannot make a folder for the locale: ") + std::strerror(errno);
            return;
        }
        m_dir = templ;
        const std::string out = m_dir + "/de_DE.UTF-8";
        char* argv[] = {const_cast<char*>("localedef"),
                        const_cast<char*>("-i"),
                        const_cast<char*>("de_DE"),
                        const_cast<char*>("-f"),
                        const_cast<char*>("UTF-8"),
                        const_cast<char*>(out.c_str()),
                        nullptr};
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = ::posix_spawnp(&pid, "localedef", &quiet, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&quiet);
        int status = 0;
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) {
            m_error = "localedef cannot be run (it comes with libc-bin; the locale sources "
                      "with the package locales)";
            return;
        }
        // localedef answers 1 for warnings about the source; what counts is
        // whether the locale loads.
        if (!WithLocalePath([] { return HasDecimalComma("de_DE.UTF-8"); })) {
            m_error = "localedef -i de_DE -f UTF-8 made no usable locale (exit status " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                      "; the package locales holds its sources)";
            return;
        }
        m_name = "de_DE.UTF-8";
    }

    std::string m_name, m_dir, m_error;
};

} // namespace kestotest
