// Store and forward's side of the spool outside the worker's cycle: the
// helper's tick that moves old blocks and those beyond SPOOLMEMORY from the
// queue into the spool, the stop that spools everything still in memory, the
// drops at SPOOLLIMIT and their report, and a spool file found damaged,
// deleted or replaced. The cycle that writes from the spool is in
// store_forward.cpp.
#include "forward/store_forward.h"

#include "extdb/fence.h"
#include "forward/photo_keep.h"
#include "forward/wall_clock.h"
#include "host/zurbase.h"

using forward_util::Count;
using forward_util::WallSeconds;

namespace {

// How often drops at the spool's limit are reported while they go on.
constexpr double kDropReportSeconds = 60.0;

} // namespace

void CStoreForward::NoteDropped(std::uint64_t dropped) {
    if (!dropped)
        return;
    g_forwardStatus.dropped += dropped;
    m_droppedInOutage += dropped;
    m_droppedUnsaid += dropped;
}

void CStoreForward::ReportDrops(double now, bool force) {
    if (m_droppedUnsaid.load() == 0 ||
        (!force && m_dropSaidAt > 0 && now - m_dropSaidAt < kDropReportSeconds))
        return;
    m_dropSaidAt = now;
    Report("KESTO: the spool has reached SPOOLLIMIT (" +
           Count(static_cast<std::uint64_t>(m_modes.spoolLimitMB)) + " MB): the oldest " +
           Count(m_droppedUnsaid.exchange(0)) + " waiting samples were dropped\n");
}

bool CStoreForward::SpoolBlocks(CBlockList& blocks) {
    std::vector<std::vector<SampleRecord>> records;
    std::vector<SpoolInput> inputs;
    for (CBatchBlock* b = blocks.Head(); b; b = b->m_next) {
        if (b->Samples() == 0)
            continue;
        records.emplace_back(b->Samples());
        b->GatherRecords(records.back().data());
        inputs.push_back({records.back().data(), records.back().size(), b->m_queuedAt});
    }
    std::uint64_t dropped = 0;
    if (!inputs.empty() && !m_spool.Append(inputs.data(), inputs.size(), dropped))
        return false;
    NoteDropped(dropped);
    while (CBatchBlock* b = blocks.PopFront())
        m_queue.Recycle(b);
    return true;
}

void CStoreForward::ReportDamaged() {
    std::uint64_t entries = 0, samples = 0;
    m_spool.TakeDamaged(entries, samples);
    if (entries == 0)
        return;
    g_forwardStatus.damagedEntries += entries;
    g_forwardStatus.damagedSamples += samples;
    Report("KESTO: the spool file " + m_spool.Path() + " holds " + Count(entries) +
           " damaged entries (" + Count(samples) +
           " samples, as they say): they are not written and are kept in its table DAMAGED\n");
}

void CStoreForward::CheckSpoolFile() {
    std::uint64_t lost = 0;
    const CSpool::Check check = m_spool.CheckFile(lost);
    if (check == CSpool::Check::kSame)
        return;
    g_forwardStatus.lost += lost;
    Report("KESTO: the spool file " + m_spool.Path() +
           " was deleted or replaced while in use: the " + Count(lost) +
           " samples it held are lost; " +
           (check == CSpool::Check::kRenewed
                ? "a new spool file is made there\n"
                : "a new one cannot be made (" + m_spool.LastError() + ")\n"));
    if (check == CSpool::Check::kFailed)
        m_spoolUsable = false;
}

zur::CEvent& CStoreForward::Overflow() {
    return m_queue.Overflow();
}

bool CStoreForward::SpoolTick() {
    const double now = WallSeconds();
    ReportDrops(now, false);
    if (!m_spoolUsable)
        return false;
    CheckSpoolFile();
    if (!m_spoolUsable)
        return false;
    const double age = m_outageActive ? kSpoolAfterSecondsInOutage : kSpoolAfterSeconds;
    for (int piece = 0; piece < kPiecesPerTick; ++piece) {
        CBlockList blocks;
        const std::size_t n = m_queue.TakeOverflow(m_modes.SpoolMemoryBytes(), now - age,
                                                   kMoveBytes, blocks, m_spoolWaiting);
        if (n == 0)
            return false;
        bool spooled = false;
        try {
            spooled = SpoolBlocks(blocks);
        } catch (...) {
            // No memory for the records' copies: they stay queued.
        }
        if (!spooled) {
            m_queue.PutBack(blocks);
            SpoolFailed("written");
            m_spoolWaiting -= n;
            return false;
        }
        m_spoolWaiting -= n;
    }
    return true;
}

void CStoreForward::Finish() {
    // The helper has stopped (StopThread stops it first): the spool is ours.
    if (m_spoolUsable)
        CheckSpoolFile();
    std::uint64_t unspooled = 0;
    if (!m_unit.empty()) {
        StashUnit(false);
        unspooled += m_unit.size();
        ClearUnit();
    }
    CBlockList all;
    m_queue.TakeAll(all);
    std::uint64_t queued = 0;
    for (CBatchBlock* b = all.Head(); b; b = b->m_next)
        queued += b->Samples();
    bool spooled = queued == 0;
    if (!spooled && m_spoolUsable) {
        try {
            spooled = SpoolBlocks(all);
        } catch (...) {
        }
    }
    if (!spooled)
        unspooled += queued;
    if (unspooled) {
        g_forwardStatus.lost += unspooled;
        WriteErrorInfo("KESTO: " + Count(unspooled) +
                       " queued samples could not be kept in the spool at the stop and are "
                       "lost\n");
    }
    ReportDrops(WallSeconds(), true);
    if (const std::uint64_t kept = m_spool.Samples())
        WriteErrorInfo("KESTO: " + Count(kept) + " samples are kept in the spool " +
                       m_spool.Path() + " for the next start\n");
    // Kept photographs go where the samples went, for the next start.
    SpoolKeptPhotos();
    m_spoolUsable = false;
    DisableExtDBFencing(m_fencing);
    m_spool.Close();
}
