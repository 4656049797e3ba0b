// The command-module framework: the interface of the sixteen command modules,
// the per-session context handed to them, the ordered module set of a session,
// the router (route_command) and the command task that runs it and answers
// with exactly one "worker:command_response".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config.h"
#include "framework/outbound.h"
#include "json/error.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/task.h"

namespace corvane::gpu {
class GpuBackend;
}

namespace corvane {

inline constexpr std::string_view kCommandResponseType = "worker:command_response";
inline constexpr std::string_view kHostStatusCommand = "cmd:host_status";
inline constexpr std::string_view kTerminalEventDropped = "terminal worker event could not be queued — reconnecting";
inline constexpr rt::Clock::duration kTerminalEventWait = std::chrono::seconds(2);
inline constexpr std::string_view kProcSelfStatus = "/proc/self/status";

struct ModuleCapability {
    std::string_view name;
    bool available = false;
    // Why the module is or is not usable on this node.
    std::string detail;
};

class ModuleError {
public:
    enum class Kind : std::uint8_t { CapabilityUnavailable, BadPayload, Failed, FailedWithClass };

    static ModuleError capability_unavailable(std::string what) {
        return ModuleError(Kind::CapabilityUnavailable, std::move(what));
    }
    // `reason` is the JSON reader's message.
    static ModuleError bad_payload(std::string reason) { return ModuleError(Kind::BadPayload, std::move(reason)); }
    static ModuleError failed(std::string text) { return ModuleError(Kind::Failed, std::move(text)); }
    // A failure that also names its class (one byte, the failing module's own
    // numbering). The controller still receives the text alone; the class is
    // for callers in this process that sort failures.
    static ModuleError failed_with_class(std::string text, std::uint8_t failure_class) {
        return ModuleError(Kind::FailedWithClass, std::move(text), failure_class);
    }

    Kind kind() const { return kind_; }
    const std::string& cause() const { return cause_; }
    // Set only on FailedWithClass.
    std::optional<std::uint8_t> failure_class() const {
        if (kind_ != Kind::FailedWithClass) return std::nullopt;
        return failure_class_;
    }
    // What the controller receives as the response's error.
    std::string text() const;

private:
    ModuleError(Kind kind, std::string cause, std::uint8_t failure_class = 0)
        : kind_(kind), failure_class_(failure_class), cause_(std::move(cause)) {}
    Kind kind_;
    std::uint8_t failure_class_;
    std::string cause_;
};

// One per session, shared by reference count and never changed once built, so
// tasks may keep it past the session's end.
struct ModuleContext {
    std::string worker_id;
    DaemonConfig config;
    std::filesystem::path manifest_path;
    std::filesystem::path runtime_dir;
    rt::Clock::time_point session_started{};
    std::shared_ptr<const gpu::GpuBackend> gpu;
    OutboundSender outbound;
    // Notifying it ends the session; the connection loop then reconnects.
    std::shared_ptr<rt::Notify> reconnect;
    // Where the session's tasks run.
    boost::asio::any_io_executor executor;
    // Seams for tests: the time source of bounded waits and throttles, the
    // file behind is_root and the capability check, and the engine runtime
    // choice ("docker" or "process") that capabilities depend on, asked on
    // every check.
    rt::Clock* clock = &rt::system_clock();
    std::filesystem::path proc_status_file{kProcSelfStatus};
    std::string_view (*engine_runtime)() = &engine_runtime_kind;
    // In the context a command runs with: its response's receipt, for work
    // that must follow the reply. The session's own context has none.
    ReplyReceipt reply{};
};

using ModuleResult = std::expected<boost::json::value, ModuleError>;

// Modules are shared by every command task of a session at once, so every
// operation is const; mutable state lives behind the module's own lock.
class CommandModule {
public:
    virtual ~CommandModule() = default;

    virtual std::string_view name() const = 0;
    virtual std::span<const std::string_view> commands() const = 0;
    virtual boost::asio::awaitable<ModuleResult> handle(std::string command, boost::json::value payload,
                                                        std::shared_ptr<const ModuleContext> context) const = 0;
    virtual std::vector<rt::JoinHandle<void>> background_tasks(std::shared_ptr<const ModuleContext> context) const;
    virtual ModuleCapability capability(const ModuleContext& context) const = 0;
    virtual boost::asio::awaitable<void> on_session_end() const;
    // Extra members of this module's entry in the host status report.
    virtual std::optional<boost::json::value> status(const ModuleContext& context) const;
    // The controller messages, by type, that answer this module's own
    // requests; none by default.
    virtual std::span<const std::string_view> replies() const;
    // One message of a type listed in replies(), in arrival order. It runs on
    // the session's reading loop, so it hands the answer on and never blocks;
    // a reply it cannot use it logs and drops.
    virtual void take_reply(std::string_view type, const boost::json::value& payload) const;
};

bool lists_command(const CommandModule& module, std::string_view command);

// The guard for a command outside a module's table: "<module> owns no command
// <command>", as the error kind the module's contract names (the router never
// asks for such a command, so each module says only how it is reported).
// A blocking-pool job that handed back no result, as a command failure with
// the join's text (a cancelled command sends no response anyway).
ModuleError module_error_from_join(const rt::JoinError& e);

// A payload read by the JSON record reader, or the reader's fault as a bad
// payload.
template <class T>
std::expected<T, ModuleError> decoded_payload(std::optional<json::Error> error, T value) {
    if (error) return std::unexpected(ModuleError::bad_payload(error->to_string()));
    return value;
}

ModuleError owns_no_command(std::string_view module, std::string_view command, ModuleError::Kind kind);

// The session's modules in their fixed order, which decides who gets a command
// listed twice and orders the host status report.
class ModuleSet {
public:
    explicit ModuleSet(std::vector<std::shared_ptr<const CommandModule>> modules) : modules_(std::move(modules)) {}
    std::span<const std::shared_ptr<const CommandModule>> modules() const { return modules_; }
    // The first module whose table lists the command, or null.
    const CommandModule* owner_of(std::string_view command) const;
    // The first module that lists the reply type, or null.
    const CommandModule* reply_taker(std::string_view type) const;

private:
    std::vector<std::shared_ptr<const CommandModule>> modules_;
};

// Builds one module afresh for a new session.
using ModuleFactory = std::function<std::shared_ptr<const CommandModule>()>;

std::shared_ptr<const ModuleSet> build_module_set(std::span<const ModuleFactory> factories);

// {requestId (null when absent), success, data | error}.
boost::json::object command_response_json(const std::optional<std::string>& request_id, const ModuleResult& outcome);

// Queues an event that ends a command, waiting at most 2 s for room. When it
// cannot be queued it logs kTerminalEventDropped, notifies the context's
// reconnect signal and returns false.
boost::asio::awaitable<bool> send_terminal_event(const ModuleContext& context, std::string_view type,
                                                 const boost::json::value& payload, ReplyReceipt receipt = {});

// The router: answers "cmd:host_status" itself, else hands the command to the
// first module whose table lists it, once that module's capability is
// available. A refusal ("not implemented", "capability unavailable") is an
// outcome like any other, answered by the command task.
boost::asio::awaitable<ModuleResult> route_command(std::string command, boost::json::value payload,
                                                   std::shared_ptr<const ModuleSet> modules,
                                                   std::shared_ptr<const ModuleContext> context);

// The command task: routes one command and queues its one response. The
// module sees a context of its own for the command, carrying the response's
// receipt.
boost::asio::awaitable<void> run_module_command(std::string command, std::optional<std::string> request_id,
                                                boost::json::value payload, std::shared_ptr<const ModuleSet> modules,
                                                std::shared_ptr<const ModuleContext> context);

}  // namespace corvane
