// Store and forward (STOREFORWARD=1): the forwarding worker's side that keeps
// samples through an outage of the KESTO database.
//
// Samples wait in three places, oldest first: the unit the worker is writing
// (at most one block of the queue, or a thousand samples of the spool), the
// spool file, and the queue in memory. Anything in the spool is older than
// anything in memory: the helper only ever moves the oldest blocks of the
// queue there, and the worker takes from memory only while nothing waits in
// the spool or on its way there. So every sample is written in the order it
// was handed over, whatever path it took.
//
// A write that fails for a transient reason (class 08, a time-out, a server
// shutting down: extdb/failure.h) is not reported per sample: the connection
// is closed, the unwritten rest of the unit goes back in front of the spool,
// and the worker tries again one connection at a time, backing off to 30 s
// (COutageState). The outage is reported when it begins and when it ends.
//
// Locks: the spool lock (CSpool's own) is taken with no other lock held; the
// queue lock is taken only by the queue's operations (CSampleQueue), the
// database lock only inside the statements. None is held while another is
// taken.
#pragma once

#include "extdb/batch_writer.h"
#include "extdb/failure.h"
#include "forward/outage.h"
#include "forward/queue.h"
#include "forward/spool.h"
#include "forward/status.h"
#include "host/records.h"
#include "platform/core/message.h"
#include "settings/settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CStoreForward {
public:
    // Samples read from the spool for one unit: a chunk of the batched
    // writer, and a few statements' worth of time for the per-sample path.
    static constexpr std::size_t kUnitSamples = 1000;
    // How long a block may wait in memory before the helper spools it: while
    // the database answers, longer than a cycle and its writes take (so that
    // nothing takes the detour through the disk then); during an outage
    // about a second, which bounds what a crash of the host loses.
    static constexpr double kSpoolAfterSeconds = 2.0;
    static constexpr double kSpoolAfterSecondsInOutage = 1.0;

    // Takes from `queue` and reports to the error log and to the window that
    // `mainWindow` names when a report is made (it may be set later).
    CStoreForward(CSampleQueue& queue, const ModeSettings& modes,
                  const zur::WindowHandle& mainWindow);
    ~CStoreForward();
    CStoreForward(const CStoreForward&) = delete;
    CStoreForward& operator=(const CStoreForward&) = delete;

    // On the worker's thread.

    // Opens the spool; what an earlier run left there is written first.
    void Start();
    // One cycle: writes units until the spool is empty and the queue holds
    // only what came after the cycle began, a transient failure ends it, or
    // `stopRequested` says so.
    void Cycle(const std::function<bool()>& stopRequested);
    // Whether the last cycle ended because the helper is still writing to
    // the spool what is to be read next: the worker then looks again soon.
    bool Backlog() const { return m_backlog; }
    // Whether the worker is in an outage of the database (its thread only).
    bool InOutage() const { return m_outage.InOutage(); }
    // After the stop: the unit and the whole queue go to the spool, which is
    // then closed. Bounded by one spool write of at most SPOOLMEMORY.
    void Finish();

    // On the helper's thread: moves old blocks and those beyond SPOOLMEMORY
    // from the queue into the spool, a piece of at most kMoveBytes at a
    // time; true when it stopped with more to move (the helper comes back at
    // once).
    bool SpoolTick();
    // What the helper waits for besides its tick: the queue crossing
    // SPOOLMEMORY.
    zur::CEvent& Overflow();

    // Blocks moved to the spool in one transaction: what waits in memory is
    // at most SPOOLMEMORY, this, the records' copies of this (two thirds of
    // it at most) and the unit the worker has in hand.
    static constexpr std::uint64_t kMoveBytes = 2u << 20;
    // Pieces moved in one tick before the helper looks at its stop event.
    static constexpr int kPiecesPerTick = 8;

    // Any thread: adds the spool, the unit and the outage to a reading of the
    // counters; `oldest` becomes the earliest queuing time of all.
    void AddFigures(ForwardStatusSnapshot& s, double& oldest) const;

private:
    bool NextUnit(std::uint64_t upTo);
    // False when a transient failure stopped it; m_done is then the first
    // sample not dealt with.
    bool WriteUnit(bool& statementsRan);
    // The two ways of writing: sample by sample, or BATCHWRITE's chunks.
    bool WriteUnitPerSample(std::uint64_t& filtered, std::uint64_t& failed);
    bool WriteUnitBatched(std::uint64_t& filtered, std::uint64_t& failed);
    void UnitWritten();
    void Recovered();
    void TransientFailure();
    // The kept photographs, as far as the database lets (forward/photo_keep.h).
    void WriteKeptPhotosOnce();
    // The report and counters of an outage's beginning.
    void OutageBegins(const ExtDBOutcome& outcome);
    // Puts the unit's unwritten rest back in front of the spool; kept in
    // hand when the spool cannot take it.
    void StashUnit(bool countRetried);
    void ClearUnit();
    // Spools blocks taken from the queue, in one transaction; false when the
    // spool could not take them (the caller puts them back).
    bool SpoolBlocks(CBlockList& blocks);
    void NoteDropped(std::uint64_t dropped);
    void ReportDrops(double now, bool force);
    void SpoolFailed(const char* what);
    // Damaged entries that the last read of the spool set aside: reported
    // and counted.
    void ReportDamaged();
    // A spool file deleted or replaced under us: what it held is counted
    // lost and a new one made.
    void CheckSpoolFile();
    void Report(const std::string& text) const;
    std::uint64_t Waiting() const;

    CSampleQueue& m_queue;
    const ModeSettings m_modes;
    const zur::WindowHandle& m_mainWindow;
    CSpool m_spool;
    // Blocks taken from the queue by the helper and not yet in the spool.
    std::atomic<std::uint64_t> m_spoolWaiting{0};
    std::atomic<bool> m_spoolUsable{false};
    std::atomic<bool> m_spoolFailureSaid{false};
    // What EnableExtDBFencing gave this run (0: not yet).
    std::uint64_t m_fencing = 0;

    // The worker's alone.
    COutageState m_outage;
    COutageState m_photoOutage; // the kept photographs' back-off
    std::vector<SampleRecord> m_unit;
    std::size_t m_done = 0;
    std::vector<std::int64_t> m_unitIds; // spool entries the unit came from
    bool m_unitFromSpool = false;
    CBatchWriter m_batchWriter;
    std::vector<BatchSample> m_chunk;
    std::vector<std::size_t> m_chunkAt; // where each of m_chunk is in m_unit
    bool m_backlog = false;
    std::uint64_t m_opensAtOutage = 0;

    // For readers on other threads.
    std::atomic<std::uint64_t> m_unitSamples{0};
    std::atomic<double> m_unitQueuedAt{0};
    std::atomic<bool> m_outageActive{false};
    std::atomic<double> m_outageBegan{0};
    std::atomic<std::uint64_t> m_droppedInOutage{0};
    // Dropped at SPOOLLIMIT and not yet reported; the helper reports them,
    // at most once a minute.
    std::atomic<std::uint64_t> m_droppedUnsaid{0};
    double m_dropSaidAt = 0; // the helper's
};
