// What the many-hosts and failover programs share: processes started and
// waited for with their CPU time, the CPU time of a PostgreSQL server's
// processes, and the steps of the HA pair's failover manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

double WallSeconds();

// A program started with its output in a file; Wait returns its exit status
// (-1 when it did not exit by itself) and the CPU seconds it used.
class CChildProcess {
public:
    CChildProcess(const std::vector<std::string>& argv, const std::string& outputFile);
    bool Started() const { return m_pid > 0; }
    int Wait(double& cpuSeconds);

private:
    pid_t m_pid = -1;
};

// CPU seconds of a server's processes (the postmaster of `dataDir` and
// every child of it) since Start, sampled every 100 ms from /proc so that
// backends which end meanwhile still count up to their last sample.
class CServerCpu {
public:
    explicit CServerCpu(std::string dataDir) : m_dataDir(std::move(dataDir)) {}
    void Sample();
    void Start() { m_first.clear(), m_last.clear(), Sample(), m_first = m_last; }
    double Seconds() const;

private:
    std::string m_dataDir;
    std::map<pid_t, double> m_first, m_last;
};

// A shell command's exit status and output (stdout and stderr).
int Shell(const std::string& command, std::string& output);

// pg-ha.sh STEP on the test command's pair; false with the output in `out`.
// The "name=ms" figures it prints go into `ms`.
bool HaStep(const std::string& step, std::string& out, std::map<std::string, long>* ms = nullptr);

std::string Env(const char* name);
