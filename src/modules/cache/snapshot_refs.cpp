/*
 * Answers two path questions without changing the disk: whether one path lies below another by its
 * components, and whether a symbolic link under a directory tree resolves to a given blob, found
 * by a depth-limited recursive walk that stops at the first match.
 */
#include "modules/cache/snapshot_refs.h"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/io_error.h"

namespace corvane::cache {

namespace fsys = std::filesystem;

bool path_strictly_inside(const fsys::path& inner, const fsys::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // "/a/b/" iterates as "/", "a", "b" and an empty last component, which must not be matched
        // against `inner`.
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end() && !i->empty();
}

std::expected<bool, std::string> blob_referenced_by_snapshots(const fsys::path& directory, const fsys::path& blob,
                                                              std::size_t depth) {
    if (depth > kSnapshotRefsMaxDepth)
        return std::unexpected(fmt::format("snapshot tree exceeds the maximum depth of {}", kSnapshotRefsMaxDepth));
    std::error_code ec;
    fsys::directory_iterator it(directory, ec);
    if (ec) {
        if (ec.value() == ENOENT) return false;
        return std::unexpected(
            fmt::format("cannot inspect snapshot references: {}", IoError::from_errno(ec.value()).text()));
    }
    for (const fsys::directory_iterator end; it != end; it.increment(ec)) {
        const fsys::path entry = it->path();
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0)
            return std::unexpected(
                fmt::format("cannot inspect snapshot reference: {}", IoError::last_os_error().text()));
        if (S_ISLNK(st.st_mode)) {
            std::error_code resolve_ec;
            const fsys::path target = fsys::canonical(entry, resolve_ec);
            // Both sides must be canonical, since the comparison is textual.
            if (!resolve_ec && target == blob) return true;
        } else if (S_ISDIR(st.st_mode)) {
            auto found = blob_referenced_by_snapshots(entry, blob, depth + 1);
            // An error or a hit ends the whole search.
            if (!found || *found) return found;
        }
    }
    // A failed increment also ends the loop, so without this check a partly read directory would
    // count as holding no reference.
    if (ec)
        return std::unexpected(
            fmt::format("cannot inspect snapshot reference: {}", IoError::from_errno(ec.value()).text()));
    return false;
}

}  // namespace corvane::cache
