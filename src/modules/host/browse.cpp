/*
 * Answers a browse request with a JSON object holding either a directory's subdirectories or an
 * error text beside the scope. The requested path is validated, resolved and judged by the policy,
 * then canonicalised and judged again before it is opened. Entries go through the same
 * canonicalise-then-judge steps, so a link is rated by where it leads. Errors leave through
 * browse_error_object and successful answers through listing, which keeps the two reply shapes
 * uniform.
 */
#include "modules/host/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/fd.h"
#include "modules/host_paths/browse_scope.h"
#include "modules/host_paths/paths.h"

namespace corvane::host {

namespace {

// Follows links, so a link to a directory counts; a stat failure simply reads as false.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries the open itself instead of inspecting mode bits, so the answer reflects what the kernel
// really grants this process.
bool can_open_for_listing(const std::string& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid();
}

// The path with its last component dropped, or null when there are no components. The early return
// also keeps size() - 1 from wrapping around on an empty list.
boost::json::value parent_of(std::string_view path) {
    const host_paths::Components parts = host_paths::components(path);
    if (parts.empty()) return nullptr;
    return boost::json::value(text::utf8_lossy(host_paths::join_absolute(parts, parts.size() - 1)));
}

boost::json::object listing(const std::string& path, bool exists_flag, boost::json::array dirs,
                            const host_paths::ScopeVerdict& verdict) {
    boost::json::object out;
    out["path"] = text::utf8_lossy(path);
    out["exists"] = exists_flag;
    out["parent"] = parent_of(path);
    out["dirs"] = std::move(dirs);
    out["scope"] = host_paths::scope_object();
    out["verdict"] = host_paths::verdict_kind_text(verdict.kind);
    out["reason"] = verdict.reason;
    return out;
}

}  // namespace

boost::json::object browse_error_object(std::string_view message) {
    boost::json::object out;
    out["error"] = text::utf8_lossy(message);
    out["scope"] = host_paths::scope_object();
    return out;
}

boost::json::value host_browse_blocking(std::optional<std::string_view> raw_path) {
    // An absent path and one of only white space both mean the scope root; other text goes on
    // untrimmed to the validation.
    const std::string_view requested =
        raw_path && !text::trim(*raw_path).empty() ? *raw_path : std::string_view(host_paths::kScopeRoot);
    // Without the "bad payload: " prefix: the text is shown beside the scope.
    auto checked = host_paths::validate_host_path(requested);
    if (!checked) return browse_error_object(checked.error().cause());
    auto resolved = host_paths::resolve_host_path(*checked);
    if (!resolved) return browse_error_object(resolved.error().cause());
    // Judged before the existence check, so a denied path gets the policy's reason whether or not
    // it exists.
    const host_paths::ScopeVerdict resolved_verdict = host_paths::browse_scope_verdict(*resolved);
    if (resolved_verdict.kind == host_paths::VerdictKind::Denied) return browse_error_object(resolved_verdict.reason);

    auto canonical = host_paths::canonical_path_blocking(*resolved);
    // A path that cannot be canonicalised is not an error: it is answered with exists false, no
    // dirs and the verdict already computed.
    if (!canonical) return listing(*resolved, false, {}, resolved_verdict);
    // The file system may have changed since the path was resolved, so the name that is really
    // opened gets its own verdict.
    const host_paths::ScopeVerdict verdict = host_paths::browse_scope_verdict(*canonical);
    if (verdict.kind == host_paths::VerdictKind::Denied) return browse_error_object(verdict.reason);

    DIR* raw_dir = ::opendir(canonical->c_str());
    if (raw_dir == nullptr)
        return browse_error_object(fmt::format("cannot read directory: {}", IoError::last_os_error().text()));
    // Closes the stream on every way out of the function, exceptions included.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw_dir, ::closedir);

    // The raw name is kept beside the JSON object because the object's copy may have had invalid
    // bytes replaced, and sorting needs the original bytes.
    struct Entry {
        std::string name;
        boost::json::object object;
    };
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // The leading-dot test also drops "." and "..", which would otherwise list the directory
        // itself and its parent as children.
        if (name.starts_with('.') && name != ".cache") continue;
        // Resolves links first, so the verdict, the directory test and the reported path all
        // concern the target, while "name" stays the entry's own. A dangling link has no canonical
        // path and is skipped.
        auto target = host_paths::canonical_path_blocking(host_paths::append_components(*canonical, {name}, 0));
        if (!target || !is_directory(*target)) continue;
        host_paths::ScopeVerdict child = host_paths::browse_scope_verdict(*target);
        if (child.kind == host_paths::VerdictKind::Denied) continue;
        boost::json::object object;
        object["name"] = text::utf8_lossy(name);
        object["path"] = text::utf8_lossy(*target);
        object["verdict"] = host_paths::verdict_kind_text(child.kind);
        object["reason"] = std::move(child.reason);
        // An unreadable directory stays in the list with an error mark instead of vanishing.
        if (!can_open_for_listing(*target)) object["error"] = "permission denied";
        // The name must be copied here, since the next readdir may overwrite the buffer it points
        // into.
        entries.push_back({std::string(name), std::move(object)});
    }
    // Compares as unsigned bytes: 0xC3 is 195 and sorts after 'z' (122), whereas a signed char
    // would make it -61 and put it first.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::lexicographical_compare(
            a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    boost::json::array dirs;
    dirs.reserve(entries.size());
    for (auto& entry : entries) dirs.push_back(std::move(entry.object));
    return listing(*canonical, true, std::move(dirs), verdict);
}

}  // namespace corvane::host
