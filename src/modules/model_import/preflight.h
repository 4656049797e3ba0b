// The import preflight: decides what an import of one host folder would be (a
// hub cache, one hub repository, or raw weights), refuses folders that are
// unsafe or out of bounds, and lists every importable unit with its identity,
// size and available modes. It only reads the file system.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/manifest.h"
#include "modules/model_import/import_plan.h"
#include "modules/model_import/probe_response.h"
#include "modules/model_import/source_walk.h"

namespace corvane::model_import {

inline constexpr std::size_t kMaxHubRepositories = 512;
inline constexpr std::size_t kMaxImportUnits = 2048;
inline constexpr std::size_t kMaxSlugBytes = 64;

struct PreflightResult {
    ProbeModelFolderResponse response;
    // One per repository, in the order of response.repositories.
    std::vector<ImportPlan> plans;
};

// The node's cache folders as the import sees them.
struct CacheRoots {
    std::string primary;
    // Read-only cache disks other than the primary, in manifest order.
    std::vector<std::string> referenced;
    // Every configured cache root other than the primary, read-only or
    // writable, in root order.
    std::vector<std::string> others;
    // The shared origin's folder when it is a mounted path.
    std::optional<std::string> shared_origin;
};

// "path is required", "path must be absolute" or
// "path traversal ('..') is not allowed".
std::expected<void, std::string> validate_requested_path(std::string_view path);

// The slug proposed for a raw-weights folder: its last component, lower-cased,
// with runs of other characters folded into "-", at most 64 characters,
// "model" when nothing is left.
std::string suggest_import_slug(std::string_view path);

// Blocking: reads the worker local state and resolves the cache layout.
CacheRoots resolve_cache_roots(const std::optional<manifest::Manifest>& manifest);

// Whether `candidate` (canonical) is the canonical `root` or lies below it; a
// root that does not resolve never matches.
// Blocking: canonicalises the root.
bool browse_root_contains(std::string_view candidate, const std::string& root);

struct OwnershipVerdict {
    SourceOwnership ownership = SourceOwnership::External;
    bool allowed = false;
};

// Blocking: canonicalises the referenced and shared-origin folders.
OwnershipVerdict classify_source_ownership(const CacheRoots& roots, std::string_view source,
                                           std::string_view canonical_primary);

// A folder the import or the clean-up may act on lies apart from the managed
// caches: it is not the primary cache folder, it is not at or below the
// primary hub (where a move onto itself would end in removing the published
// repository), and it holds none of the primary folder, the hub, another
// cache root or the shared origin (a move or a clean-up of it would take them
// along). Folders are compared by device and inode, walking up by "..", so a
// symlinked hub or a cache reached through a bind mount is recognised too.
// `source` and `primary` are canonical. The folders are returned for the
// walks of the source, which refuse to meet one of them below it (a cache
// bound into the source by a mount has no other trace).
// Blocking: resolves and opens the cache folders.
std::expected<std::vector<GuardedFolder>, std::string> check_apart_from_primary_cache(const std::string& source,
                                                                                      const std::string& primary,
                                                                                      const CacheRoots& roots);

// Whether a directory lists an entry named "models--...". Missing: false; a
// link to a directory: refused.
// Blocking: reads the directory.
std::expected<bool, std::string> dir_has_hub_repository(const std::string& dir, const CancelCheck& cancel);

// Whether an entry named "models--..." of a hub listing is one a preflight
// would have listed or refused: a link, or a directory holding a usable
// snapshot. Other entries (files such as a stray ".crvn.lock", a repository
// whose download never finished) the preflight passes over, so the checks
// that compare a folder with its probe pass over them too. A missing entry
// counts as none.
// Blocking: reads the entry and its refs.
std::expected<bool, IoError> hub_listing_entry_counts(const std::string& path);

struct HubRepositoryDir {
    std::string hf_repo;
    std::string revision;
    std::string path;
};

// Blocking: reads the repository's refs.
std::expected<HubRepositoryDir, std::string> validate_hub_repository_dir(const std::string& path);

// Blocking: walks the folder and reads the manifest's cache folders.
std::expected<PreflightResult, std::string> import_preflight(std::string_view path,
                                                             const std::optional<manifest::Manifest>& manifest,
                                                             const CancelCheck& cancel);

}  // namespace corvane::model_import
