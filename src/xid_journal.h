// The process-wide Xid journal: per GPU, the Xid error events NVML reported,
// the time spans during which the worker was listening (coverage), and loss
// records for events that no longer fit. The journal file keeps it across
// worker restarts within one boot; after a reboot the old events no longer
// describe the GPUs' current state, so the file is ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/guarded.h"

namespace corvane {

inline constexpr std::size_t kXidEventsLimit = 256;
inline constexpr std::size_t kXidCoverageLimit = 32;
inline constexpr std::size_t kXidLossesLimit = 32;
inline constexpr std::size_t kXidRestoredGpusLimit = 64;
inline constexpr std::uint32_t kXidJournalVersion = 1;

struct XidEvent {
    std::int64_t at_ms = 0;
    std::uint64_t xid = 0;
    friend bool operator==(const XidEvent&, const XidEvent&) = default;
};

struct XidCoverageSegment {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    friend bool operator==(const XidCoverageSegment&, const XidCoverageSegment&) = default;
};

// `count` events between `from_ms` and `to_ms` are known to be missing.
struct XidLossRecord {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    std::uint64_t count = 0;
    friend bool operator==(const XidLossRecord&, const XidLossRecord&) = default;
};

struct GpuXidJournal {
    std::vector<XidEvent> events;              // oldest first
    std::vector<XidCoverageSegment> coverage;  // oldest first
    std::vector<XidLossRecord> losses;         // oldest first
    friend bool operator==(const GpuXidJournal&, const GpuXidJournal&) = default;
};

// The journal file's document: {"bootId", "gpus", "version"}.
struct PersistedJournal {
    std::string boot_id;
    // In document order.
    std::vector<std::pair<std::string, GpuXidJournal>> gpus;
    std::uint32_t version = 0;
};

// Events {"atMs", "xid"}, coverage {"startMs", "endMs"}, losses
// {"fromMs", "toMs", "count"}; unknown members are skipped.
std::expected<PersistedJournal, std::string> decode_persisted_journal(std::string_view text);

// Keeps the newest kXidEventsLimit events; each evicted one becomes a loss
// record of its own.
void xid_journal_trim_events(GpuXidJournal& journal);
// Keeps the newest kXidCoverageLimit segments.
void xid_journal_trim_coverage(GpuXidJournal& journal);
// Merges the two oldest loss records until at most kXidLossesLimit remain.
void xid_journal_compact_losses(GpuXidJournal& journal);

// The trimmed content of {proc_root}/sys/kernel/random/boot_id, or none when
// it is unreadable or blank.
// Blocking: file I/O.
std::optional<std::string> monitor_read_boot_id(const std::filesystem::path& proc_root = "/proc");

struct XidJournal {
    std::map<std::string, GpuXidJournal> gpus;
};

rt::Guarded<XidJournal>& xid_journal_global_init();
std::expected<rt::Guarded<XidJournal>::Guard, rt::Poisoned> xid_journal_global_lock();

// "xid-journal.json" beside the manifest, or in /etc/corvane when the manifest
// path has no directory.
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

// The GPU journals a restart may take over: only a version-1 file written in
// this boot (`boot_id`), at most kXidRestoredGpusLimit GPUs, each trimmed to
// the journal limits. Anything unreadable gives an empty journal.
XidJournal xid_journal_restore_blocking(const std::filesystem::path& path, const std::optional<std::string>& boot_id);

// The body of the "xid-journal" thread. Its events come from NVML, which the
// listener opens itself; a build or host without NVML has no event source,
// so the listener has nothing to record and returns.
// Blocking: waits for NVML events for the life of its thread.
void xid_journal_listener(std::filesystem::path path);

}  // namespace corvane
