// Requests for eviction advice waiting for the controller's answer, by
// request id. The requester adds its entry before it sends
// "worker:eviction_advice_request" and removes it when it gives up; the
// dispatcher takes the entry when "cmd:eviction_advice_response" arrives.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rt/guarded.h"
#include "rt/oneshot.h"
#include "ws_message.h"

namespace corvane::cache {

using EvictionAdviceReply = std::vector<EvictionAllowedModel>;
using EvictionAdviceWaiters = rt::Guarded<std::map<std::string, rt::OneshotSender<EvictionAdviceReply>>>;

// One per process, created empty on first use.
EvictionAdviceWaiters& eviction_advice_waiters();

}  // namespace corvane::cache
