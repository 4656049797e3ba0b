// Transfer grants a worker holds for its peer sources, and their renewal by
// asking the controller.
//
// Refreshes waiting for the controller's answer are kept by request id. The
// requester adds its entry before it sends
// "worker:transfer_grant_refresh_request", waits at most 15 s and removes the
// entry when it gives up; the dispatcher takes the entry when
// "cmd:transfer_grant_refresh_response" arrives.
//
//   auto target = std::make_shared<GrantRefreshTarget>(node, "models", repo, rev, grant);
//   std::string grant = read_grant(*target);
//   ... the peer answers 401 ...
//   auto renewed = co_await refresh_grant(target, grant, context);
//
// The worker never looks inside a grant; it is an opaque text handed back to
// the peer.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "framework/reply_waiters.h"
#include "rt/async_mutex.h"
#include "rt/guarded.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::staging {

inline constexpr std::string_view kGrantRefreshRequestType = "worker:transfer_grant_refresh_request";
inline constexpr std::string_view kGrantRefreshResponseType = "cmd:transfer_grant_refresh_response";
inline constexpr std::string_view kGrantRegistryUnavailable = "grant refresh registry is unavailable";
inline constexpr std::string_view kGrantRefreshClosed = "controller closed the grant refresh response";
inline constexpr std::string_view kGrantRefreshTimedOut = "controller timed out refreshing the peer grant";
inline constexpr std::chrono::seconds kGrantRefreshTimeout{15};
inline constexpr std::string_view kGrantKindModels = "models";
inline constexpr std::string_view kGrantKindRegistry = "registry";

// The refreshed grant, or the controller's reason for not refreshing it.
using GrantRefreshReply = std::expected<std::string, std::string>;
using GrantRefreshRegistry = ReplyWaiters<GrantRefreshReply>;

// One per process, created empty on first use.
GrantRefreshRegistry& grant_refresh_registry();

// The grant currently held for one peer source, shared by every transfer
// that uses it.
struct GrantRefreshTarget {
    GrantRefreshTarget(std::string source_node_id, std::string kind, std::optional<std::string> hf_repo,
                       std::optional<std::string> revision, std::string grant)
        : source_node_id(std::move(source_node_id)),
          kind(std::move(kind)),
          hf_repo(std::move(hf_repo)),
          revision(std::move(revision)),
          current(std::move(grant)) {}

    const std::string source_node_id;
    const std::string kind;
    const std::optional<std::string> hf_repo;
    const std::optional<std::string> revision;
    rt::RwGuarded<std::string> current;
    // One renewal of this target at a time.
    rt::AsyncMutex refresh_lock;
};

// A copy of the current grant (empty when its lock is poisoned: a peer then
// refuses it and the refresh replaces it).
std::string read_grant(GrantRefreshTarget& target);

// {requestId, sourceNodeId, kind, hfRepo?, revision?}.
boost::json::object grant_refresh_request_json(std::string_view request_id, const GrantRefreshTarget& target);

// The renewed grant after a peer rejected `rejected`. When another task has
// renewed the target meanwhile, its grant without asking again; otherwise one
// request to the controller and at most 15 s (on the context's clock) for
// its answer. Failures: kGrantRegistryUnavailable, the controller's error
// text, kGrantRefreshClosed, kGrantRefreshTimedOut.
boost::asio::awaitable<std::expected<std::string, std::string>> refresh_grant(
    std::shared_ptr<GrantRefreshTarget> target, std::string rejected, std::shared_ptr<const ModuleContext> context);

// A kGrantRefreshResponseType message from the controller, handed to its
// waiting request when it carries exactly one of grant and error; any other,
// and one that finds no waiter, is logged (kGrantRefreshIgnored) and dropped.
void take_grant_refresh_response(const boost::json::value& payload);

}  // namespace corvane::staging
