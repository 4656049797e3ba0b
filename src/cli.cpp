/*
 * Turns the command line into one action and its exit status. async_main answers the information
 * flags first, refuses certain options, then picks a subcommand by the first argument, or the
 * daemon when there is none. The subcommands hand back an Outcome, which async_main alone
 * translates into an exit code and, for errors, a line on standard error. Work that waits on
 * files, locks or children is sent to the blocking pool and awaited. The daemon start has a fixed
 * order: node lock or handover claim, crash-loop guard, background tasks, then the worker itself.
 */
#include "cli.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/worker_error.h"
#include "build_info.h"
#include "command_line.h"
#include "config.h"
#include "daemon.h"
#include "framework/join_errors.h"
#include "framework/ws_message.h"
#include "fs/file_io.h"
#include "handover/claim.h"
#include "handover/crash_loop_guard.h"
#include "handover/env.h"
#include "identity/enroll.h"
#include "identity/identity.h"
#include "install_manifest.h"
#include "json/write.h"
#include "log.h"
#include "modules/manifest.h"
#include "modules/module_set.h"
#include "node_lock.h"
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane {

namespace {

constexpr std::string_view kTarget = "corvane_worker::main";

// A closed standard stream leaves nowhere to report the failure.
void print_out(std::string_view text) { (void)fs::write_all(STDOUT_FILENO, text); }
void print_err(std::string_view text) { (void)fs::write_all(STDERR_FILENO, text); }

// Compares whole arguments, so "--token=x" does not count as "--token".
bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

// A lock held by another process has an exit status of its own, so whoever started the worker can
// tell it from other failures.
int report_failure(const WorkerError& error) {
    print_err(fmt::format("[worker] {}\n", error.to_string()));
    return error.kind() == WorkerError::Kind::NodeLockHeld ? kExitLockHeld : kExitError;
}

// The outcome of a subcommand: success, an error to print, or a bare exit
// status (a crash-loop rollback prints nothing of its own).
struct Outcome {
    // A default Outcome is a success, since an expected<void> starts out holding a value.
    Outcome() = default;
    Outcome(std::expected<void, WorkerError> r) : result(std::move(r)) {}  // NOLINT: implicit on purpose
    static Outcome exit_status(int status) {
        Outcome o;
        o.status = status;
        return o;
    }
    // async_main looks at `status` first; `result` decides when no status is set.
    std::expected<void, WorkerError> result;
    std::optional<int> status;
};

// A one-shot command that waits on children, locks and disks runs on the
// blocking pool, so the runtime's own threads stay free meanwhile.
template <class Job>
boost::asio::awaitable<Outcome> off_async_threads(Job job) {
    auto running = rt::spawn_blocking(std::move(job));
    auto joined = co_await std::move(running);
    // If the job itself could not be completed, its message is reported as a config error. An
    // error the job returned passes through unchanged below.
    if (!joined) co_return Outcome{std::unexpected(WorkerError::config(joined.error().message))};
    co_return std::move(*joined);
}

// A clock set before 1970 gives 0. Without the clamp, -5 would become 18446744073709551611 in the
// unsigned type.
std::uint64_t unix_millis() { return static_cast<std::uint64_t>(std::max<std::int64_t>(unix_time_millis(), 0)); }

// Claims the node with the hash of the running executable. It belongs on the blocking pool,
// because build_info may first have to hash that file. The clock is passed as a function, not as a
// time taken beforehand.
std::expected<void, WorkerError> claim_handover_blocking(const std::filesystem::path& lock_path,
                                                         const handover::HandoverEnv& env) {
    auto info = build_info();
    if (!info) return std::unexpected(WorkerError::node_lock(lock_path.string(), info.error().text()));
    auto claimed = handover::handover_claim(runtime_dir(), env, info->artifact_sha256, unix_millis);
    if (!claimed) return std::unexpected(WorkerError::node_lock(lock_path.string(), claimed.error().to_string()));
    return {};
}

boost::asio::awaitable<Outcome> run_command() {
    const auto env = handover::handover_env_read();
    const auto lock_path = node_lock_path();
    // Kept in this coroutine's frame until run_worker returns, so the lock, or its placeholder,
    // lasts as long as the daemon.
    std::optional<NodeLock> lock;
    // The lock and the claim open, flock and fsync files: pool work.
    auto acquiring = [lock_path] { return acquire_node_lock(lock_path); };
    auto acquired = co_await rt::blocking(std::move(acquiring), worker_error_from_join);
    // The outcome depends on the lock and the handover environment together. Free without the
    // environment is a plain start, and free with it is refused. Held with the environment leads
    // to the claim, and held without it is an error.
    if (acquired) {
        if (env) {
            co_return Outcome{std::unexpected(
                WorkerError::node_lock(lock_path.string(), "handover replacement started without a live lock holder"))};
        }
        lock = std::move(*acquired);
    } else if (acquired.error().kind() == WorkerError::Kind::NodeLockHeld && env) {
        // Path and environment are copied into the job, which runs on another thread.
        auto claiming = [lock_path, claim_env = *env] { return claim_handover_blocking(lock_path, claim_env); };
        if (auto claimed = co_await rt::blocking(std::move(claiming), worker_error_from_join); !claimed)
            co_return Outcome{std::unexpected(claimed.error())};
        // The real lock still belongs to the process being replaced. The placeholder gives the
        // task started further down a slot to work with.
        lock = NodeLock::placeholder(lock_path);
    } else {
        co_return Outcome{std::unexpected(acquired.error())};
    }

    const auto executor = co_await boost::asio::this_coro::executor;
    // The guard decides before a replacement reaches for the node lock: a
    // build that is being rolled back must not take over the node and mark
    // the handover complete on its way out.
    auto guard_job = [] { return handover::crash_loop_guard_blocking(); };
    auto guarded = co_await rt::spawn_blocking(std::move(guard_job));
    // Leaves before the replacement task and the daemon are started. A guard job that fails to
    // complete does not stop the start; it merely leaves probation out.
    if (guarded && guarded->rolled_back) co_return Outcome::exit_status(kExitRolledBack);
    std::optional<rt::JoinHandle<void>> replacement;
    // Started just for a handover, and after the guard has let this build through. It shares the
    // slot of the lock held above.
    if (env) replacement = rt::spawn(executor, node_lock_replacement(lock_path, lock->slot(), rt::system_clock()));

    std::optional<rt::JoinHandle<void>> probation;
    if (guarded) {
        // Held for the life of the process: it ends with the daemon.
        if (guarded->probation_updated_at_ms)
            probation =
                rt::spawn(executor, handover::update_probation(handover::update_marker_path(),
                                                               *guarded->probation_updated_at_ms, rt::system_clock()));
    }
    co_return Outcome{co_await run_worker()};
}

Outcome apply_command_blocking() {
    // Only daemon starts count towards a crash loop: three applies must not
    // roll a healthy update back and swap the executable under the running
    // daemon. A rolled-back update still refuses the apply.
    if (auto reason = handover::crash_loop_rolled_back_reason_blocking()) {
        print_err(fmt::format("[worker] rolled back after crash loop: {}\n", *reason));
        return Outcome::exit_status(kExitRolledBack);
    }
    auto m = manifest::manifest_from_json(manifest::manifest_path());
    if (!m)
        return Outcome{std::unexpected(WorkerError::config(fmt::format("cannot read manifest: {}", m.error().text())))};
    // An image of nothing but spaces counts as none, so such a manifest is refused before anything
    // is applied.
    if (text::trim(m->image).empty())
        return Outcome{std::unexpected(
            WorkerError::config("manifest declares no app container — this is a worker node, nothing to apply"))};
    auto applied = modules::app_container_apply(*m, runtime_dir());
    if (!applied) return Outcome{std::unexpected(WorkerError::config(applied.error()))};
    // Standard output carries just the compact JSON result and a newline; failures go to standard
    // error through the returned Outcome.
    print_out(json::to_compact(*applied) + "\n");
    return Outcome{};
}

Outcome install_manifest_command_blocking(const std::vector<std::string>& args) {
    // Drops the subcommand's own name. The list must not be empty, which holds because async_main
    // comes here after matching its first element.
    auto report = install_manifest_blocking(std::span(args).subspan(1));
    if (!report) return Outcome{std::unexpected(report.error())};
    print_out(*report + "\n");
    return Outcome{};
}

boost::asio::awaitable<Outcome> enroll_command(const std::vector<std::string>& args) {
    const auto controller = find_option_value(args, "--controller");
    if (!controller)
        co_return Outcome{std::unexpected(WorkerError::config("enroll needs --controller wss://host:port"))};
    // The address is checked before the stored identity, so a bad one is an error even on a worker
    // that is already enrolled.
    if (auto ok = validate_controller_url(*controller); !ok) co_return Outcome{ok};

    const auto dir = identity_dir();
    auto load = [dir] { return identity_load(dir).has_value(); };
    // An existing identity makes a repeated enroll succeed without asking for a token or reading
    // standard input. An identity that cannot be loaded counts as not enrolled.
    if (auto enrolled = co_await rt::spawn_blocking(std::move(load)); enrolled && *enrolled) {
        CRVN_INFO(kTarget, "already enrolled; keeping the persisted identity");
        co_return Outcome{};
    }

    std::string token;
    // Standard input wins when both token options are given; the value of --token is then not
    // looked at.
    if (has_arg(args, "--token-stdin")) {
        auto read_stdin = []() -> std::expected<std::string, WorkerError> {
            auto read = fs::read_fd(STDIN_FILENO);
            if (!read) return std::unexpected(WorkerError::io(read.error().with_context("read stdin")));
            return std::move(*read);
        };
        auto input = co_await rt::blocking(std::move(read_stdin), worker_error_from_join);
        if (!input) co_return Outcome{std::unexpected(input.error())};
        if (!text::is_valid_utf8(*input))
            co_return Outcome{std::unexpected(WorkerError::io(IoError::other("stream did not contain valid UTF-8")))};
        // Trimming removes the newline that a pipe from echo or a file usually leaves at the end,
        // which would otherwise become part of the token.
        token = std::string(text::trim(*input));
    } else if (auto value = find_option_value(args, "--token")) {
        token = std::move(*value);
    }
    // Catches a missing option, an empty value and standard input that held nothing but
    // whitespace, all before the controller is contacted.
    if (token.empty())
        co_return Outcome{std::unexpected(
            WorkerError::config("enroll needs --token-stdin (or --token for interactive compatibility)"))};

    print_out(fmt::format("[worker] enrolling against {} ...\n", *controller));
    if (auto enrolled = co_await enroll_with_token(*controller, token); !enrolled)
        co_return Outcome{std::unexpected(enrolled.error())};
    print_out(fmt::format("[worker] enrolled. Identity persisted under {}. Start the daemon with `corvane-worker`.\n",
                          dir.string()));
    co_return Outcome{};
}

}  // namespace

boost::asio::awaitable<int> async_main(std::vector<std::string> args) {
    // The information flags count anywhere in the list, so "run --version" prints the version and
    // starts nothing. With both present, --build-info wins.
    if (has_arg(args, "--build-info")) {
        auto info = build_info();
        if (!info) {
            // Logging is not running yet at this point and is started here just to report the
            // failure.
            log::init_logging();
            CRVN_ERROR(kTarget, "cannot inspect the running executable", {"error", info.error().text()});
            co_return kExitError;
        }
        print_out(boost::json::serialize(info->to_json()) + "\n");
        co_return kExitOk;
    }
    // Uses the build id alone, so the version can be printed even when the executable cannot be
    // read or hashed.
    if (has_arg(args, "--version") || has_arg(args, "-V")) {
        print_out(fmt::format("corvane-worker {}\n", build_id()));
        co_return kExitOk;
    }

    log::init_logging();

    static constexpr std::array<std::string_view, 3> refused{"--insecure", "--no-verify", "--allow-plaintext"};
    // The whole list is searched before a subcommand is chosen, so a refused option stops the
    // worker whichever command it came with, and before any lock is taken.
    for (const std::string& arg : args) {
        if (std::find(refused.begin(), refused.end(), arg) != refused.end()) {
            print_err(
                fmt::format("[worker] refused: {} does not exist. The worker↔controller channel is always "
                            "wss+mTLS with an SPKI-pinned CA — there is no degraded mode (D11).\n",
                            arg));
            co_return kExitError;
        }
    }

    // The list starts with the subcommand, not the program's name. An option in first place, such
    // as --controller, is therefore reported as an unknown subcommand. The view stays valid
    // because `args` lives in this coroutine's frame.
    const std::string_view sub = args.empty() ? std::string_view("run") : std::string_view(args.front());
    Outcome outcome;
    if (sub == "run") {
        outcome = co_await run_command();
    } else if (sub == "enroll") {
        outcome = co_await enroll_command(args);
    } else if (sub == "apply") {
        auto applying = off_async_threads([] { return apply_command_blocking(); });
        outcome = co_await std::move(applying);
    } else if (sub == "install-manifest") {
        auto installing = off_async_threads([&args] { return install_manifest_command_blocking(args); });
        outcome = co_await std::move(installing);
    } else {
        print_err(
            fmt::format("[worker] unknown subcommand '{}' (expected: enroll | apply | install-manifest | run)\n", sub));
        co_return kExitError;
    }
    // An explicit status ends the process without a further message: the command has printed its
    // own, or has nothing to say.
    if (outcome.status) co_return *outcome.status;
    if (!outcome.result) co_return report_failure(outcome.result.error());
    co_return kExitOk;
}

}  // namespace corvane
