/*
 * Opens, creates, removes, flushes and hard-links entries relative to open directory descriptors,
 * one path component at a time. Removal and flushing are recursive: each lists a directory in
 * full, looks at each entry without following links, and descends through a fresh descriptor.
 * Other writers may change entries between a check and its use, so the opens repeat the no-link
 * rule, and removal counts an entry that has already gone as done. Retired directory descriptors
 * are the one piece of state shared across calls, kept in a queue behind a mutex.
 */
#include "fs/dir_walk.h"

#include "fs/descriptor.h"
#include "fs/open_no_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace corvane::fs {

namespace {

// O_NOFOLLOW guards just the last component of a path, which is enough because these flags are
// used with single names relative to an open directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each level of recursion holds a descriptor and a stack frame, so this bounds both. The starting
// entry has depth 0, and a directory met at depth 64 is refused.
constexpr int kMaxRemoveDepth = 64;
constexpr std::size_t kRetiredDirectories = 64;

// A NUL is refused because the name later goes through c_str(): "a\0b" would silently act on "a".
// A slash would let one name cross several directories, with links followed on the way.
bool single_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::expected<void, IoError> remove_below(int dir, int depth);

// Calls remove_below for a directory, which calls back here for each child with a depth one
// higher. ENOENT counts as success at each step, since another writer may be removing the same
// tree. Any other failure stops the walk, and what was removed before it stays removed.
std::expected<void, IoError> remove_entry(int dir, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(IoError::last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
        if (depth >= kMaxRemoveDepth) return std::unexpected(IoError::from_errno(ELOOP));
        // The entry may have been swapped for a link since fstatat. The flags make this open fail
        // then, so the walk cannot descend into the link's target.
        const int fd = openat_retrying(dir, name.c_str(), kDirFlags);
        if (fd < 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(IoError::last_os_error());
        }
        UniqueFd below(fd);
        if (auto emptied = remove_below(below.get(), depth + 1); !emptied) return emptied;
        below.reset();
        // If another writer added an entry after the directory was emptied, this fails as not
        // empty and the error is returned; the directory is not emptied again.
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return std::unexpected(IoError::last_os_error());
        return {};
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> remove_below(int dir, int depth) {
    // The names are collected before anything is deleted, so removals do not disturb a listing
    // still in progress, and the listing's own descriptor is closed before the recursion opens
    // more.
    auto names = directory_entry_names_at(dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& child : *names)
        if (auto removed = remove_entry(dir, child, depth); !removed) return removed;
    return {};
}

// A nonzero `read_error` means the listing failed, and the returned names may then be just the
// first part of it. Callers have to check it before relying on the names.
std::vector<std::string> entry_names(int dir, int& read_error) {
    std::vector<std::string> names;
    read_error = 0;
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) {
        read_error = errno;
        return names;
    }
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        read_error = errno;
        ::close(listing_fd);
        return names;
    }
    ::rewinddir(listing);
    errno = 0;
    while (const auto* entry = ::readdir(listing)) {
        const std::string_view child = entry->d_name;
        if (child != "." && child != "..") names.emplace_back(child);
        // Reset for the next readdir, since storing the name may have changed errno and a null
        // entry would then look like a failure.
        errno = 0;
    }
    read_error = errno;
    ::closedir(listing);
    return names;
}

std::expected<void, IoError> fsync_fd(int fd, const std::string& relative) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(IoError::last_os_error(fmt::format("flush {}", relative)));
    return {};
}

// Flushes children before the directory that holds them. `relative` serves error messages alone:
// "." with child "a" gives "a", and "a" with child "b" gives "a/b". Opens go through `dir` and the
// bare name.
std::expected<void, IoError> sync_below(int dir, const std::string& relative, int depth) {
    int read_error = 0;
    const auto names = entry_names(dir, read_error);
    if (read_error != 0) return std::unexpected(IoError::from_errno(read_error, fmt::format("list {}", relative)));
    for (const auto& name : names) {
        const std::string child = relative == "." ? name : relative + "/" + name;
        struct stat st {};
        // Unlike in removal, an entry that vanished since the listing is an error: the tree is
        // expected to hold still while it is made durable.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(IoError::last_os_error(fmt::format("flush {}", child)));
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxRemoveDepth)
                return std::unexpected(IoError::from_errno(ELOOP, fmt::format("flush {}", child)));
            const int fd = openat_retrying(dir, name.c_str(), kDirFlags);
            if (fd < 0) return std::unexpected(IoError::last_os_error(fmt::format("flush {}", child)));
            UniqueFd below(fd);
            if (auto synced = sync_below(below.get(), child, depth + 1); !synced) return synced;
        } else if (S_ISREG(st.st_mode)) {
            // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since
            // fstatat, and O_NOCTTY keeps a terminal from becoming the controlling one. Reading
            // rights are enough for fsync.
            const int fd = openat_retrying(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return std::unexpected(IoError::last_os_error(fmt::format("flush {}", child)));
            UniqueFd file(fd);
            if (auto synced = fsync_fd(file.get(), child); !synced) return synced;
        }
    }
    // Flushing a file does not make its name durable; the directory's own fsync does that. It is
    // also the one fsync here that covers links and special files, through their entries.
    return fsync_fd(dir, relative);
}

}  // namespace

std::expected<void, IoError> sync_tree(const std::string& path) {
    auto root = open_directory(path);
    if (!root) return std::unexpected(root.error().with_context("flush ."));
    if (::syncfs(root->get()) != 0) return std::unexpected(IoError::last_os_error("flush ."));
    return sync_below(root->get(), ".", 0);
}

std::expected<UniqueFd, IoError> open_directory(const std::string& path) {
    const int fd = openat_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return UniqueFd(fd);
}

// With Replace and a link at `name`, the first round fails to open it, unlinks it and makes a
// directory, and the second round opens that. With Refuse, the link ends the call in the first
// round.
std::expected<UniqueFd, IoError> open_directory_at(int dir, std::string_view name_view, bool create,
                                                   NotADirectory other) {
    if (!single_component(name_view)) return std::unexpected(IoError::from_errno(EINVAL));
    const std::string name(name_view);
    // Two rounds: a directory made here, or an entry removed here, may meet
    // another writer's entry of the same name before it is opened.
    for (int round = 0; round < 2; ++round) {
        const int fd = openat_retrying(dir, name.c_str(), kDirFlags);
        if (fd >= 0) return UniqueFd(fd);
        const int opened_errno = errno;
        if (opened_errno == ENOENT) {
            if (!create) return std::unexpected(IoError::from_errno(ENOENT));
            // EEXIST means another writer made the entry first. The next round opens it and so
            // finds out whether it is a real directory.
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(IoError::last_os_error());
            continue;
        }
        // Just these two errors say that something other than a directory is there. Others, such
        // as EACCES, must not lead to the entry being replaced.
        if (opened_errno != ELOOP && opened_errno != ENOTDIR) return std::unexpected(IoError::from_errno(opened_errno));
        struct stat st {};
        if (other == NotADirectory::Refuse) {
            // O_NOFOLLOW with O_DIRECTORY tells a link as ENOTDIR: say it is one.
            const bool link = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            return std::unexpected(IoError::from_errno(link ? ELOOP : opened_errno));
        }
        // Looked at again because the entry may have become a directory since the failed open; one
        // that did is kept.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
                return std::unexpected(IoError::last_os_error());
        }
        // Reached with Replace even when `create` is false: that flag governs missing entries, not
        // replaced ones.
        if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
    }
    // The second round may have ended by making the directory, so it still has to be opened. A
    // failure now is final.
    const int fd = openat_retrying(dir, name.c_str(), kDirFlags);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> open_directories_at(int dir, std::string_view relative, bool create,
                                                     NotADirectory other) {
    // The walk starts from a duplicate, so the result is owned apart from `dir` even when
    // `relative` is empty.
    const int first = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (first < 0) return std::unexpected(IoError::last_os_error());
    UniqueFd current(first);
    // "a/b" opens "a", then "b" inside it. A trailing slash is harmless, as nothing remains after
    // it, but "/a" and "a//b" yield an empty component and fail with EINVAL. Directories created
    // before a failure are left in place.
    while (!relative.empty()) {
        const auto slash = relative.find('/');
        const std::string_view component = relative.substr(0, slash);
        auto next = open_directory_at(current.get(), component, create, other);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    }
    return current;
}

std::expected<void, IoError> remove_tree_at(int dir, std::string_view name) {
    // Checking the top name is enough: names further down come from listings, which cannot hold a
    // slash and leave out "." and "..".
    if (!single_component(name)) return std::unexpected(IoError::from_errno(EINVAL));
    return remove_entry(dir, std::string(name), 0);
}

void retire_directory(std::shared_ptr<const UniqueFd> dir) {
    static std::mutex mutex;
    static std::deque<std::shared_ptr<const UniqueFd>> retired;
    std::shared_ptr<const UniqueFd> oldest;
    {
        std::lock_guard lock(mutex);
        retired.push_back(std::move(dir));
        // The 65th entry pushes out the first. Leaving the queue closes a descriptor just when no
        // other shared owner still holds it.
        if (retired.size() <= kRetiredDirectories) return;
        oldest = std::move(retired.front());
        retired.pop_front();
    }
    // Closed outside the lock.
    oldest.reset();
}

std::expected<std::uint64_t, IoError> link_listed_file_blocking(int from_fd, int dir_fd, const std::string& name) {
    const char* at = name.c_str();
    int rc = ::linkat(from_fd, at, dir_fd, at, 0);
    if (rc != 0 && errno == EEXIST) {
        struct stat st {};
        // Unlinking drops the name alone, so other links to the old file keep their content. A
        // directory is left alone, and the second linkat then reports EEXIST for it.
        if (::fstatat(dir_fd, at, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlinkat(dir_fd, at, 0) != 0 && errno != ENOENT)
            return std::unexpected(IoError::last_os_error());
        // Tried once more and no further: if another writer has filled the name again, the caller
        // gets EEXIST.
        rc = ::linkat(from_fd, at, dir_fd, at, 0);
    }
    if (rc != 0) return std::unexpected(IoError::last_os_error());
    struct stat linked {};
    // Examines the new link, not the source name, which could by now be a different entry.
    if (::fstatat(dir_fd, at, &linked, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::last_os_error());
    if (S_ISREG(linked.st_mode)) return static_cast<std::uint64_t>(linked.st_size);
    ::unlinkat(dir_fd, at, 0);
    return std::unexpected(IoError::from_errno(S_ISLNK(linked.st_mode) ? ELOOP : EINVAL));
}

std::string path_in_directory(int dir, std::string_view relative) {
    if (relative.empty()) return fmt::format("/proc/self/fd/{}", dir);
    return fmt::format("/proc/self/fd/{}/{}", dir, relative);
}

std::expected<void, IoError> link_opened_file_blocking(int file_fd, int dir_fd, const std::string& name) {
    if (::linkat(file_fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return {};
    // These errors can mean that linking by descriptor is not permitted or not supported here, so
    // the other way is worth trying. Others, such as EEXIST or EXDEV, would hit the second attempt
    // too.
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return std::unexpected(IoError::last_os_error());
    // Without CAP_DAC_READ_SEARCH: the descriptor's own /proc entry, followed
    // to the open file rather than to any path.
    const std::string proc = fmt::format("/proc/self/fd/{}", file_fd);
    // AT_SYMLINK_FOLLOW is needed because linkat would otherwise try to link the /proc symlink
    // itself. An existing `name` is not replaced.
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    return std::unexpected(IoError::last_os_error());
}

}  // namespace corvane::fs
