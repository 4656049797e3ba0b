// The crash-loop guard of a self-update on probation: a new build that keeps
// dying right after its update is replaced by its rollback copy, and a build
// that survives its probation is marked stable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handover/update_marker.h"
#include "rt/clock.h"

namespace corvane::handover {

inline constexpr std::uint64_t kCrashLoopWindowMs = 120000;
inline constexpr std::size_t kCrashLoopStarts = 3;
inline constexpr std::chrono::seconds kProbation{120};

// The fixed places the guard works on, parameters so tests use their own.
struct CrashLoopEnv {
    std::filesystem::path state_dir{kStateDir};
    std::filesystem::path exe_link{"/proc/self/exe"};
    std::function<std::uint64_t()> now_ms{};  // Unix milliseconds; the real clock when empty
};

struct CrashLoopVerdict {
    bool rolled_back = false;
    std::string reason;
    // Set when the marker is on probation after this start: the update the
    // probation task is for.
    std::optional<std::uint64_t> probation_updated_at_ms;
};

// Records this start in a "fresh" marker and, on the third start within
// 120 s, marks it rolled back and restores the rollback copy (verdict rolled
// back: the caller exits with status 70). Marker problems never stop the
// start. Blocking: file I/O.
CrashLoopVerdict crash_loop_guard_blocking(const CrashLoopEnv& env = {});

// The reason a marker records when it says "rolled_back" (empty when it has
// none), else none. Reads only: commands that are not daemon starts count no
// start. Blocking: file I/O.
std::optional<std::string> crash_loop_rolled_back_reason_blocking(const CrashLoopEnv& env = {});

// The end of probation: a marker still "fresh" for `updated_at_ms` becomes
// "stable" with no boots; anything else is left alone. Blocking: file I/O.
void update_probation_finish_blocking(const std::filesystem::path& marker_path, std::uint64_t updated_at_ms);

// Waits out the probation on `clock`, then runs the finish on the blocking
// pool.
boost::asio::awaitable<void> update_probation(std::filesystem::path marker_path, std::uint64_t updated_at_ms,
                                              rt::Clock& clock);

}  // namespace corvane::handover
