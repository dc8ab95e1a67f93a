// Photographs kept through an outage (store and forward). SavePhotoFile
// still writes on the host's thread at once; a record whose write meets an
// unreachable database (a transient failure, or no connection at all) is
// handed here instead of being lost. The host's thread only appends it in
// memory; the forwarding worker moves what waits in memory into the PHOTOS
// table of the spool file, and writes the kept records when the database
// answers, oldest first, each through the same query-then-write as the
// host's path (so a record whose first write did commit is found and
// updated with the same values, never inserted twice).
//
// Reports: one when the first record is kept while none waited, one when
// the last kept record is written; per outage like the samples', not per
// photograph. The PHOTOS table's bytes count against SPOOLLIMIT like the
// quarantine's.
//
// Locks: the keep's own mutex is a leaf; the spool's lock is taken by
// WithOpenSpool with the keep's mutex not held.
#pragma once

#include "extdb/failure.h"
#include "host/records.h"

#include <cstdint>
#include <string>

struct PhotoKeepFigures {
    std::uint64_t waitingMemory = 0, waitingSpool = 0;
    std::uint64_t kept = 0;    // records that met a transient failure and were kept
    std::uint64_t written = 0; // kept records written later
    std::uint64_t dropped = 0; // beyond what memory may hold while no spool is open
};

// Most records that wait in memory while the spool cannot take them; the
// oldest go first beyond it (counted).
constexpr std::size_t kPhotoMemoryRecords = 10000;

// Any thread (the host's): the record waits for the worker. `why` is what
// its write met (a transient failure, or a set-up that refuses every
// photograph), for the report.
void KeepPhotoForLater(const PhotoRecord& photo, const ExtDBOutcome& why);

// The worker's, under its retry scope: moves what waits in memory to the
// spool (when one is open), then writes every kept record, oldest first.
// False when a transient failure stopped it (the record met stays first);
// `anyWritten` tells whether one was written (the database answers).
bool WriteKeptPhotos(bool& anyWritten);
// At the worker's stop: what waits in memory goes to the spool; what cannot
// is counted as dropped and said in the error log.
void SpoolKeptPhotos();
std::uint64_t KeptPhotosWaiting();
// The worker's, once the spool is open: counts what an earlier run left in
// its PHOTOS table, which is then written first.
void LoadKeptPhotos();

PhotoKeepFigures GetPhotoKeepFigures();
