/*
 * Translates between repository ids and hub folder names, finds a repository's current revision,
 * keeps the lock file beside its folder, and measures and deletes trees. A revision is found in
 * steps: the names in refs/ go to hf_ref_choose, the chosen file is read under a size bound, and
 * hf_ref_revision_accept checks its text. There are two size walks: cache_dir_size_at skips links
 * and stops at a fixed depth, while dir_size_recursive follows links that stay inside the root and
 * remembers what it has seen. purge_repo_dir measures with the first, deletes the tree and then
 * drops the lock, in that order. Nothing is remembered between calls, so an answer holds for the
 * moment of the call.
 */
#include "modules/cache/hub.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "fs/descriptor.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "fs/open_no_links.h"
#include "fs/path_within.h"
#include "json/write.h"
#include "log.h"

namespace corvane::cache {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::cache::hub";
constexpr std::string_view kFolderPrefix = "models--";
constexpr int kCacheSizeMaxDepth = 7;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A repository folder given with a trailing "/" still names the folder.
fsys::path without_trailing_separator(const fsys::path& p) {
    // A path that ends in "/" has an empty filename, and its parent_path() is the same path
    // without the slash: "hub/x/" becomes "hub/x". An empty path has no parent either and comes
    // back unchanged.
    if (p.has_filename() || !p.has_parent_path()) return p;
    return p.parent_path();
}

// Below an opened directory, each entry looked at by name relative to it: a
// repository of ten thousand files would otherwise have its whole path
// resolved again for every one of them, and a folder swapped for a link
// while the walk runs is not entered.
std::uint64_t cache_dir_size_at(int dir, int depth) {
    // Each level keeps its directory open while its children are walked, so this bound also caps
    // the descriptors and stack one walk can hold. A file in a directory at depth 6 is the deepest
    // that counts.
    if (depth >= kCacheSizeMaxDepth) return 0;
    auto names = fs::directory_entry_names_at(dir);
    if (!names) return 0;
    std::uint64_t total = 0;
    for (const auto& name : *names) {
        struct stat st {};
        // An entry may vanish between the listing and this call; it is left out and the rest still
        // counts.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            // This is the file's length, not the blocks it occupies. No identities are remembered
            // here, so a file with two hard links below the directory counts twice, unlike in
            // dir_size_recursive.
            total += static_cast<std::uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            fs::UniqueFd sub(fs::openat_retrying(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) total += cache_dir_size_at(sub.get(), depth + 1);
        }
    }
    return total;
}

}  // namespace

std::optional<std::string> hf_repo_id_from_hub_dir(std::string_view folder_name) {
    if (!folder_name.starts_with(kFolderPrefix)) return std::nullopt;
    std::string_view rest = folder_name.substr(kFolderPrefix.size());
    if (rest.empty()) return std::nullopt;
    std::string id;
    for (std::size_t i = 0; i < rest.size();) {
        // Pairs are taken from left to right: "models--org--name" gives "org/name", and
        // "models--a---b" gives "a/-b". At the last character compare() looks at just the one that
        // remains, so it cannot match or run past the end.
        if (rest.compare(i, 2, "--") == 0) {
            id.push_back('/');
            i += 2;
        } else {
            id.push_back(rest[i]);
            ++i;
        }
    }
    return id;
}

fsys::path hf_hub_dir(const fsys::path& cache_root) { return cache_root / "hub"; }

fsys::path cache_hub_repo_dir(const fsys::path& cache_root, std::string_view repo_id) {
    return hf_hub_dir(cache_root) / hf_repo_folder_name(repo_id);
}

std::optional<std::string> hf_repo_ref_revision(const fsys::path& repo_folder) {
    const fsys::path refs = repo_folder / "refs";
    std::error_code ec;
    if (!fsys::is_directory(refs, ec)) return std::nullopt;
    auto names = fs::directory_entry_names(refs);
    if (!names) return std::nullopt;
    // Dropped before the choice, so that such a name cannot be picked as the bytewise first and
    // hide a readable ref behind it.
    std::erase_if(*names, [](const std::string& n) { return !text::is_valid_utf8(n); });
    auto chosen = hf_ref_choose(std::move(*names));
    if (!chosen) return std::nullopt;
    // One ref is tried. If the chosen one cannot be read or accepted, the result is none, even
    // when another ref beside it would do.
    auto content = fs::read_regular_file_at_most(refs / *chosen, kRefFileMaxBytes);
    if (!content) return std::nullopt;
    return hf_ref_revision_accept(*content);
}

std::optional<std::string> hf_ref_choose(std::vector<std::string> names) {
    if (names.empty()) return std::nullopt;
    // Directory order is arbitrary; sorting makes the fallback the same on each call. {"v2",
    // "dev"} gives "dev", and {"v2", "main", "dev"} gives "main".
    std::sort(names.begin(), names.end());
    const bool has_main = std::find(names.begin(), names.end(), "main") != names.end();
    return has_main ? std::string("main") : names.front();
}

std::optional<std::string> hf_ref_revision_accept(std::string_view content) {
    const std::string_view revision = text::trim(content);
    if (revision.size() != 40 && revision.size() != 64) return std::nullopt;
    // The revision is later used as a path component by hf_repo_has_snapshot. With hexadecimal
    // digits alone it can hold neither "/" nor "..", so the joined path stays directly below
    // snapshots/.
    if (!std::all_of(revision.begin(), revision.end(), is_hex_digit)) return std::nullopt;
    return std::string(revision);
}

bool hf_repo_has_snapshot(const fsys::path& repo_folder) {
    std::error_code ec;
    if (!fsys::exists(repo_folder, ec)) return false;
    auto revision = hf_repo_ref_revision(repo_folder);
    if (!revision) return false;
    // is_directory follows links, so a link to a directory passes too. An error lands in `ec` and
    // reads as false instead of throwing.
    return fsys::is_directory(repo_folder / "snapshots" / *revision, ec);
}

fsys::path ownership_lock_path(const fsys::path& repo_folder) {
    // With the slash left on, the suffix would be appended after it and name a file inside the
    // folder, "models--a--b/.crvn.lock", which a purge of the folder would delete with it.
    const fsys::path folder = without_trailing_separator(repo_folder);
    fsys::path lock = folder;
    // += extends the last component, where / would add a new one: "hub/models--a--b" becomes
    // "hub/models--a--b.crvn.lock".
    lock += std::string(kOwnershipLockSuffix);
    return lock;
}

bool has_ownership_lock(const fsys::path& repo_folder) {
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is missing still counts as a lock. A
    // failure for whatever reason, not just absence, reads as no lock.
    return ::lstat(ownership_lock_path(repo_folder).c_str(), &st) == 0;
}

void remove_ownership_lock(const fsys::path& repo_folder) { ::unlink(ownership_lock_path(repo_folder).c_str()); }

std::string ownership_lock_contents(std::string_view repo_id, const std::optional<std::string>& revision,
                                    std::string_view node_id, std::string_view source) {
    boost::json::object lock;
    lock["repo"] = repo_id;
    // An unknown revision is written as an explicit null, so readers find the key in either case.
    if (revision)
        lock["revision"] = *revision;
    else
        lock["revision"] = nullptr;
    lock["node_id"] = node_id;
    lock["staged_at"] = unix_time_secs();
    lock["source"] = source;
    lock["by"] = "corvane-worker";
    return json::to_compact(lock);
}

std::expected<void, IoError> write_ownership_lock_blocking(const fsys::path& repo_folder, std::string_view contents) {
    // The lock is a claim, not a record that must survive a crash: no
    // directory flush is required.
    return fs::atomic_write(ownership_lock_path(repo_folder), contents, {.mode = 0644, .require_parent_sync = false});
}

std::uint64_t unix_time_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Cast without this test, one second before the epoch (-1) would become 18446744073709551615.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t cache_dir_size_bytes(const fsys::path& dir) {
    // There is no O_NOFOLLOW here, so `dir` itself may be a link to a directory; only links below
    // it are skipped. A directory that cannot be opened gives 0, the same as an empty one.
    fs::UniqueFd opened(fs::openat_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return opened.valid() ? cache_dir_size_at(opened.get(), 0) : 0;
}

std::uint64_t dir_size_recursive(const fsys::path& dir) {
    using Id = std::pair<dev_t, ino_t>;
    // Where the walk stands is judged by where the kernel says each opened
    // directory or link target is, never by a path text built along the way.
    auto root_real = fs::canonical_path_blocking(dir.string());
    // Link targets are compared with this resolved root further down. A root reached through a
    // link would otherwise not match the places the kernel reports.
    if (!root_real) return 0;
    const std::string& root = *root_real;
    // The identity is the one seen when the directory was queued; it is compared again after
    // opening, because the path may by then lead elsewhere.
    struct Pending {
        std::string path;
        Id id;
    };
    // Filled when a directory is queued, not when it is read, so two links to one directory queue
    // it once. This is also what ends the walk when links form a cycle.
    std::set<Id> seen_dirs;
    std::set<Id> seen_files;
    std::vector<Pending> pending;
    {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
        seen_dirs.insert({st.st_dev, st.st_ino});
        pending.push_back({root, {st.st_dev, st.st_ino}});
    }
    std::uint64_t total = 0;
    const auto count = [&](const struct stat& st) {
        if (S_ISREG(st.st_mode)) {
            // A 100-byte blob that a snapshot links to is met twice, once through the link and
            // once in blobs/, with the same device and inode. The second insert fails and the
            // total grows by 100, not 200.
            if (seen_files.insert({st.st_dev, st.st_ino}).second) total += static_cast<std::uint64_t>(st.st_size);
        } else {
            total += static_cast<std::uint64_t>(st.st_size);
        }
    };
    // An explicit stack: repository trees can be deep, links make them deeper.
    while (!pending.empty()) {
        // Taken out by value, because the loop below pushes onto `pending` and may move its
        // elements. The order of the walk has no effect on the total.
        const Pending current = std::move(pending.back());
        pending.pop_back();
        // Only the directory that was seen inside the root is read: a
        // component swapped for a link since then leads somewhere else.
        fs::UniqueFd fd(::open(current.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) continue;
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || Id{opened.st_dev, opened.st_ino} != current.id) continue;
        auto names = fs::directory_entry_names_at(fd.get());
        if (!names) {
            // Callers get a number only: the log is where a size that came
            // out smaller than the folder says so.
            CRVN_WARN(kLogTarget, kFolderSizeListingFailed, {"path", current.path}, {"error", names.error().text()});
            continue;
        }
        for (const auto& name : *names) {
            struct stat st {};
            if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                // A link counts only for what it resolves to inside the root:
                // one to "/" would otherwise have every status walk the host.
                fs::UniqueFd target(::openat(fd.get(), name.c_str(), O_PATH | O_CLOEXEC));
                // O_PATH resolves the link without opening its target for reading, so a FIFO or
                // device behind it is not touched. A dangling link fails here and adds nothing.
                if (!target.valid()) continue;
                auto where = fs::descriptor_path(target.get());
                if (!where || !fs::is_within(*where, root)) continue;
                // Replaces the link's own data in `st` with the target's, so the type, identity
                // and size used below are those of the target.
                if (::fstat(target.get(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    if (seen_dirs.insert({st.st_dev, st.st_ino}).second)
                        pending.push_back({std::move(*where), {st.st_dev, st.st_ino}});
                } else {
                    count(st);
                }
            } else if (S_ISDIR(st.st_mode)) {
                // The root's identity is already in the set, so meeting it again cannot restart
                // the walk. A parent of "/" is joined without a second slash.
                if (seen_dirs.insert({st.st_dev, st.st_ino}).second)
                    pending.push_back({current.path == "/" ? "/" + name : current.path + "/" + name,
                                       {st.st_dev, st.st_ino}});
            } else {
                count(st);
            }
        }
    }
    return total;
}

std::expected<bool, std::string> purge_repo_dir(const fsys::path& repo_folder, std::uint64_t& freed_total) {
    struct stat st {};
    if (::lstat(repo_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Measured first, since after the removal there is nothing left to measure.
    freed_total += cache_dir_size_bytes(repo_folder);
    std::error_code ec;
    fsys::remove_all(repo_folder, ec);
    if (ec) return std::unexpected(fmt::format("purge_delete_failed: {}", IoError::from_errno(ec.value()).text()));
    // Last on purpose: when the removal fails, the function has already returned and the remaining
    // part of the folder keeps its lock.
    remove_ownership_lock(repo_folder);
    return true;
}

namespace {

struct DirCloser {
    // closedir also closes the descriptor the stream was made from, so that one needs no owner of
    // its own.
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::expected<std::vector<std::string>, ListingError> list_directory_names_at(int dir_fd) {
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
    // what gets closed, and the caller keeps `dir_fd`.
    const int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return std::unexpected(ListingError{IoError::last_os_error(), false});
    std::unique_ptr<DIR, DirCloser> handle(::fdopendir(listing_fd));
    if (!handle) {
        // Saved before close(), which may change errno. On failure fdopendir has not taken the
        // duplicate over, so it has to be closed by hand.
        const IoError error = IoError::last_os_error();
        ::close(listing_fd);
        return std::unexpected(ListingError{error, false});
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            // The names read so far are dropped: callers get a whole listing or an error, not a
            // part of one.
            if (errno != 0) return std::unexpected(ListingError{IoError::last_os_error(), true});
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

std::expected<std::vector<std::string>, ListingError> list_directory_names(const std::string& dir) {
    const fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(ListingError{IoError::last_os_error(), false});
    return list_directory_names_at(fd.get());
}

std::expected<bool, std::string> blob_referenced_by_snapshots(const std::string& directory, const std::string& blob,
                                                              std::size_t depth) {
    // An error and not false: the part not looked at could still hold a link to the blob.
    if (depth > kMaxSnapshotReferenceDepth)
        return std::unexpected(
            fmt::format("snapshot tree exceeds the maximum depth of {}", kMaxSnapshotReferenceDepth));
    auto names = list_directory_names(directory);
    if (!names) {
        const auto& failure = names.error();
        if (failure.reading_entry)
            return std::unexpected(fmt::format("cannot inspect snapshot reference: {}", failure.error.text()));
        // A directory that is not there holds no links. This covers a missing start directory as
        // well as one removed since its parent was listed.
        if (failure.error.code() == ENOENT) return false;
        return std::unexpected(fmt::format("cannot inspect snapshot references: {}", failure.error.text()));
    }
    for (const auto& name : *names) {
        const std::string path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(
                fmt::format("cannot inspect snapshot reference: {}", IoError::last_os_error().text()));
        if (S_ISLNK(st.st_mode)) {
            auto target = fs::canonical_path_blocking(path);
            // The link is resolved completely and compared as text, so `blob` has to be a
            // canonical path itself.
            if (target && *target == blob) return true;
        } else if (S_ISDIR(st.st_mode)) {
            auto inner = blob_referenced_by_snapshots(path, blob, depth + 1);
            // An error or a hit ends the whole search at once; only a plain false goes on to the
            // next name.
            if (!inner || *inner) return inner;
        }
    }
    return false;
}

std::string hf_repo_folder_name(std::string_view repo_id) {
    // "org/name" becomes "models--org--name". "a--b/c" becomes "models--a--b--c", which
    // hf_repo_id_from_hub_dir reads back as "a/b/c".
    std::string out = "models--";
    for (char c : repo_id) {
        if (c == '/')
            out += "--";
        else
            out.push_back(c);
    }
    return out;
}

std::string hub_snapshot_path(std::string_view repo_id, std::string_view revision, std::string_view file) {
    // The path is relative to the cache root. The revision and file go in as given, so checking
    // them is up to the caller.
    return fmt::format("hub/{}/snapshots/{}/{}", hf_repo_folder_name(repo_id), revision, file);
}

}  // namespace corvane::cache
