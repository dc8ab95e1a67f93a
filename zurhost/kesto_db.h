// The host's own look at the KESTO database: the plug-in's settings as it will
// read them, and a connection of the host's through the same data source, to
// show and check what the plug-in wrote.
#pragma once

#include "extdb/time_text.h"
#include "forward/state_class.h"
#include "host/odbc_handles.h"
#include "host/records.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zurhost {

// One key as the plug-in takes it at start: its value in force and where the
// value came from.
struct CKeyInForce {
    std::string section, key, value;
    enum class Origin { File, Default, DefaultForBadValue } origin = Origin::Default;
    std::string written; // the file's text, for DefaultForBadValue
    std::string problem; // what the key takes, for DefaultForBadValue
};

// The five settings, read from KESTO.ini in `dir` (or the older HAV.ini when
// KESTO.ini is missing) by the rules of the plug-in's loader.
struct CKestoSettings {
    std::string file; // the file read, empty when neither exists
    std::string sourceName, tablePrefix, userName, password;
    bool saveAbnormal = false;
    enum class Password { Missing, Clear, Protected, Unreadable } passwordForm = Password::Missing;
    // STOREFORWARD, and the status file the plug-in writes ([STATUS] FILE,
    // absolute; empty when turned off).
    bool storeForward = false;
    std::string statusFile;
    // Every key the plug-in reads, in its order, the password only as its
    // form.
    std::vector<CKeyInForce> keys;
};
CKestoSettings ReadKestoSettings(const std::string& dir);

using CRows = std::vector<std::vector<std::string>>;

class CKestoReader {
public:
    CKestoReader() = default;
    ~CKestoReader();
    CKestoReader(const CKestoReader&) = delete;
    CKestoReader& operator=(const CKestoReader&) = delete;

    // False with the driver's words in `error`. The settings are kept: a
    // connection found broken later is made again with them.
    bool Connect(const CKestoSettings& settings, int loginTimeout, std::string& error);
    bool Connected() const { return m_dbc && m_dbc->Connected(); }
    void Disconnect();
    // Connects again with the settings of the last Connect() when there is no
    // connection (the waits below call it on each look; statements do not,
    // so that a thread handing samples over is not held up by connects),
    // at most once a second (each try may take the whole login
    // time-out). Whether there is one now.
    bool Reconnect();
    // How often a connection of this reader was found broken and made again.
    int Reconnects() const { return m_reconnects; }

    // The table name as the plug-in's statements write it (PRENAME applied).
    std::string Table(const char* name) const;
    // Every column as text, "NULL" for null. False with `error`.
    bool Query(const std::string& sql, CRows& rows, std::string& error);
    bool Exec(const std::string& sql, std::string& error);
    std::optional<long long> Count(const char* table);

private:
    bool Open(std::string& error);
    bool Fetch(const std::string& sql, CRows& rows, std::string& error);
    // After a failed statement: a connection that cannot even answer
    // "SELECT 1" is broken (the server restarted, the backend ended, a
    // failover) and is let go, so that the next statement connects anew. The
    // driver's own flag stays set after the server dropped the session.
    void DropIfBroken();

    // The connection goes before its environment.
    std::unique_ptr<COdbcEnv> m_env;
    std::unique_ptr<COdbcDbc> m_dbc;
    std::string m_prefix;
    std::optional<CKestoSettings> m_settings;
    int m_loginTimeout = 5;
    bool m_lost = false; // connected once, then found broken
    int m_reconnects = 0;
    std::chrono::steady_clock::time_point m_lastTry{};
};

// Tells when the plug-in has written what the host handed over. The plug-in
// writes the samples in the order they came, so once the last one it is going
// to write (the last normal one, or the very last when abnormal ones are saved
// too) stands in RTSQ with its values, everything before it has been written.
// Checkpoints (the last such sample of each batch) show how far it has got on
// the way there.
class CWrittenCheck {
public:
    explicit CWrittenCheck(bool saveAbnormal) : m_saveAbnormal(saveAbnormal) {}
    // Called for each sample handed over, in order; any thread.
    void NoteSample(const SampleRecord& sample);
    void NotePhoto(std::int32_t camId, const zur::CDateTime& time, const std::string& url);
    // Makes the last sample noted a checkpoint (after each batch), with the
    // number of samples handed over up to it.
    void MarkCheckpoint(std::size_t handedOver);
    std::size_t Checkpoints() const;
    // Those seen passed so far, without asking the database.
    std::size_t CheckpointsSeenPassed() const;
    // The samples handed over up to the last checkpoint seen passed: those
    // the database shows written (or left out by SAVEDATA).
    std::size_t SamplesPassed() const;
    // Called on each look while waiting, on the waiting thread (a progress
    // line).
    void OnLook(std::function<void()> look) { m_onLook = std::move(look); }

    // Whether RTSQ (and CAMIMGS) already hold the last sample (and photo).
    bool Written(CKestoReader& db);
    // How many checkpoints RTSQ shows passed. Taken as passed in order: a
    // checkpoint whose row a later line of the same sensor and time changes
    // again only hides progress, it never makes the last sample seem written.
    // A search among those not yet seen passed, a few queries however long
    // the file; checkpoints seen passed are let go.
    std::size_t Passed(CKestoReader& db);
    // Waits for Written(), asking every 200 ms and connecting again when the
    // connection was found broken; gives up once `idleSeconds` went by
    // without a further checkpoint passed.
    bool WaitWritten(CKestoReader& db, int idleSeconds);
    // Waits until `count` checkpoints have passed, with the same give-up rule.
    bool WaitPassed(CKestoReader& db, std::size_t count, int idleSeconds);
    // The sample watched, "sensor 7 at 2024-03-01 10:00:00".
    std::string Describe() const;

private:
    enum class CLook { Done, Progressed, Nothing };
    // Looks every `lookMs` until `look` says done, or `idleSeconds` went by
    // without a look that saw progress.
    template <typename Look>
    bool WaitWhileProgressing(CKestoReader& db, int idleSeconds, int lookMs, Look look);
    // Whether the first `count` checkpoints have passed, by the row of the
    // last of them alone (one query); they are let go when they have.
    bool PassedUpTo(CKestoReader& db, std::size_t count);

    mutable std::mutex m_mutex;
    bool m_saveAbnormal;
    std::optional<SampleRecord> m_sample;
    struct CPhotoNote {
        std::int32_t camId;
        zur::CDateTime time;
        std::string url;
    };
    std::optional<CPhotoNote> m_photo;
    struct CCheckpoint {
        SampleRecord sample;
        std::size_t handedOver;
    };
    // Those not yet seen passed; the ones before are counted in m_passed.
    std::deque<CCheckpoint> m_checkpoints;
    std::size_t m_passed = 0, m_samplesPassed = 0;
    std::optional<SampleRecord> m_lastMarked;
    std::function<void()> m_onLook;
};

} // namespace zurhost
