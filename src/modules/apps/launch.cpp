/*
 * Starts one application container in a fixed order: the payload is checked, the data directory is
 * prepared on the host, and only then is Docker asked for a network, a container and its start.
 * The directory comes before the container definition because the definition mounts the canonical
 * path that the preparation returns. The first error ends the launch. A directory or network made
 * by then stays in place, while a container that was created but would not start is removed again.
 */
#include "modules/apps/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/descriptor.h"
#include "fs/fd.h"
#include "fs/path_within.h"
#include "modules/host_paths/host_path.h"
#include "modules/host_paths/paths.h"
#include "rt/blocking.h"

namespace corvane::apps {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Matched as exact text, so "Always" is refused where "always" is accepted, and an empty policy is
// refused too.
constexpr std::array<std::string_view, 4> kRestartPolicies{"no", "always", "unless-stopped", "on-failure"};
// O_DIRECTORY makes the open fail on a plain file. O_NOFOLLOW is left out on purpose of the shared
// set: the apps root may itself be reached through a link, so the calls that must not follow one
// add the flag themselves.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Holds references to the caller's paths, so it must not outlive them. It lives for one run of
// prepare_app_data_dir_blocking and gives that walk its error messages and its single way of
// following a link.
struct Preparer {
    const std::filesystem::path& apps_root;
    const std::filesystem::path& data_dir;

    // Names the whole data directory rather than the component that failed. Paths are raw bytes on
    // Linux, so they pass through utf8_lossy before they enter a message.
    ModuleError cannot_create(const IoError& error) const {
        return ModuleError::failed(
            fmt::format("cannot create {}: {}", text::utf8_lossy(data_dir.string()), error.text()));
    }
    ModuleError outside(std::string_view resolved) const {
        return ModuleError::failed(fmt::format("refusing to bind {}: it resolves outside {}",
                                               text::utf8_lossy(resolved), text::utf8_lossy(apps_root.string())));
    }

    // The directory a link named `name` under `dir` stands for, opened, when
    // it lies inside the apps root.
    std::expected<fs::UniqueFd, ModuleError> follow_link(int dir, const std::string& name,
                                                         const std::string& root_real) const {
        // The link is resolved from where the open directory really is, not from the path that led
        // to it. With the root at /d/apps and `dir` at /d/apps/a, a link to "../b" resolves to
        // /d/apps/b and is followed, while a link to "/etc" is refused with that target in the
        // message.
        auto here = fs::descriptor_path(dir);
        if (!here) return std::unexpected(cannot_create(here.error()));
        auto resolved = host_paths::canonical_path_blocking(*here + "/" + name);
        if (!resolved) return std::unexpected(cannot_create(resolved.error()));
        // `root_real` has to be the resolved root. A canonical target compared with a root still
        // spelled through a link would look as if it lay outside.
        if (!fs::is_within(*resolved, root_real)) return std::unexpected(outside(*resolved));
        // O_NOFOLLOW guards the last component only. A parent in the resolved path could still
        // have become a link, which is why the opened descriptor is checked once more below.
        fs::UniqueFd next(::open(resolved->c_str(), kDirFlags | O_NOFOLLOW));
        if (!next.valid()) return std::unexpected(cannot_create(IoError::last_os_error()));
        // The link's target may have been swapped since it was resolved: what
        // counts is where the opened directory is.
        auto opened = fs::descriptor_path(next.get());
        if (!opened) return std::unexpected(cannot_create(opened.error()));
        if (!fs::is_within(*opened, root_real)) return std::unexpected(outside(*opened));
        return next;
    }
};

}  // namespace

bool is_restart_policy(std::string_view policy) {
    return std::find(kRestartPolicies.begin(), kRestartPolicies.end(), policy) != kRestartPolicies.end();
}

// Builds JSON and checks nothing, so the caller must have validated the payload. Options that are
// not set leave their key out, which lets Docker apply its own default.
bj::object app_container_definition(const LaunchPayload& payload, std::string_view canonical_data_dir) {
    bj::object definition;
    definition["Image"] = payload.image;
    bj::array env;
    // Docker splits each entry at its first "=", so a value may contain more of them: the name A
    // with the value b=c becomes "A=b=c".
    for (const auto& [name, value] : payload.env) env.push_back(bj::string(fmt::format("{}={}", name, value)));
    definition["Env"] = std::move(env);
    if (payload.command) definition["Cmd"] = bj::array(payload.command->begin(), payload.command->end());
    // Kept outside the branch because ExposedPorts and PortBindings must use the same key, such as
    // "80/tcp" for container port 80.
    std::optional<std::string> port_key;
    if (payload.container_port) {
        port_key = fmt::format("{}/tcp", *payload.container_port);
        definition["ExposedPorts"] = bj::object{{*port_key, bj::object{}}};
    }

    bj::object host;
    // The entry is source:destination with no third field, so the mount is writable.
    host["Binds"] = bj::array{bj::string(fmt::format("{}:{}", canonical_data_dir, payload.container_data_path))};
    // A host port without a container port publishes nothing, as there is no key to bind it to.
    // Container port 80 with host port 8080 gives "80/tcp" one binding on every IPv4 address, with
    // "8080" as a string because Docker's API expects text there.
    if (port_key && payload.host_port) {
        host["PortBindings"] = bj::object{
            {*port_key,
             bj::array{bj::object{{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(*payload.host_port)}}}}};
    }
    host["RestartPolicy"] = bj::object{{"Name", payload.restart_policy}};
    // Docker rotates the log at 10 MB and keeps three files, so one container's log takes about 30
    // MB at the most.
    host["LogConfig"] =
        bj::object{{"Type", "json-file"}, {"Config", bj::object{{"max-size", "10m"}, {"max-file", "3"}}}};
    if (payload.network) host["NetworkMode"] = *payload.network;
    if (!payload.extra_hosts.empty())
        host["ExtraHosts"] = bj::array(payload.extra_hosts.begin(), payload.extra_hosts.end());
    definition["HostConfig"] = std::move(host);

    // The endpoint is listed under the same name as NetworkMode, and stays an empty object when
    // there is no alias. With an alias, other containers on that network can find this one by it.
    if (payload.network) {
        bj::object endpoint;
        if (payload.network_alias) endpoint["Aliases"] = bj::array{bj::string(*payload.network_alias)};
        definition["NetworkingConfig"] = bj::object{{"EndpointsConfig", bj::object{{*payload.network, endpoint}}}};
    }
    return definition;
}

bj::object app_network_create_request(std::string_view network) {
    return bj::object{{"Name", network},
                      {"CheckDuplicate", false},
                      {"Driver", ""},
                      {"Internal", false},
                      {"Attachable", false},
                      {"Ingress", false},
                      {"IPAM", bj::object{{"Driver", "default"}, {"Config", bj::array{}}, {"Options", bj::object{}}}},
                      {"EnableIPv6", false},
                      {"Options", bj::object{}},
                      {"Labels", bj::object{}}};
}

// Walks down from the apps root one component at a time, and each lookup is relative to the
// directory opened just before. Renaming a parent during the walk therefore cannot divert it,
// which building and opening full paths would allow.
std::expected<void, ModuleError> prepare_app_data_dir_blocking(const std::filesystem::path& apps_root,
                                                               const std::filesystem::path& data_dir,
                                                               std::string_view data_subdir) {
    const Preparer prepare{apps_root, data_dir};
    // The data root and its "apps" directory are the node's own, named by the
    // manifest: they are created as they are, links and all.
    std::error_code ec;
    // A root that already exists is not an error here, so a repeated launch passes straight
    // through.
    std::filesystem::create_directories(apps_root, ec);
    if (ec) return std::unexpected(prepare.cannot_create(IoError::from_errno(ec.value())));
    fs::UniqueFd dir(::open(apps_root.c_str(), kDirFlags));
    if (!dir.valid()) return std::unexpected(prepare.cannot_create(IoError::last_os_error()));
    // Taken from the open descriptor, so links in the root's own path are already resolved when
    // link targets are compared with it.
    auto root_real = fs::descriptor_path(dir.get());
    if (!root_real) return std::unexpected(prepare.cannot_create(root_real.error()));
    // `dir` moves down with the walk, so a second descriptor keeps the root at hand for the
    // identity check at the end.
    fs::UniqueFd root_dir(::dup(dir.get()));
    if (!root_dir.valid()) return std::unexpected(prepare.cannot_create(IoError::last_os_error()));

    // `data_subdir` must be at least as long as the prefix, since substr throws past the end. The
    // prefix is cut off because the walk already stands in the apps root.
    const host_paths::Components parts = host_paths::components(data_subdir.substr(kDataSubdirPrefix.size()));
    for (const std::string_view part : parts) {
        const std::string name(part);
        fs::UniqueFd next(::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
        if (!next.valid() && errno == ENOENT) {
            // EEXIST means someone else, perhaps a parallel launch, made the entry after the
            // openat above. That is accepted, and the second openat decides what the entry is. The
            // umask narrows 0777 for parents; only the final directory is set to 0700.
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(prepare.cannot_create(IoError::last_os_error()));
            next.reset(::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
        }
        if (!next.valid()) {
            // Saved first, because fstatat below may overwrite errno.
            const IoError error = IoError::last_os_error();
            struct stat st {};
            // Opening a link with these flags can fail with ELOOP or ENOTDIR, and a plain file
            // gives ENOTDIR as well. Only the entry's own type tells them apart: a link goes to
            // follow_link, a file is reported with the saved error.
            const bool is_link = (error.code() == ELOOP || error.code() == ENOTDIR) &&
                                 ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(st.st_mode);
            if (!is_link) return std::unexpected(prepare.cannot_create(error));
            auto followed = prepare.follow_link(dir.get(), name, *root_real);
            if (!followed) return std::unexpected(std::move(followed.error()));
            next = std::move(*followed);
        }
        dir = std::move(next);
    }
    // A link such as "up -> .." that one app left in its own folder must not
    // hand a later launch every app's data, nor close the root to them.
    struct stat reached {};
    struct stat root {};
    if (::fstat(dir.get(), &reached) != 0 || ::fstat(root_dir.get(), &root) != 0)
        return std::unexpected(prepare.cannot_create(IoError::last_os_error()));
    // Both numbers are needed, since inode numbers repeat across file systems. A subdirectory with
    // no components also ends here, because `dir` never left the root.
    if (reached.st_dev == root.st_dev && reached.st_ino == root.st_ino)
        return std::unexpected(ModuleError::failed(std::string(kWholeAppsRootRefused)));
    // Set through the descriptor, so the mode lands on the directory just checked even if its path
    // now leads elsewhere. It is applied on each launch, to an existing directory too.
    if (::fchmod(dir.get(), 0700) != 0) {
        return std::unexpected(ModuleError::failed(
            fmt::format("cannot secure {}: {}", text::utf8_lossy(data_dir.string()), IoError::last_os_error().text())));
    }
    return {};
}

// A failed inspection counts as a missing network, so app_launch goes on to create it and the
// creation's error is the one reported.
asio::awaitable<bool> app_network_exists(docker_api::SharedDockerClient client, std::string network) {
    auto inspecting = client->inspect_network(std::move(network));
    auto inspected = co_await std::move(inspecting);
    co_return inspected.has_value();
}

asio::awaitable<ModuleResult> app_launch(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    auto decoded = decode_launch_payload(payload);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    const LaunchPayload request = std::move(*decoded);
    // Every check up to the manifest looks at the payload alone, so a request refused here has
    // changed nothing on the host.
    if (auto named = app_name_check(request.name); !named) co_return std::unexpected(std::move(named.error()));
    if (auto subdir = app_data_subdir_check(request.data_subdir); !subdir)
        co_return std::unexpected(std::move(subdir.error()));
    if (text::trim(request.container_data_path).empty())
        co_return std::unexpected(ModuleError::bad_payload("containerDataPath is required"));
    if (!is_restart_policy(request.restart_policy)) {
        co_return std::unexpected(ModuleError::bad_payload(
            fmt::format("unsupported restartPolicy {}", text::utf8_lossy(request.restart_policy))));
    }

    auto loading = load_manifest(context->manifest_path);
    auto manifest = co_await std::move(loading);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    const std::string data_root = manifest_data_root(*manifest);
    if (data_root.empty())
        co_return std::unexpected(
            ModuleError::failed("the node manifest declares no dataRoot — cannot place the app's data"));

    // Steps on the host's file system, all before Docker is asked anything.
    auto prepare_job = [data_root, subdir = request.data_subdir]() -> std::expected<std::string, ModuleError> {
        const std::filesystem::path apps_root = std::filesystem::path(data_root) / kAppsDirName;
        const std::filesystem::path data_dir = std::filesystem::path(data_root) / subdir;
        if (auto prepared = prepare_app_data_dir_blocking(apps_root, data_dir, subdir); !prepared)
            return std::unexpected(std::move(prepared.error()));
        // This resolves the path afresh, apart from the descriptor walk, and its result is what
        // Docker will mount. That is why containment and the whole-root rule are tested again on
        // it.
        auto canonical = host_paths::host_path_value_parse(data_dir.string());
        if (!canonical) return std::unexpected(ModuleError::failed(std::move(canonical.error())));
        const std::array<std::filesystem::path, 1> roots{apps_root};
        if (!path_within_roots(*canonical, roots)) {
            return std::unexpected(
                ModuleError::failed(fmt::format("refusing to bind {}: it resolves outside {}",
                                                text::utf8_lossy(*canonical), text::utf8_lossy(apps_root.string()))));
        }
        auto canonical_root = host_paths::canonical_path_blocking(apps_root.string());
        if (canonical_root && host_paths::components(*canonical_root) == host_paths::components(*canonical))
            return std::unexpected(ModuleError::failed(std::string(kWholeAppsRootRefused)));
        return std::move(*canonical);
    };
    auto preparing = rt::blocking(std::move(prepare_job), module_error_from_join);
    auto canonical_data_dir = co_await std::move(preparing);
    if (!canonical_data_dir) co_return std::unexpected(std::move(canonical_data_dir.error()));

    // Uses the checked canonical path, not the one joined from the payload, so later changes to
    // links in the joined path do not alter the mount source.
    const std::string definition = bj::serialize(app_container_definition(request, *canonical_data_dir));

    auto connecting = apps_docker_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client.error()));

    if (request.network) {
        if (auto named = app_name_check(*request.network); !named) co_return std::unexpected(std::move(named.error()));
        auto probing = app_network_exists(*client, *request.network);
        // An existing network is used as it is, without comparing its settings with the request
        // below.
        if (!co_await std::move(probing)) {
            auto creating = (*client)->create_network(bj::serialize(app_network_create_request(*request.network)));
            auto created = co_await std::move(creating);
            if (!created) {
                co_return std::unexpected(ModuleError::failed(fmt::format(
                    "cannot create the network {}: {}", text::utf8_lossy(*request.network), created.error().text)));
            }
        }
    }

    // Docker refuses a name that is already taken. The launch then ends with that error and the
    // existing container is left alone.
    auto creating = (*client)->create_container_named(request.name, definition);
    auto created = co_await std::move(creating);
    if (!created)
        co_return std::unexpected(ModuleError::failed(fmt::format("create_container: {}", created.error().text)));

    auto starting = (*client)->start_container(created->id);
    auto started = co_await std::move(starting);
    if (!started) {
        // Left in place, the container would keep its name and make the next launch fail at
        // creation. The removal's own result is dropped so that the reason for the failed start is
        // what gets reported.
        auto removing = (*client)->remove_container(created->id, true);
        (void)co_await std::move(removing);
        const std::string lower = text::to_lower_ascii(started.error().text);
        if (lower.find("address already in use") != std::string::npos ||
            lower.find("port is already allocated") != std::string::npos) {
            co_return std::unexpected(
                ModuleError::failed(fmt::format("host port {} is already in use", request.host_port.value_or(0))));
        }
        co_return std::unexpected(ModuleError::failed(fmt::format("start_container: {}", started.error().text)));
    }
    // Success means Docker accepted the start; whether the application inside works is not tested.
    co_return bj::value(bj::object{{"containerId", created->id}});
}

}  // namespace corvane::apps
