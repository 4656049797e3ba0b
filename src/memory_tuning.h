// Keeps glibc's malloc from holding memory the worker no longer uses.
//
// The worker's heap is many small, short-lived control-plane allocations
// (frames, JSON values, coroutine frames) made on the async threads and on
// the blocking pool. glibc gives a thread that finds the arenas busy a new
// arena of its own, up to eight per CPU, and each arena keeps what is freed in
// it for its own later use. So memory freed when a session ends or a burst of
// commands is over stays resident, spread over dozens of arenas. Two measures:
// a small, fixed number of arenas from the start, and a trim that hands free
// pages back after the two moments when much has just been freed, the end of a
// session and the drain of a burst of command tasks.
//
//   bound_malloc_arenas();                         // in main, before any thread
//   request_heap_trim(executor);                   // "much was freed just now"
//   rt::spawn(executor, counted_command(body));    // a command task's body
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"

namespace corvane::memory {

// The value and its reasons are beside bound_malloc_arenas in the source.
inline constexpr int kMallocArenaMax = 2;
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
