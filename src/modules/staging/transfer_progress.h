// Live progress of one staging operation's transfers: what each file has
// received and from which source, turned into "worker:activity" events the
// controller shows as a transfer view (a label, up to 40 file rows, totals per
// source, a rate). Shared by reference count between the staging task and
// its fetches, which report from any thread; the mutable part sits behind
// one mutex, and events are queued after it is released, never waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/module.h"
#include "rt/clock.h"

namespace corvane::staging {

inline constexpr std::string_view kSharedSource = "shared";
inline constexpr std::string_view kResumedSource = "resumed";
inline constexpr std::string_view kUpstreamSource = "upstream";
inline constexpr std::string_view kLanPeerSource = "LAN peer";

// What a byte report says about a file.
enum class ProgressReport : std::uint8_t {
    Present,      // found on disk before the transfer; counted under "resumed"
    Transferred,  // just moved from the reporting source
    Withdrawn,    // a partial file was discarded: "resumed" bytes go first
    Reset,        // a stale staging directory was removed: all bytes forgotten
};

struct TransferProgressOptions {
    std::string operation_id;
    std::optional<std::string> root_sha256;
    // Shown instead of the computed "{}/{} files transferred".
    std::optional<std::string> fixed_label;
    // The sum of the files' expected sizes (a whole-repository copy: the
    // origin entry's size); transferred bytes never count above it.
    std::uint64_t expected_total = 0;
    // The model the events name (activity kind "model").
    std::string model_id;
};

// File rows one event carries at most.
inline constexpr std::size_t kTransferProgressMaxRows = 40;

class TransferProgress {
public:
    TransferProgress(const ModuleContext& context, TransferProgressOptions options);
    ~TransferProgress();
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;

    // Creates the file's entry or sets its expected size.
    void register_file(std::string_view path, std::optional<std::uint64_t> expected_size);
    // Counts at most up to the expected total when there is one (non-zero);
    // a report for an unknown path creates its entry.
    void report(std::string_view path, std::string_view source, ProgressReport kind, std::uint64_t bytes);
    // The file's current source becomes `source`; emits at once.
    void start_attempt(std::string_view path, std::string_view source);
    // `force` emits at once, else the once-a-second rule applies.
    void mark_verifying(std::string_view path, bool force);
    // Emits at once.
    void mark_done(std::string_view path, std::string_view source);

    const TransferProgressOptions& options() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A whole-repository copy reports under the empty path from source "shared";
// the entry is registered with the progress's expected total. Safe from any
// thread; never blocks.
using RepoProgressSink = std::function<void(ProgressReport, std::uint64_t bytes)>;
RepoProgressSink transfer_progress_repo_sink(std::shared_ptr<TransferProgress> progress);

}  // namespace corvane::staging
