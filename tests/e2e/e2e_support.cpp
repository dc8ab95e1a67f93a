/*
 * Starts the built zurhost binary as a child process, collects what it prints and turns its end
 * into a CHostRun, and gives tests a folder and input files to run it on. Both runners build the
 * arguments and the environment before they fork, read until the child's output ends and only then
 * reap it, so the exit code is filled in last. Process trouble is reported with ADD_FAILURE, which
 * does not stop the test: the caller goes on with the exit code still at -1.
 */
#include "tests/e2e/e2e_support.h"

#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace kestotest {

namespace {

long long NowMs() {
    // The monotonic clock does not jump when the system time is set, so a deadline taken from it
    // keeps its length. 12 s and 345678901 ns give 12345.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> ChildEnvironment(const CHostEnv& env) {
    std::vector<std::string> out;
    // A variable named in `unset` or `set` is left out here, and the `set` values are appended
    // afterwards, so a name in both lists ends up set. With A=1 inherited and {A, 2} in `set`, the
    // child gets only A=2.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : env.unset)
            drop = drop || u == name;
        for (const auto& s : env.set)
            drop = drop || s.first == name;
        if (!drop)
            out.push_back(entry);
    }
    for (const auto& s : env.set)
        out.push_back(s.first + "=" + s.second);
    return out;
}

struct CChildArgs {
    std::string program;
    std::vector<std::string> envStrings;
    // These point into the strings above and into the caller's `args`, so none of those may
    // change, nor this object be copied or moved, before execve has used them.
    std::vector<char*> argv, envp;
};

void MakeChildArgs(CChildArgs& c, const std::vector<std::string>& args, const CHostEnv& env) {
    c.program = RequireEnv("KESTO_BUILD_DIR") + "/bin/zurhost";
    c.envStrings = ChildEnvironment(env);
    c.argv.push_back(const_cast<char*>(c.program.c_str()));
    for (const auto& a : args)
        c.argv.push_back(const_cast<char*>(a.c_str()));
    c.argv.push_back(nullptr);
    // Pointers are taken only now that envStrings is complete; a vector that still grew could move
    // its strings. The closing null pointer is how execve finds the end of the array.
    for (auto& e : c.envStrings)
        c.envp.push_back(e.data());
    c.envp.push_back(nullptr);
}

// The exit code of a child that ended, or -1 after saying why not.
int Reap(pid_t pid, bool killed, int timeoutSeconds, const std::string& said) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tested first, so a child that ran past its time counts as failed even if it exited by itself
    // just before the signal reached it.
    if (killed)
        ADD_FAILURE() << "zurhost did not end within " << timeoutSeconds << " s\n" << said;
    else if (WIFEXITED(status))
        return WEXITSTATUS(status);
    else
        ADD_FAILURE() << "zurhost ended by signal " << WTERMSIG(status) << "\n" << said;
    return -1;
}

} // namespace

CHostRun RunZurhostOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                              const CHostEnv& env, int timeoutSeconds) {
    CHostRun run;
    CChildArgs c;
    MakeChildArgs(c, args, env);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 160;
    int master = -1;
    // The terminal becomes the child's stdin, stdout and stderr at once, so there is one
    // descriptor to read and no way to tell the two output streams apart.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        // A failed chdir or execve shows up as exit code 127. _exit skips the exit handlers and
        // stdio buffers copied from the test process, which would otherwise run or be written
        // twice.
        if (::chdir(cwd.c_str()) == 0)
            ::execve(c.program.c_str(), c.argv.data(), c.envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return run;
    }
    const long long deadline = NowMs() + timeoutSeconds * 1000LL;
    bool killed = false;
    for (;;) {
        const long long left = deadline - NowMs();
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, left > 0 ? static_cast<int>(left) : 1000) < 0 && errno != EINTR)
            break;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            run.out.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO: the last holder of the terminal's other side has gone
    }
    ::close(master);
    run.exitCode = Reap(pid, killed, timeoutSeconds, run.out);
    return run;
}

void WriteSampleFile(const std::string& path, long long count) {
    std::ofstream f(path, std::ios::binary);
    f << "sensor_id,time,value,state,ts\n";
    char line[96];
    for (long long n = 0; n < count; ++n) {
        // A thousand samples share a second, one for each sensor. n = 61001 gives t = 61 and the
        // line "2,2024-03-01 00:01:01,30500.5,0,61001". The day is not carried into the next
        // month, so dates stay real up to 31 days of samples, a count of 2678400000.
        const long long t = n / 1000;
        std::snprintf(line, sizeof line,
                      "%lld,2024-03-%02lld %02lld:%02lld:%02lld,%lld.%d,0,%lld\n", 1 + n % 1000,
                      1 + t / 86400, t / 3600 % 24, t / 60 % 60, t % 60, n / 2, n % 2 ? 5 : 0, n);
        f << line;
    }
    if (!f)
        ADD_FAILURE() << "cannot write " << path;
}

CHostRun RunZurhost(const std::vector<std::string>& args, const std::string& cwd,
                    const CHostEnv& env, int timeoutSeconds) {
    CHostRun run;
    CChildArgs c;
    MakeChildArgs(c, args, env);

    // O_CLOEXEC closes the child's original ends at execve, while the copies made by dup2 stay
    // open as its stdout and stderr. The parent must close its own write ends after the fork, or
    // read would never report the end of the output.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // A child that reads stdin gets the end of input at once instead of waiting on the test's
        // console.
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        if (::chdir(cwd.c_str()) == 0)
            ::execve(c.program.c_str(), c.argv.data(), c.envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    const long long deadline = NowMs() + timeoutSeconds * 1000LL;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    bool killed = false;
    // Both pipes are drained in one loop: reading one to its end first could leave the child
    // blocked on the other once that was full.
    while (open > 0) {
        const long long left = deadline - NowMs();
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // Past the deadline `left` is zero or negative, and poll takes a negative timeout as no
        // limit, so a fixed second is used instead.
        if (::poll(fds, 2, left > 0 ? static_cast<int>(left) : 1000) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come while data is still in the pipe, so a descriptor is closed only
            // when read brings nothing more. Setting it to -1 makes poll pass over the entry.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    run.exitCode = Reap(pid, killed, timeoutSeconds, run.err);
    return run;
}

CTempDir::CTempDir() {
    const char* base = std::getenv("KESTO_TEST_TMPDIR");
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real path
    // afterwards. An empty variable counts as unset.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/e2e-XXXXXX";
    if (!::mkdtemp(templ.data()))
        ADD_FAILURE() << "cannot make a temporary folder: " << std::strerror(errno);
    m_path = templ;
}

CTempDir::~CTempDir() {
    // Any failure so far in the running test, a non-fatal one included, keeps the folder and its
    // files for inspection.
    if (m_path.empty() || ::testing::Test::HasFailure())
        return;
    const std::string cmd = "rm -rf '" + m_path + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << m_path;
}

void CTempDir::Write(const std::string& name, const std::string& content) const {
    std::ofstream f(Path(name), std::ios::binary);
    f << content;
    if (!f)
        ADD_FAILURE() << "cannot write " << Path(name);
}

std::string CTempDir::Read(const std::string& name) const {
    return ReadWholeFile(Path(name));
}

bool CTempDir::Exists(const std::string& name) const {
    // stat follows links and takes folders too, so a folder exists here and a dangling link does
    // not.
    struct stat st;
    return ::stat(Path(name).c_str(), &st) == 0;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // Only the newline is cut off: lines of terminal output keep their carriage return. An empty
    // `part` matches every line.
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
    return lines;
}

} // namespace kestotest
