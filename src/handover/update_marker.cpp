/*
 * Keeps a JSON marker about the state of an update and can put a backup executable back in place.
 * Reading turns every failure into "no marker", while writing goes through a staged file and
 * reports its errors. The path helpers lead from the executable link to the program's path and
 * from there to its ".bak" neighbour, which the restore renames over the program.
 */
#include "handover/update_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "fs/file_io.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "log.h"

namespace corvane::handover {

namespace {

constexpr std::string_view kTarget = "corvane_worker::handover";
// Far above any marker this worker writes; a larger file is not one of ours.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

// Gives each write in this process its own staged name, so writes from two threads do not meet in
// one file; the pid in the name separates processes.
std::atomic<std::uint64_t> g_marker_writes{0};

std::expected<std::uint64_t, json::Error> read_boot(json::Input in) { return json::read_u64(in); }

}  // namespace

std::expected<UpdateMarker, std::string> decode_update_marker(std::string_view text) {
    auto doc = json::parse_document(text);
    if (!doc) return std::unexpected(doc.error().to_string());
    UpdateMarker m;
    using json::into;
    using json::Presence;
    // A marker may lack the last three keys and still be accepted, but state, version and
    // updated_at_ms must be there.
    auto e = json::read_record(
        json::Input(*doc), {.name = "UpdateMarker"},
        {
            {"state", Presence::required, into(m.state, json::read_string)},
            {"version", Presence::required, into(m.version, json::read_string)},
            {"updated_at_ms", Presence::required, into(m.updated_at_ms, json::read_u64)},
            {"boots", Presence::optional,
             into(m.boots, [](json::Input in) { return json::read_array(in, read_boot); })},
            {"rolled_back", Presence::optional, into(m.rolled_back, json::read_bool)},
            {"rollback_reason", Presence::optional, json::into_optional(m.rollback_reason, json::read_string)},
        });
    return json::finish(std::move(e), std::move(m), &json::Error::to_string);
}

std::string encode_update_marker(const UpdateMarker& m) {
    boost::json::object o;
    o["state"] = m.state;
    o["version"] = m.version;
    o["updated_at_ms"] = m.updated_at_ms;
    boost::json::array boots;
    for (const auto b : m.boots) boots.emplace_back(b);
    o["boots"] = std::move(boots);
    o["rolled_back"] = m.rolled_back;
    // Without a reason the key is still written, as null, so the set of keys is the same for every
    // marker.
    if (m.rollback_reason)
        o["rollback_reason"] = *m.rollback_reason;
    else
        o["rollback_reason"] = nullptr;
    return json::to_pretty(o);
}

std::filesystem::path update_marker_path(const std::filesystem::path& state_dir) {
    return state_dir / kUpdateMarkerFile;
}

std::optional<UpdateMarker> update_marker_read(const std::filesystem::path& path) {
    // A missing, oversized or malformed file all give nullopt, so a caller cannot tell a damaged
    // marker from none.
    const auto text = fs::read_regular_file_at_most(path, kMaxMarkerBytes);
    if (!text) return std::nullopt;
    auto marker = decode_update_marker(*text);
    if (!marker) return std::nullopt;
    return std::move(*marker);
}

std::expected<void, IoError> update_marker_write(const std::filesystem::path& path, const UpdateMarker& marker) {
    const auto parent = path.parent_path();
    if (parent.empty()) return std::unexpected(IoError::of_kind(EINVAL, "update marker has no parent"));
    const auto n = g_marker_writes.fetch_add(1);
    // The first write by process 42 to a file named "marker" is staged as ".marker.42.0.tmp", the
    // second as ".marker.42.1.tmp".
    const auto staged = parent / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), n);
    return fs::atomic_write(path, encode_update_marker(marker),
                            {.mode = 0600, .staged_path = staged, .create_parent = true, .require_parent_sync = true});
}

// Best effort: without a readable marker none is created, and a failed write is logged rather than
// returned. Version, boots and updated_at_ms keep the values they had.
void update_marker_mark_rolled_back(const std::filesystem::path& path, std::string_view reason) {
    auto marker = update_marker_read(path);
    if (!marker) return;
    marker->state = kMarkerRolledBack;
    marker->rolled_back = true;
    marker->rollback_reason = std::string(reason);
    if (auto written = update_marker_write(path, *marker); !written)
        CRVN_WARN(kTarget, "cannot persist failed handover rollback marker", {"error", written.error().text()});
}

std::expected<std::filesystem::path, std::string> current_executable_path(const std::filesystem::path& exe_link) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(exe_link, ec);
    if (ec) return std::unexpected(fmt::format("read {}: {}", exe_link.string(), ec.message()));
    std::string text = target.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this suffix to the /proc link once the running file has been unlinked or
    // replaced. "/opt/worker (deleted)" becomes "/opt/worker", the place where a restored file
    // belongs.
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return std::filesystem::path(text);
}

std::filesystem::path rollback_backup_path(const std::filesystem::path& executable) {
    auto backup = executable;
    // An existing extension is replaced, not extended: "worker.bin" gives "worker.bak", and so
    // does plain "worker". A dot in a version counts too, so "worker-1.2" gives "worker-1.bak".
    if (executable.has_extension())
        backup.replace_extension("bak");
    else
        backup += ".bak";
    return backup;
}

std::expected<void, std::string> rollback_backup_restore(const std::filesystem::path& executable) {
    const auto backup = rollback_backup_path(executable);
    struct stat st {};
    // Looked up first so that a missing backup gets its own message, and before the executable is
    // touched.
    if (::lstat(backup.c_str(), &st) != 0)
        return std::unexpected(fmt::format("rollback backup {} is missing", backup.string()));
    // Replaces the executable in one step, so its path is at no time empty. It also uses up the
    // backup: a second call finds it missing.
    if (::rename(backup.c_str(), executable.c_str()) != 0)
        return std::unexpected(fmt::format("restore rollback backup: {}", IoError::last_os_error().text()));
    // The rename has already taken effect, so a failed flush is worth a warning but does not make
    // the restore a failure.
    if (auto synced = fs::sync_parent_dir(executable); !synced)
        CRVN_WARN(kTarget, "restored rollback backup, but cannot flush its directory",
                  {"error", synced.error().text()});
    return {};
}

}  // namespace corvane::handover
