// The host program as a user runs it: a subprocess in a folder of its own,
// with its exit status and what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestotest {

struct CHostRun {
    int exitCode = -1; // -1 when it did not end by itself in time
    std::string out, err;
};

struct CHostEnv {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};

// Runs $KESTO_BUILD_DIR/bin/zurhost with `args` in `cwd`, with the test's
// environment changed by `env`; a run that outlives `timeoutSeconds` is
// killed.
CHostRun RunZurhost(const std::vector<std::string>& args, const std::string& cwd,
                    const CHostEnv& env = {}, int timeoutSeconds = 120);

// The same on a pseudo-terminal, as a person at a console runs it: stdout
// and stderr both reach `out`, as the terminal got them (carriage returns
// and escape sequences included); `err` stays empty.
CHostRun RunZurhostOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                              const CHostEnv& env = {}, int timeoutSeconds = 120);

// A samples file of `count` distinct samples: sensor 1 + n % 1000 at n / 1000
// seconds after 2024-03-01 00:00:00, value n / 2, state 0, ts n.
void WriteSampleFile(const std::string& path, long long count);

// A temporary folder below $KESTO_TEST_TMPDIR, removed when the test passed.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    void Write(const std::string& name, const std::string& content) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;

private:
    std::string m_path;
};

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part);

} // namespace kestotest
