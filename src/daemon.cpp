#include "daemon.h"

#include <fmt/format.h>

#include "build_info.h"
#include "config.h"
#include "log.h"
#include "fatal_hook.h"
#include "node_id.h"
#include "rt/blocking.h"
#include "rt/signals.h"

#include <boost/asio/this_coro.hpp>

namespace corvane {

namespace {

constexpr std::string_view kTarget = "corvane_worker::daemon";

}  // namespace

boost::asio::awaitable<std::expected<void, WorkerError>> run_worker() {
    auto info = build_info();
    if (!info) co_return std::unexpected(WorkerError::io(info.error()));
    CRVN_INFO(kTarget, "worker starting", {"version", info->build_id}, {"build_profile", info->build_profile()},
              {"built_at", info->built_at}, {"commit", info->commit}, {"dirty", info->dirty},
              {"artifact_sha256", info->artifact_sha256}, {"protocol_revision", info->protocol_revision});

    install_panic_hook();

    auto read_config = [] { return read_daemon_config([] { return resolve_node_id(node_id_file_path()); }); };
    auto read = co_await rt::spawn_blocking(std::move(read_config));
    if (!read) co_return std::unexpected(WorkerError::io(IoError::other(read.error().message)));
    auto& config = *read;
    if (!config) co_return std::unexpected(config.error());

    rt::install_shutdown_signals(co_await boost::asio::this_coro::executor);
    CRVN_INFO(kTarget, "configuration read", {"node_id", config->node_id}, {"cluster", config->cluster},
              {"controller_count", config->controller_urls.size()},
              {"discovery_enabled", config->discovery_enabled});

    const int signal = co_await rt::wait_for_shutdown_signal();
    CRVN_INFO(kTarget, "shutting down", {"signal", signal});
    co_return std::expected<void, WorkerError>{};
}

}  // namespace corvane
