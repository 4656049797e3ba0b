/*
 * Checks a requested path as text, then works out where it leads on disk even if its last parts do
 * not exist yet. The text is split into components, and the deepest existing prefix is made
 * canonical before the remaining components are put back. resolve_host_path expects text that
 * validate_host_path has accepted, because it appends those components without interpreting them.
 */
#include "modules/host_paths/paths.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace corvane::host_paths {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The parts are views into path, so its characters must outlive the result.
Components components(std::string_view path) {
    Components out;
    std::size_t start = 0;
    while (start <= path.size()) {
        // With no further slash, find gives npos and min cuts it to the length; start then passes
        // the end and the loop stops. "/a//./b" yields a and b.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

std::string join_absolute(const Components& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += '/';
        out += parts[i];
    }
    return out.empty() ? std::string("/") : out;
}

std::string append_components(std::string base, const Components& parts, std::size_t from) {
    for (std::size_t i = from; i < parts.size(); ++i) {
        // A canonical base of "/" already ends in the separator, so adding a gives "/a", not
        // "//a".
        if (base.empty() || base.back() != '/') base += '/';
        base += parts[i];
    }
    return base;
}

std::expected<std::string, ModuleError> validate_host_path(std::string_view raw) {
    const std::string_view path = text::trim(raw);
    if (path.empty()) return std::unexpected(ModuleError::bad_payload("path is required"));
    // The checks below would see one name and the system calls, which stop at
    // the NUL, another.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(ModuleError::bad_payload("path must not contain NUL"));
    if (path.front() != '/') return std::unexpected(ModuleError::bad_payload("path must be absolute"));
    // Only a whole component counts, so "/a..b" passes and "/a/../b" does not.
    for (std::string_view part : components(path)) {
        if (part == "..") return std::unexpected(ModuleError::failed("path traversal ('..') is not allowed"));
    }
    return std::string(path);
}

std::expected<std::string, ModuleError> resolve_host_path(std::string_view checked) {
    const Components parts = components(checked);
    // depth is unsigned and drops before the body runs, so the body sees parts.size() down to 0,
    // where the ancestor is "/".
    for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
        const std::string ancestor = join_absolute(parts, depth);
        if (!exists(ancestor)) continue;
        auto canonical = canonical_path_blocking(ancestor);
        if (!canonical) {
            return std::unexpected(ModuleError::failed(
                fmt::format("cannot resolve {}: {}", text::utf8_lossy(ancestor), canonical.error().text())));
        }
        // If only /data exists and links to /mnt/d, "/data/new/x" is found at depth 1 and gives
        // "/mnt/d/new/x".
        return append_components(std::move(*canonical), parts, depth);
    }
    return std::unexpected(ModuleError::failed("path has no resolvable absolute ancestor"));
}

std::optional<std::string> payload_path(const boost::json::value& payload) {
    const auto* object = payload.if_object();
    if (object == nullptr) return std::nullopt;
    const auto* path = object->if_contains("path");
    if (path == nullptr || !path->is_string()) return std::nullopt;
    return std::string(path->get_string());
}

}  // namespace corvane::host_paths
