/*
 * Runs child programs and shell commands for the benchmarks and reads CPU times from the kernel. A
 * child's CPU time comes from wait4 when it is reaped, while a server's is gathered by scanning
 * /proc repeatedly, since its processes are not children of the benchmark. The server sampler
 * keeps a first and a last reading per pid, and the total is the sum of their differences.
 * Failover steps go through the shell helper, and their printed timings are parsed from the
 * captured text.
 */
#include "bench/ha/ha_bench.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// System clock rather than a steady one, because the failover benchmark subtracts this from
// PostgreSQL commit timestamps, which count from the same epoch.
double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

CChildProcess::CChildProcess(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Must follow the opening of descriptor 1, so that stderr shares the output file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

int CChildProcess::Wait(double& cpuSeconds) {
    cpuSeconds = 0;
    if (m_pid <= 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(m_pid, &status, 0, &usage) != m_pid)
        return -1;
    // The pid is reaped and may be reused, so a second Wait returns -1 instead of waiting on it.
    m_pid = -1;
    cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// utime + stime of one process, and its parent; false when it is gone.
bool ProcessCpu(pid_t pid, double& seconds, pid_t& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return false;
    // The command name in parentheses may hold spaces; the fields after it
    // are counted from its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    // Skips the parenthesis and the space: in "42 (a b) S 7 ..." v[0] is "S" and v[1] the parent,
    // 7. User and system ticks are then v[11] and v[12].
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f && v.size() < 13)
        v.push_back(f);
    if (v.size() < 13)
        return false;
    parent = static_cast<pid_t>(std::atol(v[1].c_str()));
    seconds = static_cast<double>(std::atoll(v[11].c_str()) + std::atoll(v[12].c_str())) /
              static_cast<double>(::sysconf(_SC_CLK_TCK));
    return true;
}

} // namespace

void CServerCpu::Sample() {
    std::ifstream pidFile(m_dataDir + "/postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    if (postmaster <= 0)
        return;
    DIR* d = ::opendir("/proc");
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0)
            continue;
        double seconds = 0;
        pid_t parent = 0;
        if (ProcessCpu(pid, seconds, parent) && (pid == postmaster || parent == postmaster)) {
            m_last[pid] = seconds;
            // A backend born after the start counts from nothing.
            m_first.emplace(pid, 0.0);
        }
    }
    ::closedir(d);
}

double CServerCpu::Seconds() const {
    double total = 0;
    // A process at 5.0 s on Start and 7.5 s when last seen adds 2.5. The lookup cannot fail, as
    // Sample enters every pid in both maps.
    for (const auto& [pid, last] : m_last)
        total += last - m_first.at(pid);
    return total;
}

int Shell(const std::string& command, std::string& output) {
    output.clear();
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    std::size_t n;
    // Reads to the end before pclose, so a command with much output does not stall on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaStep(const std::string& step, std::string& out, std::map<std::string, long>* ms) {
    const std::string script = Env("KESTO_TEST_HA_SCRIPT"), dir = Env("KESTO_TEST_HA_DIR");
    if (script.empty() || dir.empty()) {
        out = "no HA pair configured: run tools/perf-report.sh";
        return false;
    }
    const auto space = step.find(' ');
    // The directory goes between the step and its arguments: "failover 1500" becomes "failover DIR
    // 1500".
    const std::string command = script + " " + step.substr(0, space) + " " + dir +
                                (space == std::string::npos ? "" : step.substr(space));
    const bool ok = Shell(command, out) == 0;
    // Figures are collected even when the step failed; "total_ms=2100" sets total_ms to 2100, and
    // a repeated name keeps its last value.
    if (ms) {
        static const std::regex figure(R"(([a-z_]+_ms)=(\d+))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), figure);
             it != std::sregex_iterator(); ++it)
            (*ms)[(*it)[1].str()] = std::atol((*it)[2].str().c_str());
    }
    return ok;
}
