// Where the node lock lives and whether this process holds it; below the
// start-up code so the command modules can ask too.
#pragma once

#include <filesystem>

namespace corvane {

inline constexpr const char* kNodeLockPath = "/run/lock/corvane-worker.lock";

inline std::filesystem::path node_lock_path() { return kNodeLockPath; }

// Whether this process holds the node lock at `path`: the file names this
// process and a second descriptor of it cannot take the lock. Any failure
// answers false. Blocking: file I/O and flock(2).
bool node_lock_owned(const std::filesystem::path& path = node_lock_path());

}  // namespace corvane
