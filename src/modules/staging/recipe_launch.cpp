/*
 * Turns a launch payload into a running engine and reports its port, host and served model.
 * launch_recipe_outcome prepares in a fixed order (decode, cache check, model, runtime, image,
 * local model file) and collects the results in an AttemptPlan. run_attempts then owns that plan
 * and the runtime in a detached coroutine, tries host ports until the engine starts or a failure
 * is final, and answers through a oneshot. File-system and port probes go through
 * rt::spawn_blocking to keep them off the executor. Errors carry a kind and a category until
 * launch_recipe reduces them to the ModuleError.
 */
#include "modules/staging/recipe_launch.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "args_map/arg_mapping.h"
#include "args_map/launch_recipe.h"
#include "base/text.h"
#include "http/client.h"
#include "http/url.h"
#include "log.h"
#include "modules/cache/paths.h"
#include "modules/cache/status.h"
#include "modules/host_paths/host_path.h"
#include "modules/staging/model_activity.h"
#include "modules/staging/stage_engine_image.h"
#include "modules/staging/stage_model.h"
#include "rt/blocking.h"
#include "rt/oneshot.h"
#include "rt/task.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;
using args_map::EngineRuntimeKind;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::launch";
constexpr std::size_t kModelsResponseLimit = 1024 * 1024;

using LaunchOutcome = std::expected<bj::object, LaunchError>;

// For failures that are not put down to the worker's set-up, such as a missing args map or no free
// port.
LaunchError launch_plain_failure(std::string text) {
    return LaunchError{LaunchError::Kind::Plain, ErrorCategory::Unhandled, ModuleError::failed(std::move(text))};
}

// The worker's own storage, model transfer or Docker failed, not the recipe.
LaunchError launch_infrastructure_failure(ErrorCategory category, std::string text) {
    return LaunchError{LaunchError::Kind::Infrastructure, category, ModuleError::failed(std::move(text))};
}

// Text that holds the engine's own output gets its own kind, so a caller of launch_recipe_outcome
// can tell it from the worker's wording. The category is Unhandled in both cases.
LaunchError launch_runtime_failure(const engines::EngineLaunchError& error) {
    if (error.carries_engine_output())
        return LaunchError{LaunchError::Kind::EngineOutput, ErrorCategory::Unhandled, ModuleError::failed(error.text())};
    return launch_plain_failure(error.text());
}

// Everything the attempts need, fixed before the first one.
struct AttemptPlan {
    args_map::LaunchRecipePayload recipe;
    args_map::ArgMap map;
    // Set only when the args map refers to a local file; otherwise it stays empty and is passed on
    // that way.
    std::optional<std::string> model_file;
    EngineRuntimeKind runtime_kind = EngineRuntimeKind::Docker;
    // The same storage seen from two sides: node_root is the path on this host, engine_root the
    // path inside the container. Both come from stage_model.
    fsys::path node_root;
    std::string engine_root;
    std::string image_to_run;
    std::string health_path;
    // Stays empty for Docker.
    std::vector<std::string> process_words;
    std::chrono::milliseconds served_model_timeout = kServedModelTimeout;
};

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

// Called anew for each attempt, because the port is rendered into the arguments and the workload
// id changes. The plan is only read, so one attempt cannot alter the next.
engines::EngineLaunchRequest build_request(const AttemptPlan& plan, std::uint16_t port, std::string workload_id) {
    const auto& recipe = plan.recipe;
    args_map::MappedArguments mapped = args_map::render_mapped_arguments(
        plan.map, recipe.recipe_params, recipe.model.hf_repo, plan.model_file, port, recipe.gpu_ids.size());
    // Parameters without a mapping are only logged; the launch goes on without them.
    const std::vector<std::string> unmapped = args_map::unmapped_recipe_params(recipe.recipe_params, plan.map);
    if (!unmapped.empty())
        CRVN_WARN(kLogTarget, "recipe params without an args_map entry were not emitted",
                  {"params", join_names(unmapped)});
    // Appended before the scaling, so memory fractions given as fixed arguments pass through it as
    // well.
    args_map::append_fixed_args(mapped.args, recipe.fixed_args);
    args_map::scale_memory_fraction_args(mapped.args, recipe.vram);
    // A host process cannot see the container path: it reads the cache where
    // this node keeps it.
    const std::string hf_home =
        plan.runtime_kind == EngineRuntimeKind::Process ? plan.node_root.string() : plan.engine_root;

    engines::EngineLaunchRequest request;
    request.name = std::move(workload_id);
    request.engine = recipe.engine.name.value_or("");
    request.engine_image = recipe.engine.docker_image;
    request.image = plan.image_to_run;
    request.gpu_ids = recipe.gpu_ids;
    request.env = args_map::build_engine_env(hf_home, mapped.env, recipe.engine_actions, plan.runtime_kind,
                                             recipe.engine, recipe.vram);
    // The process command's words must come first, since the mapped arguments are appended to
    // them. Under Docker the list holds the mapped arguments alone.
    if (plan.runtime_kind == EngineRuntimeKind::Process) request.args = plan.process_words;
    request.args.insert(request.args.end(), mapped.args.begin(), mapped.args.end());
    // Host path first, then container path: roots /srv/models and /models give
    // "/srv/models:/models".
    request.bind = fmt::format("{}:{}", plan.node_root.string(), plan.engine_root);
    request.health_path = plan.health_path;
    request.ready_timeout = kEngineReadyTimeout;
    request.port = port;
    return request;
}

asio::awaitable<std::optional<std::string>> ask_served_model(std::string host, std::uint16_t port,
                                                             std::chrono::milliseconds timeout) {
    const std::string url = host.find(':') != std::string::npos ? fmt::format("http://[{}]:{}/v1/models", host, port)
                                                                : fmt::format("http://{}:{}/v1/models", host, port);
    auto location = http::parse_url(url);
    if (!location) co_return std::nullopt;
    http::Request request{.method = "GET", .address = location->address, .target = location->target};
    http::Options options{.deadline = timeout, .max_response_bytes = kModelsResponseLimit};
    auto sending = http::send(std::move(request), std::move(options));
    auto answer = co_await std::move(sending);
    // Every failure here ends as "unknown", never as an error: the engine is already running, and
    // its launch succeeds without a model name.
    if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
    co_return served_model_id(answer->body);
}

// The attempts, the route, the registry and the served-model question. Runs
// detached, so it always ends what it started; the receiver may be gone by
// then.
asio::awaitable<void> run_attempts(AttemptPlan plan, std::unique_ptr<engines::EngineRuntime> runtime,
                                   std::shared_ptr<const ModuleContext> context,
                                   rt::OneshotSender<LaunchOutcome> reply) {
    // The lambdas hold references, which is sound because reply and finish live in this
    // coroutine's frame as long as they do.
    auto finish = [&reply](LaunchOutcome outcome) { (void)reply.send(std::move(outcome)); };
    auto fail = [&finish](std::string text) { finish(std::unexpected(launch_plain_failure(std::move(text)))); };
    // Wider than a port, so that one past 65535 is 65536 and ends the search instead of wrapping
    // to port 0.
    std::uint32_t search_start = kFirstHostPort;
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        auto search = [search_start] { return find_free_host_port_blocking(search_start); };
        auto searching = rt::spawn_blocking(std::move(search));
        auto found = co_await std::move(searching);
        // Two layers: the outer error means the blocking job itself failed, the inner empty value
        // means it ran and found no port.
        if (!found) co_return fail(found.error().message);
        if (!*found) co_return fail(std::string(kNoFreeHostPort));
        // The probe has closed its socket by now, so another process can take the port before the
        // engine binds it. That gap is why a port conflict is retried below.
        const std::uint16_t port = **found;

        // Read anew in each attempt, so a retry normally gets another name than the attempt that
        // lost its port. A clock before 1970 counts as 0; a recipe "demo" gives for example
        // "demo-1700000000000".
        const std::string workload_id =
            fmt::format("{}-{}", plan.recipe.name, std::max<std::int64_t>(0, context->clock->unix_millis()));
        engines::EngineLaunchRequest request = build_request(plan, port, workload_id);

        // The root comes from the node's own configuration; it still passes
        // the path policy every bind-mount source passes.
        auto check = [root = plan.node_root.string()] { return host_paths::host_path_value_parse(root); };
        auto checking = rt::spawn_blocking(std::move(check));
        auto checked = co_await std::move(checking);
        if (!checked) co_return fail(checked.error().message);
        if (!*checked) co_return fail(std::move(checked->error()));

        // launch() takes the request by move, while engine_launch_record needs it after a success,
        // hence the copy.
        engines::EngineLaunchRequest kept = request;
        auto launching = runtime->launch(std::move(request), context);
        auto launched = co_await std::move(launching);
        if (!launched) {
            // Only a port conflict is worth another round, since another port can cure it; any
            // other failure ends the launch at once.
            if (!launched.error().is_port_conflict())
                co_return finish(std::unexpected(launch_runtime_failure(launched.error())));
            // The last attempt reports the conflict here instead of starting a search whose port
            // would never be used.
            if (attempt + 1 == kLaunchAttempts) co_return fail(std::string(engines::kHostPortConflict));
            CRVN_INFO(kLogTarget, "host port taken at engine start; searching again", {"port", port});
            // Continue past the refused port. The probe found it free once and might do so again,
            // so starting over could spend every attempt on the same number.
            search_start = std::uint32_t{port} + 1;
            continue;
        }

        // Recorded before the served-model question, so the record does not wait for an engine
        // that is slow to answer.
        engines::engine_launch_record(kept, *launched);
        auto asking = ask_served_model(launched->host, port, plan.served_model_timeout);
        std::optional<std::string> served = co_await std::move(asking);

        bj::object result;
        result["workloadId"] = launched->workload_id;
        // Same value as workloadId, for a host process too.
        result["dockerContainerId"] = launched->workload_id;
        result["apiPort"] = port;
        // Null when the engine gave no usable answer; the key is present either way.
        result["servedModelName"] = served ? bj::value(*served) : bj::value(nullptr);
        result["engineHost"] = launched->host;
        co_return finish(std::move(result));
    }
    fail(std::string(engines::kHostPortConflict));
}

}  // namespace

std::optional<std::uint16_t> find_free_host_port_blocking(std::uint32_t start) {
    // The end is exclusive and capped at 65535. A start at or above the cap skips the loop and
    // gives no port.
    const std::uint32_t end = std::min<std::uint32_t>(start + kHostPortSearchSpan, 65535);
    for (std::uint32_t port = start; port < end; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A failed socket call says nothing about this port, and the next one would probably fail
        // too, so the whole search stops.
        if (fd < 0) return std::nullopt;
        // Lets a port count as free while old connections on it are still in TIME_WAIT; a socket
        // that is listening on it still makes the probe fail on Linux.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Bound to all IPv4 addresses, so a listener on just one of them already rules the port
        // out.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // Both calls must succeed: with address reuse, bind alone can pass on a port that another
        // socket also holds.
        const bool bound =
            ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
        ::close(fd);
        if (bound) return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

std::expected<void, std::string> check_models_cache(const fsys::path& manifest_path) {
    const std::string root = cache::model_cache_paths_current(manifest_path).primary.host_path;
    std::error_code ec;
    if (!fsys::exists(root, ec))
        return std::unexpected(
            fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.", root));
    // Opening the listing tests read permission, which the existence check does not: a directory
    // can be visible and still refuse to be listed.
    fsys::directory_iterator listing(root, ec);
    if (ec) return std::unexpected(fmt::format("Models cache \"{}\" is not readable by the worker.", root));
    const std::optional<std::uint64_t> usable = cache::cache_usable_bytes(root);
    // An amount that cannot be determined is refused just like zero.
    if (!usable || *usable == 0)
        return std::unexpected(
            fmt::format("Models cache \"{}\" has no usable space. Corvane keeps 100 MiB free for the OS.", root));
    return {};
}

// Takes the id of the first entry only: {"data":[{"id":"a"},{"id":"b"}]} gives "a". Any other
// shape gives nothing, because the body comes from the engine and may hold anything.
std::optional<std::string> served_model_id(std::string_view body) {
    std::error_code ec;
    const bj::value parsed = bj::parse(body, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    const bj::value* data = parsed.as_object().if_contains("data");
    // The empty test has to come before front(), which is undefined on an empty array.
    if (data == nullptr || !data->is_array() || data->as_array().empty()) return std::nullopt;
    const bj::value& first = data->as_array().front();
    if (!first.is_object()) return std::nullopt;
    const bj::value* id = first.as_object().if_contains("id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return std::string(id->as_string());
}

asio::awaitable<ModuleResult> launch_recipe(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    auto launching = launch_recipe(std::move(payload), std::move(context), LaunchSeams{});
    co_return co_await std::move(launching);
}

asio::awaitable<LaunchRecipeOutcome> launch_recipe_outcome(bj::value payload,
                                                         std::shared_ptr<const ModuleContext> context,
                                                         LaunchSeams seams) {
    auto refuse = [](std::string reason) -> LaunchRecipeOutcome {
        return std::unexpected(
            LaunchError{LaunchError::Kind::Plain, ErrorCategory::Unhandled, ModuleError::bad_payload(std::move(reason))});
    };
    // Refusals up to the failure-pattern check are bad payloads and return before the node's
    // activity starts.
    auto decoded = args_map::decode_launch_recipe_payload(json::Input(payload));
    if (!decoded) co_return refuse(decoded.error().message());
    AttemptPlan plan;
    plan.recipe = std::move(*decoded);
    plan.served_model_timeout = seams.served_model_timeout;
    // Refers into the plan, so it must not be used once the plan has been moved into run_attempts.
    const args_map::LaunchRecipePayload& recipe = plan.recipe;
    if (auto valid = args_map::validate_failure_patterns(recipe.engine.failure_patterns); !valid)
        co_return refuse(std::move(valid.error()));

    // From here on every way out, a dropped command included, ends the
    // node's activity.
    ModelActivityScope activity(*context);
    auto fail = [](std::string text) -> LaunchRecipeOutcome { return std::unexpected(launch_plain_failure(std::move(text))); };
    auto fail_infrastructure = [](ErrorCategory category, std::string text) -> LaunchRecipeOutcome {
        return std::unexpected(launch_infrastructure_failure(category, std::move(text)));
    };

    // Runs before any transfer, so a missing, unreadable or full cache is reported without
    // downloading first.
    auto check = [path = context->manifest_path] { return check_models_cache(path); };
    auto preflight = rt::spawn_blocking(std::move(check));
    auto checked = co_await std::move(preflight);
    if (!checked) co_return fail_infrastructure(ErrorCategory::StorageDisk, checked.error().message);
    if (!*checked) co_return fail_infrastructure(ErrorCategory::StorageDisk, std::move(checked->error()));

    // Also ahead of the staging: an engine without a usable map fails before the model is fetched.
    // This is the recipe's fault, hence a plain failure.
    std::optional<args_map::ArgMap> map = args_map::parse_args_map(recipe.engine.args_map);
    if (!map)
        co_return fail(
            fmt::format("Engine \"{}\" is missing args_map configuration.", recipe.engine.name.value_or("")));
    plan.map = std::move(*map);
    const std::optional<args_map::HealthCheckConfig> health = args_map::parse_health_check(recipe.engine.health_check);
    // Engines without a usable health check are probed at /health.
    plan.health_path = health ? health->path : std::string("/health");

    StageModelRequest staging;
    staging.model = recipe.model;
    staging.hf_token = recipe.hf_token;
    staging.source_plan = recipe.source_plan;
    staging.context = context;
    auto staging_op = stage_model(std::move(staging));
    auto staged = co_await std::move(staging_op);
    if (!staged) co_return fail_infrastructure(ErrorCategory::ModelTransfer, std::move(staged.error()));
    plan.node_root = staged->node_root;
    plan.engine_root = staged->engine_root;

    engines::EngineRuntimeSeams runtime_seams = std::move(seams.runtime);
    // A kind already set in the seams wins over the node's configured one.
    if (!runtime_seams.kind) runtime_seams.kind = context->engine_runtime;
    runtime_seams.requested_image = recipe.engine.docker_image;
    auto creating = engines::engine_runtime_create(std::move(runtime_seams));
    auto created = co_await std::move(creating);
    // Making the runtime connects to Docker or checks the configured
    // process engine: the worker's set-up either way, never the recipe's.
    if (!created) co_return fail_infrastructure(ErrorCategory::Docker, std::move(created.error()));
    std::unique_ptr<engines::EngineRuntime> runtime = std::move(*created);

    if (runtime->name() == "docker") {
        plan.runtime_kind = EngineRuntimeKind::Docker;
        auto pulling = stage_engine_image(recipe.engine.docker_image, recipe.engine.source, std::nullopt, context);
        auto image = co_await std::move(pulling);
        if (!image) co_return fail_infrastructure(ErrorCategory::Docker, std::move(image.error()));
        // The name the staging step returned is what gets run; the request still carries the
        // recipe's own image beside it as engine_image.
        plan.image_to_run = std::move(*image);
    } else {
        // The baked engine was checked against dockerImage when the runtime
        // was made.
        plan.runtime_kind = EngineRuntimeKind::Process;
        plan.image_to_run = recipe.engine.docker_image;
        plan.process_words = args_map::process_argv(recipe.engine.process_command);
    }

    announce_stage_phase(*context, kLaunchingPhase, "", recipe.model.hf_repo, recipe.engine.docker_image, std::nullopt);

    // Placed after staging and the choice of runtime, because the lookup needs both roots and the
    // runtime kind to name the file as the engine will see it.
    if (args_map::args_map_uses_local_file(plan.map)) {
        auto resolve = [model = recipe.model, root = plan.node_root, engine = plan.engine_root,
                        kind = plan.runtime_kind] {
            return args_map::resolve_gguf_model_file(model, root, engine, kind);
        };
        auto resolving = rt::spawn_blocking(std::move(resolve));
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return fail(resolved.error().message);
        if (!*resolved) co_return fail(std::move(resolved->error()));
        plan.model_file = std::move(**resolved);
    }

    // The attempts run detached so that a caller dropped while waiting does not cut them off
    // between starting an engine and recording it. They own all they use: the plan and runtime are
    // moved in, the context is shared.
    auto [reply, result] = rt::make_oneshot<LaunchOutcome>();
    asio::any_io_executor executor = context->executor;
    // A context without an executor falls back to the one this coroutine runs on.
    if (!executor) executor = co_await asio::this_coro::executor;
    rt::spawn_detached(executor, run_attempts(std::move(plan), std::move(runtime), context, std::move(reply)));
    auto receiving = result.recv();
    auto received = co_await std::move(receiving);
    // Nothing received means the attempts ended without sending, for instance through an
    // exception, so the caller gets an error instead of waiting forever.
    if (!received) co_return fail("engine launch task ended without a result");
    if (!*received) co_return std::unexpected(std::move(received->error()));
    co_return bj::value(std::move(**received));
}

asio::awaitable<ModuleResult> launch_recipe(bj::value payload, std::shared_ptr<const ModuleContext> context,
                                            LaunchSeams seams) {
    auto launching = launch_recipe_outcome(std::move(payload), std::move(context), std::move(seams));
    LaunchRecipeOutcome launched = co_await std::move(launching);
    // The kind and category are dropped here; callers that need them use launch_recipe_outcome.
    if (!launched) co_return std::unexpected(std::move(launched.error().error));
    co_return std::move(*launched);
}

}  // namespace corvane::staging
