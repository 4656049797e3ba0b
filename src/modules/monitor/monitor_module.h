// The monitor command module: owns the node's GPU telemetry toward the
// controller. It starts each session's heartbeat, error-report and GPU events
// tasks, runs the live GPU statistics stream on request, and answers the
// crash diagnostic and the Xid journal view.
//
// This file and monitor_module.cpp are the module's glue (command table, dispatch,
// capability, the live slot); the tasks live in modules/monitor/.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/monitor/crash_diagnostic.h"
#include "modules/monitor/gpu_events.h"
#include "modules/monitor/gpu_stats.h"

namespace corvane::monitor {

inline constexpr std::string_view kModuleName = "monitor";
inline constexpr std::string_view kCmdGpuLiveStart = "cmd:gpu_live_start";
inline constexpr std::string_view kCmdGpuLiveStop = "cmd:gpu_live_stop";
inline constexpr std::string_view kCmdGpuCrashDiagnostic = "cmd:gpu_crash_diagnostic";
inline constexpr std::string_view kCmdGpuXidJournal = "cmd:gpu_xid_journal";
inline constexpr std::array<std::string_view, 4> kCommands{kCmdGpuLiveStart, kCmdGpuLiveStop, kCmdGpuCrashDiagnostic,
                                                           kCmdGpuXidJournal};

inline constexpr std::string_view kLiveLockPoisoned = "live lock poisoned";
inline constexpr std::size_t kXidJournalMaxGpus = 64;
inline constexpr std::size_t kXidJournalMaxUuidBytes = 128;
inline constexpr std::string_view kUuidsNotArray = "gpuUuids must be an array";
inline constexpr std::string_view kUuidInvalid = "gpuUuids holds an invalid UUID";
inline constexpr std::string_view kUuidsCount = "gpuUuids must hold 1..=64 entries";
inline constexpr std::string_view kSinceInvalid = "since must be a non-negative epoch-ms";

struct XidJournalRequest {
    std::vector<std::string> uuids;  // trimmed, in request order
    std::int64_t since = 0;
};

// The "cmd:gpu_xid_journal" payload {gpuUuids, since}, checked in that order;
// the error is the first rule's text.
std::expected<XidJournalRequest, std::string> decode_xid_journal_request(const boost::json::value& payload);

// Seams for tests; the process-wide tables, journal and /proc by default.
struct MonitorSeams {
    GpuStatsSeams stats{};
    engines::GuardedContainerRegistry* events_registry = &engines::container_registry();
    engines::metrics::ScrapeSeams scrape = engines::metrics::default_scrape_seams();
    CrashDiagnosticSources diagnostic{};
};

// The `monitor` command module of every session.
std::shared_ptr<const CommandModule> make_monitor_module(MonitorSeams seams = {});

}  // namespace corvane::monitor
