// A locale whose decimal point is a comma, as an operator's host runs under
// (de_DE, fr_FR, ru_RU, ...): the system's own when it has one, else made
// with localedef into a folder of its own and found there through LOCPATH.
// Header only, so that any suite can use it without a library of its own.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <locale.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestotest {

class CDecimalCommaLocale {
public:
    // On success Name() is usable by setlocale in this process, and LOCPATH
    // is set in this process's environment when the locale had to be made
    // (so that child processes started afterwards find it too).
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
        if (!m_dir.empty()) {
            std::filesystem::remove_all(m_dir, ignored);
            if (!m_name.empty())
                ::unsetenv("LOCPATH");
        }
    }
    CDecimalCommaLocale(const CDecimalCommaLocale&) = delete;
    CDecimalCommaLocale& operator=(const CDecimalCommaLocale&) = delete;

    // Empty when no such locale could be had; Error() says why.
    const std::string& Name() const { return m_name; }
    // The folder to name in LOCPATH; empty when the system has the locale.
    const std::string& LocalePath() const { return m_dir; }
    const std::string& Error() const { return m_error; }

private:
    static bool HasDecimalComma(const char* name) {
        const locale_t l = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
        if (!l)
            return false;
        const bool comma = std::strcmp(::nl_langinfo_l(RADIXCHAR, l), ",") == 0;
        ::freelocale(l);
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
        ::setenv("LOCPATH", m_dir.c_str(), 1);
        if (!HasDecimalComma("de_DE.UTF-8")) {
            m_error = "localedef -i de_DE -f UTF-8 made no usable locale (exit status " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                      "; the package locales holds its sources)";
            ::unsetenv("LOCPATH");
            return;
        }
        m_name = "de_DE.UTF-8";
    }

    std::string m_name, m_dir, m_error;
};

} // namespace kestotest
