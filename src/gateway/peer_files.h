// The shared state of the peer file server: the transfer sessions it admits
// and the one pacing deadline all its transfers send by.
//
// Sessions: a peer's transfer of one snapshot is one session, keyed by the
// grant's receiving node, kind, repository and revision; any number of
// requests under one key share it, and at most max(maxSessions, 1) keys are
// served at once. Admission hands out a lease that releases its request when
// it is destroyed, so a body that ends, fails or is dropped with its peer
// gives the session back the same way.
//
// Pacing: peer_file_pace waits until one chunk may leave. It waits for
// traffic admission (inference comes first), then reserves the chunk's time
// on the pacer's deadline; as every transfer of the listener reserves on the
// same deadline, their rates sum to the limit rather than each reaching it.
//
// Both are one mutex each, held for a few steps and never across a wait. A
// poisoned registry refuses new requests and releases nothing; a poisoned
// pacer lets every chunk go at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/transfer_grant.h"
#include "rt/clock.h"
#include "rt/guarded.h"

namespace corvane::staging {
struct InferencePressureState;
struct TrafficAdmission;
}  // namespace corvane::staging

namespace corvane::gateway {

inline constexpr std::uint64_t kPeerFileChunk = 1024 * 1024;

struct PeerSessionKey {
    std::string dest_node_id;
    std::string kind;
    // An absent value equals only an absent value.
    std::optional<std::string> hf_repo;
    std::optional<std::string> revision;
    friend bool operator==(const PeerSessionKey&, const PeerSessionKey&) = default;
};

PeerSessionKey peer_session_key(const TransferGrant& grant);

struct PeerSession {
    PeerSessionKey key;
    // Requests being answered under the key now.
    std::uint64_t requests = 0;
    friend bool operator==(const PeerSession&, const PeerSession&) = default;
};

// Owned by a shared_ptr (std::make_shared): a lease keeps its registry alive.
class PeerSessionRegistry : public std::enable_shared_from_this<PeerSessionRegistry> {
public:
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

    private:
        friend class PeerSessionRegistry;
        Lease(std::shared_ptr<PeerSessionRegistry> registry, PeerSessionKey key);
        void release() noexcept;
        std::shared_ptr<PeerSessionRegistry> registry_;
        PeerSessionKey key_;
    };

    // A lease for one more request under `key`: joins its session, or opens
    // one while fewer than max(max_sessions, 1) are open. None refuses (429).
    std::optional<Lease> admit(PeerSessionKey key, std::uint32_t max_sessions);

    // The sessions in their list order. Exposed for status and tests.
    rt::Guarded<std::vector<PeerSession>>& sessions() { return sessions_; }

private:
    void release(const PeerSessionKey& key) noexcept;
    rt::Guarded<std::vector<PeerSession>> sessions_;
};

class PeerPacer {
public:
    // The pressure state is the process-wide one when null.
    explicit PeerPacer(rt::Clock& clock = rt::system_clock(), staging::InferencePressureState* pressure = nullptr);

    rt::Clock& clock() const { return *clock_; }
    staging::InferencePressureState& pressure() const { return *pressure_; }
    // The earliest instant the next chunk may leave. Exposed for tests.
    rt::Guarded<rt::Clock::time_point>& deadline() { return deadline_; }

private:
    rt::Clock* clock_;
    staging::InferencePressureState* pressure_;
    rt::Guarded<rt::Clock::time_point> deadline_;
};

// The rate in bytes per second a chunk goes at under `admission`: the
// listener's own limit (MiB/s, 0 = none) lowered to a throttled floor, the
// floor alone without a limit, and none (no pacing) when free and unlimited.
std::optional<std::uint64_t> peer_pace_rate(const staging::TrafficAdmission& admission,
                                            std::uint32_t aggregate_mibps);

// Reserves n bytes at `rate` on the shared deadline: the chunk starts at the
// later of now and the deadline and moves it on by n / rate seconds. Returns
// the new deadline, when the chunk may leave; now when the pacer is poisoned.
rt::Clock::time_point peer_pace_reserve(PeerPacer& pacer, std::uint64_t n, std::uint64_t rate);

// Waits until n bytes may be sent: traffic admission (no time limit while
// transfers are paused), then the pacer's deadline. Cancellable at either
// wait; a cancelled wait keeps its reservation, as a sent chunk would.
boost::asio::awaitable<void> peer_file_pace(std::uint64_t n, PeerPacer& pacer, std::uint32_t aggregate_mibps);

}  // namespace corvane::gateway
