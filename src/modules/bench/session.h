// What the bench module and a session's task share: the cancellation state,
// the session entry of the registry, the process-wide reserved GPU set with
// its reservation guard, and the start gate the task waits behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/notify.h"

namespace corvane::bench {

// One per session; the module changes it and then fires `wake`.
struct BenchCancelState {
    std::atomic<bool> session_cancelled{false};
    std::mutex lock;
    std::set<std::int64_t> cancelled_results;
    rt::Notify wake;

    // The session flag is set or `result_id` is in the cancelled set.
    bool run_is_cancelled(std::int64_t result_id);
    void cancel_result(std::int64_t result_id);
    void cancel_session();
    // Wakes every waiter, and also the next one to wait: a waiter between
    // its look at the state and its wait must not sleep through the change.
    void notify_change();
};

// Set by the session task once the pipeline has returned.
struct SessionFinished {
    std::atomic<bool> finished{false};
    rt::Notify notify;
};

// The session's GPU indices, held in the process-wide reserved set until the
// guard is dropped.
class GpuReservation {
public:
    // Holds nothing.
    GpuReservation() = default;
    GpuReservation(GpuReservation&& other) noexcept : gpus_(std::exchange(other.gpus_, {})) {}
    GpuReservation& operator=(GpuReservation&& other) noexcept;
    GpuReservation(const GpuReservation&) = delete;
    GpuReservation& operator=(const GpuReservation&) = delete;
    ~GpuReservation();
    const std::vector<std::int64_t>& gpus() const { return gpus_; }

private:
    // Only reserve_gpus makes a holding guard: one built around indices it
    // never reserved would free another session's GPUs when dropped.
    friend std::optional<GpuReservation> reserve_gpus(std::vector<std::int64_t> gpus);
    explicit GpuReservation(std::vector<std::int64_t> gpus) : gpus_(std::move(gpus)) {}
    void release() noexcept;
    std::vector<std::int64_t> gpus_;
};

// All of `gpus` or none: none when one of them is already reserved (or the
// set's lock is unusable).
std::optional<GpuReservation> reserve_gpus(std::vector<std::int64_t> gpus);
// The indices reserved now, for tests.
std::set<std::int64_t> reserved_gpus();

// Opened once by the module, after it has registered the session; the task
// does nothing before.
class StartGate {
public:
    void open();
    // Refuses the session instead: opened() then yields false.
    void abandon();
    // Waits until the module opened or abandoned the gate; true when opened.
    boost::asio::awaitable<bool> opened();

private:
    std::atomic<int> state_{0};
    rt::Notify notify_;
};

struct BenchSession {
    std::shared_ptr<BenchCancelState> cancel;
    std::shared_ptr<std::atomic<bool>> connection_lost;
    std::shared_ptr<SessionFinished> finished;
    // (benchmarkId, resultId) of each run.
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
};

// Keyed by the first run's resultId; shared by the module and every session
// task. Never held across a wait.
struct BenchSessionRegistry {
    std::mutex lock;
    std::map<std::int64_t, BenchSession> sessions;
};

}  // namespace corvane::bench
