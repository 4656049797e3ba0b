// The connection cap of one listener, shared by the data gateway and the
// model-transfer listener: a pool of permits taken without waiting, with
// counters of admitted connections still open and of refusals.
//
//   static ListenerSlots slots(data_gateway_max_conns());
//   auto permit = listener_admit(slots, "data_gateway");
//   if (!permit) close the socket before any TLS byte;
//   else hand the permit to the connection's task, which drops it at its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gateway {

inline constexpr std::string_view kListenerSaturated = "listener saturated; connection rejected";

class ListenerPermit;

class ListenerSlots {
public:
    explicit ListenerSlots(std::size_t max_connections);

    std::size_t max_connections() const { return state_->max_connections; }
    std::uint64_t active() const { return state_->active.load(std::memory_order_acquire); }
    std::uint64_t rejected() const { return state_->rejected.load(std::memory_order_acquire); }

    struct State {
        std::size_t max_connections = 0;
        std::atomic<std::size_t> taken{0};
        std::atomic<std::uint64_t> active{0};
        std::atomic<std::uint64_t> rejected{0};
    };

private:
    friend class ListenerPermit;
    friend std::optional<ListenerPermit> listener_admit(ListenerSlots&, std::string_view);
    std::shared_ptr<State> state_;
};

// One admitted connection. Dropping it lowers `active`, then frees the
// permit for the next connection.
class ListenerPermit {
public:
    ListenerPermit(ListenerPermit&& other) noexcept : state_(std::move(other.state_)) {}
    ListenerPermit& operator=(ListenerPermit&& other) noexcept;
    ListenerPermit(const ListenerPermit&) = delete;
    ListenerPermit& operator=(const ListenerPermit&) = delete;
    ~ListenerPermit();

private:
    friend std::optional<ListenerPermit> listener_admit(ListenerSlots&, std::string_view);
    explicit ListenerPermit(std::shared_ptr<ListenerSlots::State> state) : state_(std::move(state)) {}
    std::shared_ptr<ListenerSlots::State> state_;
};

// A permit, or nothing when all are taken: the refusal is counted and logged
// (WARN kListenerSaturated with listener, rejected_connections and
// max_connections) at the 1st, 2nd, 4th, 8th, ... refusal only.
std::optional<ListenerPermit> listener_admit(ListenerSlots& slots, std::string_view listener);

// SO_PRIORITY and IP_TOS of a connection: 1 and 0x20 for a peer worker, 6
// and 0x88 for anyone else. An error (the last errno's text) only when both
// settings fail.
std::expected<void, std::string> apply_socket_priority(int native_socket, bool is_peer);

}  // namespace corvane::gateway
