/*
 * Lets a caller browse directories and create them on the node within a fixed path policy. A
 * request goes to a blocking pool, where the path is checked as text, its existing part is
 * resolved through symbolic links, and the result is judged against the policy; the real path is
 * judged again after creation or before listing. Browse failures come back as ordinary JSON with
 * an "error" field, while failures of directory creation are returned as errors. No mutable state
 * is shared between requests.
 */
#include "modules/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/json/array.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "config.h"
#include "fs/fd.h"
#include "base/io_error.h"
#include "rt/blocking.h"
#include "base/text.h"

namespace corvane::host {

namespace {

// Matched exactly, not by prefix: "/home" may only be passed through, while "/home/data" can be
// selected.
constexpr std::array<std::string_view, 4> kTraversable{"/", "/root", "/home", "/var"};
// Matched together with what lies below them. The array length must equal the number of entries: a
// surplus slot would be an empty string, which has no components and so would match every path and
// deny it.
constexpr std::array<std::string_view, 17> kSystemTrees{
    "/bin",  "/boot", "/dev",  "/etc",  "/lib",  "/lib32",  "/lib64",  "/libx32",
    "/proc", "/run",  "/sbin", "/sys",  "/usr",  "/var/lib/containerd", "/var/lib/docker",
    "/var/lib/kubelet", "/var/run"};

constexpr std::string_view kTraversableReason = "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kSelectableReason = "Allowed by the fixed node policy.";
constexpr std::string_view kScopeReason = "Sensitive system trees are excluded by the fixed node policy.";

using Components = std::vector<std::string_view>;

// Splits on '/' and drops empty and "." parts, so "/a//./b/" gives {a, b}. A ".." is kept for the
// caller to reject. The parts are views into the argument, which must outlive them.
Components components(std::string_view path) {
    Components out;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without another slash, find() returns npos and the end becomes the path's length.
        // `start` then moves past the end and stops the loop.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

// Joins the first `count` parts, so count must not exceed their number. A count of 0 gives "/".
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
        // A base of "/" already ends in a slash and must not get a second one.
        if (base.empty() || base.back() != '/') base += '/';
        base += parts[i];
    }
    return base;
}

// One code point's encoded length when `s` starts with a well-formed UTF-8
// sequence, else the length of its longest well-formed prefix as a negative
// number (at least one byte is always consumed).
int utf8_sequence(std::string_view s) {
    // The caller must pass a non-empty view.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // These four lead bytes narrow the range of the second byte: E0 and F0 to shut out
        // overlong forms, ED to shut out surrogates, F4 to stay within U+10FFFF.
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
        // The input ends inside the sequence. For the two bytes E2 82 the loop gets to i = 2 and
        // returns -2, so both are replaced as one unit.
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) return -i;
        // Only the first continuation byte has a narrowed range; the others take the full 80 to
        // BF.
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// Invalid byte sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view s) {
    if (text::is_valid_utf8(s)) return std::string(s);
    std::string out;
    while (!s.empty()) {
        // The bytes 61 E2 82 62 become "a", one U+FFFD and "b". At least one byte is removed each
        // round, so the loop ends.
        const int n = utf8_sequence(s);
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

std::expected<std::string, IoError> canonicalize(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which has to be freed here. It fails
    // when a component does not exist, so callers use it only on paths expected to be there.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(IoError::last_os_error());
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a dangling link counts as absent, as does a path that this process
    // may not reach.
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool can_open_for_listing(const std::string& path) {
    // Opening the directory asks the kernel directly, so ownership, mode bits and ACLs are all
    // taken into account for this process.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid();
}

boost::json::object error_object(std::string_view message) {
    boost::json::object out;
    // Paths and messages may hold bytes that are not UTF-8, so they are converted before they
    // enter the JSON.
    out["error"] = lossy_utf8(message);
    out["scope"] = scope_object();
    return out;
}

boost::json::value parent_of(std::string_view path) {
    const Components parts = components(path);
    // The root has no parent and gives null; "/a" gives "/".
    if (parts.empty()) return nullptr;
    return boost::json::value(lossy_utf8(join_absolute(parts, parts.size() - 1)));
}

boost::json::object listing(const std::string& path, bool exists_flag, boost::json::array dirs,
                            const ScopeVerdict& verdict) {
    boost::json::object out;
    out["path"] = lossy_utf8(path);
    out["exists"] = exists_flag;
    out["parent"] = parent_of(path);
    out["dirs"] = std::move(dirs);
    out["scope"] = scope_object();
    out["verdict"] = verdict_kind_text(verdict.kind);
    out["reason"] = verdict.reason;
    return out;
}

// Opens every component of `path` from the root without following links,
// creating the missing ones. The result is the directory itself.
std::expected<void, IoError> create_without_links(const std::string& path) {
    // Each level is opened relative to the descriptor of the one above, so renaming or relinking a
    // directory already passed cannot divert the walk. O_PATH is enough for that and needs no read
    // permission on the directory.
    fs::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(IoError::last_os_error());
    const Components parts = components(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name(parts[i]);
        // With this combination, a symbolic link in the place of a component fails with ENOTDIR
        // and is not followed.
        constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(dir.get(), name.c_str(), kFlags);
        bool found_existing = next >= 0;
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0) {
                // EEXIST means that something else created the name after the first open. It is
                // then opened below like a directory that was there before.
                if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
                found_existing = true;
            }
            next = ::openat(dir.get(), name.c_str(), kFlags);
        } else if (next < 0) {
            // ENOTDIR shows that the name exists but is a file, a link or the like.
            found_existing = errno == ENOTDIR;
        }
        if (next < 0) {
            // Saved at once, before another call can change errno. A file at the last name gives
            // EEXIST, while one in the middle of the path keeps ENOTDIR.
            const int code = errno;
            // Something that is not a directory already holds the final name.
            if (code == ENOTDIR && found_existing && i + 1 == parts.size())
                return std::unexpected(IoError::from_errno(EEXIST));
            return std::unexpected(IoError::from_errno(code));
        }
        // Moves one level down and closes the parent's descriptor.
        dir.reset(next);
    }
    return {};
}

}  // namespace

std::string_view verdict_kind_text(VerdictKind kind) {
    switch (kind) {
        case VerdictKind::Denied: return "denied";
        case VerdictKind::Traversable: return "traversable";
        case VerdictKind::Selectable: return "selectable";
    }
    // A value outside the enumeration reads as the strictest verdict.
    return "denied";
}

// Judges the text alone and resolves nothing, so callers must pass a path whose links are already
// resolved. Otherwise a link into a system tree would pass.
ScopeVerdict browse_scope_verdict(std::string_view absolute_path) {
    const Components parts = components(absolute_path);
    for (std::string_view traversable : kTraversable) {
        if (components(traversable) == parts) return {VerdictKind::Traversable, std::string(kTraversableReason)};
    }
    for (std::string_view tree : kSystemTrees) {
        const Components tree_parts = components(tree);
        // Whole components are compared, so "/usr/share" falls under "/usr" but "/usrdata" does
        // not.
        if (parts.size() >= tree_parts.size() && std::equal(tree_parts.begin(), tree_parts.end(), parts.begin())) {
            return {VerdictKind::Denied,
                    fmt::format("\"{}\" is at or under the system directory {}", lossy_utf8(absolute_path), tree)};
        }
    }
    return {VerdictKind::Selectable, std::string(kSelectableReason)};
}

boost::json::object scope_object() {
    boost::json::object out;
    out["root"] = kScopeRoot;
    out["reason"] = kScopeReason;
    return out;
}

std::string HostError::text() const {
    return kind == Kind::BadPayload ? fmt::format("bad payload: {}", message) : message;
}

std::expected<std::string, HostError> validate_host_path(std::string_view raw) {
    const std::string_view path = text::trim(raw);
    if (path.empty()) return std::unexpected(HostError::bad_payload("path is required"));
    // The checks below would see one name and the system calls, which stop at
    // the NUL, another.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(HostError::bad_payload("path must not contain NUL"));
    if (path.front() != '/') return std::unexpected(HostError::bad_payload("path must be absolute"));
    // Parts that do not exist yet are later appended as written, so a ".." among them would
    // undermine the policy's comparison by prefix. Only a whole ".." component is refused; a name
    // such as "a..b" passes.
    for (std::string_view part : components(path)) {
        if (part == "..") return std::unexpected(HostError::failed("path traversal ('..') is not allowed"));
    }
    return std::string(path);
}

// Finds the deepest existing ancestor, resolves its links and appends the rest unchanged. If
// "/data" links to "/mnt/d" and has no "new" in it, "/data/new/x" becomes "/mnt/d/new/x". The
// policy can thus judge where a directory would really be created.
std::expected<std::string, HostError> resolve_host_path(std::string_view checked) {
    const Components parts = components(checked);
    // Tries the full path first and the root last: with three parts, depth runs 3, 2, 1, 0.
    for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
        const std::string ancestor = join_absolute(parts, depth);
        if (!exists(ancestor)) continue;
        auto canonical = canonicalize(ancestor);
        if (!canonical) {
            return std::unexpected(HostError::failed(
                fmt::format("cannot resolve {}: {}", lossy_utf8(ancestor), canonical.error().text())));
        }
        return append_components(std::move(*canonical), parts, depth);
    }
    return std::unexpected(HostError::failed("path has no resolvable absolute ancestor"));
}

// Gives nullopt for a payload that is not an object, a missing path and a path that is not a
// string. Directory creation then complains that the path is required, while browsing starts at
// the default root.
std::optional<std::string> payload_path(const boost::json::value& payload) {
    const auto* object = payload.if_object();
    if (object == nullptr) return std::nullopt;
    const auto* path = object->if_contains("path");
    if (path == nullptr || !path->is_string()) return std::nullopt;
    return std::string(path->get_string());
}

std::expected<boost::json::value, HostError> host_mkdir_blocking(std::string_view raw_path) {
    auto checked = validate_host_path(raw_path);
    if (!checked) return std::unexpected(checked.error());
    auto resolved = resolve_host_path(*checked);
    if (!resolved) return std::unexpected(resolved.error());
    // Must come before the creation, so that nothing is made where the policy forbids it. Merely
    // traversable directories are refused here too, unlike in browsing.
    if (auto verdict = browse_scope_verdict(*resolved); verdict.kind != VerdictKind::Selectable)
        return std::unexpected(HostError::failed(std::move(verdict.reason)));
    // Also succeeds when the directory already exists, so repeating the command gives the same
    // answer.
    if (auto created = create_without_links(*resolved); !created) {
        return std::unexpected(HostError::failed(
            fmt::format("cannot create {}: {}", lossy_utf8(*resolved), created.error().text())));
    }
    auto canonical = canonicalize(*resolved);
    if (!canonical) {
        return std::unexpected(HostError::failed(
            fmt::format("created but cannot verify {}: {}", lossy_utf8(*resolved), canonical.error().text())));
    }
    // The policy is applied once more to the real location, in case the path changed after the
    // first verdict.
    if (auto verdict = browse_scope_verdict(*canonical); verdict.kind != VerdictKind::Selectable)
        return std::unexpected(HostError::failed(std::move(verdict.reason)));
    boost::json::object out;
    out["ok"] = true;
    out["path"] = lossy_utf8(*canonical);
    out["exists"] = true;
    return boost::json::value(std::move(out));
}

boost::json::value host_browse_blocking(std::optional<std::string_view> raw_path) {
    const std::string_view requested =
        raw_path && !text::trim(*raw_path).empty() ? *raw_path : std::string_view(kScopeRoot);
    auto checked = validate_host_path(requested);
    if (!checked) return error_object(checked.error().message);
    auto resolved = resolve_host_path(*checked);
    if (!resolved) return error_object(resolved.error().message);
    const ScopeVerdict resolved_verdict = browse_scope_verdict(*resolved);
    if (resolved_verdict.kind == VerdictKind::Denied) return error_object(resolved_verdict.reason);

    auto canonical = canonicalize(*resolved);
    // A path that is not there yet is no error: the caller gets an empty listing marked as not
    // existing, with the verdict for the place where it would be.
    if (!canonical) return listing(*resolved, false, {}, resolved_verdict);
    const ScopeVerdict verdict = browse_scope_verdict(*canonical);
    if (verdict.kind == VerdictKind::Denied) return error_object(verdict.reason);

    // Also fails for a path that is a regular file, which then surfaces as a read error.
    DIR* raw_dir = ::opendir(canonical->c_str());
    if (raw_dir == nullptr)
        return error_object(fmt::format("cannot read directory: {}", IoError::last_os_error().text()));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw_dir, ::closedir);

    struct Entry {
        std::string name;
        boost::json::object object;
    };
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // Skips hidden names, and with them "." and "..", except for ".cache".
        if (name.starts_with('.') && name != ".cache") continue;
        // Links are resolved before the entry is judged, so one that leads into a system tree is
        // left out below, and a dangling one is dropped here. The entry shows the link's own name
        // but the target's path.
        auto target = canonicalize(append_components(*canonical, {name}, 0));
        if (!target || !is_directory(*target)) continue;
        ScopeVerdict child = browse_scope_verdict(*target);
        if (child.kind == VerdictKind::Denied) continue;
        boost::json::object object;
        object["name"] = lossy_utf8(name);
        object["path"] = lossy_utf8(*target);
        object["verdict"] = verdict_kind_text(child.kind);
        object["reason"] = std::move(child.reason);
        // A directory that cannot be opened stays in the list with an error, so the user sees why
        // it cannot be entered.
        if (!can_open_for_listing(*target)) object["error"] = "permission denied";
        entries.push_back({std::string(name), std::move(object)});
    }
    // Sorts by the raw bytes of the name, not by the converted text, in which different invalid
    // names can look the same. The unsigned comparison puts non-ASCII names after ASCII ones
    // whether or not char is signed.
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

HostCapability host_capability(std::string_view engine_runtime_kind) {
    if (engine_runtime_kind == "process") return {false, "host filesystem controls unavailable in process runtime"};
    return {true, fmt::format("fixed browse scope {}; system paths excluded", kScopeRoot)};
}

namespace {

template <class T>
T take_blocking_result(std::expected<T, rt::JoinError> joined) {
    if (joined) return std::move(*joined);
    // Cancellation is passed on as an exception, so it is not mistaken for a failed command.
    if (joined.error().is_cancelled()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    // The pool has already reported the panic; the command fails with its text.
    if constexpr (std::is_same_v<T, boost::json::value>)
        return boost::json::value(error_object(joined.error().message));
    else
        return std::unexpected(HostError::failed(joined.error().message));
}

}  // namespace

boost::asio::awaitable<std::expected<boost::json::value, HostError>> host_handle(std::string command,
                                                                                 boost::json::value payload) {
    std::optional<std::string> path = payload_path(payload);
    if (command == kCmdMkdir) {
        // The job owns its copy of the path, as it runs on another thread. A missing path becomes
        // an empty one, which validation rejects.
        auto job = [path = std::move(path)] { return host_mkdir_blocking(path.value_or("")); };
        co_return take_blocking_result(co_await rt::spawn_blocking(std::move(job)));
    }
    if (command == kCmdBrowse) {
        auto job = [path = std::move(path)] {
            // The view points into the string captured by the job, which lives until the call
            // returns.
            return host_browse_blocking(path ? std::optional<std::string_view>(*path) : std::nullopt);
        };
        co_return take_blocking_result(co_await rt::spawn_blocking(std::move(job)));
    }
    co_return std::unexpected(HostError::failed(fmt::format("{} owns no command {}", kModuleName, command)));
}

namespace {

class HostModule final : public CommandModule {
public:
    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    boost::asio::awaitable<ModuleResult> handle(std::string command, boost::json::value payload,
                                                std::shared_ptr<const ModuleContext>) const override {
        if (!lists_command(*this, command)) co_return std::unexpected(owns_no_command(*this, command));
        auto result = co_await host_handle(std::move(command), std::move(payload));
        // Includes browse failures, which arrive here as values with an "error" field.
        if (result) co_return std::move(*result);
        // Keeps the distinction between a malformed request and a failed one. The bare message is
        // passed on, without the prefix that HostError::text() would add.
        if (result.error().kind == HostError::Kind::BadPayload)
            co_return std::unexpected(ModuleError::bad_payload(std::move(result.error().message)));
        co_return std::unexpected(ModuleError::failed(std::move(result.error().message)));
    }

    ModuleCapability capability(const ModuleContext&) const override {
        HostCapability capability = host_capability(engine_runtime_kind());
        return {kModuleName, capability.available, std::move(capability.detail)};
    }
};

}  // namespace

// The module has no data members, so one instance can serve concurrent requests.
std::shared_ptr<const CommandModule> make_host_module() { return std::make_shared<const HostModule>(); }

}  // namespace corvane::host
