/*
 * Turns a file's relative path into its folder under the staging and, on request, into a
 * descriptor of that folder. folder_of must succeed before fd is called, since fd opens the parent
 * that folder_of stored last. root_ stays open across folders, while fd_ belongs to the current
 * one.
 */
#include "modules/model_import/staging_folders.h"

#include <fcntl.h>

#include <string_view>

#include "fs/dir_walk.h"
#include "fs/open_no_links.h"
#include "modules/cache/import_copy.h"

namespace corvane::model_import {

std::expected<const std::filesystem::path*, ModelImportError> StagingFolders::folder_of(const std::string& relative) {
    const auto slash = relative.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
    const std::string_view name =
        slash == std::string::npos ? std::string_view(relative) : std::string_view(relative).substr(slash + 1);
    // current_ is tested first because parent_ starts out empty, just like the parent of a
    // top-level file. A name that is empty, "." or ".." takes the full path check even in the
    // current folder.
    if (current_ && parent == parent_ && !name.empty() && name != "." && name != "..") return &*current_;
    auto dir = cache::ensure_safe_import_path(staging_, relative);
    if (!dir) return std::unexpected(ModelImportError::invalid(dir.error().text));
    current_ = std::move(*dir);
    // Stored only after the check succeeded, so a refused path leaves the previous folder current.
    parent_ = parent;
    fd_.reset();
    return &*current_;
}

std::expected<int, IoError> StagingFolders::fd() {
    if (!fd_.valid()) {
        // The staging was made a real directory before any folder in it; the
        // one opened first is the one every later folder is found in.
        if (!root_.valid()) {
            root_.reset(fs::openat_retrying(AT_FDCWD, staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!root_.valid()) return std::unexpected(IoError::last_os_error());
        }
        auto opened = fs::open_directories_at(root_.get(), parent_, false, fs::NotADirectory::Refuse);
        if (!opened) return std::unexpected(opened.error());
        fd_ = std::move(*opened);
    }
    // Still owned here: the descriptor is given up when folder_of moves to another folder.
    return fd_.get();
}

}  // namespace corvane::model_import
