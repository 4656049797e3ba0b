/*
 * Reaches import sources by path but accepts them only by identity: each open refuses links, then
 * compares type, device and inode with what was recorded earlier. Errors carry a flag that
 * separates a source that changed from an ordinary I/O failure. The rename and removal helpers
 * work on a directory descriptor and a name, so a parent opened and checked here stays the one
 * acted on even if its path is later replaced.
 */
#include "modules/model_import/import_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "fs/open_no_links.h"

namespace corvane::model_import {

namespace {

// These codes are taken to mean that the path no longer leads to what was recorded. Others, such
// as EACCES, remain plain I/O errors.
bool changed_errno(int code) { return code == ELOOP || code == ENOTDIR || code == ENOENT || code == EXDEV; }

SourceAccessError from_errno(int code) { return {changed_errno(code), IoError::from_errno(code)}; }

// No system call returned ESTALE here; it stands for an object that exists but is not the expected
// one.
SourceAccessError changed() { return {true, IoError::from_errno(ESTALE)}; }

std::expected<void, SourceAccessError> matches(int fd, const SourceIdentity& expected, bool directory,
                                               std::uint64_t* size) {
    struct stat st {};
    // Examines the open descriptor rather than the path, so what is compared is what the caller
    // goes on to use. The size may be null and is written only after the identity matched.
    if (::fstat(fd, &st) != 0) return std::unexpected(SourceAccessError{false, IoError::last_os_error()});
    const bool type_ok = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!type_ok || st.st_dev != expected.device || st.st_ino != expected.inode) return std::unexpected(changed());
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    return {};
}

}  // namespace

std::string source_changed_text(std::string_view relative) {
    return fmt::format("import source {} changed since the preflight; probe the folder again", relative);
}

std::expected<fs::UniqueFd, SourceAccessError> open_source_dir_blocking(const std::string& path,
                                                                        const SourceIdentity& expected) {
    fs::UniqueFd fd(fs::open_no_links(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(from_errno(errno));
    if (auto ok = matches(fd.get(), expected, true, nullptr); !ok) return std::unexpected(ok.error());
    return fd;
}

std::expected<fs::UniqueFd, SourceAccessError> open_source_file_blocking(const std::string& path,
                                                                         const SourceIdentity& expected,
                                                                         std::uint64_t* size) {
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO now has this name; the type
    // check then refuses it. O_NOCTTY keeps a terminal from becoming the controlling one.
    fs::UniqueFd fd(fs::open_no_links(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return std::unexpected(from_errno(errno));
    if (auto ok = matches(fd.get(), expected, false, size); !ok) return std::unexpected(ok.error());
    return fd;
}

// Returns the open parent and the last path component, the pair that the rename and removal
// helpers take. "/a/b/" gives parent "/a" and name "b".
std::expected<SourceParent, SourceAccessError> open_source_parent_blocking(const std::string& path,
                                                                           const SourceIdentity& expected_dir) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    // A path without a slash, or the root itself, has no parent and name to split, so it fails
    // with EINVAL and is not reported as changed.
    if (slash == std::string::npos || slash + 1 >= trimmed.size())
        return std::unexpected(SourceAccessError{false, IoError::from_errno(EINVAL)});
    SourceParent out;
    out.name = trimmed.substr(slash + 1);
    if (out.name == "." || out.name == "..") return std::unexpected(changed());
    // For "/b" the text before the slash is empty, so the root has to be named explicitly.
    const std::string parent = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
    out.parent.reset(fs::open_no_links(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.parent.valid()) return std::unexpected(from_errno(errno));
    struct stat st {};
    // Looks the name up through the parent's descriptor, without following a link, so the entry
    // checked is the one in the directory that is returned.
    if (::fstatat(out.parent.get(), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(from_errno(errno));
    if (!S_ISDIR(st.st_mode) || st.st_dev != expected_dir.device || st.st_ino != expected_dir.inode)
        return std::unexpected(changed());
    return out;
}

std::expected<void, IoError> rename_noreplace_blocking(int from_dir, const std::string& from_name, int to_dir,
                                                       const std::string& to_name) {
    if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two codes lead to the fallback, since they are what a kernel or file system
    // without the flag returns. An existing target ends here with EEXIST.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last_os_error());
    struct stat st {};
    // A plain rename replaces an existing file or empty directory, so the target is looked for
    // first. A dangling symlink counts as existing.
    if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(IoError::from_errno(EEXIST));
    if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) == 0) return {};
    return std::unexpected(IoError::last_os_error());
}

std::expected<void, IoError> remove_tree_at_blocking(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing entry is success, so removal can be repeated after a partial run.
        if (errno == ENOENT) return {};
        return std::unexpected(IoError::last_os_error());
    }
    // Links are not followed: a symlink to a directory goes to the unlink at the end and its
    // target is left alone.
    if (S_ISDIR(st.st_mode)) {
        int fd = fs::openat_retrying(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(IoError::last_os_error());
        fs::UniqueFd dir(fd);
        // A file system mounted below is not part of the tree: it is never
        // entered, and the removal stops there.
        struct stat parent_st {};
        struct stat dir_st {};
        if (::fstat(dir_fd, &parent_st) != 0 || ::fstat(dir.get(), &dir_st) != 0)
            return std::unexpected(IoError::last_os_error());
        if (dir_st.st_dev != parent_st.st_dev) return std::unexpected(IoError::from_errno(EXDEV));
        // The directory stream takes over the descriptor it is given and closes it, so it gets a
        // duplicate; the original is still needed to remove the children.
        int listing_fd = ::dup(dir.get());
        if (listing_fd < 0) return std::unexpected(IoError::last_os_error());
        DIR* listing = ::fdopendir(listing_fd);
        if (!listing) {
            ::close(listing_fd);
            return std::unexpected(IoError::last_os_error());
        }
        // All names are collected before the first removal, so the directory does not change while
        // it is being read.
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared again after each entry, as the work in the loop may set it.
        errno = 0;
        while (auto* entry = ::readdir(listing)) {
            std::string_view child = entry->d_name;
            if (child != "." && child != "..") names.emplace_back(child);
            errno = 0;
        }
        const int read_error = errno;
        ::closedir(listing);
        if (read_error != 0) return std::unexpected(IoError::from_errno(read_error));
        // Stops at the first failure and leaves the remaining entries in place. One descriptor
        // stays open per level, so a deep tree holds as many as it has levels.
        for (const auto& child : names)
            if (auto removed = remove_tree_at_blocking(dir.get(), child); !removed) return removed;
        // The directory must be empty by now. An entry added meanwhile makes this fail, while one
        // already gone is accepted.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return std::unexpected(IoError::last_os_error());
        return {};
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace corvane::model_import
