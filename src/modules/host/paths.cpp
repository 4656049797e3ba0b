/*
 * Splits, joins, validates and resolves absolute paths, and makes text of arbitrary bytes valid
 * UTF-8. Validation works on the text alone, while resolution asks the file system.
 * resolve_host_path expects a path that passed validate_host_path, because it appends the part
 * that does not exist yet literally, and a ".." there would survive into the result.
 */
#include "modules/host/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace corvane::host {

namespace {

// Follows links, so a dangling link counts as missing, as does a path that stat cannot reach.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// "/a//./b/" gives "a" and "b". A ".." is kept as a component, which is what lets
// validate_host_path find and refuse it.
Components components(std::string_view path) {
    Components out;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash find returns npos, which min cuts to the path's size; start then
        // becomes size + 1 and ends the loop.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

// Joins the first count components, so count must not exceed parts.size(). A count of 0 gives "/".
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
        // Keeps a base of "/" from turning into "//a".
        if (base.empty() || base.back() != '/') base += '/';
        base += parts[i];
    }
    return base;
}

// Replaces each ill-formed stretch with U+FFFD and leaves valid text unchanged.
std::string lossy_utf8(std::string_view s) {
    if (text::is_valid_utf8(s)) return std::string(s);
    // One code point's encoded length when `rest` starts with a well-formed
    // sequence, else the length of its longest well-formed prefix as a
    // negative number (at least one byte is always consumed).
    auto sequence = [](std::string_view rest) {
        const auto b0 = static_cast<unsigned char>(rest[0]);
        if (b0 < 0x80) return 1;
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 could only start overlong encodings, and bytes above F4 would pass U+10FFFF,
        // so neither is accepted as a lead byte.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            // The narrowed bounds reject overlong forms (E0, F0), surrogates (ED) and values above
            // U+10FFFF (F4). They apply to the second byte only, so the loop restores the full
            // range after it.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return -1;
        }
        for (int i = 1; i <= need; ++i) {
            if (static_cast<std::size_t>(i) >= rest.size()) return -i;
            const auto b = static_cast<unsigned char>(rest[i]);
            // For E2 82 41 the third byte fails at i = 2, so -2 is returned: E2 82 becomes one
            // replacement character and 41 is read afresh as "A".
            if (b < lo || b > hi) return -i;
            lo = 0x80;
            hi = 0xBF;
        }
        return need + 1;
    };
    std::string out;
    while (!s.empty()) {
        // Never zero, so every pass shortens s and the loop ends.
        const int n = sequence(s);
        if (n > 0) {
            out.append(s.substr(0, static_cast<std::size_t>(n)));
            s.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

std::expected<std::string, IoError> canonical_path(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which must be released with free. It
    // fails unless the whole path exists.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(IoError::last_os_error());
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The result is trimmed but not normalised, so doubled slashes remain.
std::expected<std::string, ModuleError> validate_host_path(std::string_view raw) {
    const std::string_view path = text::trim(raw);
    if (path.empty()) return std::unexpected(ModuleError::bad_payload("path is required"));
    // The checks below would see one name and the system calls, which stop at
    // the NUL, another.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(ModuleError::bad_payload("path must not contain NUL"));
    if (path.front() != '/') return std::unexpected(ModuleError::bad_payload("path must be absolute"));
    // Compares whole components, so a name such as "a..b" passes.
    for (std::string_view part : components(path)) {
        if (part == "..") return std::unexpected(ModuleError::failed("path traversal ('..') is not allowed"));
    }
    return std::string(path);
}

std::expected<std::string, ModuleError> resolve_host_path(std::string_view checked) {
    const Components parts = components(checked);
    // Counts depth from parts.size() down to 0, longest ancestor first. For /srv/new/x where only
    // /srv exists and links to /data, depths 3 and 2 are skipped and depth 1 gives /data/new/x.
    for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
        const std::string ancestor = join_absolute(parts, depth);
        if (!exists(ancestor)) continue;
        auto canonical = canonical_path(ancestor);
        // The ancestor existed a moment ago, so this is reported instead of falling back to a
        // shorter one.
        if (!canonical) {
            return std::unexpected(ModuleError::failed(
                fmt::format("cannot resolve {}: {}", lossy_utf8(ancestor), canonical.error().text())));
        }
        return append_components(std::move(*canonical), parts, depth);
    }
    // Reached only when not even "/" can be examined.
    return std::unexpected(ModuleError::failed("path has no resolvable absolute ancestor"));
}

std::optional<std::string> payload_path(const boost::json::value& payload) {
    const auto* object = payload.if_object();
    if (object == nullptr) return std::nullopt;
    const auto* path = object->if_contains("path");
    if (path == nullptr || !path->is_string()) return std::nullopt;
    // Copies by length, so an embedded NUL survives for validation to see.
    return std::string(path->get_string());
}

}  // namespace corvane::host
