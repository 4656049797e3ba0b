/*
 * Takes the worker from process start to shutdown. run_worker awaits each start-up step before the
 * next and sends host and file reads to the blocking pool, so the executor is not held up. Build
 * info, configuration, the GPU probe job and the identity must succeed, while trouble with local
 * state or the Xid journal is logged and survived. A node without an identity first goes through
 * enroll, which waits on a token file or searches for a controller, and publishes its progress
 * through the process-wide health status. After that main_loop runs the connection loop against
 * the shutdown signals, and whichever ends first decides the daemon's result.
 */
#include "daemon.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "build_info.h"
#include "connection/loop.h"
#include "connection/registration_facts.h"
#include "fatal_hook.h"
#include "framework/host_status.h"
#include "framework/join_errors.h"
#include "gpu/gpu_backend.h"
#include "gpu/nvidia_backend.h"
#include "health_endpoint.h"
#include "health_state.h"
#include "identity/enroll.h"
#include "identity/enrollment_token.h"
#include "identity/identity.h"
#include "log.h"
#include "modules/cache/paths.h"
#include "modules/manifest.h"
#include "modules/module_set.h"
#include "node_id.h"
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/signals.h"
#include "rt/task.h"
#include "rt/thread.h"
#include "worker_state.h"
#include "xid_journal.h"

namespace corvane {

namespace {

namespace asio = boost::asio;
using gpu::GpuInventoryEntry;

constexpr std::string_view kTarget = "corvane_worker::daemon";
constexpr std::string_view kNotRootWarning =
    "not running as root (euid != 0) — GPU clock/power control (NVML writes) and native LED locate are DISABLED. "
    "Run the worker as root to pin NVIDIA clock frequency; monitoring and model serving still work.";

// Whole seconds for log fields, cut toward zero: 2900 ms reads "2s" and 400 ms reads "0s".
std::string seconds_text(rt::Clock::duration d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// What the GPU probe and the root check found; both read the host, so they
// run on the blocking pool.
struct Probe {
    // Shared because the pool jobs and the connection loop hold the backend beyond the probe
    // itself.
    std::shared_ptr<const gpu::GpuBackend> gpu;
    std::uint32_t gpu_count = 0;
    // Set when counting failed. gpu_count then stays 0, so a count of 0 means "no GPUs" only while
    // this is empty.
    std::optional<std::string> gpu_error;
    bool root = false;
};

// When `failed` is set the job stopped early and the other fields are untouched. Otherwise the two
// remaining errors are independent of each other, and `inventory` is empty if inventory_error is
// set.
struct LocalStateOutcome {
    std::optional<std::string> failed;  // the job's own failure
    std::optional<std::string> save_error;
    std::optional<std::string> inventory_error;
    std::vector<GpuInventoryEntry> inventory;
};

// Resolves the model cache paths, writes the primary one back through the manifest, then lists the
// GPUs. Only unresolved paths end the job early, and in that case no inventory is taken.
LocalStateOutcome local_state_job_blocking(const std::shared_ptr<const gpu::GpuBackend>& gpu,
                                           const std::filesystem::path& manifest) {
    LocalStateOutcome out;
    std::optional<manifest::Manifest> loaded;
    // A manifest that cannot be loaded is no failure here: `loaded` stays empty and the paths are
    // resolved without it.
    if (auto m = manifest::manifest_from_json(manifest)) loaded = std::move(*m);
    auto paths = cache::model_cache_paths_with_manifest(loaded);
    if (!paths) {
        out.failed = paths.error().text();
        return out;
    }
    // A failed save is only noted, so the GPU inventory below is still taken.
    if (auto saved = save_local_models_path(manifest, paths->primary.host_path); !saved)
        out.save_error = saved.error().text();
    if (auto inventory = gpu->gpu_inventory())
        out.inventory = std::move(*inventory);
    else
        out.inventory_error = inventory.error();
    return out;
}

// Step 8 of the start-up: logged and survived whatever happens.
asio::awaitable<std::vector<GpuInventoryEntry>> run_local_state_job(std::shared_ptr<const gpu::GpuBackend> gpu,
                                                                    std::filesystem::path manifest) {
    // Captured by value, so the job on the pool owns its arguments and does not lean on this
    // coroutine's frame.
    auto job = [gpu, manifest] { return local_state_job_blocking(gpu, manifest); };
    auto joined = co_await rt::spawn_blocking(std::move(job));
    // Merges the two ways to fail, the job not completing and the job reporting unresolved paths,
    // into one text to log.
    std::optional<std::string> failed;
    if (!joined)
        failed = joined.error().message;
    else if (joined->failed)
        failed = joined->failed;
    if (failed) {
        CRVN_WARN(kTarget, "worker local-state startup task failed; continuing without LED replay", {"error", *failed});
        co_return std::vector<GpuInventoryEntry>{};
    }
    // `joined` holds a value from here on, since a join error would have set `failed` and returned
    // above.
    if (joined->save_error)
        CRVN_WARN(kTarget, "could not save local models folder; continuing with resolved configuration",
                  {"error", *joined->save_error});
    if (joined->inventory_error) {
        CRVN_WARN(kTarget, "could not inventory GPUs for durable LED replay", {"error", *joined->inventory_error});
        co_return std::vector<GpuInventoryEntry>{};
    }
    co_return std::move(joined->inventory);
}

// Restores the journal and starts its listener thread, which is left running
// for the life of the process.
void start_xid_journal_blocking(const std::filesystem::path& manifest) {
    const auto path = xid_journal_path(manifest);
    // Loaded before the thread below exists, so the listener starts on a journal that is already
    // restored and the two do not overlap.
    xid_journal_load(path);
    try {
        // The path is copied into the thread, which is detached and outlives this call.
        auto listener = [path] { xid_journal_listener(path); };
        rt::spawn_named_thread("xid-journal", std::move(listener)).detach();
    } catch (const std::system_error& e) {
        CRVN_WARN(kTarget, "could not start the Xid journal listener", {"error", e.what()});
    }
}

// What one look at the token file found. Only Token leads to an enrollment attempt; the other
// three make the loop wait and look again.
enum class EnrollmentFile { Token, Empty, Missing, Unreadable };

struct EnrollmentFileRead {
    EnrollmentFile state = EnrollmentFile::Missing;
    // Left blank for Empty and Missing.
    std::string content;  // the token, or the read error
};

EnrollmentFileRead read_enrollment_file_blocking(const std::filesystem::path& path) {
    auto token = read_local_enrollment_file_blocking(path);
    if (!token) {
        // ENOENT is kept apart from other errors because a file not yet published is an expected
        // state, logged as information, while for instance EACCES becomes Unreadable and is logged
        // as a warning.
        if (token.error().code() == ENOENT) return {EnrollmentFile::Missing, {}};
        return {EnrollmentFile::Unreadable, token.error().text()};
    }
    if (token->empty()) return {EnrollmentFile::Empty, {}};
    return {EnrollmentFile::Token, std::move(*token)};
}

// Builds what the node tells a controller about itself when it enrolls over the LAN. It runs on
// the pool because it reads host facts and queries the GPU driver.
LanEnrollMetadata lan_metadata_blocking(const DaemonConfig& config, const gpu::GpuBackend& gpu,
                                        std::uint32_t gpu_count) {
    std::optional<std::string> vendor;
    // The vendor is left out when no GPU was counted, which includes a failed count; the summary
    // then reads "0 GPU(s)".
    if (gpu_count != 0) vendor = std::string(gpu.name());
    const HostFacts facts = host_facts(std::move(vendor), gpu.gpu_driver_version());
    LanEnrollMetadata metadata;
    metadata.hostname = facts.hostname;
    metadata.display_name = config.display_name.empty() ? facts.hostname : config.display_name;
    metadata.gpu_summary = fmt::format("{} GPU(s)", gpu_count);
    return metadata;
}

// Has no error of its own: any shutdown signal counts as success. Both callers install the signal
// handling before they await it.
asio::awaitable<std::expected<void, WorkerError>> wait_for_shutdown() {
    const int signal = co_await rt::wait_for_shutdown_signal();
    CRVN_INFO(kTarget, "shutting down", {"signal", signal});
    co_return std::expected<void, WorkerError>{};
}

// Enrolls a node without identity. Success: the main loop may start. The
// token-required state never leaves here but through a signal, which ends
// the daemon successfully.
asio::awaitable<std::expected<bool, WorkerError>> enroll(const DaemonConfig& config, const Probe& probe) {
    // Set before the first attempt, so the health status shows the waiting state from the start;
    // the loops clear the flag once enrollment is persisted.
    health::health_status_set_awaiting(true);
    health::health_status_set_controller_count(0);
    // A token file takes precedence over LAN discovery. Only the first configured URL is used, and
    // the loop returns only once enrolled, hence the plain true after it.
    if (config.self_enroll_file) {
        if (config.controller_urls.empty())
            co_return std::unexpected(
                WorkerError::config("CRVN_SELF_ENROLL_FILE requires a controller URL in CRVN_CONTROLLER_URLS"));
        // A named env: GCC 12 rejects a defaulted argument holding an
        // initializer list inside a coroutine.
        EnrollmentEnv env;
        co_await local_enrollment_loop(*config.self_enroll_file, config.controller_urls.front(), std::move(env));
        co_return true;
    }
    // With no address to query and no broadcast allowed, the search below could never find a
    // controller, so this fails at once instead of looping.
    if (config.controller_urls.empty() && !config.discovery_enabled)
        co_return std::unexpected(WorkerError::config("worker is not enrolled and LAN discovery is disabled"));

    // `config` is a reference, so the pool job gets its own shared copy rather than a pointer into
    // the caller's frame.
    auto shared_config = std::make_shared<const DaemonConfig>(config);
    auto metadata_job = [shared_config, gpu = probe.gpu, count = probe.gpu_count] {
        return lan_metadata_blocking(*shared_config, *gpu, count);
    };
    auto metadata = co_await rt::blocking(std::move(metadata_job), worker_error_from_join);
    if (!metadata) co_return std::unexpected(metadata.error());
    if (!config.controller_urls.empty())
        CRVN_INFO(kTarget, "not enrolled; querying configured controller address(es)", {"cluster", config.cluster},
                  {"controller_count", config.controller_urls.size()}, {"broadcast", false});
    else
        CRVN_INFO(kTarget, "not enrolled; searching for a controller on the LAN", {"cluster", config.cluster},
                  {"broadcast", true});
    EnrollmentEnv env;
    auto result = co_await lan_enrollment_loop(config, std::move(*metadata), std::move(env));
    if (std::holds_alternative<LanEnrolled>(result)) co_return true;

    const auto& refused = std::get<LanTokenRequired>(result);
    health::health_status_set_token_required();
    // main_loop, the other place that installs the signals, is not reached on this path. They must
    // be in place before the wait below, or nothing would complete it.
    rt::install_shutdown_signals(co_await asio::this_coro::executor);
    CRVN_WARN(kTarget, "tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
              {"host", refused.host}, {"reason", refused.reason});
    auto done = co_await wait_for_shutdown();
    if (!done) co_return std::unexpected(done.error());
    // Tells run_worker to finish successfully without entering the main loop.
    co_return false;
}

asio::awaitable<std::expected<void, WorkerError>> main_loop(std::shared_ptr<const DaemonConfig> config,
                                                            std::shared_ptr<const gpu::GpuBackend> gpu) {
    // Installed before either branch runs, so that whatever the loop logs
    // first already tells an observer that a signal ends the daemon cleanly.
    rt::install_shutdown_signals(co_await asio::this_coro::executor);
    CRVN_INFO(kTarget, "main loop started", {"node_id", config->node_id});
    ConnectionLoopEnv env;
    // Index 0 is the connection loop, whose result, error included, becomes the daemon's. Index 1
    // means a signal came first, which is a clean end.
    auto result = co_await rt::race(connection_loop(config, gpu, std::move(env)), wait_for_shutdown());
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::expected<void, WorkerError>{};
}

}  // namespace

// Returns only after a successful enrollment. Every other outcome is logged and followed by a
// sleep, and the backoff is not reset between rounds.
asio::awaitable<void> local_enrollment_loop(std::filesystem::path file, std::string controller_url, EnrollmentEnv env) {
    EnrollBackoff backoff;
    for (;;) {
        // The file is read anew each round, which is how a rotated token gets noticed.
        auto read_job = [file] { return read_enrollment_file_blocking(file); };
        auto read = co_await rt::spawn_blocking(std::move(read_job));
        const std::string path = file.string();
        if (!read) {
            CRVN_WARN(kTarget, "cannot read local enrollment file", {"path", path}, {"error", read.error().message});
        } else {
            switch (read->state) {
                case EnrollmentFile::Token: {
                    auto enrolled = co_await enroll_with_token(controller_url, read->content);
                    if (enrolled) {
                        CRVN_INFO(kTarget, "local enrollment accepted and persisted", {"path", path});
                        health::health_status_set_awaiting(false);
                        co_return;
                    }
                    // The refused token is not remembered: if the file has not changed by the next
                    // round, the same token is tried again.
                    CRVN_WARN(kTarget, "local enrollment attempt ended; waiting for token rotation",
                              {"error", enrolled.error().to_string()});
                    break;
                }
                case EnrollmentFile::Empty:
                    CRVN_INFO(kTarget, "local enrollment file is empty; waiting", {"path", path});
                    break;
                case EnrollmentFile::Missing:
                    CRVN_INFO(kTarget, "waiting for the controller to publish local enrollment", {"path", path});
                    break;
                case EnrollmentFile::Unreadable:
                    CRVN_WARN(kTarget, "cannot read local enrollment file", {"path", path}, {"error", read->content});
                    break;
            }
        }
        co_await env.clock->sleep_for(backoff.take());
    }
}

// Repeats discovery until a node is enrolled or a controller refuses to enroll it without a token;
// these are the only two results. No controller, several controllers, closed enrollment and other
// errors all sleep and search again.
asio::awaitable<LanEnrollmentResult> lan_enrollment_loop(DaemonConfig config, LanEnrollMetadata metadata,
                                                         EnrollmentEnv env) {
    const bool directed = !config.controller_urls.empty();
    EnrollBackoff backoff;
    for (;;) {
        // Stays NoController when a directed query gets no answer, so both kinds of search share
        // the handling below.
        ControllerChoice choice = NoController{};
        if (directed) {
            // A directed search yields one controller or none, so only the broadcast search can
            // turn out ambiguous.
            auto found = co_await lan_discover_controller(config.cluster, config.controller_urls, config.discovery_port,
                                                          kEnrollDiscoveryWindow, env.discovery);
            if (found) choice = ChosenController{std::move(*found)};
        } else {
            auto all =
                co_await lan_discover_all(config.cluster, config.discovery_port, kEnrollDiscoveryWindow, env.discovery);
            choice = choose_discovered_controller(all);
        }

        if (std::holds_alternative<NoController>(choice)) {
            CRVN_INFO(kTarget, "awaiting LAN enrollment", {"cluster", config.cluster}, {"directed", directed},
                      {"discovery_backoff", seconds_text(backoff.current())});
            co_await env.clock->sleep_for(backoff.take());
            continue;
        }
        if (const auto* ambiguous = std::get_if<AmbiguousControllers>(&choice)) {
            // Published so the health status shows why the node is stuck: with two candidates it
            // reports 2, and the loop picks neither.
            health::health_status_set_controller_count(ambiguous->count);
            CRVN_WARN(kTarget, "automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                      {"cluster", config.cluster}, {"controller_count", ambiguous->count},
                      {"discovery_backoff", seconds_text(backoff.current())});
            co_await env.clock->sleep_for(backoff.take());
            continue;
        }
        // The other two alternatives have already continued the loop, so this get cannot throw.
        DiscoveredController controller = std::get<ChosenController>(std::move(choice)).controller;
        // Clears the count an earlier ambiguous round may have published.
        health::health_status_set_controller_count(0);
        if (controller.enrollment_mode == EnrollmentMode::Disabled) {
            CRVN_INFO(kTarget, "controller found; LAN enrollment is closed", {"host", controller.host});
            co_await env.clock->sleep_for(backoff.take());
            continue;
        }
        // Reached only for a controller that is open to enrollment. If the attempt below then
        // fails, the delays start over rather than carrying on from those built up while
        // searching.
        backoff.reset();
        const std::string host = controller.host;
        auto enrolled = co_await enroll_via_discovery(controller, config.cluster, metadata, *env.clock);
        if (enrolled) {
            CRVN_INFO(kTarget, "LAN enrollment accepted and persisted", {"host", host});
            health::health_status_set_awaiting(false);
            co_return LanEnrolled{};
        }
        // Ends the loop, since repeating the same tokenless request would not supply the token.
        // The awaiting flag stays set, and enroll takes over from here.
        if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused)
            co_return LanTokenRequired{host, enrolled.error().detail()};
        CRVN_WARN(kTarget, "LAN enrollment attempt ended; retrying discovery", {"host", host},
                  {"error", enrolled.error().to_string()});
        co_await env.clock->sleep_for(backoff.take());
    }
}

// `compute` is a parameter so that another source can stand in for build_info. A job that does not
// complete is turned into an IoError first, so both kinds of failure reach the caller as
// WorkerError::io.
asio::awaitable<std::expected<BuildInfo, WorkerError>> startup_build_info(
    std::function<std::expected<BuildInfo, IoError>()> compute) {
    auto job = [compute = std::move(compute)] { return compute(); };
    auto computed = co_await rt::blocking(std::move(job), io_error_from_join);
    if (!computed) co_return std::unexpected(WorkerError::io(computed.error()));
    co_return std::move(*computed);
}

// Not a coroutine itself: it hands back the other overload's awaitable, which keeps the lambda in
// its own frame.
asio::awaitable<std::expected<BuildInfo, WorkerError>> startup_build_info() {
    return startup_build_info([] { return build_info(); });
}

asio::awaitable<std::expected<void, WorkerError>> run_worker() {
    auto info = co_await startup_build_info();
    if (!info) co_return std::unexpected(info.error());
    CRVN_INFO(kTarget, "worker starting", {"version", info->build_id}, {"build_profile", info->build_profile()},
              {"built_at", info->built_at}, {"commit", info->commit}, {"dirty", info->dirty},
              {"artifact_sha256", info->artifact_sha256}, {"protocol_revision", info->protocol_revision});

    install_panic_hook();

    // The node id resolver blocks too, so it is passed in and runs inside the same pool job.
    auto read_config = [] { return read_daemon_config([] { return resolve_node_id_blocking(node_id_file_path()); }); };
    auto read = co_await rt::blocking(std::move(read_config), worker_error_from_join);
    if (!read) co_return std::unexpected(read.error());
    auto config = std::make_shared<const DaemonConfig>(std::move(*read));

    auto probe_job = [] {
        Probe probe;
        probe.gpu = gpu::make_nvidia_gpu_backend_blocking();
        // A failed count does not fail the probe: the error is kept for the log and start-up goes
        // on with a count of 0.
        if (auto count = probe.gpu->gpu_count())
            probe.gpu_count = *count;
        else
            probe.gpu_error = count.error();
        probe.root = is_root();
        return probe;
    };
    auto probed = co_await rt::blocking(std::move(probe_job), worker_error_from_join);
    if (!probed) co_return std::unexpected(probed.error());
    const Probe probe = std::move(*probed);
    CRVN_INFO(kTarget, "gpu probe", {"node_id", config->node_id}, {"gpu_count", probe.gpu_count},
              {"gpu_error", boost::json::value_from(probe.gpu_error)});
    if (!probe.root) CRVN_WARN(kTarget, kNotRootWarning);

    const std::filesystem::path manifest = manifest::manifest_path();
    // Must finish before the node start tasks, which take over the inventory; after a failure they
    // get an empty one.
    auto inventory = co_await run_local_state_job(probe.gpu, manifest);
    co_await modules::node_start_tasks(std::move(inventory), manifest);

    auto xid_job = [manifest] { start_xid_journal_blocking(manifest); };
    // Covers the job itself failing. A listener thread that cannot be created is logged inside the
    // job, and neither case stops start-up.
    if (auto started = co_await rt::spawn_blocking(std::move(xid_job)); !started)
        CRVN_WARN(kTarget, "could not start the Xid journal listener", {"error", started.error().message});

    // Started before the identity is looked at, because enrollment may wait without limit and its
    // state should be readable meanwhile.
    rt::spawn_detached(co_await asio::this_coro::executor,
                       health::health_endpoint(config->health_bind, config->health_port));

    auto load_job = [] { return identity_load(identity_dir()); };
    auto loaded = co_await rt::blocking(std::move(load_job), worker_error_from_join);
    if (!loaded) {
        // Only NotEnrolled leads to enrollment. Any other load error ends the daemon, so an
        // identity that exists but cannot be loaded does not trigger a new enrollment.
        if (loaded.error().kind() != WorkerError::Kind::NotEnrolled) co_return std::unexpected(loaded.error());
        // enroll takes both arguments by reference; they stay alive because this frame awaits it
        // to the end.
        auto enrolled = co_await enroll(*config, probe);
        if (!enrolled) co_return std::unexpected(enrolled.error());
        if (!*enrolled) co_return std::expected<void, WorkerError>{};
    }
    co_return co_await main_loop(config, probe.gpu);
}

}  // namespace corvane
