// Transfer-grant refreshes waiting for the controller's answer, by request
// id. The requester adds its entry before it sends
// "worker:transfer_grant_refresh_request", waits at most 15 s and removes the
// entry when it gives up; the dispatcher takes the entry when
// "cmd:transfer_grant_refresh_response" arrives.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "rt/guarded.h"
#include "rt/oneshot.h"

namespace corvane::staging {

// The refreshed grant, or the controller's reason for not refreshing it.
using GrantRefreshReply = std::expected<std::string, std::string>;
using GrantRefreshRegistry = rt::Guarded<std::map<std::string, rt::OneshotSender<GrantRefreshReply>>>;

// One per process, created empty on first use.
GrantRefreshRegistry& grant_refresh_registry();

}  // namespace corvane::staging
