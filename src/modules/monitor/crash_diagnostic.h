// "cmd:gpu_crash_diagnostic": a one-shot health report of some or all GPUs
// for the controller's analysis after a workload failed: fresh samples with
// throttle state, the ECC, page-retirement and PCIe replay counters, the Xid
// journal of the last five minutes, and the driver version and boot id that
// tell whether the driver or the host restarted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/module.h"
#include "rt/clock.h"
#include "xid_journal.h"

namespace corvane::gpu {
class GpuBackend;
}

namespace corvane::monitor {

// How far back the report's Xid journal reaches.
inline constexpr std::int64_t kCrashJournalWindowMs = 300000;

// The indices named by "gpuIds": elements that are not non-negative integers
// fitting 32 bits are skipped. Empty (all GPUs) when the key is missing, not
// an array, or no element survives.
std::vector<std::uint32_t> crash_diagnostic_gpu_ids(const boost::json::value& payload);

// The journal view the report embeds (the process-wide journal by default).
using XidJournalViewSource = std::function<XidJournalView(std::span<const std::string> uuids, std::int64_t since)>;

struct CrashDiagnosticSources {
    XidJournalViewSource journal = [](std::span<const std::string> uuids, std::int64_t since) {
        return xid_journal_snapshot(uuids, since);
    };
    // The boot id is read from "<proc_root>/sys/kernel/random/boot_id".
    std::filesystem::path proc_root = "/proc";
};

// {sampledAt, gpus, health, xidJournal, driverVersion?, bootId?}. Only a
// failing sweep fails it (with the sweep's text); every other source degrades
// to an empty list or a missing key. sampledAt is read from `clock` once the
// GPUs are swept, so the journal window ends when the report was taken, not
// when the command was queued for the blocking pool.
// Blocking: asks the driver, reads the boot id and the journal.
ModuleResult gpu_crash_diagnostic_blocking(const boost::json::value& payload, const gpu::GpuBackend& gpu,
                                           const rt::Clock& clock, const CrashDiagnosticSources& sources);

}  // namespace corvane::monitor
