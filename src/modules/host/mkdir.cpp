/*
 * Creates a directory, with any missing parents, at a path the policy rates as selectable.
 * host_mkdir_blocking validates, resolves and judges the path before touching anything, then
 * create_without_links walks it from the root one descriptor at a time. The finished directory is
 * canonicalised and judged once more before success is reported.
 */
#include "modules/host/mkdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"

#include "base/io_error.h"
#include "fs/fd.h"
#include "modules/host_paths/browse_scope.h"
#include "modules/host_paths/paths.h"

namespace corvane::host {

namespace {

// Opens every component of `path` from the root without following links,
// creating the missing ones. The result is the directory itself.
std::expected<void, IoError> create_without_links(const std::string& path) {
    // O_PATH yields a descriptor that serves as a base for openat and mkdirat without needing read
    // permission on the directory.
    fs::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(IoError::last_os_error());
    const host_paths::Components parts = host_paths::components(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name(parts[i]);
        // O_NOFOLLOW makes a link fail to open. The resolved path had its existing links followed
        // already, so a link met here appeared afterwards.
        constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(dir.get(), name.c_str(), kFlags);
        bool found_existing = next >= 0;
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0) {
                if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
                // Another process created the name between the open and the mkdirat; the reopen
                // below decides whether it is usable.
                found_existing = true;
            }
            // Opened with the same flags even after our own mkdirat, so a link swapped in
            // meanwhile is still refused.
            next = ::openat(dir.get(), name.c_str(), kFlags);
        } else if (next < 0) {
            found_existing = errno == ENOTDIR;
        }
        if (next < 0) {
            // Saved at once, because later calls may overwrite errno.
            const int code = errno;
            // Something that is not a directory already holds the final name.
            if (code == ENOTDIR && found_existing && i + 1 == parts.size())
                return std::unexpected(IoError::from_errno(EEXIST));
            return std::unexpected(IoError::from_errno(code));
        }
        // The next component is looked up relative to this descriptor, so renaming or replacing a
        // parent cannot divert the walk.
        dir.reset(next);
    }
    return {};
}

}  // namespace

ModuleResult host_mkdir_blocking(std::string_view raw_path) {
    auto checked = host_paths::validate_host_path(raw_path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto resolved = host_paths::resolve_host_path(*checked);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // A merely traversable directory is refused as well, although browsing lists it.
    if (auto verdict = host_paths::browse_scope_verdict(*resolved); verdict.kind != host_paths::VerdictKind::Selectable)
        return std::unexpected(ModuleError::failed(std::move(verdict.reason)));
    if (auto created = create_without_links(*resolved); !created) {
        return std::unexpected(ModuleError::failed(
            fmt::format("cannot create {}: {}", text::utf8_lossy(*resolved), created.error().text())));
    }
    // The walk has succeeded by now, so a failure from here on does not mean the directory is
    // absent. An already existing directory also arrives here and counts as success.
    auto canonical = host_paths::canonical_path_blocking(*resolved);
    if (!canonical) {
        return std::unexpected(ModuleError::failed(
            fmt::format("created but cannot verify {}: {}", text::utf8_lossy(*resolved), canonical.error().text())));
    }
    if (auto verdict = host_paths::browse_scope_verdict(*canonical);
        verdict.kind != host_paths::VerdictKind::Selectable)
        return std::unexpected(ModuleError::failed(std::move(verdict.reason)));
    boost::json::object out;
    out["ok"] = true;
    out["path"] = text::utf8_lossy(*canonical);
    out["exists"] = true;
    return boost::json::value(std::move(out));
}

}  // namespace corvane::host
