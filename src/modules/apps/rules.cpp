/*
 * Turns the JSON payloads of the apps commands into typed records and holds the checks and helpers
 * those commands share. The decoders work alike: a default record is bound field by field to JSON
 * keys, the reader fills it, and the record or the error comes back as one result. They look at
 * presence and type alone, so a decoded name or data subdirectory has not yet met the naming or
 * path rule; a command has to call those checks itself. Nothing here keeps state between calls,
 * and failures travel as ModuleError values.
 */
#include "modules/apps/rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "fs/path_within.h"
#include "json/decode.h"
#include "modules/cache/hub.h"
#include "modules/host_paths/paths.h"
#include "rt/blocking.h"

namespace corvane::apps {

namespace bj = boost::json;
using json::into;
using json::into_optional;
using json::Presence;
using json::read_string;

namespace {

// Gives array reading the one-argument form the field bindings take, so the required extraHosts
// and the optional command share one reader.
std::expected<std::vector<std::string>, json::Error> read_strings(json::Input in) {
    return json::read_array(in, read_string);
}

std::expected<std::map<std::string, std::string>, json::Error> read_env(json::Input in) {
    return json::read_map(in, read_string);
}

}  // namespace

std::expected<PreflightPayload, ModuleError> decode_preflight_payload(const bj::value& payload) {
    PreflightPayload p;
    // The order of the entries is part of the format: with positional set, a payload may also be
    // an array, matched to this list by place. Moving or inserting an entry changes what existing
    // array payloads mean, even though object payloads still decode.
    auto error = json::read_record(
        payload, {.name = "PreflightPayload", .positional = true},
        {{"dataSubdir", Presence::required, into(p.data_subdir, read_string)},
         {"hostPort", Presence::required, into(p.host_port, json::read_u16)},
         {"minFreeBytes", Presence::required, into(p.min_free_bytes, json::read_u64)},
         {"minMemoryBytes", Presence::required, into(p.min_memory_bytes, json::read_u64)},
         {"proxyBaseUrl", Presence::required, into(p.proxy_base_url, read_string)},
         {"kernelIncompatibleFrom", Presence::optional, into_optional(p.kernel_incompatible_from, read_string)},
         {"kernelIncompatibleReason", Presence::optional, into_optional(p.kernel_incompatible_reason, read_string)}});
    // The reader's result is held in a variable first because the entries write into p: p may be
    // moved out only once reading has finished.
    return decoded_payload(std::move(error), std::move(p));
}

std::expected<PullPayload, ModuleError> decode_pull_payload(const bj::value& payload) {
    PullPayload p;
    auto error = json::read_record(payload, {.name = "PullPayload", .positional = true},
                                   {{"image", Presence::required, into(p.image, read_string)}});
    return decoded_payload(std::move(error), std::move(p));
}

std::expected<LaunchPayload, ModuleError> decode_launch_payload(const bj::value& payload) {
    LaunchPayload p;
    // The optional fields are not checked against each other: a hostPort without a containerPort
    // still decodes. Some of them sit between required ones, so an array payload has to respect
    // their places too.
    auto error =
        json::read_record(payload, {.name = "LaunchPayload", .positional = true},
                          {{"name", Presence::required, into(p.name, read_string)},
                           {"image", Presence::required, into(p.image, read_string)},
                           {"hostPort", Presence::optional, into_optional(p.host_port, json::read_u16)},
                           {"containerPort", Presence::optional, into_optional(p.container_port, json::read_u16)},
                           {"network", Presence::optional, into_optional(p.network, read_string)},
                           {"networkAlias", Presence::optional, into_optional(p.network_alias, read_string)},
                           {"dataSubdir", Presence::required, into(p.data_subdir, read_string)},
                           {"containerDataPath", Presence::required, into(p.container_data_path, read_string)},
                           {"env", Presence::required, into(p.env, read_env)},
                           {"extraHosts", Presence::required, into(p.extra_hosts, read_strings)},
                           {"restartPolicy", Presence::required, into(p.restart_policy, read_string)},
                           {"command", Presence::optional, into_optional(p.command, read_strings)}});
    return decoded_payload(std::move(error), std::move(p));
}

std::expected<NetworkPayload, ModuleError> decode_network_payload(const bj::value& payload) {
    NetworkPayload p;
    auto error = json::read_record(payload, {.name = "NetworkPayload", .positional = true},
                                   {{"network", Presence::required, into(p.network, read_string)}});
    return decoded_payload(std::move(error), std::move(p));
}

std::expected<PurgePayload, ModuleError> decode_purge_payload(const bj::value& payload) {
    PurgePayload p;
    auto error = json::read_record(payload, {.name = "PurgePayload", .positional = true},
                                   {{"dataSubdir", Presence::required, into(p.data_subdir, read_string)}});
    return decoded_payload(std::move(error), std::move(p));
}

std::expected<void, ModuleError> app_name_check(std::string_view name) {
    // Only this local view loses its slashes. Docker reports container names with a leading "/",
    // so both spellings are accepted, but the caller's name keeps whatever it had.
    std::string_view bare = name;
    while (bare.starts_with('/')) bare.remove_prefix(1);
    // The size must exceed the prefix, so the bare nine-byte "crvn-app-" is refused while
    // "/crvn-app-x" passes with ten bytes left. What follows the prefix is not examined.
    if (bare.size() > kAppNamePrefix.size() && bare.starts_with(kAppNamePrefix)) return {};
    return std::unexpected(
        ModuleError::bad_payload(fmt::format("refusing to launch {}: a companion app container must be named {}<slug>",
                                             text::utf8_lossy(name), kAppNamePrefix)));
}

std::expected<void, ModuleError> app_data_subdir_check(std::string_view data_subdir) {
    // Has to accompany the prefix test below, which compares text only and would by itself accept
    // "apps/../x".
    if (auto canonical = cache::validate_canonical_relative_path(data_subdir, "dataSubdir"); !canonical)
        return std::unexpected(ModuleError::bad_payload(std::move(canonical.error())));
    // "apps/" is five bytes and fails the length test, "apps/x" is six and passes. Without that
    // test the directory above all the applications would count as one application's data.
    if (!data_subdir.starts_with(kDataSubdirPrefix) || data_subdir.size() < kDataSubdirPrefix.size() + 1) {
        return std::unexpected(ModuleError::bad_payload(fmt::format("invalid dataSubdir {}: expected a path under {}",
                                                                    text::utf8_lossy(data_subdir), kDataSubdirPrefix)));
    }
    // The directory ends up in a "source:destination" bind whose source is
    // read back trimmed: a ':' would let Docker split it elsewhere (mounting
    // the whole apps root, say) and surrounding white space would bind a
    // sibling of the directory the launch prepared.
    if (data_subdir.find(':') != std::string_view::npos || text::trim(data_subdir) != data_subdir) {
        return std::unexpected(ModuleError::bad_payload(
            fmt::format("invalid dataSubdir {}: a bind source cannot hold ':' or surrounding white space",
                        text::utf8_lossy(data_subdir))));
    }
    return {};
}

boost::asio::awaitable<std::expected<docker_api::SharedDockerClient, ModuleError>> apps_docker_connect() {
    auto connecting = docker_api::docker_client_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(ModuleError::capability_unavailable(std::move(client.error().text)));
    co_return std::move(*client);
}

// For messages only: rounding hides small amounts, so 52428800 bytes (50 MiB) gives "0.0 GiB".
// Compare the byte counts, not these texts.
std::string format_gib(std::uint64_t bytes) {
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(1ull << 30));
}

// Only the roots are resolved here; a candidate still holding symbolic links or ".." would be
// compared as written. With no roots, or none that resolve, the answer is false.
bool path_within_roots(const std::filesystem::path& candidate, std::span<const std::filesystem::path> roots) {
    for (const auto& root : roots) {
        auto canonical = host_paths::canonical_path_blocking(root.string());
        if (!canonical) continue;
        if (fs::is_within(candidate.native(), *canonical)) return true;
    }
    return false;
}

std::string manifest_data_root(const manifest::Manifest& manifest) {
    // Copied into a string of its own, so the result stays valid after the manifest is gone.
    return std::string(text::trim(manifest.data_root));
}

boost::asio::awaitable<std::expected<manifest::Manifest, ModuleError>> load_manifest(
    const std::filesystem::path& manifest_path) {
    // The job owns a copy of the path because it runs on another thread. That copy is made only
    // when the coroutine starts, at its first await, so the caller's path must live until then.
    auto job = [path = manifest_path]() -> std::expected<manifest::Manifest, ModuleError> {
        auto loaded = manifest::manifest_load_or_message(path);
        if (!loaded) return std::unexpected(ModuleError::failed(std::move(loaded.error())));
        return std::move(*loaded);
    };
    auto loading = rt::blocking(std::move(job), module_error_from_join);
    co_return co_await std::move(loading);
}

}  // namespace corvane::apps
