/*
 * Turns directory listings from an NFS origin into a snapshot's file list, a byte total or a full
 * repository listing. Each walk reads one directory to its end through nfs_origin_readdirplus_all,
 * then goes through the entries and awaits itself with depth + 1 for subdirectories. The snapshot
 * walk also carries the handles from the repository directory down to the current one, because a
 * relative link may climb with ".." and nfs_origin_resolve_symlink climbs by popping that stack.
 * Entries are appended straight to the caller's container, so after an error it may hold the part
 * found so far and must not be used.
 */
#include "modules/cache/origin/nfs/walks.h"

#include <limits>
#include <utility>

namespace corvane::cache::origin::nfs {
namespace {

// An empty prefix stands for the top of the walk, so "" and "b" give "b" without a leading slash,
// while "a" and "b" give "a/b".
std::string relative_path(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

// Compares b with the room left above a, because a + b itself could wrap. With a five below the
// maximum and b = 10, 10 > 5 holds and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Keeps empty parts: "a//b/" gives "a", "", "b", "", and an empty target gives one empty part. The
// resolver skips them as directories, yet they still count as following components, so "f/" does
// not resolve when f is a regular file.
std::vector<std::string> split_target(const std::string& target) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = target.find('/', start);
        parts.push_back(target.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> nfs_origin_walk_snapshot(
    NfsOrigin& origin, DirectoryStack stack, std::string prefix, int depth, std::vector<OriginSnapshotFile>& out) {
    using Result = std::expected<void, std::string>;
    if (depth > kWalkMaxDepth) co_return std::unexpected(std::string("nfs origin: snapshot tree too deep"));
    // stack.back() below is undefined on an empty vector.
    if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty snapshot walk stack"));
    const FileHandle dir = stack.back();
    auto entries_op = nfs_origin_readdirplus_all(origin, dir);
    auto entries = co_await std::move(entries_op);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (auto& entry : *entries) {
        const std::string rel = relative_path(prefix, entry.name);
        if (entry.kind == kKindDirectory) {
            if (!entry.handle) continue;
            DirectoryStack nested_stack = stack;
            nested_stack.push_back(*entry.handle);
            auto nested_op = nfs_origin_walk_snapshot(origin, std::move(nested_stack), rel, depth + 1, out);
            auto nested = co_await std::move(nested_op);
            if (!nested) co_return nested;
        } else if (entry.kind == kKindRegular) {
            out.push_back({rel, entry.size});
        } else if (entry.kind == kKindSymlink) {
            // The link is resolved as a one-component path from its own directory, so the resolver
            // looks it up, finds a link and reads its target. The server is asked for raw_name,
            // while the listed path is built from name.
            std::vector<std::string> components{entry.raw_name};
            auto resolved_op = nfs_origin_resolve_symlink(origin, stack, std::move(components), 0);
            auto resolved = co_await std::move(resolved_op);
            if (!resolved) co_return std::unexpected(std::move(resolved.error()));
            // The file is listed under the link's path with the target's size. A link that dangles
            // or ends at a directory is left out without an error, whereas one that leaves the
            // repository has already ended the walk above.
            if (*resolved && (*resolved)->attributes.kind == kKindRegular)
                out.push_back({rel, (*resolved)->attributes.size});
        }
    }
    co_return Result{};
}

// Walks the components with its own copy of the stack: a directory is pushed, ".." pops. At a link
// it awaits itself with the target's parts placed before the components still to come.
boost::asio::awaitable<std::expected<std::optional<ResolvedObject>, std::string>> nfs_origin_resolve_symlink(
    NfsOrigin& origin, DirectoryStack stack, std::vector<std::string> components, int hops) {
    using Result = std::expected<std::optional<ResolvedObject>, std::string>;
    if (hops > kSymlinkMaxHops) co_return std::unexpected(std::string("nfs origin: symlink chain too deep"));
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            // The last remaining element is the repository directory and must stay. From the stack
            // [repo, snapshots, rev], "../../blobs/x" pops twice and goes on from repo; a third
            // ".." would be refused here.
            if (stack.size() < 2) co_return std::unexpected(std::string("nfs origin: symlink escapes the repository"));
            stack.pop_back();
            continue;
        }
        if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty walk stack"));
        auto found_op = nfs_origin_lookup(origin, stack.back(), component);
        auto found = co_await std::move(found_op);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return Result{std::nullopt};
        LookupResult object = std::move(**found);
        // A LOOKUP reply may come without attributes, but the kind decides every branch below, so
        // it is fetched separately.
        if (!object.attributes) {
            auto attributes_op = nfs_origin_getattr(origin, object.handle);
            auto attributes = co_await std::move(attributes_op);
            if (!attributes) co_return std::unexpected(std::move(attributes.error()));
            object.attributes = *attributes;
        }
        const bool last = i + 1 == components.size();
        // A directory is pushed even as the last component; the loop then ends and the result is
        // absent.
        if (object.attributes->kind == kKindDirectory) {
            stack.push_back(std::move(object.handle));
            continue;
        }
        if (object.attributes->kind == kKindSymlink) {
            auto target_op = nfs_origin_readlink(origin, object.handle);
            auto target = co_await std::move(target_op);
            if (!target) co_return std::unexpected(std::move(target.error()));
            // A NUL cannot be part of any path, so such a target is refused
            // like one that leaves the repository by its root.
            if (target->starts_with('/') || target->find('\0') != std::string::npos)
                co_return std::unexpected(std::string("nfs origin: absolute symlink target refused"));
            std::vector<std::string> rest = split_target(*target);
            // With components "a", "b" and a link a pointing to "../c", rest becomes "..", "c",
            // "b". The link itself was never pushed, so the target starts from the directory that
            // holds it.
            rest.insert(rest.end(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1, components.end());
            // Each link met adds a hop, also one in the middle of a path. Eight can be followed
            // and the ninth is refused, which also ends a link that points to itself.
            auto nested_op = nfs_origin_resolve_symlink(origin, std::move(stack), std::move(rest), hops + 1);
            auto nested = co_await std::move(nested_op);
            co_return nested;
        }
        if (!last) co_return Result{std::nullopt};
        co_return Result{ResolvedObject{std::move(object.handle), *object.attributes}};
    }
    co_return Result{std::nullopt};
}

// Adds up entry sizes by name, so a file with two hard links in the tree counts twice, and a link
// counts with its own size, not its target's.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> nfs_origin_tree_size(NfsOrigin& origin,
                                                                                       FileHandle dir, int depth) {
    using Result = std::expected<std::uint64_t, std::string>;
    if (depth > kWalkMaxDepth) co_return Result{0};
    auto entries_op = nfs_origin_readdirplus_all(origin, dir);
    auto entries = co_await std::move(entries_op);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::uint64_t total = 0;
    for (auto& entry : *entries) {
        if (entry.kind == kKindDirectory) {
            if (!entry.handle) continue;
            auto nested_op = nfs_origin_tree_size(origin, std::move(*entry.handle), depth + 1);
            auto nested = co_await std::move(nested_op);
            if (!nested) co_return nested;
            total = saturating_add(total, *nested);
        } else {
            total = saturating_add(total, entry.size);
        }
    }
    co_return Result{total};
}

// Records links as they are instead of resolving them, so it needs no handle stack. A missing
// handle is an error for files, directories and links alike, since the listing could not be
// complete without it. Entries of other kinds are not listed.
boost::asio::awaitable<std::expected<void, std::string>> nfs_origin_walk_repo_tree(NfsOrigin& origin, FileHandle dir,
                                                                                   std::string prefix, int depth,
                                                                                   RepoTreeListing& listing) {
    using Result = std::expected<void, std::string>;
    if (depth > kWalkMaxDepth) co_return std::unexpected(std::string("nfs origin: repo tree too deep"));
    auto entries_op = nfs_origin_readdirplus_all(origin, dir);
    auto entries = co_await std::move(entries_op);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (auto& entry : *entries) {
        std::string rel = relative_path(prefix, entry.name);
        if (entry.kind == kKindRegular) {
            if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no file handle"));
            listing.files.push_back({std::move(rel), std::move(*entry.handle), entry.size});
        } else if (entry.kind == kKindDirectory) {
            if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no dir handle"));
            // rel is copied here, not moved, because it is also the prefix for the nested walk.
            listing.directories.push_back(rel);
            auto nested_op = nfs_origin_walk_repo_tree(origin, std::move(*entry.handle), rel, depth + 1, listing);
            auto nested = co_await std::move(nested_op);
            if (!nested) co_return nested;
        } else if (entry.kind == kKindSymlink) {
            if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no link handle"));
            auto target_op = nfs_origin_readlink(origin, *entry.handle);
            auto target = co_await std::move(target_op);
            if (!target) co_return std::unexpected(std::move(target.error()));
            listing.symlinks.push_back({std::move(rel), std::move(*target)});
        }
    }
    co_return Result{};
}

}  // namespace corvane::cache::origin::nfs
