// The plug-in started as the host starts it, on a settings file of the
// test's own, for the bad-input suites.
#pragma once

#include "tests/fault/fault_support.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"
#include "tests/support/samples.h"
#include "zurhost/plugin_loader.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace badinput {

// "[DATABASE]" with the source, user and password of that database; more
// keys of the section may follow.
std::string SettingsFor(kestotest::Backend backend);
std::string SettingsFor(const std::string& source, const std::string& user,
                        const std::string& password);

class CStartedPlugin {
public:
    // `database` is where the settings file points, for PushAndSettle.
    CStartedPlugin(const kestotest::CHostEnvironment& host, const std::string& settingsFile,
                   kestotest::DsnInfo database);
    ~CStartedPlugin();
    CStartedPlugin(const CStartedPlugin&) = delete;
    CStartedPlugin& operator=(const CStartedPlugin&) = delete;
    const PluginEntryPoints& Entry() const { return m_plugin->Entry(); }
    // Pushes the samples and then a marker of its own, and waits until the
    // marker is in RTSQ: the worker writes in order, so every sample before
    // it has been dealt with by then.
    void PushAndSettle(std::vector<SampleRecord> samples);

private:
    kestotest::DsnInfo m_dsn;
    std::unique_ptr<CPluginLibrary> m_plugin;
};

// The sensors named by the sample statements of the rejection reports.
std::set<std::int32_t> ParseSensors(const std::vector<std::string>& messages);

} // namespace badinput
