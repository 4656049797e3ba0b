/*
 * Holds the state through which a session and the module coordinate. Cancelling records the mark
 * first and wakes waiters second. GPUs are claimed as one list in a process-wide set and given
 * back when their guard is destroyed or assigned over. The gate leaves its pending state once, and
 * the waiting coroutine resumes with that decision.
 */
#include "modules/bench/session.h"

namespace corvane::bench {

namespace {

// Process-wide: sessions of every controller connection share the GPUs.
struct ReservedGpuSet {
    std::mutex lock;
    std::set<std::int64_t> gpus;
};

ReservedGpuSet& reserved_gpu_set() {
    static ReservedGpuSet set;
    return set;
}

constexpr int kGatePending = 0;
constexpr int kGateOpen = 1;
constexpr int kGateAbandoned = 2;

}  // namespace

bool BenchCancelState::run_is_cancelled(std::int64_t result_id) {
    // The flag covers every result of the session, so the set and its lock are skipped.
    if (session_cancelled.load()) return true;
    std::lock_guard guard(lock);
    return cancelled_results.contains(result_id);
}

void BenchCancelState::cancel_result(std::int64_t result_id) {
    {
        std::lock_guard guard(lock);
        cancelled_results.insert(result_id);
    }
    notify_change();
}

void BenchCancelState::cancel_session() {
    session_cancelled.store(true);
    notify_change();
}

void BenchCancelState::notify_change() {
    wake.notify_waiters();
    wake.notify_one();
}

GpuReservation& GpuReservation::operator=(GpuReservation&& other) noexcept {
    if (this != &other) {
        // Indices held so far must leave the shared set first; overwriting them would keep them
        // reserved for good.
        release();
        gpus_ = std::exchange(other.gpus_, {});
    }
    return *this;
}

GpuReservation::~GpuReservation() { release(); }

void GpuReservation::release() noexcept {
    if (gpus_.empty()) return;
    auto& set = reserved_gpu_set();
    std::lock_guard guard(set.lock);
    for (const auto gpu : gpus_) set.gpus.erase(gpu);
    gpus_.clear();
}

std::optional<GpuReservation> reserve_gpus(std::vector<std::int64_t> gpus) {
    auto& set = reserved_gpu_set();
    std::lock_guard guard(set.lock);
    // The whole list is checked before anything is inserted, so a refusal needs no rollback: with
    // 1 reserved, {2, 1} is refused and 2 stays free.
    for (const auto gpu : gpus)
        if (set.gpus.contains(gpu)) return std::nullopt;
    set.gpus.insert(gpus.begin(), gpus.end());
    return GpuReservation(std::move(gpus));
}

std::set<std::int64_t> reserved_gpus() {
    auto& set = reserved_gpu_set();
    std::lock_guard guard(set.lock);
    return set.gpus;
}

void StartGate::open() {
    int pending = kGatePending;
    // The exchange succeeds only from pending, so the first decision stands: open() after
    // abandon() changes nothing.
    state_.compare_exchange_strong(pending, kGateOpen);
    notify_.notify_waiters();
}

void StartGate::abandon() {
    int pending = kGatePending;
    state_.compare_exchange_strong(pending, kGateAbandoned);
    notify_.notify_waiters();
}

boost::asio::awaitable<bool> StartGate::opened() {
    auto decided = notify_.wait_until([this] { return state_.load() != kGatePending; });
    co_await std::move(decided);
    co_return state_.load() == kGateOpen;
}

}  // namespace corvane::bench
