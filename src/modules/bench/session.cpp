#include "modules/bench/session.h"

namespace corvane::bench {

bool BenchCancelState::run_is_cancelled(std::int64_t) { return false; }
void BenchCancelState::cancel_result(std::int64_t) {}
void BenchCancelState::cancel_session() {}

GpuReservation& GpuReservation::operator=(GpuReservation&& other) noexcept {
    if (this != &other) {
        release();
        gpus_ = std::exchange(other.gpus_, {});
    }
    return *this;
}

GpuReservation::~GpuReservation() { release(); }

void GpuReservation::release() noexcept { gpus_.clear(); }

std::optional<GpuReservation> reserve_gpus(std::vector<std::int64_t>) { return std::nullopt; }

std::set<std::int64_t> reserved_gpus() { return {}; }

void StartGate::open() {}

boost::asio::awaitable<bool> StartGate::opened() { co_return false; }

void StartGate::abandon() {}

}  // namespace corvane::bench
