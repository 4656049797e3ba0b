// Keeps glibc's malloc from holding memory the worker no longer uses.
//
// The worker's heap is many small, short-lived control-plane allocations
// (frames, JSON values, coroutine frames) made on the async threads and on
// the blocking pool. glibc gives a thread that finds the arenas busy a new
// arena of its own, up to eight per CPU, and each arena keeps what is freed in
// it for its own later use. So memory freed when a session ends or a burst of
// commands is over stays resident, spread over dozens of arenas. Two measures:
// a small, fixed number of arenas from the start (and per-thread caches
// bounded to the smallest sizes, see bound_thread_caches), and a trim that hands free
// pages back after the two moments when much has just been freed, the end of a
// session and the drain of a burst of command tasks.
//
//   bound_thread_caches(argv);                     // the daemon, first thing in main
//   bound_malloc_arenas();                         // in main, before any thread
//   request_heap_trim(executor);                   // "much was freed just now"
//   rt::spawn(executor, counted_command(body));    // a command task's body
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"

namespace corvane::memory {

// The value and its reasons are beside bound_malloc_arenas in the source.
inline constexpr int kMallocArenaMax = 2;
// Reasons beside bound_thread_caches in the source.
inline constexpr std::string_view kThreadCacheTunable = "glibc.malloc.tcache_max=128";
// Set only across the daemon's own re-execution.
inline constexpr std::string_view kThreadCacheReexecVar = "CRVN_MALLOC_REEXEC";

// What the daemon's start does about glibc's per-thread caches, from the
// values of GLIBC_TUNABLES and kThreadCacheReexecVar (null when unset).
struct ThreadCacheStep {
    // Execute the worker again, with GLIBC_TUNABLES set to `tunables` and
    // the marker set; glibc reads its tunables only when a program starts.
    bool reexec = false;
    // Not re-executing: GLIBC_TUNABLES as the operator had it, so children
    // (engines, helper programs, a replacement worker) inherit that and not
    // ours; nullopt to unset it. Unused when `keep` is set.
    std::optional<std::string> tunables;
    bool keep = true;
};
ThreadCacheStep thread_cache_step(const char* tunables, const char* marker);

// The daemon, first thing in main, before any thread exists: unless the
// operator set a tcache tunable, bounds glibc's per-thread caches by
// re-executing the worker once (same process, arguments and environment).
// Returns when no re-execution is due, or when it failed (the caches keep
// glibc's default, which works, only larger).
void bound_thread_caches(char** argv);
// Live command tasks from which their drain to zero counts as a burst.
inline constexpr std::size_t kCommandBurstThreshold = 256;
// A trim runs this long after the request that scheduled it.
inline constexpr rt::Clock::duration kHeapTrimDelay = std::chrono::seconds(1);

// Once, at process start, before any thread exists. Leaves an arena limit the
// operator set through MALLOC_ARENA_MAX or GLIBC_TUNABLES as it is. False
// when the C library refused the limit (the default arenas stay; nothing else
// changes).
bool bound_malloc_arenas();

// Schedules a trim of the heap: `trim` runs on the blocking pool (a trim can
// take milliseconds on a large heap) one delay after the request. Requests
// made while one is scheduled are covered by it, so trims come at most once per
// delay however often they are asked for, and what the caller frees right
// after asking (a session's own state, released as it returns) is covered too.
class HeapTrimmer {
public:
    HeapTrimmer(rt::Clock& clock, std::function<void()> trim, rt::Clock::duration delay = kHeapTrimDelay);

    // True when this request scheduled a trim; false when one was already
    // scheduled. The trim's timer runs on `executor`.
    bool request(const boost::asio::any_io_executor& executor);

private:
    struct State;
    static boost::asio::awaitable<void> run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Asks the process's trimmer (the real clock and malloc_trim(0)) for a trim.
void request_heap_trim(const boost::asio::any_io_executor& executor);

// The number of live command tasks, and whether a fall to zero ends a burst
// (the count reached the threshold since it was last zero).
class CommandBurst {
public:
    explicit CommandBurst(std::size_t threshold) : threshold_(threshold) {}

    void started();
    // True when this end took the count to zero after a burst.
    bool ended();
    std::size_t live() const;

private:
    mutable std::mutex mutex_;
    std::size_t threshold_;
    std::size_t live_ = 0;
    bool burst_ = false;
};

// The process's count, with kCommandBurstThreshold.
CommandBurst& command_burst();

// Runs a command task's body, counted live from its start to its end, also
// when it is aborted; the end that drains a burst requests a trim.
boost::asio::awaitable<void> counted_command(boost::asio::awaitable<void> body, CommandBurst& burst,
                                             HeapTrimmer& trimmer);
// With the process's count and trimmer.
boost::asio::awaitable<void> counted_command(boost::asio::awaitable<void> body);

}  // namespace corvane::memory
