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
//
// The server: every request is checked in a fixed order (probe, method,
// grant, manifest, kind, path, the file on disk, range, session), each
// refusal one fixed GatewayError answer that is never logged. Only the
// primary cache root's repository directory named by the grant is served,
// and the file is opened with no symbolic link followed on its canonical
// path, so a component swapped for a link after the checks fails the open
// instead of leading out of the repository. The disk checks, the range, the
// admission and the first chunk's read are one blocking-pool job, so a
// refused request reads nothing of its file. A body uses one chunk buffer
// per transfer: each chunk is read on the blocking pool, paced and sent
// before the next is read into the same buffer. A file cut while a chunk is
// read may yield what the file system gives for the cut part (zeros on
// tmpfs) rather than a short body.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fs/fd.h"
#include "gateway/context.h"
#include "gateway/gateway_error.h"
#include "gateway/peer_pacer.h"
#include "gateway/transfer_grant.h"
#include "http/server.h"
#include "modules/manifest.h"
#include "rt/clock.h"
#include "rt/guarded.h"

namespace corvane::bandwidth {
struct InferencePressureState;
struct TrafficAdmission;
}  // namespace corvane::bandwidth

namespace corvane::gateway {

inline constexpr std::uint64_t kPeerFileChunk = 1024 * 1024;
inline constexpr std::string_view kPeerProbePath = "/__crvn_model_transfer_probe__";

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

// The rate in bytes per second a chunk goes at under `admission`: the
// listener's own limit (MiB/s, 0 = none) lowered to a throttled floor, the
// floor alone without a limit, and none (no pacing) when free and unlimited.
std::optional<std::uint64_t> peer_pace_rate(const bandwidth::TrafficAdmission& admission,
                                            std::uint32_t aggregate_mibps);

// Reserves n bytes at `rate` on the shared deadline: the chunk starts at the
// later of now and the deadline and moves it on by n / rate seconds. Returns
// the new deadline, when the chunk may leave; now when the pacer is poisoned.
rt::Clock::time_point peer_pace_reserve(PeerPacer& pacer, std::uint64_t n, std::uint64_t rate);

// Waits until n bytes may be sent: traffic admission (no time limit while
// transfers are paused), then the pacer's deadline. Cancellable at either
// wait; a cancelled wait keeps its reservation, as a sent chunk would.
boost::asio::awaitable<void> peer_file_pace(std::uint64_t n, PeerPacer& pacer, std::uint32_t aggregate_mibps);

// What every connection of one model-transfer listener shares. The token
// and the source identity are replaced whole by the listener's watcher; a
// request reads each once, when it starts.
struct PeerFileContext {
    // `clock` runs the pacer and reads grant expiry (unix_millis); the
    // pressure state is the process-wide one when null.
    explicit PeerFileContext(std::filesystem::path manifest, rt::Clock& clock = rt::system_clock(),
                             bandwidth::InferencePressureState* pressure = nullptr)
        : manifest_path(std::move(manifest)), wall(&clock), pacer(clock, pressure) {}

    std::filesystem::path manifest_path;
    // The HMAC key of the grants presented here.
    LiveText model_transfer_token;
    // This node's worker id: a grant must name it as its source.
    LiveText source_node_id;
    rt::Clock* wall;
    std::shared_ptr<PeerSessionRegistry> sessions = std::make_shared<PeerSessionRegistry>();
    PeerPacer pacer;
    // For tests: runs on the blocking pool after the path checks, just
    // before the file is opened, with its canonical path.
    std::function<void(const std::filesystem::path&)> before_open{};
};

// An open file that passed the path checks, with the peer-serve settings of
// the manifest read for its request.
struct PeerOpenFile {
    std::shared_ptr<fs::UniqueFd> fd;
    std::uint64_t size = 0;
    manifest::PeerServe serve;
};

// Opens `file`, an absolute canonical path, for reading without following a
// symbolic link anywhere on it (openat2 RESOLVE_NO_SYMLINKS, else O_NOFOLLOW
// component by component), and only when what was opened is a regular file.
// The errno of the failure otherwise (a file of another type: EINVAL).
// Blocking.
std::expected<fs::UniqueFd, int> peer_open_no_links(const std::filesystem::path& file);

// The disk half of a file request, after its grant passed: the manifest
// (none, unreadable, without "peerServe" or disabled: 403), the kind, the
// path's components, the repository folder against the grant's repository,
// the canonical file inside the canonical repository folder of the primary
// cache root and a regular file (403; a path that does not resolve: 404),
// then the open (404). `path` is the request target without its query.
// Blocking: reads the manifest and the worker state, resolves paths.
std::expected<PeerOpenFile, GatewayError> peer_file_open(
    const TransferGrant& grant, std::string_view path, const std::filesystem::path& manifest_path,
    const std::function<void(const std::filesystem::path&)>& before_open = {});

// Answers one request of a peer connection.
boost::asio::awaitable<void> peer_file_request(http::ServerRequest& request, http::ResponseWriter& writer,
                                               std::shared_ptr<PeerFileContext> context);

// Serves one accepted peer connection (HTTP/1.1, or HTTP/2 by its preface)
// until it ends; errors of the HTTP layer end it silently.
boost::asio::awaitable<void> peer_connection_serve(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<PeerFileContext> context, http::ServerLimits limits);

}  // namespace corvane::gateway
