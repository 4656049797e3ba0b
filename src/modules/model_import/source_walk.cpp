#include "modules/model_import/source_walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "modules/cache/hub.h"
#include "modules/host/paths.h"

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
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// A directory's entries sorted by name, then handed one by one to `on_entry`
// with their relative path and own metadata; directories recurse.
template <class OnEntry>
std::expected<void, std::string> walk_directory(const std::string& root, const std::string& dir, std::size_t depth,
                                                const WalkTexts& texts, const CancelCheck& cancel, OnEntry& on_entry) {
    if (depth > kMaxWalkDepth) return std::unexpected(depth_refusal());
    auto names = list_directory_names(dir);
    if (!names) return std::unexpected(fmt::format("cannot read {}: {}", shown(dir), names.error().error.text()));
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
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
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(fmt::format("cannot inspect {}: {}", shown(path), IoError::last_os_error().text()));
        if (S_ISDIR(st.st_mode)) {
            auto deeper = walk_directory(root, path, depth + 1, texts, cancel, on_entry);
            if (!deeper) return deeper;
            continue;
        }
        auto handled = on_entry(path, std::string(relative), st);
        if (!handled) return handled;
    }
    return {};
}

// The canonical target of a link, checked to be a regular file inside the
// boundary.
struct LinkTarget {
    std::string path;
    struct stat st;
};

std::expected<LinkTarget, std::string> resolve_link(const std::string& path, const std::string& boundary) {
    auto target = host::canonical_path_blocking(path);
    if (!target)
        return std::unexpected(fmt::format("cannot resolve symlink {}: {}", shown(path), target.error().text()));
    if (!path_within(*target, boundary))
        return std::unexpected(fmt::format("symlink {} escapes the selected source folder", shown(path)));
    LinkTarget out{std::move(*target), {}};
    if (::stat(out.path.c_str(), &out.st) != 0)
        return std::unexpected(
            fmt::format("cannot inspect symlink target {}: {}", shown(path), IoError::last_os_error().text()));
    if (!S_ISREG(out.st.st_mode))
        return std::unexpected(fmt::format("symlink {} does not target a regular file", shown(path)));
    return out;
}

std::expected<bool, std::string> blobs_scan(const std::string& dir, std::size_t depth,
                                            const std::set<std::string>& targets, const CancelCheck& cancel) {
    if (depth > kMaxWalkDepth) return std::unexpected(depth_refusal());
    auto names = list_directory_names(dir);
    if (!names) {
        const auto& failure = names.error();
        if (failure.reading_entry)
            return std::unexpected(fmt::format("cannot inspect repository blob: {}", failure.error.text()));
        if (failure.error.code() == ENOENT) return false;
        return std::unexpected(fmt::format("cannot inspect repository blobs: {}", failure.error.text()));
    }
    for (const auto& name : *names) {
        if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));
        const std::string path = join(dir, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(fmt::format("cannot inspect repository blob: {}", IoError::last_os_error().text()));
        if (S_ISREG(st.st_mode)) {
            auto canonical = host::canonical_path_blocking(path);
            if (!canonical)
                return std::unexpected(fmt::format("cannot resolve repository blob: {}", canonical.error().text()));
            if (!targets.contains(*canonical)) return true;
        } else if (S_ISDIR(st.st_mode)) {
            auto deeper = blobs_scan(path, depth + 1, targets, cancel);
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

bool path_within(std::string_view path, std::string_view root) {
    if (path == root) return true;
    if (root == "/") return path.starts_with('/');
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::expected<std::vector<std::string>, ListingError> list_directory_names(const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return std::unexpected(ListingError{IoError::last_os_error(), false});
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(ListingError{IoError::last_os_error(), true});
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

std::expected<SourceWalkTotals, std::string> walk_import_source(const std::string& root, const std::string& boundary,
                                                                dev_t primary_device, bool count_symlink_targets,
                                                                const CancelCheck& cancel) {
    SourceWalkTotals totals;
    auto count_file = [&totals] {
        if (totals.file_count != std::numeric_limits<std::uint64_t>::max()) ++totals.file_count;
    };
    auto on_entry = [&](const std::string& path, const std::string&,
                        const struct stat& st) -> std::expected<void, std::string> {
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
            auto text = read_link_text(path);
            if (!text || text->starts_with('/')) totals.has_absolute_symlink = true;
            auto target = resolve_link(path, boundary);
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
    auto walked = walk_directory(root, root, 0, kSourceTexts, cancel, on_entry);
    if (!walked) return std::unexpected(std::move(walked.error()));
    return totals;
}

std::expected<SnapshotWalk, std::string> walk_snapshot(const std::string& root, const std::string& boundary,
                                                       const std::string& repository_root, dev_t primary_device,
                                                       const CancelCheck& cancel) {
    SnapshotWalk walk;
    auto on_entry = [&](const std::string& path, const std::string& relative,
                        const struct stat& st) -> std::expected<void, std::string> {
        if (S_ISREG(st.st_mode)) {
            walk.files.push_back({relative, path, static_cast<std::uint64_t>(st.st_size), st.st_dev == primary_device,
                                  st.st_dev, st.st_ino});
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            auto text = read_link_text(path);
            if (!text)
                return std::unexpected(
                    fmt::format("cannot read {}: {}", shown(path), IoError::from_errno(text.error()).text()));
            if (text->starts_with('/')) walk.has_absolute_symlink = true;
            auto target = resolve_link(path, boundary);
            if (!target) return std::unexpected(std::move(target.error()));
            if (!path_within(target->path, repository_root)) walk.links_outside_root = true;
            walk.symlink_targets.insert(target->path);
            walk.files.push_back({relative, target->path, static_cast<std::uint64_t>(target->st.st_size),
                                  target->st.st_dev == primary_device, target->st.st_dev, target->st.st_ino});
            return {};
        }
        return std::unexpected(fmt::format("unsupported snapshot entry {}", shown(path)));
    };
    auto walked = walk_directory(root, root, 0, kSnapshotTexts, cancel, on_entry);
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
    return blobs_scan(blobs, 0, symlink_targets, cancel);
}

}  // namespace corvane::model_import
