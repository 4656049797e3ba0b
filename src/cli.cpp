#include "cli.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "build_info.h"
#include "command_line.h"
#include "daemon.h"
#include "log.h"
#include "worker_error.h"

namespace corvane {

namespace {

constexpr std::string_view kTarget = "corvane_worker::main";

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void print_out(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void print_err(std::string_view text) { write_fd(STDERR_FILENO, text); }

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

int report_failure(const WorkerError& error) {
    print_err(fmt::format("[worker] {}\n", error.to_string()));
    return error.kind() == WorkerError::Kind::NodeLockHeld ? kExitLockHeld : kExitError;
}

boost::asio::awaitable<std::expected<void, WorkerError>> run_command() { co_return co_await run_worker(); }

std::expected<void, WorkerError> enroll_command(const std::vector<std::string>& args) {
    const auto controller = find_option_value(args, "--controller");
    if (!controller) return std::unexpected(WorkerError::config("enroll needs --controller wss://host:port"));
    if (auto ok = validate_controller_url(*controller); !ok) return ok;
    return std::unexpected(WorkerError::config("token enrollment is not available in this build"));
}

}  // namespace

boost::asio::awaitable<int> async_main(std::vector<std::string> args) {
    if (has_arg(args, "--build-info")) {
        auto info = build_info();
        if (!info) {
            log::init_logging();
            CRVN_ERROR(kTarget, "cannot inspect the running executable", {"error", info.error().text()});
            co_return kExitError;
        }
        print_out(boost::json::serialize(info->to_json()) + "\n");
        co_return kExitOk;
    }
    if (has_arg(args, "--version") || has_arg(args, "-V")) {
        print_out(fmt::format("corvane-worker {}\n", build_id()));
        co_return kExitOk;
    }

    log::init_logging();

    static constexpr std::array<std::string_view, 3> refused{"--insecure", "--no-verify", "--allow-plaintext"};
    for (const std::string& arg : args) {
        if (std::find(refused.begin(), refused.end(), arg) != refused.end()) {
            print_err(fmt::format("[worker] refused: {} does not exist. The worker↔controller channel is always "
                                  "wss+mTLS with an SPKI-pinned CA — there is no degraded mode (D11).\n",
                                  arg));
            co_return kExitError;
        }
    }

    const std::string_view sub = args.empty() ? std::string_view("run") : std::string_view(args.front());
    std::expected<void, WorkerError> outcome;
    if (sub == "run") {
        outcome = co_await run_command();
    } else if (sub == "enroll") {
        outcome = enroll_command(args);
    } else if (sub == "apply" || sub == "install-manifest") {
        outcome = std::unexpected(WorkerError::config(fmt::format("{} is not available in this build", sub)));
    } else {
        print_err(fmt::format(
            "[worker] unknown subcommand '{}' (expected: enroll | apply | install-manifest | run)\n", sub));
        co_return kExitError;
    }
    if (!outcome) co_return report_failure(outcome.error());
    co_return kExitOk;
}

}  // namespace corvane
