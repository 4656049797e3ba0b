/*
 * Takes one text frame from the controller, decodes it and picks a single path by message type.
 * Registration answers update shared state, such as the health status and the release base, or
 * become an outcome for the connection loop. Replies are handed to a module, and commands are
 * started as separate tasks, so the reading loop does not wait for them to finish. A frame that
 * cannot be decoded, or whose type fits no path, leaves the session reading.
 */
#include "connection/dispatcher.h"

#include <algorithm>
#include <utility>

#include "build_constants.h"
#include "connection/systemd_status.h"
#include "connection/ws_client.h"
#include "framework/reply_waiters.h"
#include "framework/ws_message.h"
#include "gateway/data_gateway_settings.h"
#include "health_state.h"
#include "identity/credentials.h"
#include "identity/identity.h"
#include "log.h"
#include "memory_tuning.h"
#include "modules/module_set.h"
#include "release/endpoint.h"
#include "rt/blocking.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Trailing slashes are stripped, and a base made of slashes alone counts as absent. An absent base
// clears the one from an earlier registration.
void store_release_base(const std::optional<std::string>& given) {
    std::optional<std::string> base = given;
    if (base) {
        while (base->ends_with('/')) base->pop_back();
        if (base->empty()) base.reset();
    }
    if (auto slot = release::controller_release_base().write()) **slot = std::move(base);
}

asio::awaitable<void> handle_register_ack(const boost::json::value& payload) {
    health::health_status_clear_protocol_mismatch();
    auto decoded = decode_register_ack(payload);
    std::optional<ControllerRegisterAckPayload> ack;
    if (decoded) ack = std::move(*decoded);
    if (ack) store_release_base(ack->release_base);
    auto job = [ack = std::move(ack)]() -> CredentialReloads {
        (void)systemd_notify_status(kProtocolCompatibleStatus);
        // An acknowledgement that could not be decoded still clears the mismatch and reports
        // compatibility, but it writes no credentials and leaves the release base alone.
        if (!ack) return {};
        return persist_controller_credentials_blocking(*ack, identity_dir());
    };
    auto reloads = co_await rt::spawn_blocking(std::move(job));
    if (!reloads) co_return;
    // Notified only after the job has finished, so the reloading side is not woken before the
    // credentials have been handled.
    if (reloads->gateway) gateway::gateway_identity_reload().notify_one();
    if (reloads->listener) gateway::model_transfer_token_reload().notify_one();
}

SessionOutcome handle_register_rejected(const boost::json::value& payload) {
    ControllerRegisterRejectedPayload rejected =
        decode_register_rejected(payload).value_or(ControllerRegisterRejectedPayload{});
    // A mismatch is tested first, so a leader address in the same message is ignored.
    if (rejected.type == "protocol_mismatch")
        return session::ProtocolMismatch{rejected.expected_revision.value_or("unknown"),
                                         rejected.received_revision.value_or(CORVANE_PROTOCOL_REVISION)};
    if (rejected.leader_addr) return session::Redirect{controller_ws_url(*rejected.leader_addr)};
    CRVN_WARN(kConnectionTarget, kRegistrationRejected, {"reason", rejected.reason.value_or("unknown")});
    return session::RegistrationRejected{};
}

// The set whose modules take the controller's replies: the session's, or for
// a caller that has none the node's own (the waiting requests are
// process-wide, so either reaches them).
const ModuleSet& reply_modules(const std::shared_ptr<const ModuleSet>& session_modules) {
    if (session_modules) return *session_modules;
    static const std::shared_ptr<const ModuleSet> node = build_module_set(modules::session_module_factories());
    return *node;
}

void start_command(WsMessage message, std::shared_ptr<const ModuleContext> context,
                   std::shared_ptr<const ModuleSet> modules, SessionCommandTasks& command_tasks) {
    // Copied out first, because context is moved into the task in the same expression that needs
    // the executor.
    auto executor = context->executor;
    auto task = rt::spawn(executor, memory::counted_command(run_module_command(
                                        std::move(message.type), std::move(message.request_id),
                                        std::move(message.payload), std::move(modules), std::move(context))));
    auto tracked = command_tasks.lock();
    // Without access to the list the handle is detached, so the command runs on untracked.
    if (!tracked) {
        task.detach();
        return;
    }
    // Finished handles are dropped at each start, which keeps a long session's list from growing
    // with every command.
    std::erase_if(**tracked, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
    (*tracked)->push_back(std::move(task));
}

}  // namespace

asio::awaitable<std::optional<SessionOutcome>> dispatch_controller_message(
    std::string frame, std::shared_ptr<const ModuleContext> context, std::shared_ptr<const ModuleSet> modules,
    std::shared_ptr<SessionCommandTasks> command_tasks) {
    auto message = decode_ws_message(frame);
    if (!message) co_return std::nullopt;
    const std::string& type = message->type;
    if (type == "controller:register_rejected") co_return handle_register_rejected(message->payload);
    if (type == "controller:register_ack") {
        co_await handle_register_ack(message->payload);
    } else if (const CommandModule* taker = reply_modules(modules).reply_taker(type)) {
        // Looked up ahead of the cmd: prefix, so a type that a module lists as a reply is not
        // started as a command.
        taker->take_reply(type, message->payload);
    } else if (type.starts_with("cmd:")) {
        start_command(std::move(*message), std::move(context), std::move(modules), *command_tasks);
    }
    co_return std::nullopt;
}

}  // namespace corvane
