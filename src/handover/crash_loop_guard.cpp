/*
 * Counts the starts of a freshly updated build in the update marker and puts the backup executable
 * back when they come too close together. The guard runs at start and saves the marker before it
 * touches the executable. When the marker is still fresh afterwards, its verdict carries the
 * update time, which the probation coroutine later uses to mark that same update stable. The
 * marker file is the only state shared between starts.
 */
#include "handover/crash_loop_guard.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "log.h"
#include "rt/blocking.h"

namespace corvane::handover {

namespace {

constexpr std::string_view kTarget = "corvane_worker::handover";

std::uint64_t real_now_ms() {
    // A clock before 1970 gives a negative value, which the cast would turn into a huge time; it
    // becomes 0 instead.
    const auto ms = rt::system_clock().unix_millis();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool in_window(std::uint64_t now, std::uint64_t entry) {
    // A start stamped after now (a clock stepped back) counts as age 0.
    const std::uint64_t age = now > entry ? now - entry : 0;
    // The limit is inclusive: an age of 120000 ms still counts, 120001 does not.
    return age <= kCrashLoopWindowMs;
}

}  // namespace

CrashLoopVerdict crash_loop_guard_blocking(const CrashLoopEnv& env) {
    const auto path = update_marker_path(env.state_dir);
    auto marker = update_marker_read(path);
    if (!marker) return {};

    std::optional<std::string> reason;
    if (marker->state == kMarkerFresh) {
        const std::uint64_t now = env.now_ms ? env.now_ms() : real_now_ms();
        // Old starts go first, then this one is added. Starts at 0, 50 and 100 s leave three
        // entries and trigger the rollback; at 0, 60 and 130 s the first has aged out, two remain
        // and the start goes on.
        std::erase_if(marker->boots, [now](std::uint64_t entry) { return !in_window(now, entry); });
        marker->boots.push_back(now);
        if (marker->boots.size() >= kCrashLoopStarts) {
            reason = fmt::format("{} restarts within {}s of update to {}", marker->boots.size(),
                                 kCrashLoopWindowMs / 1000, marker->version.empty() ? "(unknown)" : marker->version);
            marker->state = kMarkerRolledBack;
            marker->rolled_back = true;
            marker->rollback_reason = *reason;
        }
    }
    // Written back whatever the state, so a marker this build does not know
    // stays exactly as it was; a failed write must not stop the start.
    (void)update_marker_write(path, *marker);

    // A missing or unrestorable backup only logs, and this build keeps running with rolled_back
    // false in its verdict.
    if (reason) {
        if (auto exe = current_executable_path(env.exe_link); exe) {
            struct stat st {};
            if (::lstat(rollback_backup_path(*exe).c_str(), &st) != 0) {
                CRVN_WARN(kTarget, "crash-loop detected but no .bak to restore", {"reason", *reason});
            } else if (auto restored = rollback_backup_restore(*exe); !restored) {
                CRVN_ERROR(kTarget, "crash-loop rollback: cannot restore .bak", {"error", restored.error()});
            } else {
                CRVN_WARN(kTarget, "rolled back a crash-looping self-update; restarting", {"reason", *reason});
                return CrashLoopVerdict{
                    .rolled_back = true, .reason = std::move(*reason), .probation_updated_at_ms = std::nullopt};
            }
        }
    }

    CrashLoopVerdict verdict;
    // Reads the file again so that probation follows what is on disk, not the copy changed above.
    if (auto again = update_marker_read(path); again && again->state == kMarkerFresh)
        verdict.probation_updated_at_ms = again->updated_at_ms;
    return verdict;
}

std::optional<std::string> crash_loop_rolled_back_reason_blocking(const CrashLoopEnv& env) {
    auto marker = update_marker_read(update_marker_path(env.state_dir));
    if (!marker || marker->state != kMarkerRolledBack) return std::nullopt;
    return marker->rollback_reason.value_or(std::string());
}

void update_probation_finish_blocking(const std::filesystem::path& marker_path, std::uint64_t updated_at_ms) {
    auto marker = update_marker_read(marker_path);
    // The time ties the finish to one update: if another update rewrote the marker during the
    // wait, its own probation must not be cut short.
    if (!marker || marker->state != kMarkerFresh || marker->updated_at_ms != updated_at_ms) return;
    marker->state = kMarkerStable;
    marker->boots.clear();
    if (auto written = update_marker_write(marker_path, *marker); !written)
        CRVN_WARN(kTarget, "self-update survived probation but its stable marker could not be saved",
                  {"error", written.error().text()});
}

boost::asio::awaitable<void> update_probation(std::filesystem::path marker_path, std::uint64_t updated_at_ms,
                                              rt::Clock& clock) {
    // The clock is held by reference and must outlive this wait; the path is owned by the
    // coroutine and moved into the job.
    auto sleeping = clock.sleep_for(kProbation);
    co_await std::move(sleeping);
    auto job = [path = std::move(marker_path), updated_at_ms] {
        update_probation_finish_blocking(path, updated_at_ms);
    };
    auto finishing = rt::spawn_blocking(std::move(job));
    (void)co_await std::move(finishing);
}

}  // namespace corvane::handover
