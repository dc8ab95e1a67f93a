// Fencing of the previous session of the KESTO database.
//
// A statement whose connection broke (a cut socket, a time-out, a host that
// died) may still run on the server: waiting behind a lock, it commits when
// the lock goes, whatever became of its client. A retry that wrote the same
// samples meanwhile on a new connection would then write them twice. So
// while fencing is on, every new connection first ends the session before it
// and waits until the server has let it go: an aborted statement commits
// nothing, and one that committed before is seen by the retry's existence
// check.
//
// Sessions are known by what the server itself says of them, so that a
// number the server gave again to somebody else is never ended:
// PostgreSQL's backend pid with its start time, MariaDB's connection id with
// the start time of the server. The identity of each new session is handed
// to a keeper (the spool file of store and forward) before any statement
// runs on it, so that the next start fences the session of a host that died.
//
// SQLite has no such window: its writes run in the calling process and a
// transaction that did not commit is rolled back when the file is next
// opened.
#pragma once

#include "extdb/failure.h"

#include <cstdint>
#include <functional>
#include <sql.h>
#include <string>

// The family of the server behind a connection, from its driver; kOther
// for a null handle.
ExtDBFamily ExtDBFamilyOfConnection(SQLHDBC hdbc);

// A session as text ("pg PID START USER" or "mariadb ID START USER"); empty
// for none.
using ExtDBSessionText = std::string;

// Turns fencing on: `previous` is the session kept by an earlier run (empty
// for none), `keep` is called with each new session's identity under the
// database lock (it must take no lock but its own leaf lock). Any thread.
// The number returned turns it off again.
std::uint64_t EnableExtDBFencing(const ExtDBSessionText& previous,
                                 std::function<void(const ExtDBSessionText&)> keep);
// Off again, unless a later Enable came since `enabled` (a worker left
// behind by a stop that ends after the next start must not turn off the
// fencing of the new one): new connections neither fence nor keep anything.
void DisableExtDBFencing(std::uint64_t enabled);

// On a connection just opened, the database lock held. False when the
// session before could not be seen gone within the wait (the connection is
// then as good as failed: writing on it could race that session). True
// also when fencing is off, or not possible on this server (said once in the
// error log).
bool FenceExtDBSession(SQLHDBC hdbc);

// The identity of the session on `hdbc`, empty when it cannot be had (for
// the tests, which look for the session on the server).
ExtDBSessionText ReadExtDBSession(SQLHDBC hdbc);
