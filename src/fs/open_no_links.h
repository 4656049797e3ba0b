// Opening a path that others can write without following any symbolic link
// on the way, so a component swapped for a link between a check of the path
// and its open makes the open fail instead of leading elsewhere.
//
// Blocking: file I/O.
#pragma once

#include <string>

namespace corvane::fs {

// openat, retried while a signal interrupts it; -1 with errno set.
int openat_retrying(int dir_fd, const char* name, int flags);

// Opens the absolute `path` with `flags` (O_NOFOLLOW added for the last
// component) with no link anywhere on it: openat2 with RESOLVE_NO_SYMLINKS,
// else the walk below. A ".." component fails with EXDEV, a relative path
// with EINVAL. The descriptor, or -1 with errno set.
int open_no_links(const std::string& path, int flags);

// The walk used where openat2 is refused (kernels before 5.6, seccomp
// filters): every directory on the way opened from "/" with
// O_DIRECTORY|O_NOFOLLOW, the last component with `flags`|O_NOFOLLOW; empty
// components (doubled and trailing separators) are skipped.
int open_no_links_by_component(const std::string& path, int flags);

}  // namespace corvane::fs
