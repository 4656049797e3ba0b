#include "memory_tuning.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "rt/blocking.h"
#include "rt/task.h"

namespace corvane::memory {

namespace asio = boost::asio;

namespace {

bool operator_set_arena_limit() {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos;
}

// Counts one live task. The count falls exactly once: at end(), or here when
// the task's frame is destroyed without being resumed (its runtime is being
// torn down), where nothing may be scheduled any more.
class LiveCommand {
public:
    explicit LiveCommand(CommandBurst& burst) : burst_(&burst) { burst.started(); }
    LiveCommand(const LiveCommand&) = delete;
    LiveCommand& operator=(const LiveCommand&) = delete;
    ~LiveCommand() {
        if (burst_ != nullptr) (void)burst_->ended();
    }
    bool end() { return std::exchange(burst_, nullptr)->ended(); }

private:
    CommandBurst* burst_;
};

}  // namespace

// Two arenas: the main one and one more. glibc's default (eight per CPU)
// lets every async thread and every blocking-pool thread (up to four per CPU)
// end up with an arena of its own, each keeping its freed memory for itself:
// over 300 controller restarts a worker held 38 arenas for 19 threads and its
// anonymous memory rose from 3 to 7.3 MiB without levelling off; with two
// arenas it stays under 5 MiB, nearly flat after the first hundred
// (bench/reconnect_rss.sh). What a burst of commands leaves behind is freed
// memory with any arena count; the trims return that. Few arenas cost
// little here: the per-thread cache in front of the arenas serves most small
// allocations without taking an arena lock, no hot path allocates per chunk
// (copying, hashing and serving use large buffers of their own), and a second
// arena keeps the async threads from queueing behind a blocking job that is
// busy allocating in the main one.
bool bound_malloc_arenas() {
    if (operator_set_arena_limit()) return true;
    return ::mallopt(M_ARENA_MAX, kMallocArenaMax) == 1;
}

// The per-thread caches hold up to seven freed chunks of each size up to
// 1 KiB on every thread, taken from any arena; the worker frees on one async
// thread much of what it allocated on another, so with fifteen async threads
// the caches kept filling session after session: over 300 controller restarts
// anonymous memory went from 4.6 MiB at the 25th to 5.6 MiB at the 300th,
// with a flat live heap (heaptrack). Chunks parked in a cache also keep a
// trim from returning their pages. Caching only chunks of up to 128 bytes
// keeps the fast path for the most frequent allocations (coroutine frames
// are larger and come from the arenas anyway): 3.4 MiB at the 25th, 3.5 at
// the 300th. glibc takes the bound only from GLIBC_TUNABLES, read when the
// program starts, hence one re-execution of the daemon; a CLI call lives too
// short to matter.
ThreadCacheStep thread_cache_step(const char* tunables, const char* marker) {
    const std::string_view ours = kThreadCacheTunable;
    if (marker != nullptr) {
        // Re-executed: take our bound back out of what children inherit.
        ThreadCacheStep step;
        step.keep = false;
        const std::string_view now = tunables != nullptr ? tunables : "";
        if (now == ours) return step;
        if (now.size() > ours.size() && now.ends_with(ours) && now[now.size() - ours.size() - 1] == ':') {
            step.tunables = std::string(now.substr(0, now.size() - ours.size() - 1));
            return step;
        }
        step.keep = true;  // not what we set: leave it as it is
        return step;
    }
    const std::string_view now = tunables != nullptr ? tunables : "";
    if (now.find("glibc.malloc.tcache") != std::string_view::npos) return {};
    ThreadCacheStep step;
    step.reexec = true;
    step.tunables = now.empty() ? std::string(ours) : std::string(now) + ":" + std::string(ours);
    return step;
}

namespace {

void set_tunables(const std::optional<std::string>& tunables) {
    if (tunables)
        ::setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace

void bound_thread_caches(char** argv) {
    const std::string marker_name(kThreadCacheReexecVar);
    const char* current = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> before = current != nullptr ? std::optional<std::string>(current) : std::nullopt;
    const ThreadCacheStep step = thread_cache_step(current, std::getenv(marker_name.c_str()));
    if (step.reexec) {
        set_tunables(step.tunables);
        ::setenv(marker_name.c_str(), "1", 1);
        ::execv("/proc/self/exe", argv);
        // Still here: run on with glibc's default caches and the environment as it was.
        set_tunables(before);
    } else if (!step.keep) {
        set_tunables(step.tunables);
    }
    ::unsetenv(marker_name.c_str());
}

struct HeapTrimmer::State {
    rt::Clock* clock;
    std::function<void()> trim;
    rt::Clock::duration delay;
    std::atomic<bool> scheduled{false};
};

HeapTrimmer::HeapTrimmer(rt::Clock& clock, std::function<void()> trim, rt::Clock::duration delay)
    : state_(std::make_shared<State>(&clock, std::move(trim), delay)) {}

asio::awaitable<void> HeapTrimmer::run(std::shared_ptr<State> state) {
    auto delay = state->clock->sleep_for(state->delay);
    co_await std::move(delay);
    // Cleared before the trim starts, so memory freed from here on is covered
    // by a trim of its own.
    state->scheduled.store(false, std::memory_order_release);
    auto job = [state] { state->trim(); };
    auto trimming = rt::spawn_blocking(std::move(job));
    (void)co_await std::move(trimming);
}

bool HeapTrimmer::request(const asio::any_io_executor& executor) {
    if (state_->scheduled.exchange(true, std::memory_order_acq_rel)) return false;
    try {
        rt::spawn_detached(executor, run(state_));
    } catch (...) {
        // Nothing was scheduled, so the next request must be able to.
        state_->scheduled.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

namespace {

// The process's trimmer: the real clock and malloc_trim(0).
HeapTrimmer& heap_trimmer() {
    static HeapTrimmer trimmer(rt::system_clock(), [] { (void)::malloc_trim(0); });
    return trimmer;
}

}  // namespace

void request_heap_trim(const asio::any_io_executor& executor) { (void)heap_trimmer().request(executor); }

void CommandBurst::started() {
    std::lock_guard lock(mutex_);
    if (++live_ >= threshold_) burst_ = true;
}

bool CommandBurst::ended() {
    std::lock_guard lock(mutex_);
    if (live_ > 0) --live_;
    if (live_ != 0 || !burst_) return false;
    burst_ = false;
    return true;
}

std::size_t CommandBurst::live() const {
    std::lock_guard lock(mutex_);
    return live_;
}

CommandBurst& command_burst() {
    static CommandBurst burst(kCommandBurstThreshold);
    return burst;
}

asio::awaitable<void> counted_command(asio::awaitable<void> body, CommandBurst& burst, HeapTrimmer& trimmer) {
    const auto executor = co_await asio::this_coro::executor;
    LiveCommand live(burst);
    try {
        co_await std::move(body);
    } catch (...) {
        // Aborted or panicked: the task is over all the same. Scheduling a
        // trim does not await, which an aborted task may still do.
        if (live.end()) (void)trimmer.request(executor);
        throw;
    }
    if (live.end()) (void)trimmer.request(executor);
}

asio::awaitable<void> counted_command(asio::awaitable<void> body) {
    return counted_command(std::move(body), command_burst(), heap_trimmer());
}

}  // namespace corvane::memory
