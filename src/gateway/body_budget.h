// The bytes of request bodies the gateway holds in memory at once, across
// every connection and stream of the process: each forwarded body reserves
// its declared length (the body cap when it declares none) before it is
// read, and waits, first come first served, while the budget is spent.
// Without it 256 connections of 100 streams could each buffer 64 MiB.
//
//   auto reserved = co_await body_budget().reserve(request.content_length.value_or(kForwardedBodyLimit));
//   auto body = co_await request.read_body(kForwardedBodyLimit);
//   reserved.shrink(body->size());
//   ... reserved.release() once the body has been sent upstream ...
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "rt/async_mutex.h"
#include "rt/notify.h"

namespace corvane::gateway {

inline constexpr std::uint64_t kBodyBudgetBytes = 1024ull * 1024 * 1024;

class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t bytes) : total_(bytes), available_(bytes) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        ~Reservation();

        // Keeps `bytes` of what is reserved (no more than it holds) and gives
        // the rest back: a body shorter than its reservation.
        void shrink(std::uint64_t bytes);
        // Gives everything back now: the body has left memory.
        void release();

    private:
        friend class BodyBudget;
        Reservation(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        BodyBudget* budget_;
        std::uint64_t bytes_;
    };

    // Waits behind every earlier reservation still waiting, then until
    // `bytes` (at most the whole budget) are free. Cancellable: a cancelled
    // wait takes nothing.
    boost::asio::awaitable<Reservation> reserve(std::uint64_t bytes);

    std::uint64_t available() const;
    // Reservations waiting now; tests wait for this before releasing.
    std::size_t waiting() const { return waiting_.load(std::memory_order_acquire); }

private:
    bool try_take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);

    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::uint64_t available_;
    // The one reservation that waits for bytes holds it; the rest queue.
    rt::AsyncMutex turn_;
    rt::Notify released_;
    std::atomic<std::size_t> waiting_{0};
};

// The process-wide budget, kBodyBudgetBytes.
BodyBudget& body_budget();

}  // namespace corvane::gateway
