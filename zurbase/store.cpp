// The host's local object store: stations, station types, sensor definitions
// and historical samples in a SQLite file.
#include "embedded/kLocalStoreSchema.h"
#include "host/zurbase.h"
#include "zurbase/zurbase_host.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sqlite3.h>

namespace {

// Keeps stations, types, sensor definitions and samples in one SQLite file and hands them out as
// objects. A single mutex guards the connection, the caches and the list of recorded saves; public
// functions take it, while the helpers in the unnamed namespace expect it to be held where they
// touch that state. Types and sensor definitions are read once and cached, and what leaves a cache
// is retired rather than freed. Stations and samples are made anew for each query and belong to
// the caller's array.
struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

std::mutex g_storeMutex; // guards everything below
std::unique_ptr<sqlite3, SqliteCloser> g_store;
std::map<int, std::unique_ptr<CRTUType>> g_rtuTypes;
std::map<int, std::unique_ptr<CSensorDef>> g_sensorDefs;
// Definitions handed out stay valid for the life of the process even when the
// cache is refreshed: callers keep the pointer across their own work.
std::vector<std::unique_ptr<CSensorDef>> g_retiredDefs;

std::vector<std::unique_ptr<CRTUType>> g_retiredTypes;

// Moves only the owning pointers, so the objects keep their addresses and pointers already handed
// out stay good. The next lookup then reads the database again.
template <typename T>
void Retire(std::map<int, std::unique_ptr<T>>& cache, std::vector<std::unique_ptr<T>>& retired) {
    for (auto& entry : cache)
        retired.push_back(std::move(entry.second));
    cache.clear();
}

void RetireSensorDefs() { Retire(g_sensorDefs, g_retiredDefs); }
void RetireCaches() {
    Retire(g_sensorDefs, g_retiredDefs);
    Retire(g_rtuTypes, g_retiredTypes);
}
std::vector<zurbase::SaveDBObjCall> g_saveCalls;

// Null stands both for a store that isn't open and for SQL that SQLite rejects; callers treat the
// two alike.
StmtPtr Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (!g_store || sqlite3_prepare_v2(g_store.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        return nullptr;
    return StmtPtr(s);
}

// Copies at once, as SQLite's text is good only until the next step or finalize. A NULL column
// gives an empty string.
std::string Text(sqlite3_stmt* s, int col) {
    const unsigned char* t = sqlite3_column_text(s, col);
    return t ? reinterpret_cast<const char*>(t) : std::string();
}

// The local store speaks SQLite, not ODBC: a timestamp escape {ts 'X'} in a
// caller's clause becomes the text literal 'X', which compares right against
// the stored 'YYYY-MM-DD HH:MM:SS' texts. Quoted literals pass untouched.
std::string TranslateEscapes(const std::string& clause) {
    // For example, TIME >= {ts '2024-01-02 00:00:00'} becomes TIME >= '2024-01-02 00:00:00'.
    std::string out;
    out.reserve(clause.size());
    for (std::size_t i = 0; i < clause.size();) {
        const char c = clause[i];
        if (c == '\'') {
            // A doubled quote needs no special case: 'it''s' is copied as two literals side by
            // side, with the same result. An unclosed literal is copied to the end of the clause.
            const std::size_t end = clause.find('\'', i + 1);
            const std::size_t stop = end == std::string::npos ? clause.size() : end + 1;
            out.append(clause, i, stop - i);
            i = stop;
            continue;
        }
        if (c == '{') {
            std::size_t j = i + 1;
            while (j < clause.size() && clause[j] == ' ')
                ++j;
            if (clause.compare(j, 2, "ts") == 0 || clause.compare(j, 2, "TS") == 0) {
                std::size_t q = j + 2;
                while (q < clause.size() && clause[q] == ' ')
                    ++q;
                if (q < clause.size() && clause[q] == '\'') {
                    const std::size_t qe = clause.find('\'', q + 1);
                    if (qe != std::string::npos) {
                        std::size_t close = qe + 1;
                        while (close < clause.size() && clause[close] == ' ')
                            ++close;
                        if (close < clause.size() && clause[close] == '}') {
                            out.append(clause, q, qe + 1 - q);
                            i = close + 1;
                            continue;
                        }
                    }
                }
            }
        }
        // An incomplete escape ends up here too: only its brace is copied, and the scan goes on
        // with the character behind it.
        out += c;
        ++i;
    }
    return out;
}

zur::CDateTime ParseTime(const std::string& text) {
    zur::CDateTime t;
    if (!zur::ParseDateTime(text, t))
        return zur::CDateTime::Invalid();
    return t;
}

} // namespace

// The array owns what was added to it, so pointers taken from it end with it.
CObArray::~CObArray() { DestroyAll(); }

void CObArray::DestroyAll() {
    for (CDBObj* o : m_objects) {
        // Deletes through the type the kind names, so that the right destructor runs. A record
        // must therefore carry the kind it was made as, and a new kind needs a case here.
        switch (o->m_objKind) {
        case kObjKindStation: delete reinterpret_cast<StationRecord*>(o); break;
        case kObjKindHistorySample: delete reinterpret_cast<HistorySampleRecord*>(o); break;
        case kObjKindRTUType: delete reinterpret_cast<CRTUType*>(o); break;
        case kObjKindSensorDef: delete reinterpret_cast<CSensorDef*>(o); break;
        default: break; // never made by the store
        }
    }
    m_objects.clear();
}

namespace zurbase {

bool OpenLocalStore(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite usually gives out a handle even when opening fails, and it has to be closed;
        // closing null does nothing.
        sqlite3_close_v2(db);
        return false;
    }
    std::unique_ptr<sqlite3, SqliteCloser> owned(db);
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // Runs on each open, for existing files as well as new ones. On failure the new connection
    // closes and the store opened before stays in use.
    if (sqlite3_exec(db, kLocalStoreSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    g_store = std::move(owned);
    // The cached objects came from the previous file.
    RetireCaches();
    return true;
}

void CloseLocalStore() {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    g_store.reset();
    RetireCaches();
}

// Runs one or more statements. SQLite stops at the first that fails, but earlier ones may have
// taken effect, so the definitions are retired on failure too. The error text is left alone on
// success.
bool ExecLocalStore(const std::string& sql, std::string* error) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    if (!g_store) {
        if (error)
            *error = "the local store is not open";
        return false;
    }
    char* msg = nullptr;
    const int rc = sqlite3_exec(g_store.get(), sql.c_str(), nullptr, nullptr, &msg);
    // SQLite may fail without a message of its own; the general text for the code then stands in.
    if (rc != SQLITE_OK && error)
        *error = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    // Definitions may have changed under the cache.
    RetireSensorDefs();
    return rc == SQLITE_OK;
}

std::vector<SaveDBObjCall> GetSaveDBObjCalls() {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    return g_saveCalls;
}

void ResetCountersOdbc();
void ResetCounters() {
    ResetCountersOdbc();
    std::lock_guard<std::mutex> lock(g_storeMutex);
    g_saveCalls.clear();
}

} // namespace zurbase

// Runs the caller's clause behind a fixed SELECT and adds one new object per row. An unknown kind
// or a clause that can't be prepared gives 0; a query without matching rows still gives 1 and adds
// nothing.
int OutDBObj(int kind, std::string clause, CObArray& objects) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    const std::string where = TranslateEscapes(clause);
    if (kind == kObjKindStation) {
        StmtPtr s = Prepare("SELECT ID, NAME FROM RTU " + where);
        if (!s)
            return 0;
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            // The array receives the address of the header and later frees the whole record by its
            // kind.
            auto* r = new StationRecord{{kObjKindStation}, sqlite3_column_int(s.get(), 0), 0,
                                        Text(s.get(), 1)};
            objects.Add(&r->header);
        }
        return 1;
    }
    if (kind == kObjKindHistorySample) {
        StmtPtr s = Prepare("SELECT SENSORDEFID, TIME, TS, VALUE, STATE FROM HISDATA" + where);
        if (!s)
            return 0;
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            auto* r = new HistorySampleRecord{};
            r->header.m_objKind = kObjKindHistorySample;
            r->sensorDefId = sqlite3_column_int(s.get(), 0);
            // A text that can't be parsed gives an invalid time; the sample is kept.
            r->time = ParseTime(Text(s.get(), 1));
            r->ts = sqlite3_column_int(s.get(), 2);
            r->value = static_cast<float>(sqlite3_column_double(s.get(), 3));
            r->state = sqlite3_column_int(s.get(), 4);
            objects.Add(&r->header);
        }
        return 1;
    }
    return 0;
}

void DestroyObA(CObArray& objects) { objects.DestroyAll(); }

// Looks in the cache first, then in the table. A miss isn't remembered, so a type added later is
// found by the next call. The caller must not delete the result.
CRTUType* GetRTUType(int typeNo) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    if (auto it = g_rtuTypes.find(typeNo); it != g_rtuTypes.end())
        return it->second.get();
    StmtPtr s = Prepare("SELECT TYPENAME FROM RTUTYPE WHERE TYPENO = ?");
    if (!s)
        return nullptr;
    sqlite3_bind_int(s.get(), 1, typeNo);
    if (sqlite3_step(s.get()) != SQLITE_ROW)
        return nullptr;
    auto t = std::make_unique<CRTUType>();
    t->m_typeNo = typeNo;
    t->m_typeName = Text(s.get(), 0);
    CRTUType* p = t.get();
    g_rtuTypes[typeNo] = std::move(t);
    return p;
}

// Records each call with a non-null object, but stores only station types; other kinds return 0
// and stay with the caller.
int SaveDBObj(int a, int b, CDBObj* object) {
    if (!object)
        return 0;
    std::lock_guard<std::mutex> lock(g_storeMutex);
    if (object->m_objKind != kObjKindRTUType) {
        g_saveCalls.push_back({a, b, object->m_objKind, 0, {}});
        return 0;
    }
    // From here the object is owned here, whatever the result: a failure deletes it, success puts
    // it in the cache. The caller must not free it.
    std::unique_ptr<CRTUType> type(reinterpret_cast<CRTUType*>(object));
    g_saveCalls.push_back({a, b, object->m_objKind, type->m_typeNo, type->m_typeName});
    StmtPtr s = Prepare("INSERT OR REPLACE INTO RTUTYPE (TYPENO, TYPENAME) VALUES (?, ?)");
    if (!s)
        return 0;
    sqlite3_bind_int(s.get(), 1, type->m_typeNo);
    sqlite3_bind_text(s.get(), 2, type->m_typeName.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        return 0;
    std::unique_ptr<CRTUType>& slot = g_rtuTypes[type->m_typeNo];
    // The type replaced may still be in use by earlier callers of GetRTUType, so it is retired.
    if (slot)
        g_retiredTypes.push_back(std::move(slot));
    slot = std::move(type);
    return 1;
}

// Works like GetRTUType. After a refresh an old pointer still shows the old values; only a new
// call reads the changed row.
const CSensorDef* CSensorDefRT::GetSensorDefRTByID(int id) {
    std::lock_guard<std::mutex> lock(g_storeMutex);
    if (auto it = g_sensorDefs.find(id); it != g_sensorDefs.end())
        return it->second.get();
    StmtPtr s = Prepare("SELECT RTUID, SENSORNO, NAME FROM SENSORDEF WHERE ID = ?");
    if (!s)
        return nullptr;
    sqlite3_bind_int(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_ROW)
        return nullptr;
    auto d = std::make_unique<CSensorDef>();
    d->header.m_objKind = kObjKindSensorDef;
    d->id = id;
    d->rtuId = sqlite3_column_int(s.get(), 0);
    d->sensorNo = sqlite3_column_int(s.get(), 1);
    d->name = Text(s.get(), 2);
    const CSensorDef* p = d.get();
    g_sensorDefs[id] = std::move(d);
    return p;
}

// "Pump (old)(42)" gives 42, while "Pump (old)" gives 0 because the last parentheses hold no
// digits. 0 stands for no id.
int GetIDFromNameID(std::string text) {
    // The id is what stands between the last '(' and a closing ')' at the end:
    // station names may hold parentheses of their own.
    if (text.empty() || text.back() != ')')
        return 0;
    const std::size_t open = text.rfind('(');
    if (open == std::string::npos || open + 2 > text.size() - 1)
        return 0;
    const std::string digits = text.substr(open + 1, text.size() - open - 2);
    // INT_MAX has 10 digits, so longer numbers can't fit, and 10 digits can't overflow the long
    // long below. Leading zeros count towards the length.
    if (digits.empty() || digits.size() > 10)
        return 0;
    for (char c : digits)
        if (c < '0' || c > '9')
            return 0;
    const long long v = std::strtoll(digits.c_str(), nullptr, 10);
    return v > 0 && v <= INT_MAX ? static_cast<int>(v) : 0;
}
