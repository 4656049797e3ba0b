/*
 * Caps the open connections of a listener with atomic counters instead of a lock, and marks
 * sockets for traffic priority. A permit shares ownership of the counters, so it can be released
 * even after its ListenerSlots is gone. Admission raises taken before active and release lowers
 * them in reverse, so active does not run ahead of taken.
 */
#include "gateway/listener_slots.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <system_error>

#include "log.h"

namespace corvane::gateway {

namespace {
constexpr std::string_view kTarget = "corvane_worker::gateway";
}

ListenerSlots::ListenerSlots(std::size_t max_connections) : state_(std::make_shared<State>()) {
    state_->max_connections = max_connections;
}

ListenerPermit& ListenerPermit::operator=(ListenerPermit&& other) noexcept {
    if (this != &other) {
        // The old permit moves into a local whose destructor gives its slot back at the end of
        // this block; plain assignment would leave that slot taken for good.
        ListenerPermit dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ListenerPermit::~ListenerPermit() {
    // A moved-from permit has no state, so each slot is released once.
    if (!state_) return;
    state_->active.fetch_sub(1, std::memory_order_acq_rel);
    state_->taken.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<ListenerPermit> listener_admit(ListenerSlots& slots, std::string_view listener) {
    auto& state = *slots.state_;
    std::size_t taken = state.taken.load(std::memory_order_acquire);
    while (taken < state.max_connections) {
        // A failed exchange reloads taken, and the loop tests the limit again, so two racing
        // callers cannot both get the last slot.
        if (state.taken.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel)) {
            state.active.fetch_add(1, std::memory_order_acq_rel);
            return ListenerPermit(slots.state_);
        }
    }
    const std::uint64_t n = state.rejected.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (std::has_single_bit(n))
        CRVN_WARN(kTarget, kListenerSaturated, {"listener", listener}, {"rejected_connections", n},
                  {"max_connections", state.max_connections});
    return std::nullopt;
}

std::expected<void, std::string> apply_socket_priority(int native_socket, bool is_peer) {
    const int priority = is_peer ? 1 : 6;
    const int tos = is_peer ? 0x20 : 0x88;
    // IP_TOS first: setting it also sets the socket priority from the TOS
    // bits, which would override SO_PRIORITY set before it.
    const bool tos_set = ::setsockopt(native_socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
    const bool priority_set = ::setsockopt(native_socket, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
    if (priority_set || tos_set) return {};
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
}

}  // namespace corvane::gateway
