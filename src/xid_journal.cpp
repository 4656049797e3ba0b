/*
 * Records GPU Xid errors in a bounded journal, keeps it in a JSON file for the current boot, and
 * answers queries from memory. A listener loop registers devices with NVML, waits for events, and
 * under the journal's lock appends events, extends the time ranges it was listening for, and
 * persists the result. What the bounds push out or what cannot be tied to a GPU is kept as a loss
 * record. At startup the file is restored if its boot ID matches, and this has to come before the
 * listener runs, because loading replaces the shared journal whole.
 */
#include "xid_journal.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.h"
#include "fs/file_io.h"
#include "gpu/nvml_library.h"
#include "log.h"

namespace corvane {

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "corvane_worker::xid_journal";
// A journal within its bounds is well under a megabyte.
constexpr std::size_t kJournalFileMax = 8u << 20;
// Bounds how long one wait can keep the listener from looking at its stop token.
constexpr unsigned int kWaitTimeoutMs = 1000;
// Bounds how often quiet waits write the file; recorded events are persisted at once, whatever
// this interval says.
constexpr std::int64_t kPersistEveryMs = 30'000;
constexpr auto kRetryAfter = 30s;

// Compares before adding, because the unsigned sum would wrap. With b = 3 and a one below the
// maximum, a exceeds max - 3 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// --- decoding ------------------------------------------------------------------

using Fail = std::unexpected<std::string>;

std::expected<std::int64_t, std::string> member_i64(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return Fail("missing " + std::string(key));
    if (v->is_int64()) return v->get_int64();
    // The parser holds integers above the signed range as unsigned, and a value built in code may
    // be unsigned at any size, so both kinds are accepted as long as the number fits. A number
    // written as 5.0 is a double and is refused.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->get_uint64());
    return Fail(std::string(key) + " is not a 64-bit integer");
}

std::expected<std::uint64_t, std::string> member_u64(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return Fail("missing " + std::string(key));
    if (v->is_uint64()) return v->get_uint64();
    // Small numbers arrive from the parser as signed, so a code of 79 takes this branch; a
    // negative one falls through to the error.
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return Fail(std::string(key) + " is not an unsigned 64-bit integer");
}

// Searches with the encoder's own texts, so reading and writing cannot disagree on spelling. A new
// reason must be added to this list too, or journals that contain it will fail to decode.
std::optional<XidLossReason> reason_from_text(std::string_view text) {
    for (auto r : {XidLossReason::Evicted, XidLossReason::Unattributed, XidLossReason::Compacted})
        if (xid_loss_reason_text(r) == text) return r;
    return std::nullopt;
}

// Each element of the array at `key`, decoded; refused past `limit` elements.
template <class F>
std::expected<void, std::string> each_object(const bj::object& o, std::string_view key, std::size_t limit, F decode) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return Fail("missing " + std::string(key));
    if (!v->is_array()) return Fail(std::string(key) + " is not an array");
    // Checked before an element is decoded, so an oversized array is refused without building its
    // entries.
    if (v->get_array().size() > limit) return Fail(std::string(key) + " holds too many entries");
    for (const auto& item : v->get_array()) {
        if (!item.is_object()) return Fail(std::string(key) + " holds a non-object");
        if (auto r = decode(item.get_object()); !r) return r;
    }
    return {};
}

// The first bad element in any of the three arrays fails the GPU, and xid_journal_decode then
// refuses the whole document. The limits are those the recording functions enforce, so a journal
// they kept within bounds can be read back.
std::expected<GpuJournal, std::string> decode_gpu(const bj::object& o) {
    GpuJournal gpu;
    auto events =
        each_object(o, "events", kXidEventsLimit, [&](const bj::object& e) -> std::expected<void, std::string> {
            auto code = member_u64(e, "code");
            if (!code) return Fail(code.error());
            auto at = member_i64(e, "at");
            if (!at) return Fail(at.error());
            gpu.events.push_back({*code, *at});
            return {};
        });
    if (!events) return Fail(events.error());
    auto coverage =
        each_object(o, "coverage", kXidCoverageLimit, [&](const bj::object& c) -> std::expected<void, std::string> {
            auto from = member_i64(c, "from");
            if (!from) return Fail(from.error());
            auto to = member_i64(c, "to");
            if (!to) return Fail(to.error());
            gpu.coverage.push_back({*from, *to});
            return {};
        });
    if (!coverage) return Fail(coverage.error());
    auto losses =
        each_object(o, "losses", kXidLossesLimit, [&](const bj::object& l) -> std::expected<void, std::string> {
            auto from = member_i64(l, "from");
            if (!from) return Fail(from.error());
            auto to = member_i64(l, "to");
            if (!to) return Fail(to.error());
            auto count = member_u64(l, "count");
            if (!count) return Fail(count.error());
            const auto* reason = l.if_contains("reason");
            if (reason == nullptr || !reason->is_string()) return Fail(std::string("a loss has no reason text"));
            auto parsed = reason_from_text(reason->get_string());
            if (!parsed) return Fail(std::string("unknown loss reason"));
            gpu.losses.push_back({*from, *to, *count, *parsed});
            return {};
        });
    if (!losses) return Fail(losses.error());
    return gpu;
}

// --- encoding ------------------------------------------------------------------

bj::array events_json(const auto& events) {
    bj::array out;
    out.reserve(events.size());
    for (const auto& e : events) out.push_back(bj::object{{"code", e.code}, {"at", e.at}});
    return out;
}

bj::array coverage_json(const std::vector<XidCoverageSegment>& coverage) {
    bj::array out;
    out.reserve(coverage.size());
    for (const auto& c : coverage) out.push_back(bj::object{{"from", c.from}, {"to", c.to}});
    return out;
}

bj::array losses_json(const std::vector<XidLoss>& losses) {
    bj::array out;
    out.reserve(losses.size());
    for (const auto& l : losses) {
        bj::object o;
        o["from"] = l.from;
        o["to"] = l.to;
        o["count"] = l.count;
        o["reason"] = xid_loss_reason_text(l.reason);
        out.push_back(std::move(o));
    }
    return out;
}

// An unknown boot is written as an explicit null, because the decoder requires the member to be
// present.
bj::value boot_json(const std::optional<std::string>& boot_id) {
    return boot_id ? bj::value(*boot_id) : bj::value(nullptr);
}

}  // namespace

// These texts are stored in the file as well as shown in the view. Changing one makes journals
// already on disk undecodable, and the restore then starts empty.
std::string_view xid_loss_reason_text(XidLossReason reason) {
    switch (reason) {
        case XidLossReason::Evicted: return "evicted";
        case XidLossReason::Unattributed: return "unattributed";
        case XidLossReason::Compacted: return "compacted";
    }
    return "compacted";
}

// --- recording -------------------------------------------------------------------

GpuJournal* xid_journal_gpu(XidJournal& journal, const std::string& uuid) {
    // A GPU already in the journal is found even when the journal is full; the limit stops new
    // ones. Callers must handle the null result, and those here skip the GPU.
    if (auto it = journal.gpus.find(uuid); it != journal.gpus.end()) return &it->second;
    if (journal.gpus.size() >= kXidGpusLimit) return nullptr;
    return &journal.gpus[uuid];
}

void xid_journal_append_event(GpuJournal& gpu, std::uint64_t code, std::int64_t at) {
    gpu.events.push_back({code, at});
    while (gpu.events.size() > kXidEventsLimit) {
        // The time is copied before the pop because the loss needs it afterwards. If the limit is
        // exceeded by an event pushed after one at 100, the event at 100 goes and a loss from 100
        // to 100 takes its place.
        const std::int64_t evicted = gpu.events.front().at;
        gpu.events.pop_front();
        xid_journal_add_loss(gpu, evicted, evicted, XidLossReason::Evicted);
    }
}

void xid_journal_add_loss(GpuJournal& gpu, std::int64_t from, std::int64_t to, XidLossReason reason) {
    auto& losses = gpu.losses;
    // Evictions in a row share one record, or a full event queue would add a loss for each new
    // event and push older losses out. Evicting events at 100 and then 105 leaves one record from
    // 100 to 105 with count 2. Other reasons get a record of their own, and an eviction after one
    // of those starts a new record.
    if (reason == XidLossReason::Evicted && !losses.empty() && losses.back().reason == XidLossReason::Evicted) {
        XidLoss& last = losses.back();
        last.from = std::min(last.from, from);
        last.to = std::max(last.to, to);
        last.count = saturating_add(last.count, 1);
        return;
    }
    losses.push_back({from, to, 1, reason});
    // Past the limit the oldest record is folded into its neighbour, so the range and the count
    // survive and the separate reasons do not. A record from 10 to 20 with count 3 and the next
    // from 15 to 40 with count 1 become one Compacted record from 10 to 40 with count 4.
    while (losses.size() > kXidLossesLimit) {
        // A copy, not a reference: the erase moves the later records down and would change what a
        // reference shows.
        const XidLoss oldest = losses.front();
        losses.erase(losses.begin());
        XidLoss& first = losses.front();
        first.reason = XidLossReason::Compacted;
        first.from = std::min(first.from, oldest.from);
        first.to = std::max(first.to, oldest.to);
        first.count = saturating_add(first.count, oldest.count);
    }
}

// Opens a segment of zero length whose end moves as the listener proves it is still running. Each
// registration opens its own, so the time between a teardown and the next registration stays
// visible as a gap.
void xid_journal_start_coverage(GpuJournal& gpu, std::int64_t now) {
    gpu.coverage.push_back({now, now});
    // Drops from the front and keeps the newest segments. With one segment too many, end minus the
    // limit is the second element, so just the oldest goes.
    if (gpu.coverage.size() > kXidCoverageLimit)
        gpu.coverage.erase(gpu.coverage.begin(), gpu.coverage.end() - static_cast<std::ptrdiff_t>(kXidCoverageLimit));
}

void xid_journal_extend_coverage(XidJournal& journal, std::int64_t t) {
    // Walks the watched GPUs alone. A GPU restored from the file but not registered now keeps the
    // end it had, since nobody is listening to it.
    for (const auto& uuid : journal.watched) {
        auto it = journal.gpus.find(uuid);
        if (it == journal.gpus.end() || it->second.coverage.empty()) continue;
        auto& last = it->second.coverage.back();
        // The maximum keeps a wall clock that steps back from shortening time already covered.
        last.to = std::max(last.to, t);
    }
}

// --- the file --------------------------------------------------------------------

std::string xid_journal_encode(const XidJournal& journal) {
    bj::object gpus;
    for (const auto& [uuid, gpu] : journal.gpus) {
        bj::object g;
        g["events"] = events_json(gpu.events);
        g["coverage"] = coverage_json(gpu.coverage);
        g["losses"] = losses_json(gpu.losses);
        gpus[uuid] = std::move(g);
    }
    bj::object doc;
    doc["version"] = kXidJournalVersion;
    doc["bootId"] = boot_json(journal.boot_id);
    doc["gpus"] = std::move(gpus);
    return bj::serialize(doc);
}

// Strict: a missing or mistyped member refuses the document instead of yielding part of it.
// Members it does not know are ignored.
std::expected<PersistedJournal, std::string> xid_journal_decode(std::string_view text) {
    boost::system::error_code ec;
    const bj::value doc = bj::parse(text, ec);
    if (ec) return Fail(ec.message());
    if (!doc.is_object()) return Fail(std::string("not an object"));
    const auto& o = doc.get_object();
    auto version = member_u64(o, "version");
    // A missing version, one that is not an unsigned integer and a different number all end in the
    // same refusal.
    if (!version || *version != kXidJournalVersion) return Fail(std::string("not a version 1 journal"));
    PersistedJournal journal;
    const auto* boot = o.if_contains("bootId");
    if (boot == nullptr || !(boot->is_string() || boot->is_null()))
        return Fail(std::string("bootId is neither text nor null"));
    if (boot->is_string()) journal.boot_id = std::string(boot->get_string());
    const auto* gpus = o.if_contains("gpus");
    if (gpus == nullptr || !gpus->is_object()) return Fail(std::string("gpus is not an object"));
    for (const auto& [key, value] : gpus->get_object()) {
        if (!value.is_object()) return Fail(std::string("a GPU journal is not an object"));
        auto gpu = decode_gpu(value.get_object());
        if (!gpu) return Fail(gpu.error());
        journal.gpus.insert_or_assign(std::string(key), std::move(*gpu));
    }
    return journal;
}

std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
    const auto parent = manifest_path.parent_path();
    return (parent.empty() ? std::filesystem::path("/etc/corvane") : parent) / "xid-journal.json";
}

std::optional<std::string> monitor_read_boot_id(const std::filesystem::path& proc_root) {
    auto content = fs::read_regular_file_at_most(proc_root / "sys/kernel/random/boot_id", 4096);
    if (!content) return std::nullopt;
    // The kernel ends this file with a newline, so the text is trimmed before it is stored and
    // compared. An empty result counts as no boot ID.
    std::string trimmed(text::trim(*content));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Encodes the journal as it stands, so the caller must hold its lock while this runs, as the
// listener does. The watched set is not part of the file.
std::expected<void, std::string> xid_journal_persist(const std::filesystem::path& path, const XidJournal& journal) {
    if (path.parent_path().empty()) return Fail(std::string("journal path has no parent"));
    const std::string document = xid_journal_encode(journal);
    fs::AtomicWriteOptions options;
    options.mode = 0600;
    options.staged_suffix = ".tmp";
    options.create_parent = true;
    if (auto written = fs::atomic_write(path, document, options); !written) return Fail(written.error().text());
    return {};
}

XidJournal xid_journal_restore_blocking(const std::filesystem::path& path, const std::optional<std::string>& boot_id) {
    XidJournal journal;
    journal.boot_id = boot_id;
    // Without a boot ID there is no telling whether the file belongs to this boot, so nothing is
    // restored.
    if (!boot_id) return journal;
    auto content = fs::read_regular_file_at_most(path, kJournalFileMax);
    if (!content) return journal;
    auto persisted = xid_journal_decode(*content);
    // Also rejects a file whose boot ID is null, since null never equals the known ID checked
    // above. As with an unreadable file, the result is an empty journal and no error.
    if (!persisted || persisted->boot_id != boot_id) return journal;
    for (auto& [uuid, gpu] : persisted->gpus) {
        // The decoder does not limit the number of GPUs, so the limit is applied here and the rest
        // are dropped.
        if (journal.gpus.size() == kXidGpusLimit) break;
        journal.gpus.emplace(uuid, std::move(gpu));
    }
    return journal;
}

// --- the process-wide journal ----------------------------------------------------

rt::Guarded<XidJournal>& xid_journal_state() {
    // Empty and of no known boot until the daemon loads it.
    static auto* journal = new rt::Guarded<XidJournal>();
    return *journal;
}

void xid_journal_load(const std::filesystem::path& path, const std::filesystem::path& proc_root) {
    // The file is read and decoded before the lock is taken, so other users of the journal do not
    // wait for the disk. The restored journal has an empty watched set, so a load during listening
    // would mark every GPU as not live until the next registration.
    XidJournal restored = xid_journal_restore_blocking(path, monitor_read_boot_id(proc_root));
    auto guard = xid_journal_state().lock_ignoring_poison();
    *guard = std::move(restored);
    // The contents were just replaced whole, so nothing half-changed remains. Left in place, the
    // poison would make lock() keep failing for the listener and the view.
    xid_journal_state().clear_poison();
}

// --- the view --------------------------------------------------------------------

XidJournalView xid_journal_view(rt::Guarded<XidJournal>& journal, std::span<const std::string> uuids,
                                std::int64_t since, std::int64_t now, const std::filesystem::path& proc_root) {
    XidJournalView view;
    view.sampled_at = now;
    view.events_since = since;
    // Shared by both paths below, so a poisoned journal gives an answer of the same shape as a
    // healthy one.
    const auto answer = [&](const XidJournal& j) {
        view.boot_id = j.boot_id;
        std::set<std::string> answered;
        for (const auto& uuid : uuids) {
            // A repeated UUID is answered once, at its first place: a, b, a gives a, b. One the
            // journal does not know still gets an entry, empty and not live.
            if (!answered.insert(uuid).second) continue;
            XidGpuView gpu;
            gpu.uuid = uuid;
            gpu.live = j.watched.contains(uuid);
            if (auto it = j.gpus.find(uuid); it != j.gpus.end()) {
                // The start time is inclusive and filters events alone. Coverage and losses are
                // returned in full, so a caller can judge how complete the events are.
                for (const auto& e : it->second.events)
                    if (e.at >= since) gpu.events.push_back(e);
                gpu.coverage = it->second.coverage;
                gpu.losses = it->second.losses;
            }
            view.gpus.push_back(std::move(gpu));
        }
    };
    if (auto guard = journal.lock()) {
        answer(**guard);
    } else {
        // The poisoned contents are not read. The answer comes from an empty journal with a
        // freshly read boot ID, so each GPU appears without events and not live.
        answer(XidJournal{monitor_read_boot_id(proc_root), {}, {}});
    }
    return view;
}

XidJournalView xid_journal_snapshot(std::span<const std::string> uuids, std::int64_t since) {
    return xid_journal_view(xid_journal_state(), uuids, since, rt::system_clock().unix_millis());
}

// Uses the same array encoders as the file, but lists the GPUs in an array in the order they were
// asked for, where the file keys them by UUID.
boost::json::value xid_journal_view_json(const XidJournalView& view) {
    bj::array gpus;
    gpus.reserve(view.gpus.size());
    for (const auto& g : view.gpus) {
        bj::object o;
        o["uuid"] = g.uuid;
        o["live"] = g.live;
        o["events"] = events_json(g.events);
        o["coverage"] = coverage_json(g.coverage);
        o["losses"] = losses_json(g.losses);
        gpus.push_back(std::move(o));
    }
    bj::object out;
    out["bootId"] = boot_json(view.boot_id);
    out["sampledAt"] = view.sampled_at;
    out["eventsSince"] = view.events_since;
    out["gpus"] = std::move(gpus);
    return out;
}

// --- the listener ----------------------------------------------------------------

namespace {

using namespace corvane::nvml;

// Runs `update` on the journal and persists it, both under the mutex. A
// poisoned journal skips the step; the listener carries on.
template <class F>
void under_journal(const std::filesystem::path& path, rt::Guarded<XidJournal>& journal, F update) {
    auto guard = journal.lock();
    if (!guard) return;
    update(**guard);
    // A failed write is logged and the change stays in memory. The next persist writes the whole
    // journal, so it catches up on what this one missed. Views wait while the file is written,
    // because the guard is still held.
    if (auto persisted = xid_journal_persist(path, **guard); !persisted)
        CRVN_WARN(kTarget, kXidPersistFailed, {"error", persisted.error()}, {"path", path.string()});
}

// The listener's own NVML handle and event set, released on every way out.
struct Session {
    std::unique_ptr<Library> library;
    bool initialised = false;
    EventSet events = nullptr;

    // The body runs before the members are destroyed, so the library is still loaded for these
    // calls. The event set is freed before NVML shuts down, and the two fields tell which steps
    // were reached, so an early return releases just what was acquired.
    ~Session() {
        if (events != nullptr) (void)call(library->nvmlEventSetFree, events);
        if (initialised) (void)call(library->nvmlShutdown);
    }
};

// Registers every device that supports Xid events; their UUIDs, in index order.
std::vector<std::string> register_devices(Session& s) {
    const Library& l = *s.library;
    std::vector<std::string> registered;
    unsigned int count = 0;
    if (!call(l.nvmlDeviceGetCount_v2, &count)) return registered;
    for (unsigned int i = 0; i < count; ++i) {
        Device device = nullptr;
        // A device that fails a step is skipped and the others still register. An empty result,
        // also given when the count cannot be read, makes the caller give up this attempt.
        if (!call(l.nvmlDeviceGetHandleByIndex_v2, i, &device)) continue;
        auto uuid = read_text<NVML_DEVICE_UUID_V2_BUFFER_SIZE>(l.nvmlDeviceGetUUID, device);
        if (!uuid) continue;
        unsigned long long supported = 0;
        if (!call(l.nvmlDeviceGetSupportedEventTypes, device, &supported)) continue;
        if ((supported & nvmlEventTypeXidCriticalError) == 0) continue;
        if (!call(l.nvmlDeviceRegisterEvents, device, nvmlEventTypeXidCriticalError, s.events)) continue;
        registered.push_back(std::move(*uuid));
    }
    return registered;
}

// One registration's life: steps until NVML fails, offers no device, or stop.
void listen_once(const std::filesystem::path& path, const XidListenerEnv& env) {
    // Returning is how an attempt ends, whatever the cause: the session releases NVML, and the
    // caller closes coverage and decides on a retry.
    rt::Clock& clock = *env.clock;
    rt::Guarded<XidJournal>& journal = *env.journal;
    Session s;
    auto opened = open_library_blocking(env.library);
    if (!opened) return;
    s.library = std::move(*opened);
    const Library& l = *s.library;
    if (!call(l.nvmlInit_v2)) return;
    // Set after the init succeeded, so a failed init is not matched by a shutdown.
    s.initialised = true;
    if (!call(l.nvmlEventSetCreate, &s.events)) {
        // A failed call may have written to the handle, and the destructor frees any that is not
        // null.
        s.events = nullptr;
        return;
    }
    const std::vector<std::string> registered = register_devices(s);
    if (registered.empty()) return;

    // The registration's time is the last persist time: read once, so a clock
    // moving on between the write and the bookkeeping cannot delay the next one.
    std::int64_t last_persist = clock.unix_millis();
    under_journal(path, journal, [&](XidJournal& j) {
        const std::int64_t now = last_persist;
        for (const auto& uuid : registered) {
            GpuJournal* gpu = xid_journal_gpu(j, uuid);
            // A GPU beyond the journal's limit gets no coverage and is not marked as watched,
            // although NVML will still report its events.
            if (gpu == nullptr) continue;
            xid_journal_start_coverage(*gpu, now);
            j.watched.insert(uuid);
        }
    });

    while (!env.stop.stop_requested()) {
        EventData data{};
        // The raw return code is needed here, because a timeout is the ordinary quiet case and
        // must not end the registration like other errors do.
        auto waited = raw_call(l.nvmlEventSetWait_v2, s.events, &data, kWaitTimeoutMs);
        if (!waited) return;
        if (*waited == NVML_ERROR_TIMEOUT) {
            const std::int64_t now = clock.unix_millis();
            auto guard = journal.lock();
            if (!guard) continue;
            // A quiet wait still proves that the listener was running, so coverage grows in memory
            // about once a second and reaches the file less often. With the last persist at
            // 100000, a timeout at 129000 writes nothing and one at 130000 does.
            xid_journal_extend_coverage(**guard, now);
            if (now - last_persist >= kPersistEveryMs) {
                if (auto persisted = xid_journal_persist(path, **guard); !persisted)
                    CRVN_WARN(kTarget, kXidPersistFailed, {"error", persisted.error()}, {"path", path.string()});
                // Moved on even when the write failed, so a broken disk is tried and logged at
                // this interval and not after each wait.
                last_persist = now;
            }
            continue;
        }
        if (*waited != NVML_SUCCESS) return;

        // Events are stamped when the wait returns, by the same clock that measures coverage, so
        // the two can be compared.
        const std::int64_t t = clock.unix_millis();
        const bool xid = (data.eventType & nvmlEventTypeXidCriticalError) != 0;
        // Read before the journal is locked, so views do not wait on this NVML call.
        const std::optional<std::string> uuid =
            xid ? read_text<NVML_DEVICE_UUID_V2_BUFFER_SIZE>(l.nvmlDeviceGetUUID, data.device) : std::nullopt;
        under_journal(path, journal, [&](XidJournal& j) {
            if (!xid) {
                xid_journal_extend_coverage(j, t);
                return;
            }
            if (!uuid) {
                // The event happened but its GPU is unknown, so each watched GPU records that it
                // may have missed one. With four GPUs watched, a single event adds a loss of count
                // 1 to all four.
                for (const auto& watched : j.watched) {
                    auto it = j.gpus.find(watched);
                    if (it == j.gpus.end()) continue;
                    xid_journal_add_loss(it->second, t, t, XidLossReason::Unattributed);
                    if (!it->second.coverage.empty())
                        it->second.coverage.back().to = std::max(it->second.coverage.back().to, t);
                }
                return;
            }
            GpuJournal* gpu = xid_journal_gpu(j, *uuid);
            if (gpu == nullptr) return;
            xid_journal_append_event(*gpu, data.eventData, t);
            // Coverage is stretched to the event's own time, so the event does not lie outside the
            // range that claims to have seen it. An unwatched GPU keeps the event without
            // extending its old segment.
            if (j.watched.contains(*uuid) && !gpu->coverage.empty())
                gpu->coverage.back().to = std::max(gpu->coverage.back().to, t);
        });
    }
}

}  // namespace

void xid_journal_listener(std::filesystem::path path) { xid_journal_listener(std::move(path), XidListenerEnv{}); }

// Runs until the sleep between attempts returns false. A stop request ends the attempt first, so
// the teardown below is still written before the function returns.
void xid_journal_listener(std::filesystem::path path, const XidListenerEnv& env) {
    for (;;) {
        listen_once(path, env);
        // Tear down: the event set and NVML are gone; the journal says so.
        under_journal(path, *env.journal, [&](XidJournal& j) {
            // Must come before the clear: it extends the GPUs in the watched set, and with that
            // set empty it would do nothing.
            xid_journal_extend_coverage(j, env.clock->unix_millis());
            j.watched.clear();
        });
        if (!env.clock->sleep_for_blocking(kRetryAfter, env.stop)) return;
    }
}

}  // namespace corvane
