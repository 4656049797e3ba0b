// The process-wide Xid journal: per GPU, the Xid error events NVML reported,
// the time spans during which the worker was listening (coverage), and loss
// records for events that no longer fit or could not be attributed. The
// journal file keeps it across worker restarts within one boot; after a
// reboot the old events no longer describe the GPUs' current state, so the
// file is ignored.
//
// One OS thread (the listener) writes the journal; command handlers read it
// through xid_journal_snapshot. Both take the one journal mutex; the listener
// holds it only while updating memory and writing the file, never across an
// NVML wait.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "rt/clock.h"
#include "rt/guarded.h"

namespace corvane {

inline constexpr std::size_t kXidEventsLimit = 256;
inline constexpr std::size_t kXidCoverageLimit = 32;
inline constexpr std::size_t kXidLossesLimit = 32;
inline constexpr std::size_t kXidGpusLimit = 64;
inline constexpr std::uint32_t kXidJournalVersion = 1;
inline constexpr std::string_view kXidPersistFailed = "could not persist the Xid journal";

struct XidJournalEvent {
    std::uint64_t code = 0;  // the Xid number, as NVML reports it in the event data
    std::int64_t at = 0;     // epoch ms when the worker received the event
    friend bool operator==(const XidJournalEvent&, const XidJournalEvent&) = default;
};

// A span (epoch ms) during which the listener was registered for the GPU's
// Xid events; the last segment of a watched GPU keeps growing.
struct XidCoverageSegment {
    std::int64_t from = 0;
    std::int64_t to = 0;
    friend bool operator==(const XidCoverageSegment&, const XidCoverageSegment&) = default;
};

enum class XidLossReason { Evicted, Unattributed, Compacted };

std::string_view xid_loss_reason_text(XidLossReason reason);

// `count` events between `from` and `to` (epoch ms) are known to be missing.
struct XidLoss {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::uint64_t count = 0;
    XidLossReason reason = XidLossReason::Evicted;
    friend bool operator==(const XidLoss&, const XidLoss&) = default;
};

struct GpuJournal {
    std::deque<XidJournalEvent> events;        // oldest first, at most kXidEventsLimit
    std::vector<XidCoverageSegment> coverage;  // oldest first, at most kXidCoverageLimit
    std::vector<XidLoss> losses;               // oldest first, at most kXidLossesLimit
    friend bool operator==(const GpuJournal&, const GpuJournal&) = default;
};

struct XidJournal {
    // The host's boot id when the journal was created.
    std::optional<std::string> boot_id;
    // At most kXidGpusLimit GPUs.
    std::map<std::string, GpuJournal> gpus;
    // The GPUs the listener currently has registered; not persisted.
    std::set<std::string> watched;
};

// --- recording (callers hold the journal mutex) ---------------------------------

// The GPU's journal, created empty when the journal holds fewer than
// kXidGpusLimit GPUs; null when it is full and the GPU is new.
GpuJournal* xid_journal_gpu(XidJournal& journal, const std::string& uuid);
// Appends the event; each event pushed out of the bounded queue becomes (or
// widens) an evicted loss.
void xid_journal_append_event(GpuJournal& gpu, std::uint64_t code, std::int64_t at);
// Adds a loss: an evicted loss right after an evicted record widens it;
// otherwise a new record, merging the oldest into "compacted" past the limit.
void xid_journal_add_loss(GpuJournal& gpu, std::int64_t from, std::int64_t to, XidLossReason reason);
// Opens a coverage segment {now, now}, keeping the newest kXidCoverageLimit.
void xid_journal_start_coverage(GpuJournal& gpu, std::int64_t now);
// Moves the open segment of every watched GPU forward to t.
void xid_journal_extend_coverage(XidJournal& journal, std::int64_t t);

// --- the file --------------------------------------------------------------------

// {"version":1,"bootId":text|null,"gpus":{uuid:{"events":[{"code","at"}],
//  "coverage":[{"from","to"}],"losses":[{"from","to","count","reason"}]}}}
std::string xid_journal_encode(const XidJournal& journal);

// The document's boot id and GPU journals. Anything but a version-1 document
// in that shape, with every list inside the journal's limits, is refused, so
// a hostile file cannot grow the journal past its bounds.
struct PersistedJournal {
    std::optional<std::string> boot_id;
    std::map<std::string, GpuJournal> gpus;
};
std::expected<PersistedJournal, std::string> xid_journal_decode(std::string_view text);

// "xid-journal.json" beside the manifest, or in /etc/corvane when the manifest
// path has no directory.
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

// The trimmed content of {proc_root}/sys/kernel/random/boot_id, or none when
// it is unreadable or blank.
// Blocking: file I/O.
std::optional<std::string> monitor_read_boot_id(const std::filesystem::path& proc_root = "/proc");

// Writes the journal file atomically (staged "xid-journal.json.tmp" at 0600,
// fsync, rename, directory fsync), creating the parent directory.
// Blocking: file I/O.
std::expected<void, std::string> xid_journal_persist(const std::filesystem::path& path, const XidJournal& journal);

// The journal a start-up in boot `boot_id` begins with: empty with that boot
// id, holding the first kXidGpusLimit GPU journals of the file when the file
// is a readable journal of the same boot. The file is left in place; the first
// persist replaces it.
// Blocking: file I/O.
XidJournal xid_journal_restore_blocking(const std::filesystem::path& path, const std::optional<std::string>& boot_id);

// --- the process-wide journal ----------------------------------------------------

rt::Guarded<XidJournal>& xid_journal_state();

// Installs the restored journal (boot id read from `proc_root`) as the
// process-wide one. Called once at daemon start, before the listener starts.
// Blocking: file I/O.
void xid_journal_load(const std::filesystem::path& path, const std::filesystem::path& proc_root = "/proc");

// --- the view --------------------------------------------------------------------

struct XidGpuView {
    std::string uuid;
    bool live = false;
    std::vector<XidJournalEvent> events;
    std::vector<XidCoverageSegment> coverage;
    std::vector<XidLoss> losses;
};

struct XidJournalView {
    std::optional<std::string> boot_id;
    std::int64_t sampled_at = 0;
    std::int64_t events_since = 0;
    std::vector<XidGpuView> gpus;  // request order, repeats once
};

// Per requested UUID: live (watched now), events at or after `since`, all
// coverage and losses; unknown UUIDs give empty lists. A poisoned journal
// answers as an empty journal of the current boot.
XidJournalView xid_journal_view(rt::Guarded<XidJournal>& journal, std::span<const std::string> uuids,
                                std::int64_t since, std::int64_t now, const std::filesystem::path& proc_root = "/proc");

// The view of the process-wide journal at the system clock's now. Call it on
// the blocking pool: a persist may hold the mutex through an fsync.
// Blocking: may wait for a journal file write; reads the boot id when the
// journal is poisoned.
XidJournalView xid_journal_snapshot(std::span<const std::string> uuids, std::int64_t since);

// {"bootId","sampledAt","eventsSince","gpus":[{"uuid","live","events",
//  "coverage","losses"}]}
boost::json::value xid_journal_view_json(const XidJournalView& view);

// --- the listener ----------------------------------------------------------------

struct XidListenerEnv {
    // The NVML library the listener opens for itself.
    std::string library = "libnvidia-ml.so.1";
    rt::Clock* clock = &rt::system_clock();
    rt::Guarded<XidJournal>* journal = &xid_journal_state();
    // Ends the listener (tests); the daemon's listener runs for the process.
    std::stop_token stop;
};

// The body of the "xid-journal" thread: registers every GPU that supports Xid
// events, records what NVML reports, persists at every event and at least
// every 30 s, and starts over 30 s after NVML fails or offers no GPU.
// Blocking: waits for NVML events for the life of its thread.
void xid_journal_listener(std::filesystem::path path);
void xid_journal_listener(std::filesystem::path path, const XidListenerEnv& env);

}  // namespace corvane
