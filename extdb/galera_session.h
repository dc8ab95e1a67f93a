// A session on a Galera node reads what the cluster has committed, not only
// what this node has applied so far.
#pragma once

#include <atomic>
#include <sql.h>

// After a failover the plug-in's next connection may land on a node that has
// not yet applied the last writes it made on the old one; the existence
// query that decides between an update and an insert would then miss the
// sample's row and insert it a second time. On a Galera node
// (@@wsrep_on) the session's reads therefore wait until the node has caught
// up (wsrep_sync_wait bit 1, added to what the server sets); on any other
// server the statement changes nothing, and where the variables do not exist
// its error is ignored.
void WaitForCausalityOnGalera(SQLHDBC hdbc);
// Always on; only the benchmark that measures what the wait costs turns it
// off for its reference side.
extern std::atomic<bool> g_galeraCausalReads;
