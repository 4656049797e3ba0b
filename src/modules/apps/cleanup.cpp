#include "modules/apps/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/descriptor.h"
#include "fs/fd.h"
#include "modules/apps/rules.h"
#include "modules/host_paths/paths.h"
#include "rt/blocking.h"

namespace corvane::apps {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// At most this many directories below the purged one are held open at a
// time, however deep the tree: one descriptor per level ran out of
// descriptors ("Too many open files") on deep trees.
constexpr std::size_t kMaxOpenLevels = 16;

// One directory of the walk: its names as listed when it was entered.
struct Level {
    fs::UniqueFd fd;  // closed while the level is far above the deepest one
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // in the level above
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Empties the directory open at `dir`, depth first, without recursion. Only
// the deepest kMaxOpenLevels levels keep their descriptors; a level whose
// descriptor was closed is reopened through ".." of the level below it and
// must be the same directory (device and inode), else the purge stops with
// ESTALE: a directory moved meanwhile is not followed to its new place.
std::expected<void, IoError> empty_directory(int dir) {
    std::vector<Level> levels;
    auto listed = fs::directory_entry_names_at(dir);
    if (!listed) return std::unexpected(listed.error());
    levels.push_back(Level{fs::UniqueFd(), 0, 0, std::string(), std::move(*listed), 0});
    const auto fd_of = [&](std::size_t at) { return at == 0 ? dir : levels[at].fd.get(); };

    while (!levels.empty()) {
        const std::size_t depth = levels.size() - 1;
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            if (depth == 0) break;
            // The level above must be open to remove this one from it.
            if (depth - 1 > 0 && !levels[depth - 1].fd.valid()) {
                Level& above = levels[depth - 1];
                fs::UniqueFd parent(::openat(level.fd.get(), "..", kDirFlags));
                if (!parent.valid()) return std::unexpected(IoError::last_os_error());
                struct stat st {};
                if (::fstat(parent.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
                if (st.st_dev != above.device || st.st_ino != above.inode)
                    return std::unexpected(IoError::from_errno(ESTALE));
                above.fd = std::move(parent);
            }
            const std::string name = std::move(level.name);
            levels.pop_back();
            if (::unlinkat(fd_of(depth - 1), name.c_str(), AT_REMOVEDIR) != 0)
                return std::unexpected(IoError::last_os_error());
            continue;
        }
        const std::string& name = level.names[level.next++];
        const int here = fd_of(depth);
        struct stat st {};
        if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(here, name.c_str(), 0) != 0 && errno != ENOENT)
                return std::unexpected(IoError::last_os_error());
            continue;
        }
        fs::UniqueFd child(::openat(here, name.c_str(), kDirFlags));
        if (!child.valid()) return std::unexpected(IoError::last_os_error());
        struct stat opened {};
        if (::fstat(child.get(), &opened) != 0) return std::unexpected(IoError::last_os_error());
        auto names = fs::directory_entry_names_at(child.get());
        if (!names) return std::unexpected(names.error());
        Level entered{std::move(child), opened.st_dev, opened.st_ino, name, std::move(*names), 0};
        levels.push_back(std::move(entered));
        // The level that falls out of the window gives its descriptor back.
        if (levels.size() - 1 > kMaxOpenLevels) levels[levels.size() - 1 - kMaxOpenLevels].fd.reset();
    }
    return {};
}

}  // namespace

std::expected<void, IoError> purge_directory_blocking(const std::string& canonical, dev_t device, ino_t inode) {
    const host_paths::Components parts = host_paths::components(canonical);
    if (parts.empty()) return std::unexpected(IoError::from_errno(EBUSY));
    fs::UniqueFd parent(::open("/", kDirFlags));
    if (!parent.valid()) return std::unexpected(IoError::last_os_error());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        fs::UniqueFd next(::openat(parent.get(), name.c_str(), kDirFlags));
        if (!next.valid()) return std::unexpected(IoError::last_os_error());
        parent = std::move(next);
    }
    const std::string last(parts.back());
    fs::UniqueFd target(::openat(parent.get(), last.c_str(), kDirFlags));
    if (!target.valid()) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    // Not the directory that was checked: something replaced it meanwhile.
    if (st.st_dev != device || st.st_ino != inode) return std::unexpected(IoError::from_errno(ESTALE));
    if (auto emptied = empty_directory(target.get()); !emptied) return emptied;
    if (::unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

asio::awaitable<ModuleResult> app_network_remove(bj::value payload) {
    auto decoded = decode_network_payload(payload);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    if (auto named = app_name_check(decoded->network); !named) co_return std::unexpected(std::move(named.error()));
    auto connecting = apps_docker_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto removing = (*client)->remove_network(decoded->network);
    auto removed = co_await std::move(removing);
    co_return bj::value(bj::object{{"removed", removed.has_value()}});
}

asio::awaitable<ModuleResult> app_purge_data(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    auto decoded = decode_purge_payload(payload);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    if (auto subdir = app_data_subdir_check(decoded->data_subdir); !subdir)
        co_return std::unexpected(std::move(subdir.error()));
    auto loading = load_manifest(context->manifest_path);
    auto manifest = co_await std::move(loading);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    const std::string data_root = manifest_data_root(*manifest);
    if (data_root.empty())
        co_return std::unexpected(ModuleError::failed("the node manifest declares no dataRoot — nothing to purge"));

    auto purge_job = [data_root, subdir = decoded->data_subdir]() -> ModuleResult {
        const bj::value nothing = bj::object{{"ok", true}, {"removed", false}};
        const std::filesystem::path apps_root = std::filesystem::path(data_root) / kAppsDirName;
        const std::filesystem::path target = std::filesystem::path(data_root) / subdir;
        auto canonical = host_paths::canonical_path_blocking(target.string());
        if (!canonical) return nothing;
        const std::array<std::filesystem::path, 1> roots{apps_root};
        if (!path_within_roots(*canonical, roots)) {
            return std::unexpected(
                ModuleError::failed(fmt::format("refusing to purge {}: it resolves outside {}",
                                                text::utf8_lossy(*canonical), text::utf8_lossy(apps_root.string()))));
        }
        auto canonical_root = host_paths::canonical_path_blocking(apps_root.string());
        if (canonical_root && host_paths::components(*canonical_root) == host_paths::components(*canonical))
            return std::unexpected(ModuleError::failed("refusing to purge the whole apps data root"));
        const auto cannot_purge = [&](const IoError& error) {
            return std::unexpected(
                ModuleError::failed(fmt::format("cannot purge {}: {}", text::utf8_lossy(*canonical), error.text())));
        };
        // What was checked is this directory; the deletion must meet the same one.
        struct stat st {};
        if (::lstat(canonical->c_str(), &st) != 0) return cannot_purge(IoError::last_os_error());
        if (auto purged = purge_directory_blocking(*canonical, st.st_dev, st.st_ino); !purged)
            return cannot_purge(purged.error());
        return bj::value(bj::object{{"ok", true}, {"removed", true}});
    };
    auto purging = rt::blocking(std::move(purge_job), module_error_from_join);
    co_return co_await std::move(purging);
}

}  // namespace corvane::apps
