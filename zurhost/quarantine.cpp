// zurhost quarantine: what the plug-in kept of the records the KESTO database
// rejected (the QUARANTINE table of the spool file in the working directory):
// listed by SQLSTATE, exported as replay's CSV files, handed over again, or
// dropped.
#include "forward/quarantine_schema.h"
#include "settings/settings.h"
#include "zurhost/command.h"
#include "zurhost/kesto_db.h"
#include "zurhost/sqlite_file.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <unistd.h>

namespace zurhost {

namespace {

struct CKept {
    std::int64_t id = 0;
    std::string kind, sqlState, message, time, url;
    std::int32_t native = 0, senId = 0, state = 0, ts = 0;
    double value = 0, kept = 0;
};

std::string Text(sqlite3_stmt* s, int column) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return t ? t : "";
}

// A field as RFC 4180 writes it: quoted when it holds a comma, a quote or
// blanks at its ends.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"") == std::string::npos &&
        (text.empty() || (text.front() != ' ' && text.back() != ' ')))
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string ValueText(double value) {
    // Nine significant digits give every float back exactly.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string TimeOfDay(double seconds) {
    const auto t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The spool file, opened for this command alone. A running host keeps its
// spool file locked for as long as it runs (a second writer would mix the
// order of the samples), so the first read fails then: the command says so
// and leaves the file as it is.
class CQuarantineFile {
public:
    bool Open(const std::string& path, std::string& error) {
        if (::access(path.c_str(), F_OK) != 0) {
            m_missing = true;
            return true;
        }
        m_db = OpenSqliteFile(path, false, error);
        if (!m_db)
            return false;
        sqlite3_busy_timeout(m_db.get(), 500);
        // Made here when missing, so that an empty quarantine reads as one.
        if (!ExecSqlite(m_db.get(), quarantine::kSchema, error)) {
            if (sqlite3_errcode(m_db.get()) == SQLITE_BUSY ||
                sqlite3_errcode(m_db.get()) == SQLITE_LOCKED)
                error = path + " is held by a running host (its spool file stays locked while it "
                               "runs): stop the host first; nothing was read or changed";
            return false;
        }
        return true;
    }
    bool Read(std::vector<CKept>& out, std::string& error) {
        if (m_missing)
            return true;
        CSqliteStatement s =
            PrepareSqlite(m_db.get(),
                          "SELECT ID, KIND, SQLSTATE, NATIVE, MESSAGE, SENID, TIME, FACTV, "
                          "STATE, TS, URL, KEPT FROM QUARANTINE ORDER BY ID",
                          error);
        if (!s)
            return false;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            CKept k;
            k.id = sqlite3_column_int64(s.get(), 0);
            k.kind = Text(s.get(), 1);
            k.sqlState = Text(s.get(), 2);
            k.native = sqlite3_column_int(s.get(), 3);
            k.message = Text(s.get(), 4);
            k.senId = sqlite3_column_int(s.get(), 5);
            k.time = Text(s.get(), 6);
            k.value = sqlite3_column_double(s.get(), 7);
            k.state = sqlite3_column_int(s.get(), 8);
            k.ts = sqlite3_column_int(s.get(), 9);
            k.url = Text(s.get(), 10);
            k.kept = sqlite3_column_double(s.get(), 11);
            out.push_back(std::move(k));
        }
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(m_db.get());
            return false;
        }
        return true;
    }
    // Removes the records up to `lastId`; how many went.
    bool DropUpTo(std::int64_t lastId, std::int64_t& dropped, std::string& error) {
        dropped = 0;
        if (m_missing)
            return true;
        if (!ExecSqlite(m_db.get(), "DELETE FROM QUARANTINE WHERE ID <= " + std::to_string(lastId),
                        error))
            return false;
        dropped = sqlite3_changes(m_db.get());
        return true;
    }
    void Close() { m_db.reset(); }

private:
    CSqliteFile m_db;
    bool m_missing = false;
};

// The samples in replay's samples format, the photographs in its photo
// format.
bool Export(const std::vector<CKept>& kept, const std::string& samplesPath,
            const std::string& photosPath, std::size_t& samples, std::size_t& photos,
            std::string& error) {
    std::ofstream s(samplesPath, std::ios::binary | std::ios::trunc);
    std::ofstream p(photosPath, std::ios::binary | std::ios::trunc);
    if (!s || !p) {
        error = "cannot write " + (!s ? samplesPath : photosPath);
        return false;
    }
    s << "sensor_id,time,value,state,ts\n";
    p << "cam_id,time,url\n";
    samples = photos = 0;
    for (const CKept& k : kept) {
        if (k.kind == quarantine::kPhoto) {
            p << k.senId << ',' << CsvField(k.time) << ',' << CsvField(k.url) << '\n';
            ++photos;
        } else {
            s << k.senId << ',' << CsvField(k.time) << ',' << ValueText(k.value) << ',' << k.state
              << ',' << k.ts << '\n';
            ++samples;
        }
    }
    s.flush();
    p.flush();
    if (!s || !p) {
        error = "cannot write " + (!s ? samplesPath : photosPath);
        return false;
    }
    return true;
}

// FILE, and FILE without a ".csv" end followed by "-photos.csv".
std::string PhotosPathOf(const std::string& samplesPath) {
    const std::string base =
        samplesPath.size() > 4 && samplesPath.compare(samplesPath.size() - 4, 4, ".csv") == 0
            ? samplesPath.substr(0, samplesPath.size() - 4)
            : samplesPath;
    return base + "-photos.csv";
}

void List(const std::vector<CKept>& kept, const std::string& path) {
    struct CGroup {
        std::size_t samples = 0, photos = 0;
        double first = 0, last = 0;
        std::int32_t native = 0;
        std::string message;
    };
    std::map<std::string, CGroup> groups;
    for (const CKept& k : kept) {
        CGroup& g = groups[k.sqlState.empty() ? "none" : k.sqlState];
        ++(k.kind == quarantine::kPhoto ? g.photos : g.samples);
        if (g.first == 0)
            g.first = k.kept;
        g.last = k.kept;
        g.native = k.native;
        g.message = k.message;
    }
    std::printf("quarantine of %s: %zu records\n", path.c_str(), kept.size());
    for (const auto& [state, g] : groups)
        std::printf("SQLSTATE %s (native %d): %zu samples, %zu photos, kept %s to %s\n  %s\n",
                    state.c_str(), g.native, g.samples, g.photos, TimeOfDay(g.first).c_str(),
                    TimeOfDay(g.last).c_str(), g.message.c_str());
}

int RunQuarantine(const CHostCommand& self, const CHostOptions& options,
                  const std::vector<std::string>& args) {
    std::string exportName, retryText = "0", dropText = "0";
    // Flags are options with a value here, as every option of the host is;
    // a bare --retry or --drop means 1.
    std::vector<std::string> rest;
    for (const std::string& a : args)
        rest.push_back(a == "--retry" ? "--retry=1" : a == "--drop" ? "--drop=1" : a);
    int retry = 0, drop = 0;
    COptionParser parser(self);
    parser.AddString("--export", exportName);
    parser.AddInt("--retry", retry, 0, 1);
    parser.AddInt("--drop", drop, 0, 1);
    if (const int rc = parser.Parse(rest); rc != kExitOk)
        return rc;
    if (retry + drop + (exportName.empty() ? 0 : 1) > 1)
        return UsageError(self, "give one of --export FILE, --retry and --drop");

    const std::string dir = options.UserPath(options.workDir);
    const std::string path = dir + "/" + kSpoolFileName;
    CQuarantineFile file;
    std::string error;
    std::vector<CKept> kept;
    if (!file.Open(path, error) || !file.Read(kept, error)) {
        std::fprintf(stderr, "zurhost quarantine: %s\n", error.c_str());
        return kExitFailed;
    }
    if (drop) {
        std::int64_t dropped = 0;
        if (!kept.empty() && !file.DropUpTo(kept.back().id, dropped, error)) {
            std::fprintf(stderr, "zurhost quarantine: %s\n", error.c_str());
            return kExitFailed;
        }
        std::printf("dropped %lld records from the quarantine of %s\n",
                    static_cast<long long>(dropped), path.c_str());
        return kExitOk;
    }
    if (!exportName.empty()) {
        const std::string samplesPath = options.UserPath(exportName);
        const std::string photosPath = PhotosPathOf(samplesPath);
        std::size_t samples = 0, photos = 0;
        if (!Export(kept, samplesPath, photosPath, samples, photos, error)) {
            std::fprintf(stderr, "zurhost quarantine: %s\n", error.c_str());
            return kExitFailed;
        }
        std::printf("exported %zu samples to %s and %zu photo records to %s; the quarantine "
                    "keeps them until --drop\n",
                    samples, samplesPath.c_str(), photos, photosPath.c_str());
        return kExitOk;
    }
    if (!retry) {
        List(kept, path);
        return kExitOk;
    }
    if (kept.empty()) {
        std::printf("the quarantine of %s is empty: nothing to hand over\n", path.c_str());
        return kExitOk;
    }
    // What is rejected again must be kept again, which only store and
    // forward does.
    if (!ReadKestoSettings(dir).storeForward) {
        std::fprintf(stderr,
                     "zurhost quarantine: --retry needs STOREFORWARD=1 in %s/KESTO.ini, or what "
                     "the database rejects again would be lost; nothing was handed over\n",
                     dir.c_str());
        return kExitFailed;
    }
    const std::string samplesPath = dir + "/quarantine-retry.csv";
    const std::string photosPath = PhotosPathOf(samplesPath);
    std::size_t samples = 0, photos = 0;
    if (!Export(kept, samplesPath, photosPath, samples, photos, error)) {
        std::fprintf(stderr, "zurhost quarantine: %s\n", error.c_str());
        return kExitFailed;
    }
    // The plug-in opens the spool file itself; this command lets go of it.
    file.Close();
    const CHostCommand* replay = FindHostCommand("replay");
    if (!replay)
        return kExitFailed;
    std::vector<std::string> replayArgs;
    if (samples)
        replayArgs.insert(replayArgs.end(), {"--samples", samplesPath});
    if (photos)
        replayArgs.insert(replayArgs.end(), {"--photos", photosPath});
    const int handed = replay->run(*replay, options, replayArgs);
    // The records handed over leave; those the database refused again were
    // kept again by the plug-in, under new numbers. A replay that did not
    // run leaves the quarantine as it was. Rejected again is what the
    // plug-in's counters then say (status 7): those are kept again.
    if (handed != kExitOk && handed != kExitNotConfirmed && handed != kExitNotAllWritten) {
        std::fprintf(stderr,
                     "zurhost quarantine: the hand-over ended with status %d; the "
                     "quarantine is left as it was\n",
                     handed);
        return handed;
    }
    CQuarantineFile after;
    std::vector<CKept> now;
    std::int64_t dropped = 0;
    if (!after.Open(path, error) || !after.DropUpTo(kept.back().id, dropped, error) ||
        !after.Read(now, error)) {
        std::fprintf(stderr, "zurhost quarantine: %s\n", error.c_str());
        return kExitFailed;
    }
    std::remove(samplesPath.c_str());
    std::remove(photosPath.c_str());
    std::printf("handed %zu samples and %zu photo records over again; %zu records are in the "
                "quarantine now (rejected again)\n",
                samples, photos, now.size());
    return handed;
}

const CHostCommandRegistrar g_quarantine{
    {"quarantine", "list, export, hand over again or drop the records the database rejected",
     "zurhost quarantine [--export FILE | --retry | --drop]",
     "With STOREFORWARD=1 the plug-in keeps every sample and photo record that the\n"
     "KESTO database rejects for itself in the QUARANTINE table of the spool file\n"
     "(kesto-spool.db in the working directory), with the SQLSTATE, the native code,\n"
     "the database's message and the time. Without an option, lists them by SQLSTATE.\n"
     "\n"
     "  --export FILE  the samples to FILE in replay's samples format, the photo\n"
     "                 records to FILE-photos.csv (FILE without .csv) in its photo\n"
     "                 format; mend them and hand them over with zurhost replay\n"
     "  --retry        hands them to the plug-in again as replay does: what is\n"
     "                 written leaves the quarantine, what is rejected again stays\n"
     "  --drop         discards them all, saying how many\n"
     "\n"
     "A running host keeps its spool file locked: the command then says so and\n"
     "changes nothing (status 1). Stop the host first.\n"
     "\nexample:\n"
     "  zurhost quarantine --workdir ~/kesto-work --export rejected.csv\n",
     RunQuarantine}};

} // namespace

} // namespace zurhost
