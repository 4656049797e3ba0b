/*
 * Admits callers by counting bytes: reserve takes them and hands out a move-only Reservation,
 * whose shrink, release or destructor returns them and wakes waiters. The lock turn_ orders
 * reservations across suspension, while mutex_ guards the counter for short steps that do not
 * suspend. A Reservation keeps a plain pointer to its budget, so the budget must outlive it.
 */
#include "gateway/body_budget.h"

#include <algorithm>
#include <utility>

namespace corvane::gateway {

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}

BodyBudget::Reservation::~Reservation() {
    if (budget_ != nullptr) budget_->give_back(bytes_);
}

void BodyBudget::Reservation::shrink(std::uint64_t bytes) {
    if (budget_ == nullptr || bytes >= bytes_) return;
    budget_->give_back(bytes_ - bytes);
    bytes_ = bytes;
}

void BodyBudget::Reservation::release() {
    if (budget_ == nullptr) return;
    std::exchange(budget_, nullptr)->give_back(bytes_);
    bytes_ = 0;
}

bool BodyBudget::try_take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (available_ < bytes) return false;
    available_ -= bytes;
    return true;
}

void BodyBudget::give_back(std::uint64_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard lock(mutex_);
        available_ += bytes;
    }
    released_.notify_waiters();
}

std::uint64_t BodyBudget::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

boost::asio::awaitable<BodyBudget::Reservation> BodyBudget::reserve(std::uint64_t bytes) {
    // A request above the total could not be met and would hold the turn until cancelled, so it is
    // cut to the whole budget.
    bytes = std::min(bytes, total_);
    if (bytes == 0) co_return Reservation(this, 0);
    struct Counted {
        std::atomic<std::size_t>& count;
        explicit Counted(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1, std::memory_order_acq_rel); }
        ~Counted() { count.fetch_sub(1, std::memory_order_acq_rel); }
    } counted(waiting_);
    auto queued = turn_.lock();
    // The turn is kept while waiting for bytes: with 30 free, a request for 50 holds back a later
    // one for 20 that would fit.
    auto turn = co_await std::move(queued);
    bool taken = false;
    auto waiting = released_.wait_until([this, bytes, &taken] {
        // The flag keeps a repeated evaluation of the condition from taking the bytes twice.
        if (!taken) taken = try_take(bytes);
        return taken;
    });
    try {
        co_await std::move(waiting);
    } catch (...) {
        // Cancelled after the condition took the bytes but before resuming.
        if (taken) give_back(bytes);
        throw;
    }
    co_return Reservation(this, bytes);
}

BodyBudget& body_budget() {
    static BodyBudget budget(kBodyBudgetBytes);
    return budget;
}

}  // namespace corvane::gateway
