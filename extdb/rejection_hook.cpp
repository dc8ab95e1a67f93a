/*
 * Keeps the latest rejection separately for each thread and hands rejected records to two hooks
 * shared by all threads; a null hook is skipped.
 */
#include "extdb/rejection_hook.h"

#include <atomic>

namespace {
thread_local ExtDBRejection t_lastRejection;
std::atomic<SampleRejectedHook> g_sampleHook{nullptr};
std::atomic<PhotoRejectedHook> g_photoHook{nullptr};
} // namespace

const ExtDBRejection& LastReportedRejection() {
    // The reference is to the calling thread's own record, which its next KeepReportedRejection
    // overwrites.
    return t_lastRejection;
}

void KeepReportedRejection(ExtDBRejection rejection) {
    t_lastRejection = std::move(rejection);
}

void SetRejectionHooks(SampleRejectedHook sample, PhotoRejectedHook photo) {
    g_sampleHook = sample;
    g_photoHook = photo;
}

void CallSampleRejected(const RejectedSample& sample, const ExtDBRejection& why) {
    // Loaded once into a local, so a hook removed after the test cannot become a null call.
    if (const SampleRejectedHook hook = g_sampleHook.load())
        hook(sample, why);
}

void CallPhotoRejected(const PhotoRecord& photo, const ExtDBRejection& why) {
    if (const PhotoRejectedHook hook = g_photoHook.load())
        hook(photo, why);
}

bool RejectionHooksSet() {
    return g_sampleHook.load() != nullptr || g_photoHook.load() != nullptr;
}
