// Which directory a path names, as the kernel sees it: its device and inode.
// Texts cannot tell that two paths name one directory once a link or a bind
// mount lies on the way; identities can.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvane::fs {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names, links followed; none when it cannot be
// looked at.
// Blocking: stat(2).
std::optional<FileIdentity> identity_of(const std::string& path);

// The directory `path` names (links followed) first, then every directory
// above it reached by "..", up to the root. ".." at the top of a mount leads
// to the folder holding the mount point, so a folder seen through a bind
// mount is found above a directory even where no path text shows it. Empty
// when `path` cannot be opened as a directory; the walk stops early where a
// ".." cannot be opened, and after `max_levels` directories.
// Blocking: opens each directory.
inline constexpr std::size_t kMaxUpwardLevels = 4096;
std::vector<FileIdentity> identities_upward(const std::string& path, std::size_t max_levels = kMaxUpwardLevels);

}  // namespace corvane::fs
