/*
 * Finds Hugging Face hub caches outside the worker's own roots and describes each as a JSON
 * record. scan_model_caches moves the work to a blocking job, which gathers the candidate places
 * and then filters them: each is made canonical, checked against the browse policy, recognised as
 * a root or a hub, and compared with the managed roots and those already seen. The size walk and
 * the write probe come last, for caches that hold at least one snapshot.
 */
#include "modules/staging/hf_cache_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "base/text.h"
#include "base/utf8.h"
#include "config.h"
#include "fs/file_io.h"
#include "fs/identity.h"
#include "modules/cache/hub.h"
#include "modules/cache/inventory.h"
#include "modules/cache/status.h"
#include "modules/host_paths/browse_scope.h"
#include "modules/host_paths/paths.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kFolderPrefix = "models--";

// A path that cannot be resolved, such as one that does not exist, is kept as written, so it can
// still be compared by its text.
std::string canonical_or_written(const std::string& path) {
    auto canonical = fs::canonical_path_blocking(path);
    return canonical ? std::move(*canonical) : path;
}

bool allowed(const std::string& path) {
    return host_paths::browse_scope_verdict(path).kind == host_paths::VerdictKind::Selectable;
}

bool same_components(const std::string& a, const std::string& b) {
    return host_paths::components(a) == host_paths::components(b);
}

// A cache root as the comparisons see it: its path text, and the device and
// inode of the root and of its hub where they can be looked at, so that a
// root reached through a link or a bind mount, or whose hub is a link to
// another root's hub, is the same cache.
struct SeenRoot {
    std::string path;
    std::optional<fs::FileIdentity> root;
    std::optional<fs::FileIdentity> hub;
};

SeenRoot seen_root(std::string path) {
    SeenRoot seen{std::move(path), std::nullopt, std::nullopt};
    seen.root = fs::identity_of(seen.path);
    seen.hub = fs::identity_of(cache::hf_hub_dir(seen.path).string());
    return seen;
}

// Identity decides when both roots could be looked at: the same root matches, and so do different
// roots whose hubs are one directory. If either root has no identity, the path components decide
// alone.
bool same_cache(const SeenRoot& a, const SeenRoot& b) {
    if (a.root && b.root) return *a.root == *b.root || (a.hub && b.hub && *a.hub == *b.hub);
    return same_components(a.path, b.path);
}

// Listable and holding at least one entry, of any kind, named "models--...".
bool looks_like_hub(const fsys::path& dir) {
    const auto names = fs::directory_entry_names(dir);
    if (!names) return false;
    return std::any_of(names->begin(), names->end(), [](const auto& n) { return n.starts_with(kFolderPrefix); });
}

std::uint32_t owner_uid(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_uid;
}

}  // namespace

std::vector<std::string> hf_cache_places_blocking(const fsys::path& home) {
    std::vector<std::string> places{"/root/.cache/huggingface", cache::kDefaultCacheHostPath};

    std::vector<fsys::path> users;
    if (DIR* listing = ::opendir(home.c_str())) {
        std::size_t listed = 0;
        while (listed < kHomeEntriesScanned) {
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) break;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The cap counts entries read, not users kept: a name that is not UTF-8 uses up a
            // place, while "." and ".." do not.
            ++listed;
            // A name that is not text cannot be reported, so it is not scanned.
            if (!text::is_valid_utf8(name)) continue;
            users.push_back(home / name / ".cache" / "huggingface");
        }
        ::closedir(listing);
    }
    // Component by component, whatever order the listing gave.
    std::sort(users.begin(), users.end());
    for (auto& user : users) places.push_back(user.string());

    // HF_HUB_CACHE conventionally names a hub and HF_HOME a root, so the scan has to recognise
    // both forms.
    for (const char* variable : {"HF_HOME", "HF_HUB_CACHE"})
        if (auto value = main_env_nonempty(variable)) places.push_back(std::move(*value));
    return places;
}

bj::object hf_cache_scan_blocking(const cache::ModelCachePaths& paths, const std::vector<std::string>& places) {
    // Managed roots are made canonical just as the candidates are, so that a comparison by text
    // sees both in the same form.
    std::vector<SeenRoot> managed{seen_root(canonical_or_written(paths.primary.host_path))};
    if (paths.shared_origin)
        if (const auto* origin = std::get_if<manifest::PathOrigin>(&*paths.shared_origin))
            managed.push_back(seen_root(canonical_or_written(origin->host_path)));
    for (const auto& root : paths.roots) managed.push_back(seen_root(canonical_or_written(root.host_path)));

    std::vector<SeenRoot> recorded;
    bj::array caches;
    for (const auto& written : places) {
        if (caches.size() >= kCacheScanRecordLimit) break;
        const std::string place = canonical_or_written(written);
        std::error_code ec;
        if (!allowed(place) || !fsys::is_directory(place, ec)) continue;

        std::string root;
        // A place may be a root or a hub. With models--a in /data/hf/hub, the place /data/hf
        // passes the first test and is the root itself; the place /data/hf/hub passes the second
        // and yields its parent, the same root.
        if (looks_like_hub(fsys::path(place) / "hub"))
            root = place;
        else if (looks_like_hub(place))
            root = fsys::path(place).parent_path().string();
        else
            continue;
        root = canonical_or_written(root);
        // The root may be the parent of the place checked above, and a verdict on a folder does
        // not cover the one that holds it.
        if (!allowed(root)) continue;
        SeenRoot candidate = seen_root(root);
        const auto seen = [&](const SeenRoot& other) { return same_cache(candidate, other); };
        if (std::any_of(recorded.begin(), recorded.end(), seen) || std::any_of(managed.begin(), managed.end(), seen))
            continue;
        // Recorded before the snapshots are counted, so another place leading to the same root is
        // skipped even when this one is not reported.
        recorded.push_back(std::move(candidate));

        const fsys::path hub = cache::hf_hub_dir(root);
        std::int64_t count = 0;
        for (const auto& folder : cache::list_hub_model_folders(hub))
            if (cache::hf_repo_has_snapshot(hub / folder)) ++count;
        if (count == 0) continue;

        bj::object record;
        // A Linux path may hold bytes that are not UTF-8, so the reported text can differ from the
        // path the calls below use.
        record["path"] = text::utf8_lossy(root);
        record["repoCount"] = count;
        record["totalGb"] = cache::gib_rounded(cache::cache_dir_size_bytes(hub));
        record["writable"] = cache::cache_write_probe(root);
        record["ownerUid"] = owner_uid(root);
        caches.push_back(std::move(record));
    }
    return bj::object{{"caches", std::move(caches)}};
}

asio::awaitable<ModuleResult> scan_model_caches(bj::value, std::shared_ptr<const ModuleContext> context) {
    // The job captures its own copy of the manifest path and so does not need the context on the
    // other thread.
    auto job = [manifest_path = context->manifest_path] {
        // Looking must not create the default cache root.
        const auto paths = cache::model_cache_paths_current(manifest_path, false);
        return hf_cache_scan_blocking(paths, hf_cache_places_blocking());
    };
    auto scanning = rt::spawn_blocking(std::move(job));
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(module_error_from_join(scanned.error()));
    co_return bj::value(std::move(*scanned));
}

}  // namespace corvane::staging
