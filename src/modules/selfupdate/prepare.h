// "cmd:host_update" on a node without an app container: a signed newer build
// of the worker replaces the running executable beside a rollback copy, goes
// on probation, and then either the process restarts (data gateway off) or a
// handover to a replacement process is prepared and its driver started.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "handover/flags.h"
#include "handover/systemd.h"
#include "handover/update_marker.h"
#include "modules/selfupdate/driver.h"

namespace corvane::selfupdate {

// The fixed places and process effects the preparation uses, parameters so
// tests use their own; empty functions mean the process's own.
struct SelfUpdateEnv {
    std::filesystem::path exe_link{"/proc/self/exe"};
    std::filesystem::path state_dir{handover::kStateDir};
    // systemd_handover_readiness(). Blocking: runs on the pool.
    std::function<handover::SystemdHandoverCheck()> systemd_readiness{};
    // node_lock_owned(node_lock_path()). Blocking: runs on the pool.
    std::function<bool()> owns_node_lock{};
    // Flushes the logs and _exit()s.
    std::function<void(int)> exit{};
    // Starts the old generation's driver detached on the process executor;
    // tests keep the context instead, so no driver outlives them.
    std::function<void(HandoverDriverContext)> start_driver{};
    handover::HandoverFlags* flags = &handover::handover_state();
};

// The reply object, or the command's error text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> self_update_prepare(
    boost::json::value payload, std::shared_ptr<const ModuleContext> context, SelfUpdateEnv env = {});

}  // namespace corvane::selfupdate
