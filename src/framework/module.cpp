/*
 * Routes a command to the module that lists it and sends back one response. run_module_command
 * gives the command its own context and receipt, route_command finds the owner and checks its
 * capability on the blocking pool, and the outcome becomes JSON for a timed push to the outbound
 * queue. The module set is built from factories and shared as const, and lookups scan it in
 * factory order. Failures travel as ModuleError values until the response turns them into text.
 */
#include "framework/module.h"

#include <algorithm>

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "framework/host_status.h"
#include "log.h"
#include "rt/blocking.h"

namespace corvane {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {
constexpr std::string_view kTarget = "corvane_worker::module";
}

std::string ModuleError::text() const {
    // The two failure kinds give the cause as it stands; the other two put their kind in front of
    // it.
    switch (kind_) {
        case Kind::CapabilityUnavailable: return fmt::format("capability unavailable: {}", cause_);
        case Kind::BadPayload: return fmt::format("bad payload: {}", cause_);
        case Kind::Failed:
        case Kind::FailedWithClass: break;
    }
    return cause_;
}

std::vector<rt::JoinHandle<void>> CommandModule::background_tasks(std::shared_ptr<const ModuleContext>) const {
    return {};
}

asio::awaitable<void> CommandModule::on_session_end() const { co_return; }

std::optional<bj::value> CommandModule::status(const ModuleContext&) const { return std::nullopt; }

// With this empty default reply_taker never picks the module, so a module that wants replies must
// override both this and take_reply.
std::span<const std::string_view> CommandModule::replies() const { return {}; }

void CommandModule::take_reply(std::string_view, const bj::value&) const {}

bool lists_command(const CommandModule& module, std::string_view command) {
    const auto table = module.commands();
    return std::find(table.begin(), table.end(), command) != table.end();
}

ModuleError owns_no_command(std::string_view module, std::string_view command, ModuleError::Kind kind) {
    std::string text = fmt::format("{} owns no command {}", module, command);
    switch (kind) {
        case ModuleError::Kind::CapabilityUnavailable: return ModuleError::capability_unavailable(std::move(text));
        case ModuleError::Kind::BadPayload: return ModuleError::bad_payload(std::move(text));
        case ModuleError::Kind::Failed:
        case ModuleError::Kind::FailedWithClass: break;
    }
    // A guard has no class to name, so both failure kinds give a plain one.
    return ModuleError::failed(std::move(text));
}

// The first match wins, so if two modules list a command, the one whose factory came first gets
// it. The pointer is borrowed from the set and is valid only while the set lives.
const CommandModule* ModuleSet::owner_of(std::string_view command) const {
    for (const auto& module : modules_)
        if (lists_command(*module, command)) return module.get();
    return nullptr;
}

const CommandModule* ModuleSet::reply_taker(std::string_view type) const {
    for (const auto& module : modules_) {
        const auto listed = module->replies();
        if (std::find(listed.begin(), listed.end(), type) != listed.end()) return module.get();
    }
    return nullptr;
}

std::shared_ptr<const ModuleSet> build_module_set(std::span<const ModuleFactory> factories) {
    std::vector<std::shared_ptr<const CommandModule>> modules;
    modules.reserve(factories.size());
    // Factory order is kept, because both lookups and the order of entries in the host report
    // follow it.
    for (const auto& make : factories) modules.push_back(make());
    return std::make_shared<const ModuleSet>(std::move(modules));
}

bj::object command_response_json(const std::optional<std::string>& request_id, const ModuleResult& outcome) {
    bj::object response;
    // A missing id is written as null, so the key is present in every response. Exactly one of
    // data and error follows, in step with success.
    response["requestId"] = bj::value_from(request_id);
    response["success"] = outcome.has_value();
    if (outcome)
        response["data"] = *outcome;
    else
        response["error"] = outcome.error().text();
    return response;
}

asio::awaitable<bool> send_terminal_event(const ModuleContext& context, std::string_view type,
                                          const bj::value& payload, ReplyReceipt receipt) {
    // The wait is bounded by kTerminalEventWait on the context's clock, so a full queue delays the
    // caller but cannot hold it forever.
    auto pushed = co_await context.outbound.push(WsMessage::event(std::string(type), payload), kTerminalEventWait,
                                                 *context.clock, std::move(receipt));
    if (pushed) co_return true;
    CRVN_WARN(kTarget, kTerminalEventDropped, {"event", type});
    // The event is gone by now, so the signal is the one further step taken; a context without it
    // just gets the false result.
    if (context.reconnect) context.reconnect->notify_one();
    co_return false;
}

// Cancellation and panic both become a plain failure here, told apart only by the join's text.
ModuleError module_error_from_join(const rt::JoinError& e) { return ModuleError::failed(e.message); }

asio::awaitable<ModuleResult> route_command(std::string command, bj::value payload,
                                            std::shared_ptr<const ModuleSet> modules,
                                            std::shared_ptr<const ModuleContext> context) {
    // Capability checks and the report may ask NVML or read files, so they run
    // on the blocking pool.
    if (command == kHostStatusCommand) {
        // Handled before the owner lookup, so a module that listed this command would never
        // receive it. The job holds both shared pointers, which keeps what it reads alive whatever
        // becomes of the awaiting coroutine.
        auto report_job = [modules, context] { return bj::value(host_status_report_blocking(*modules, *context)); };
        auto report = rt::blocking(std::move(report_job), module_error_from_join);
        co_return co_await std::move(report);
    }
    // A raw pointer into the set: the modules argument in this coroutine's frame keeps it valid
    // through each await, including the handler's.
    const CommandModule* owner = modules->owner_of(command);
    if (owner == nullptr) co_return std::unexpected(ModuleError::failed(fmt::format("not implemented: {}", command)));

    // The body never names modules, but capturing it keeps owner alive for as long as the job
    // exists.
    auto capability_job = [owner, modules, context] { return owner->capability(*context); };
    auto capability_check = rt::blocking(std::move(capability_job), module_error_from_join);
    auto capability = co_await std::move(capability_check);
    // Here the check itself gave no result; below, it ran and reported the module as unavailable,
    // which gets its own error kind and the module's detail.
    if (!capability) co_return std::unexpected(capability.error());
    if (!capability->available)
        co_return std::unexpected(
            ModuleError::capability_unavailable(fmt::format("{} — {}", owner->name(), capability->detail)));
    co_return co_await owner->handle(std::move(command), std::move(payload), context);
}

asio::awaitable<void> run_module_command(std::string command, std::optional<std::string> request_id, bj::value payload,
                                         std::shared_ptr<const ModuleSet> modules,
                                         std::shared_ptr<const ModuleContext> context) {
    const ReplyReceipt receipt = ReplyReceipt::make();
    // Copied per command because reply is set on it, so commands running at the same time do not
    // share a receipt. The handler sees it as context.reply, and the same receipt accompanies the
    // final response.
    auto own = std::make_shared<ModuleContext>(*context);
    own->reply = receipt;
    auto routed = route_command(std::move(command), std::move(payload), modules, std::move(own));
    const ModuleResult outcome = co_await std::move(routed);
    const bj::value response = command_response_json(request_id, outcome);
    auto sent = send_terminal_event(*context, kCommandResponseType, response, receipt);
    // The result is ignored because send_terminal_event has already logged a drop and signalled
    // reconnect if the context has one.
    co_await std::move(sent);
}

}  // namespace corvane
