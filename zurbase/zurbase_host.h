// What the host application (and the tests, which play the host) configure and
// observe in the base library; plug-ins do not use this.
#pragma once

#include "platform/core/message.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zurbase {

struct MessageViewEntry {
    int kind, level, code, flags;
    std::string source, message;
    zur::WindowHandle window;
};
// Receives every ReportMsg, on the reporting thread. It must not block: the
// reporter may hold locks the user-interface thread waits for.
using MessageViewSink = std::function<void(const MessageViewEntry&)>;
void SetMessageViewSink(MessageViewSink sink);

void SetErrorLogPath(const std::string& path);
std::string GetErrorLogPath();

// The host's local object store (a SQLite file), created with its schema when
// missing. False when it cannot be opened.
bool OpenLocalStore(const std::string& path);
void CloseLocalStore();
// Runs SQL on the local store (host set-up, simulation, tests).
bool ExecLocalStore(const std::string& sql, std::string* error = nullptr);

// Login time-out of OpenDatabase in seconds (default 5). A statement's
// time-out is its user's: the plug-in sets its own on each statement.
void SetLoginTimeout(int seconds);

struct SaveDBObjCall {
    int a, b, objKind, typeNo;
    std::string typeName;
};

struct Counters {
    std::uint64_t openAttempts, openSuccesses, closes;
};
Counters GetCounters();
std::vector<SaveDBObjCall> GetSaveDBObjCalls();
// Forgets the counters and the SaveDBObj record.
void ResetCounters();

} // namespace zurbase
