// Bounded walks over a folder that is about to be imported. They never read
// file contents and never change the file system: one totals a source tree and
// checks that none of its links leaves the selected folder, one lists the
// active snapshot of a hub repository with the blobs its links lead to, and
// one tells whether a repository's blobs hold anything that snapshot does not
// use. Every function here blocks; call it from the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "fs/identity.h"
#include "modules/cache/hub.h"

namespace corvane::model_import {

inline constexpr std::size_t kMaxWalkDepth = 16;

// Passes, or fails with the caller's cancellation text, which then ends the
// walk or probe that consulted it.
using CancelCheck = std::function<std::expected<void, std::string>()>;
// The check of callers that cannot be cancelled.
CancelCheck never_cancelled();

// total + size, refused when it leaves 64 bits ("source size overflow") or
// reaches 2^53 ("source size exceeds the protocol's safe integer range").
std::expected<std::uint64_t, std::string> add_source_size(std::uint64_t total, std::uint64_t size);

// A directory a source walk must never meet (a managed cache folder seen
// through a bind mount inside the source), and the refusal it gives.
struct GuardedFolder {
    fs::FileIdentity identity;
    std::string refusal;
};

struct SourceWalkTotals {
    std::uint64_t total_bytes = 0;
    // Saturates instead of wrapping.
    std::uint64_t file_count = 0;
    bool all_on_primary_filesystem = true;
    bool has_absolute_symlink = false;
};

// Totals the tree under `root`; relative paths are formed against `root` and
// every link must resolve to a regular file inside `boundary` (the folder the
// operator selected). Link targets add to total_bytes only with
// `count_symlink_targets`. A directory below `root` that is one of `guarded`
// ends the walk with its refusal.
// Blocking: walks the tree.
std::expected<SourceWalkTotals, std::string> walk_import_source(const std::string& root, const std::string& boundary,
                                                                dev_t primary_device, bool count_symlink_targets,
                                                                const CancelCheck& cancel,
                                                                const std::vector<GuardedFolder>& guarded = {});

struct SnapshotFile {
    // "/"-separated, valid UTF-8, canonical, under the snapshot root.
    std::string relative_path;
    // The file itself, or for a link its canonical target.
    std::string source_path;
    std::uint64_t size = 0;
    bool on_primary_filesystem = false;
    // What the walk saw at source_path, so an import can open the same file
    // and refuse one swapped in since. Never part of a reply.
    dev_t device = 0;
    ino_t inode = 0;
    // For a link, its own text as the walk read it: a move publishes the
    // folder with its links, so one pointed elsewhere since is refused.
    bool is_link = false;
    std::string link_text;
};

struct SnapshotWalk {
    std::vector<SnapshotFile> files;
    std::set<std::string> symlink_targets;
    bool has_absolute_symlink = false;
    // A link resolved outside the repository folder.
    bool links_outside_root = false;
};

// Blocking: walks the snapshot.
std::expected<SnapshotWalk, std::string> walk_snapshot(const std::string& root, const std::string& boundary,
                                                       const std::string& repository_root, dev_t primary_device,
                                                       const CancelCheck& cancel);

// Whether the blobs folder holds an entry no snapshot link resolves to. A
// missing folder holds none; one that is not a real directory (a link
// included) counts as unreferenced content, so the scan never lists a folder
// outside the repository.
// Blocking: walks the blobs folder.
std::expected<bool, std::string> blobs_have_unreferenced(const std::string& blobs,
                                                         const std::set<std::string>& symlink_targets,
                                                         const CancelCheck& cancel);

}  // namespace corvane::model_import
