/*
 * Collects what the transfers of one operation report about their files and turns it into activity
 * events. Each public method changes the figures through State::update, which applies the change
 * under the lock, takes a snapshot if an event is due, and sends it after the lock is released.
 * Events are held to one per interval unless the caller forces one; a held-back change stays in
 * the figures and shows in the next event. Byte counts are kept per file and per source, so the
 * rows and the source totals come from the same data.
 */
#include "modules/staging/transfer_progress.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/activity.h"
#include "rt/guarded.h"

namespace corvane::staging {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// No timer sends a held-back event: it takes a later update to carry its figures out. Steps that
// must be seen at once therefore force theirs.
constexpr auto kEmitInterval = std::chrono::seconds(1);
// A shorter window gives a wildly noisy rate; it keeps its bytes until a
// later event covers a longer stretch.
constexpr auto kMinRateWindow = std::chrono::milliseconds(250);

// Tests against the room left, so the sum itself never wraps: with a five below the maximum and b
// at 10, 10 exceeds 5 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// The by_source values add up to bytes_done: add raises both by the same amount, withdraw lowers
// both, and a reset clears both. Code that changes one has to change the other.
struct FileProgress {
    std::optional<std::uint64_t> expected_size;
    std::uint64_t bytes_done = 0;
    std::map<std::string, std::uint64_t, std::less<>> by_source;
    std::optional<std::string> current_source;
    std::optional<std::string> completed_by;
    std::optional<std::uint64_t> completion_order;
    bool verifying = false;

    bool done() const { return completion_order.has_value(); }
};

struct Mutable {
    // Ordered bytewise by path, as the rows are.
    std::map<std::string, FileProgress, std::less<>> files;
    std::uint64_t total_done = 0;
    // Bytes counted since window_start; the next rate is computed from them.
    std::uint64_t window_bytes = 0;
    // Every byte a transfer reported, never lowered by withdrawals or resets.
    std::uint64_t received = 0;
    rt::Clock::time_point window_start{};
    // None before the first event, which therefore goes out at once.
    std::optional<rt::Clock::time_point> last_emit;
    std::uint64_t completions = 0;
};

// Creates the entry when the path is new, so a report for an unregistered file still gets a row,
// with an expected size of 0. Map references survive later insertions.
FileProgress& file_entry(Mutable& m, std::string_view path) {
    auto it = m.files.find(path);
    if (it == m.files.end()) it = m.files.emplace(std::string(path), FileProgress{}).first;
    return it->second;
}

// The source that finished the file wins, then the one being tried, then the one that gave the
// most bytes. On a tie the first name in byte order stays: "hub" and "peer" with 5 bytes each give
// "hub".
std::optional<std::string> row_source(const FileProgress& f) {
    if (f.completed_by) return f.completed_by;
    if (f.current_source) return f.current_source;
    const std::pair<const std::string, std::uint64_t>* best = nullptr;
    for (const auto& entry : f.by_source)
        if (entry.second > 0 && (best == nullptr || entry.second > best->second)) best = &entry;
    if (best == nullptr) return std::nullopt;
    return best->first;
}

ActivityFile row(const std::string& path, const FileProgress& f, std::string_view state) {
    return ActivityFile{path, f.expected_size.value_or(0), f.bytes_done, row_source(f), std::string(state)};
}

// Fills the limited rows by interest: unfinished files with bytes, then finished ones with the
// latest first, then those still at zero. With a limit of 4, three moving files and five finished
// ones give the three and the latest finished, and no pending file is shown.
std::vector<ActivityFile> file_rows(const Mutable& m) {
    std::vector<ActivityFile> rows;
    for (const auto& [path, f] : m.files) {
        if (rows.size() >= kTransferProgressMaxRows) break;
        if (!f.done() && f.bytes_done > 0) rows.push_back(row(path, f, f.verifying ? "verifying" : "transferring"));
    }
    if (rows.size() < kTransferProgressMaxRows) {
        // Points into the map instead of copying entries; the caller holds the lock, so the map
        // does not change meanwhile.
        std::vector<std::pair<std::uint64_t, const std::pair<const std::string, FileProgress>*>> done;
        for (const auto& entry : m.files)
            if (entry.second.done()) done.emplace_back(*entry.second.completion_order, &entry);
        std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [order, entry] : done) {
            if (rows.size() >= kTransferProgressMaxRows) break;
            rows.push_back(row(entry->first, entry->second, "done"));
        }
    }
    for (const auto& [path, f] : m.files) {
        if (rows.size() >= kTransferProgressMaxRows) break;
        if (!f.done() && f.bytes_done == 0) rows.push_back(row(path, f, "pending"));
    }
    return rows;
}

// Bytes are credited to each source that gave them, the file only to the one that completed it. A
// file with 30 resumed bytes and 70 from a peer that finished it gives the resumed source 30 bytes
// and no file, the peer 70 bytes and one file.
std::vector<ActivitySource> source_totals(const Mutable& m) {
    std::map<std::string, ActivitySource, std::less<>> by_name;
    auto entry = [&](std::string_view name) -> ActivitySource& {
        auto it = by_name.find(name);
        if (it == by_name.end()) it = by_name.emplace(std::string(name), ActivitySource{std::string(name), 0, 0}).first;
        return it->second;
    };
    for (const auto& [path, f] : m.files) {
        for (const auto& [name, bytes] : f.by_source) {
            auto& s = entry(name);
            s.bytes = saturating_add(s.bytes, bytes);
        }
        if (f.done() && f.completed_by) entry(*f.completed_by).files += 1;
    }
    std::vector<ActivitySource> sources;
    sources.reserve(by_name.size());
    for (auto& [name, s] : by_name) sources.push_back(std::move(s));
    return sources;
}

}  // namespace

struct TransferProgress::State {
    std::string node_id;
    OutboundSender outbound;
    // Not owned; the clock has to outlive this object.
    rt::Clock* clock;
    TransferProgressOptions options;
    rt::Guarded<Mutable> part;

    // Counts an increase of a file, kept within the expected total when there
    // is one; returns what was counted.
    std::uint64_t add(Mutable& m, FileProgress& f, std::string_view source, std::uint64_t bytes) const {
        std::uint64_t counted = bytes;
        // A total of 0 means no limit. With 100 expected and 90 done, a report of 25 counts as 10;
        // the inner min keeps the subtraction from wrapping if the total is already past the
        // limit.
        if (options.expected_total > 0)
            counted = std::min(counted, options.expected_total - std::min(m.total_done, options.expected_total));
        counted = std::min(counted, kMax - f.bytes_done);
        f.bytes_done += counted;
        m.total_done = saturating_add(m.total_done, counted);
        auto& by = f.by_source[std::string(source)];
        by = saturating_add(by, counted);
        return counted;
    }

    static void withdraw(Mutable& m, FileProgress& f, std::uint64_t bytes) {
        std::uint64_t left = std::min(bytes, f.bytes_done);
        f.bytes_done -= left;
        // Both subtractions have to come before the sources are reduced, because take uses up
        // left. With 40 resumed and 60 from a peer, withdrawing 70 leaves 30 in the file, none
        // resumed and 30 from the peer.
        m.total_done -= std::min(left, m.total_done);
        auto take = [&left](std::uint64_t& from) {
            const std::uint64_t taken = std::min(left, from);
            from -= taken;
            left -= taken;
        };
        // What an earlier attempt left behind is what gets discarded.
        if (auto resumed = f.by_source.find(kResumedSource); resumed != f.by_source.end()) take(resumed->second);
        for (auto& [name, from] : f.by_source) {
            if (left == 0) break;
            take(from);
        }
    }

    std::optional<Activity> snapshot(Mutable& m, bool force) const {
        const auto now = clock->now();
        if (!force && m.last_emit && now - *m.last_emit < kEmitInterval) return std::nullopt;
        Activity a;
        // 3,000,000 bytes over 1.5 seconds give 2,000,000 per second and start a new window. A
        // forced event 100 ms into a window sets no rate and leaves the window running.
        if (now - m.window_start >= kMinRateWindow) {
            const double seconds = std::chrono::duration<double>(now - m.window_start).count();
            a.bytes_per_second = static_cast<std::uint64_t>(static_cast<double>(m.window_bytes) / seconds);
            m.window_start = now;
            m.window_bytes = 0;
        }
        m.last_emit = now;

        std::uint64_t done = 0;
        std::uint64_t verifying = 0;
        std::uint64_t transferred = 0;
        for (const auto& [path, f] : m.files) {
            if (f.done()) ++done;
            if (f.verifying) ++verifying;
            transferred = saturating_add(transferred, f.bytes_done);
        }
        const std::size_t total = m.files.size();
        a.kind = "model";
        a.name = options.model_id;
        if (options.fixed_label)
            a.detail = *options.fixed_label;
        else if (verifying > 0)
            a.detail = fmt::format("{}/{} files transferred · verifying {}", done, total, verifying);
        else
            a.detail = fmt::format("{}/{} files transferred", done, total);
        a.root_sha256 = options.root_sha256;
        a.sources = source_totals(m);
        a.total_bytes = options.expected_total;
        a.transferred_bytes = transferred;
        // Not capped by the expected total, so repeated downloads can take it above total_bytes.
        a.received_bytes = m.received;
        a.files = file_rows(m);
        a.updated_at = clock->unix_millis();
        return a;
    }

    template <class Update>
    void update(bool force, Update&& apply) {
        std::optional<Activity> event;
        {
            auto guard = part.lock();
            // A transfer that panicked half-way through an update leaves the
            // figures unreliable; progress goes quiet instead of lying.
            if (!guard) return;
            Mutable& m = **guard;
            // The change and its snapshot share one lock, so the event includes the update that
            // caused it.
            apply(m);
            event = snapshot(m, force);
        }
        if (event) activity_send_event(outbound, node_id, options.operation_id, std::move(*event));
    }
};

TransferProgress::TransferProgress(const ModuleContext& context, TransferProgressOptions options)
    : state_(std::make_unique<State>()) {
    state_->node_id = context.worker_id;
    state_->outbound = context.outbound;
    state_->clock = context.clock;
    state_->options = std::move(options);
    // Without this the first window would start at the clock's epoch and its rate would come out
    // far too low.
    if (auto guard = state_->part.lock()) (*guard)->window_start = state_->clock->now();
}

// Defined here because deleting the State needs its full definition.
TransferProgress::~TransferProgress() = default;

const TransferProgressOptions& TransferProgress::options() const { return state_->options; }

void TransferProgress::register_file(std::string_view path, std::optional<std::uint64_t> expected_size) {
    state_->update(false, [&](Mutable& m) { file_entry(m, path).expected_size = expected_size; });
}

void TransferProgress::report(std::string_view path, std::string_view source, ProgressReport kind,
                              std::uint64_t bytes) {
    state_->update(false, [&](Mutable& m) {
        switch (kind) {
            // Bytes already on disk count as progress under the resumed source, whatever source
            // was passed, and stay out of the rate and the received figure.
            case ProgressReport::Present: state_->add(m, file_entry(m, path), kResumedSource, bytes); break;
            case ProgressReport::Transferred: {
                const std::uint64_t counted = state_->add(m, file_entry(m, path), source, bytes);
                // The rate uses the capped count, the received figure the raw one: if 10 of 25
                // bytes fit the total, they grow by 10 and 25.
                m.window_bytes = saturating_add(m.window_bytes, counted);
                m.received = saturating_add(m.received, bytes);
                break;
            }
            case ProgressReport::Withdrawn: State::withdraw(m, file_entry(m, path), bytes); break;
            // Applies to every file, whatever path was given. The rate window keeps its bytes,
            // since they did arrive.
            case ProgressReport::Reset:
                for (auto& [name, f] : m.files) {
                    f.bytes_done = 0;
                    f.by_source.clear();
                }
                m.total_done = 0;
                break;
        }
    });
}

// Bytes from earlier attempts stay; only the current source changes, and a verifying mark left by
// the last attempt is cleared.
void TransferProgress::start_attempt(std::string_view path, std::string_view source) {
    state_->update(true, [&](Mutable& m) {
        auto& f = file_entry(m, path);
        f.current_source = std::string(source);
        f.verifying = false;
    });
}

void TransferProgress::mark_verifying(std::string_view path, bool force) {
    state_->update(force, [&](Mutable& m) { file_entry(m, path).verifying = true; });
}

void TransferProgress::mark_done(std::string_view path, std::string_view source) {
    state_->update(true, [&](Mutable& m) {
        auto& f = file_entry(m, path);
        f.completed_by = std::string(source);
        // Numbers start at 1 and grow, so the highest is the latest. Marking a file again gives it
        // a new number and moves it to the front of the finished rows.
        f.completion_order = ++m.completions;
        f.verifying = false;
    });
}

RepoProgressSink transfer_progress_repo_sink(std::shared_ptr<TransferProgress> progress) {
    // The whole repository is tracked as one file entry, so registering and reporting must use the
    // same path. This has to run before progress is moved into the sink, which then keeps it
    // alive.
    progress->register_file("", progress->options().expected_total);
    return [progress = std::move(progress)](ProgressReport kind, std::uint64_t bytes) {
        progress->report("", kSharedSource, kind, bytes);
    };
}

}  // namespace corvane::staging
