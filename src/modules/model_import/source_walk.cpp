#include "modules/model_import/source_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "fs/descriptor.h"
#include "fs/fd.h"
#include "fs/path_within.h"
#include "modules/cache/hub.h"

namespace corvane::model_import {

namespace {

constexpr std::uint64_t kSafeIntegerLimit = std::uint64_t{1} << 53;

std::string shown(std::string_view path) { return text::utf8_lossy(path); }

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The texts that differ between the source walk and the snapshot walk.
struct WalkTexts {
    std::string_view escaped;
    std::string_view non_utf8;
    std::string_view label;
};

constexpr WalkTexts kSourceTexts{"source path escaped its root", "source contains a non-UTF-8 path", "source path"};
constexpr WalkTexts kSnapshotTexts{"snapshot path escaped its root", "snapshot contains a non-UTF-8 path",
                                   "snapshot file path"};

std::string depth_refusal() { return fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth); }

std::expected<std::string, int> read_link_text(const std::string& path) {
    return fs::link_target_at(AT_FDCWD, path.c_str());
}

// A directory held open while its entries are looked at: every look is then
// one name below it rather than the whole path again.
struct OpenedListing {
    fs::UniqueFd fd;
    std::vector<std::string> names;
};

std::expected<OpenedListing, cache::ListingError> open_listing(const std::string& dir) {
    OpenedListing out;
    out.fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.fd.valid()) return std::unexpected(cache::ListingError{IoError::last_os_error(), false});
    auto names = cache::list_directory_names_at(out.fd.get());
    if (!names) return std::unexpected(names.error());
    out.names = std::move(*names);
    return out;
}

// A directory's entries sorted by name, then handed one by one to `on_entry`
// with their relative path, own metadata, and the open directory and name
// they are found by; directories recurse.
template <class OnEntry>
std::expected<void, std::string> walk_directory(const std::string& root, const std::string& dir, std::size_t depth,
                                                const WalkTexts& texts, const CancelCheck& cancel, OnEntry& on_entry,
                                                const std::vector<GuardedFolder>& guarded) {
    if (depth > kMaxWalkDepth) return std::unexpected(depth_refusal());
    auto listing = open_listing(dir);
    if (!listing) return std::unexpected(fmt::format("cannot read {}: {}", shown(dir), listing.error().error.text()));
    auto& names = listing->names;
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));
        const std::string path = join(dir, name);
        const std::string prefix = join(root, "");
        if (!path.starts_with(prefix) || path.size() == prefix.size())
            return std::unexpected(std::string(texts.escaped));
        const std::string_view relative = std::string_view(path).substr(prefix.size());
        if (!text::is_valid_utf8(relative)) return std::unexpected(std::string(texts.non_utf8));
        if (auto ok = cache::validate_canonical_relative_path(relative, texts.label); !ok)
            return std::unexpected(std::move(ok.error()));
        struct stat st {};
        if (::fstatat(listing->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(fmt::format("cannot inspect {}: {}", shown(path), IoError::last_os_error().text()));
        if (S_ISDIR(st.st_mode)) {
            const fs::FileIdentity identity{st.st_dev, st.st_ino};
            for (const auto& folder : guarded)
                if (folder.identity == identity) return std::unexpected(folder.refusal);
            auto deeper = walk_directory(root, path, depth + 1, texts, cancel, on_entry, guarded);
            if (!deeper) return deeper;
            continue;
        }
        auto handled = on_entry(path, std::string(relative), st, listing->fd.get(), name);
        if (!handled) return handled;
    }
    return {};
}

// The canonical form of absolute paths, every link followed, as realpath(3)
// gives it, remembering the canonical paths it found to be real directories:
// ten thousand snapshot links into one blobs folder then cost a look at each
// link and its target, not at every folder on the way from the root each
// time. What it remembers holds for one walk only.
class PathResolver {
public:
    struct Resolved {
        std::string path;
        struct stat st;  // of the final entry, not a link
    };

    std::expected<Resolved, IoError> resolve(std::string_view path) {
        if (path.empty() || path.front() != '/') return std::unexpected(IoError::from_errno(EINVAL));
        std::vector<std::string> pending;
        push_components(pending, path);
        return run(std::move(pending), 0);
    }

    // The same for the link at `link_path` (absolute) whose text was just
    // read: it is not looked at again.
    std::expected<Resolved, IoError> resolve_link(std::string_view link_path, std::string_view text) {
        if (link_path.empty() || link_path.front() != '/') return std::unexpected(IoError::from_errno(EINVAL));
        if (text.empty()) return std::unexpected(IoError::from_errno(ENOENT));
        std::vector<std::string> pending;
        push_components(pending, text);
        if (text.front() != '/') push_components(pending, link_path.substr(0, link_path.rfind('/')));
        return run(std::move(pending), 1);
    }

private:
    static constexpr int kMaxLinks = 40;  // the kernel's own limit
    // A tree of many folders must not hold a descriptor for each.
    static constexpr std::size_t kMaxOpenDirectories = 16;

    // `pending` holds the components still to resolve, the next one last.
    std::expected<Resolved, IoError> run(std::vector<std::string> pending, int links) {
        std::string resolved = "/";
        struct stat last = directory_stat(resolved);
        while (!pending.empty()) {
            std::string name = std::move(pending.back());
            pending.pop_back();
            if (name == ".") {
                if (!S_ISDIR(last.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
                continue;
            }
            if (!S_ISDIR(last.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
            if (name == "..") {
                // `resolved` has no link in it, so its parent is found by text.
                const auto slash = resolved.rfind('/');
                resolved.resize(slash == 0 ? 1 : slash);
                last = directory_stat(resolved);
                continue;
            }
            std::string candidate = join(resolved, name);
            if (auto known = directories_.find(candidate); known != directories_.end()) {
                resolved = std::move(candidate);
                last = known->second;
                continue;
            }
            struct stat st {};
            if (!look_at(resolved, name, candidate, st)) return std::unexpected(IoError::last_os_error());
            if (S_ISLNK(st.st_mode)) {
                if (++links > kMaxLinks) return std::unexpected(IoError::from_errno(ELOOP));
                auto text = read_link_text(candidate);
                if (!text) return std::unexpected(IoError::from_errno(text.error()));
                if (text->empty()) return std::unexpected(IoError::from_errno(ENOENT));
                push_components(pending, *text);
                if (text->front() == '/') {
                    resolved.assign(1, '/');
                    last = directory_stat(resolved);
                }
                continue;
            }
            if (S_ISDIR(st.st_mode)) directories_.emplace(candidate, st);
            resolved = std::move(candidate);
            last = st;
        }
        return Resolved{std::move(resolved), last};
    }

    // A trailing slash stands as a final "." so that it demands a directory.
    static void push_components(std::vector<std::string>& pending, std::string_view path) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start < path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            if (end > start) parts.emplace_back(path.substr(start, end - start));
            start = end + 1;
        }
        if (path.size() > 1 && path.back() == '/') parts.emplace_back(".");
        pending.insert(pending.end(), std::make_move_iterator(parts.rbegin()), std::make_move_iterator(parts.rend()));
    }

    // The entry `name` of the resolved directory `dir` (`candidate` is the
    // two joined), links not followed. Looked up below the directory's own
    // descriptor, opened once: ten thousand targets in one blobs folder then
    // cost one name each instead of a walk of the whole path. The directory
    // is the one the resolver has already taken for a real one, as its
    // remembered metadata does; where it cannot be opened so, the path is
    // looked at. False with errno set on failure.
    bool look_at(const std::string& dir, const std::string& name, const std::string& candidate, struct stat& st) {
        auto found = directory_fds_.find(dir);
        if (found == directory_fds_.end()) {
            if (directory_fds_.size() >= kMaxOpenDirectories) directory_fds_.clear();
            fs::UniqueFd opened(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            found = directory_fds_.emplace(dir, std::move(opened)).first;
        }
        if (found->second.valid()) return ::fstatat(found->second.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        return ::lstat(candidate.c_str(), &st) == 0;
    }

    // A prefix of a resolved path is a directory this resolver has seen, or
    // the root.
    struct stat directory_stat(const std::string& path) {
        if (auto known = directories_.find(path); known != directories_.end()) return known->second;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) st.st_mode = S_IFDIR;
        directories_.emplace(path, st);
        return st;
    }

    std::unordered_map<std::string, struct stat> directories_;
    std::unordered_map<std::string, fs::UniqueFd> directory_fds_;
};

// The canonical target of a link, checked to be a regular file inside the
// boundary.
struct LinkTarget {
    std::string path;
    struct stat st;
};

std::expected<LinkTarget, std::string> resolve_link(PathResolver& resolver, const std::string& path,
                                                    std::string_view text, const std::string& boundary) {
    auto target = resolver.resolve_link(path, text);
    if (!target)
        return std::unexpected(fmt::format("cannot resolve symlink {}: {}", shown(path), target.error().text()));
    if (!fs::is_within(target->path, boundary))
        return std::unexpected(fmt::format("symlink {} escapes the selected source folder", shown(path)));
    if (!S_ISREG(target->st.st_mode))
        return std::unexpected(fmt::format("symlink {} does not target a regular file", shown(path)));
    return LinkTarget{std::move(target->path), target->st};
}

std::expected<bool, std::string> blobs_scan(PathResolver& resolver, const std::string& dir, std::size_t depth,
                                            const std::set<std::string>& targets, const CancelCheck& cancel) {
    if (depth > kMaxWalkDepth) return std::unexpected(depth_refusal());
    auto listing = open_listing(dir);
    if (!listing) {
        const auto& failure = listing.error();
        if (failure.reading_entry)
            return std::unexpected(fmt::format("cannot inspect repository blob: {}", failure.error.text()));
        if (failure.error.code() == ENOENT) return false;
        return std::unexpected(fmt::format("cannot inspect repository blobs: {}", failure.error.text()));
    }
    // A regular file is no link, so its canonical path is its folder's
    // followed by its name.
    std::optional<std::string> canonical_dir;
    for (const auto& name : listing->names) {
        if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));
        const std::string path = join(dir, name);
        struct stat st {};
        if (::fstatat(listing->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(fmt::format("cannot inspect repository blob: {}", IoError::last_os_error().text()));
        if (S_ISREG(st.st_mode)) {
            if (!canonical_dir) {
                auto resolved = resolver.resolve(dir);
                if (!resolved)
                    return std::unexpected(fmt::format("cannot resolve repository blob: {}", resolved.error().text()));
                canonical_dir = std::move(resolved->path);
            }
            if (!targets.contains(join(*canonical_dir, name))) return true;
        } else if (S_ISDIR(st.st_mode)) {
            auto deeper = blobs_scan(resolver, path, depth + 1, targets, cancel);
            if (!deeper || *deeper) return deeper;
        } else {
            return true;
        }
    }
    return false;
}

}  // namespace

CancelCheck never_cancelled() {
    return [] { return std::expected<void, std::string>(); };
}

std::expected<std::uint64_t, std::string> add_source_size(std::uint64_t total, std::uint64_t size) {
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return std::unexpected("source size overflow");
    const std::uint64_t sum = total + size;
    if (sum >= kSafeIntegerLimit) return std::unexpected("source size exceeds the protocol's safe integer range");
    return sum;
}

std::expected<SourceWalkTotals, std::string> walk_import_source(const std::string& root, const std::string& boundary,
                                                                dev_t primary_device, bool count_symlink_targets,
                                                                const CancelCheck& cancel,
                                                                const std::vector<GuardedFolder>& guarded) {
    SourceWalkTotals totals;
    PathResolver resolver;
    auto count_file = [&totals] {
        if (totals.file_count != std::numeric_limits<std::uint64_t>::max()) ++totals.file_count;
    };
    auto on_entry = [&](const std::string& path, const std::string&, const struct stat& st, int dir_fd,
                        const std::string& name) -> std::expected<void, std::string> {
        if (S_ISREG(st.st_mode)) {
            auto sum = add_source_size(totals.total_bytes, static_cast<std::uint64_t>(st.st_size));
            if (!sum) return std::unexpected(std::move(sum.error()));
            totals.total_bytes = *sum;
            count_file();
            if (st.st_dev != primary_device) totals.all_on_primary_filesystem = false;
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            // A text that cannot be read may be absolute: assume the worst.
            auto text = fs::link_target_at(dir_fd, name.c_str());
            if (!text || text->starts_with('/')) totals.has_absolute_symlink = true;
            if (!text)
                return std::unexpected(fmt::format("cannot resolve symlink {}: {}", shown(path),
                                                   IoError::from_errno(text.error()).text()));
            auto target = resolve_link(resolver, path, *text, boundary);
            if (!target) return std::unexpected(std::move(target.error()));
            if (target->st.st_dev != primary_device) totals.all_on_primary_filesystem = false;
            count_file();
            if (count_symlink_targets) {
                auto sum = add_source_size(totals.total_bytes, static_cast<std::uint64_t>(target->st.st_size));
                if (!sum) return std::unexpected(std::move(sum.error()));
                totals.total_bytes = *sum;
            }
            return {};
        }
        return std::unexpected(fmt::format("unsupported source entry {}", shown(path)));
    };
    auto walked = walk_directory(root, root, 0, kSourceTexts, cancel, on_entry, guarded);
    if (!walked) return std::unexpected(std::move(walked.error()));
    return totals;
}

std::expected<SnapshotWalk, std::string> walk_snapshot(const std::string& root, const std::string& boundary,
                                                       const std::string& repository_root, dev_t primary_device,
                                                       const CancelCheck& cancel) {
    SnapshotWalk walk;
    PathResolver resolver;
    auto on_entry = [&](const std::string& path, const std::string& relative, const struct stat& st, int dir_fd,
                        const std::string& name) -> std::expected<void, std::string> {
        if (S_ISREG(st.st_mode)) {
            walk.files.push_back({relative, path, static_cast<std::uint64_t>(st.st_size), st.st_dev == primary_device,
                                  st.st_dev, st.st_ino, false, {}});
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            auto text = fs::link_target_at(dir_fd, name.c_str());
            if (!text)
                return std::unexpected(
                    fmt::format("cannot read {}: {}", shown(path), IoError::from_errno(text.error()).text()));
            if (text->starts_with('/')) walk.has_absolute_symlink = true;
            auto target = resolve_link(resolver, path, *text, boundary);
            if (!target) return std::unexpected(std::move(target.error()));
            if (!fs::is_within(target->path, repository_root)) walk.links_outside_root = true;
            walk.symlink_targets.insert(target->path);
            walk.files.push_back({relative, target->path, static_cast<std::uint64_t>(target->st.st_size),
                                  target->st.st_dev == primary_device, target->st.st_dev, target->st.st_ino, true,
                                  *text});
            return {};
        }
        return std::unexpected(fmt::format("unsupported snapshot entry {}", shown(path)));
    };
    auto walked = walk_directory(root, root, 0, kSnapshotTexts, cancel, on_entry, {});
    if (!walked) return std::unexpected(std::move(walked.error()));
    return walk;
}

std::expected<bool, std::string> blobs_have_unreferenced(const std::string& blobs,
                                                         const std::set<std::string>& symlink_targets,
                                                         const CancelCheck& cancel) {
    struct stat st {};
    if (::lstat(blobs.c_str(), &st) != 0) {
        const IoError error = IoError::last_os_error();
        if (error.code() == ENOENT) return false;
        return std::unexpected(fmt::format("cannot inspect repository blobs: {}", error.text()));
    }
    if (!S_ISDIR(st.st_mode)) return true;
    PathResolver resolver;
    return blobs_scan(resolver, blobs, 0, symlink_targets, cancel);
}

}  // namespace corvane::model_import
