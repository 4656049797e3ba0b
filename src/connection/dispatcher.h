// The controller message dispatcher: every text frame of the session's
// reading loop comes here. Registration answers are handled in place; a
// reply to one of the worker's own requests goes to the module that lists its
// type; any other "cmd:" message starts one command task of its own. Problems with a frame are ignored or
// logged, never returned: a bad frame never ends the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/session_outcome.h"
#include "framework/module.h"
#include "rt/guarded.h"
#include "rt/task.h"

namespace corvane {

inline constexpr std::string_view kProtocolCompatibleStatus = "Protocol compatible; worker connected";
inline constexpr std::string_view kRegistrationRejected = "controller rejected registration";

// The command tasks a session has started and not yet seen end.
using SessionCommandTasks = rt::Guarded<std::vector<rt::JoinHandle<void>>>;

// None: keep reading. Without `modules` (a caller outside a session) the
// replies go to the node's own module set. Credential files are written on the blocking pool;
// frames are still dispatched one at a time, in arrival order.
boost::asio::awaitable<std::optional<SessionOutcome>> dispatch_controller_message(
    std::string frame, std::shared_ptr<const ModuleContext> context, std::shared_ptr<const ModuleSet> modules,
    std::shared_ptr<SessionCommandTasks> command_tasks);

}  // namespace corvane
