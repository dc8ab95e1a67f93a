// The quarantine of store and forward: a sample or photograph that the KESTO
// database rejects for itself is reported as ever and also kept in a table
// of the spool file, with the SQLSTATE, native code, message and time.
//
// Where it is kept: the spool file this process has open (store and
// forward's), through the spool's own connection and lock; without an open
// spool nothing is kept and the record is counted as not kept.
//
// Its size counts against SPOOLLIMIT: the quarantine takes a record only
// while it holds less than a quarter of the limit and the spool and it
// together stay within it, and the spool's own limit is what the quarantine
// leaves. So waiting samples always have three quarters of the limit, and
// rejected records never push a waiting sample out beyond that.
#pragma once

#include "extdb/rejection_hook.h"

#include <cstdint>

struct QuarantineFigures {
    std::uint64_t samples = 0, photos = 0, bytes = 0;
    // Rejected records that could not be kept (no spool, its limit, a disk
    // error): reported as ever, and lost.
    std::uint64_t notKept = 0;
};

// With store and forward on: the statement paths hand their rejected records
// here. Undone by StopQuarantine. At start-up and shutdown only.
void StartQuarantine();
void StopQuarantine();

// What is kept now (as of the last keep or read) and what could not be.
QuarantineFigures GetQuarantineFigures();

// The keeping itself, as the hooks call it; also for tests.
void KeepRejectedSample(const RejectedSample& sample, const ExtDBRejection& why);
void KeepRejectedPhoto(const PhotoRecord& photo, const ExtDBRejection& why);
