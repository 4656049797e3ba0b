#include "gateway/peer_files.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "modules/bandwidth/inference_pressure.h"

namespace corvane::gateway {

PeerSessionKey peer_session_key(const TransferGrant& grant) {
    return {.dest_node_id = grant.dest_node_id, .kind = grant.kind, .hf_repo = grant.hf_repo, .revision = grant.revision};
}

PeerSessionRegistry::Lease::Lease(std::shared_ptr<PeerSessionRegistry> registry, PeerSessionKey key)
    : registry_(std::move(registry)), key_(std::move(key)) {}

PeerSessionRegistry::Lease::Lease(Lease&& other) noexcept
    : registry_(std::move(other.registry_)), key_(std::move(other.key_)) {}

PeerSessionRegistry::Lease& PeerSessionRegistry::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        registry_ = std::move(other.registry_);
        key_ = std::move(other.key_);
    }
    return *this;
}

PeerSessionRegistry::Lease::~Lease() { release(); }

void PeerSessionRegistry::Lease::release() noexcept {
    if (auto registry = std::exchange(registry_, nullptr)) registry->release(key_);
}

std::optional<PeerSessionRegistry::Lease> PeerSessionRegistry::admit(PeerSessionKey key, std::uint32_t max_sessions) {
    {
        auto sessions = sessions_.lock();
        if (!sessions) return std::nullopt;
        auto& list = **sessions;
        const auto found = std::ranges::find(list, key, &PeerSession::key);
        if (found != list.end()) {
            ++found->requests;
        } else if (list.size() < std::max<std::uint32_t>(max_sessions, 1)) {
            list.push_back(PeerSession{.key = key, .requests = 1});
        } else {
            return std::nullopt;
        }
    }
    return Lease(shared_from_this(), std::move(key));
}

void PeerSessionRegistry::release(const PeerSessionKey& key) noexcept {
    auto sessions = sessions_.lock();
    if (!sessions) return;
    auto& list = **sessions;
    const auto found = std::ranges::find(list, key, &PeerSession::key);
    if (found == list.end()) return;
    const std::uint64_t before = found->requests;
    if (before > 0) --found->requests;
    if (before <= 1) {
        // The last entry takes the freed place.
        if (found != list.end() - 1) *found = std::move(list.back());
        list.pop_back();
    }
}

PeerPacer::PeerPacer(rt::Clock& clock, staging::InferencePressureState* pressure)
    : clock_(&clock), pressure_(pressure ? pressure : &staging::inference_pressure_state()) {}

std::optional<std::uint64_t> peer_pace_rate(const staging::TrafficAdmission& admission,
                                            std::uint32_t aggregate_mibps) {
    const bool throttled = admission.kind == staging::TrafficAdmission::Kind::Throttled;
    if (aggregate_mibps > 0) {
        const std::uint64_t limit = std::uint64_t{aggregate_mibps} * 1048576;
        return throttled ? std::min(limit, admission.floor) : limit;
    }
    if (throttled) return admission.floor;
    return std::nullopt;
}

rt::Clock::time_point peer_pace_reserve(PeerPacer& pacer, std::uint64_t n, std::uint64_t rate) {
    const double seconds = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(rate, 1));
    // Beyond what the clock's ticks can hold the wait is "never"; the
    // deadline arithmetic below saturates rather than wraps.
    const std::chrono::duration<double> delay(seconds);
    const auto delay_ticks = delay >= std::chrono::duration<double>(rt::Clock::duration::max())
                                 ? rt::Clock::duration::max()
                                 : std::chrono::duration_cast<rt::Clock::duration>(delay);
    auto deadline = pacer.deadline().lock();
    const auto now = pacer.clock().now();
    if (!deadline) return now;
    const auto start = std::max(now, **deadline);
    **deadline = rt::deadline_after(start, delay_ticks);
    return **deadline;
}

boost::asio::awaitable<void> peer_file_pace(std::uint64_t n, PeerPacer& pacer, std::uint32_t aggregate_mibps) {
    auto admitted = staging::traffic_wait_admission(pacer.pressure());
    const staging::TrafficAdmission admission = co_await std::move(admitted);
    const auto rate = peer_pace_rate(admission, aggregate_mibps);
    if (!rate) co_return;
    const auto until = peer_pace_reserve(pacer, n, *rate);
    if (until > pacer.clock().now()) {
        auto sleeping = pacer.clock().sleep_until(until);
        co_await std::move(sleeping);
    }
}

}  // namespace corvane::gateway
