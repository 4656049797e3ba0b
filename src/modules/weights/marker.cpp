/*
 * Stores the outcome of a full verification as JSON beside the folder and later decides whether it
 * still holds. Writing takes a fresh stamp of every manifest file, builds the marker and publishes
 * it through an atomic write. Checking goes the other way: the marker is read and decoded, its
 * manifest is compared with the caller's, the manifest itself is tested, and only then are the
 * recorded stamps compared with those on disk. Any doubt along that path counts as not current,
 * which sends the caller back to hashing.
 */
#include "modules/weights/marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "json/parse.h"
#include "json/write.h"
#include "log.h"
#include "modules/weights/hashing.h"

namespace corvane::weights {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::modules::weights";
// 2^53 - 1 = 9007199254740991, the bound up to which a double holds every integer exactly. A
// manifest with a larger file size or total is never current.
constexpr std::uint64_t kMaxExactSize = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t kMaxMarkerFiles = 100000;

std::expected<MarkerFile, json::Error> decode_marker_file(json::Input in) {
    using json::Presence;
    MarkerFile f;
    auto e = json::read_record(in, {.name = "MarkerFile"},
                               {{"path", Presence::required, json::into(f.path, json::read_string)},
                                {"size", Presence::required, json::into(f.size, json::read_u64)},
                                {"mtime_ns", Presence::required, json::into(f.mtime_ns, json::read_i64)}});
    return json::finish(std::move(e), std::move(f));
}

bool is_lower_hex_digest(std::string_view s) {
    // Upper-case digits fail as well: hashing yields lower-case text and digests are compared as
    // strings.
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::int64_t unix_secs_signed() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Compares entries position by position, so the same files listed in another order count as
// different, although the root hash would be equal. The root hash is not compared here; the caller
// does that itself.
bool same_manifest_entries(const WeightsManifest& a, const WeightsManifest& b) {
    if (a.version != b.version || a.total_size != b.total_size || a.files.size() != b.files.size()) return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const auto& x = a.files[i];
        const auto& y = b.files[i];
        if (x.size != y.size || x.path != y.path || x.sha256 != y.sha256) return false;
    }
    return true;
}

// The bare system error of a failed step, without the helper's own context.
IoError bare(const IoError& e) { return e.code() != 0 ? IoError::from_errno(e.code()) : e; }

}  // namespace

std::expected<VerificationMarker, json::Error> decode_verification_marker(json::Input in) {
    using json::Presence;
    VerificationMarker m;
    auto read_files = [](json::Input i) { return json::read_array(i, decode_marker_file); };
    auto e = json::read_record(in, {.name = "VerificationMarker"},
                               {{"version", Presence::required, json::into(m.version, json::read_u32)},
                                {"manifest", Presence::required, json::into(m.manifest, decode_weights_manifest)},
                                {"verified_at", Presence::required, json::into(m.verified_at, json::read_i64)},
                                {"node_id", Presence::required, json::into(m.node_id, json::read_string)},
                                {"files", Presence::required, json::into(m.files, read_files)}});
    return json::finish(std::move(e), std::move(m));
}

// The member names here must stay equal to those decode_verification_marker asks for: it requires
// all of them, so a name changed on one side only makes every newly written marker unreadable.
boost::json::object verification_marker_to_json(const VerificationMarker& marker) {
    boost::json::array files;
    files.reserve(marker.files.size());
    for (const auto& f : marker.files) {
        boost::json::object entry;
        entry["path"] = f.path;
        entry["size"] = f.size;
        entry["mtime_ns"] = f.mtime_ns;
        files.emplace_back(std::move(entry));
    }
    boost::json::object out;
    out["version"] = marker.version;
    out["manifest"] = weights_manifest_to_json(marker.manifest);
    out["verified_at"] = marker.verified_at;
    out["node_id"] = marker.node_id;
    out["files"] = std::move(files);
    return out;
}

fsys::path verification_marker_path(const fsys::path& folder) {
    fsys::path f = folder;
    // A trailing slash leaves the file name empty: "a/b/" becomes "a/b" here, so that the marker
    // lands beside b and not inside it. The root is its own parent and is left as it is.
    if (!f.has_filename() && f.has_parent_path() && f.parent_path() != f) f = f.parent_path();
    const fsys::path name = f.filename();
    // These have no name that the suffix could extend, so the marker goes inside: "." gives
    // "./.crvn.manifest.ok".
    if (name.empty() || name == "." || name == "..") return f / kMarkerSuffix;
    fsys::path marker = f;
    // += appends without a separator, where / would start a new component: "snapshots/abc" gives
    // "snapshots/abc.crvn.manifest.ok".
    marker += std::string(kMarkerSuffix);
    return marker;
}

std::optional<VerificationMarker> read_verification_marker(const fsys::path& folder) {
    // A marker that is missing, too long, not JSON or short of a member ends the same way, as
    // none; callers cannot tell these apart and simply verify again.
    auto text = fs::read_regular_file_at_most(verification_marker_path(folder), kMarkerMaxBytes);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    auto marker = decode_verification_marker(*value);
    if (!marker) return std::nullopt;
    return std::move(*marker);
}

bool verification_marker_is_current(const VerificationMarker& marker, const WeightsManifest& manifest,
                                    const fsys::path& folder) {
    // The folder is opened once, at the first stamp asked for, and its files
    // are read relative to it. Opened for its path alone (O_PATH): reading
    // stamps needs no right to list it. A folder that cannot be opened has no
    // stamps to match.
    std::optional<fs::UniqueFd> dir;
    // Captures dir and folder by reference, so it must not be kept beyond this call.
    const FileStampOf stamp_of = [&](const std::string& path) -> std::optional<FileStamp> {
        // Opening an empty path fails, while an empty folder joined with a path is just that path;
        // the file is then looked up from the working directory.
        if (folder.empty()) return file_size_mtime_ns(path);
        if (!dir) dir.emplace(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir->valid()) return std::nullopt;
        return file_size_mtime_ns_at(dir->get(), path.c_str());
    };
    return verification_marker_is_current(marker, manifest, stamp_of);
}

bool verification_marker_is_current(const VerificationMarker& marker, const WeightsManifest& manifest,
                                    const FileStampOf& stamp_of) {
    // The checks from here on need no file access and come first, so a marker that cannot match
    // costs no metadata reads.
    if (marker.version != kMarkerVersion) return false;
    if (!same_manifest_entries(marker.manifest, manifest)) return false;
    if (marker.manifest.root_sha256 != manifest.root_sha256 || manifest.version != 1) return false;
    // A manifest without files is never current, whatever its marker says.
    if (manifest.files.empty() || manifest.files.size() > kMaxMarkerFiles) return false;
    if (manifest.total_size > kMaxExactSize) return false;
    // Paths are checked here, before any of them is joined under the folder.
    if (!weights_manifest_check_paths(manifest) || !weights_manifest_is_consistent(manifest)) return false;
    // The views point into manifest.files, which stays unchanged for the whole call.
    std::unordered_set<std::string_view> paths;
    for (const auto& f : manifest.files) {
        if (f.size > kMaxExactSize || !is_lower_hex_digest(f.sha256)) return false;
        if (!paths.insert(f.path).second) return false;
    }
    // Equal counts, unique manifest paths and a match for each of them leave no room for extra
    // marker entries. With manifest paths a, b and marker paths a, a the counts agree, but the
    // lookup of b fails below.
    if (marker.files.size() != manifest.files.size()) return false;
    // Indexed once: a marker may list up to kMaxMarkerFiles entries. Where a
    // marker names a path twice, its first entry is the one that counts.
    std::unordered_map<std::string_view, const MarkerFile*> recorded_by_path;
    recorded_by_path.reserve(marker.files.size());
    for (const auto& m : marker.files) recorded_by_path.try_emplace(m.path, &m);
    for (const auto& entry : manifest.files) {
        const auto found = recorded_by_path.find(entry.path);
        if (found == recorded_by_path.end() || found->second->size != entry.size) return false;
        const MarkerFile& recorded = *found->second;
        const auto stamp = stamp_of(entry.path);
        // The time must be equal, not merely no newer: a file replaced by an older copy of the
        // same size has to be hashed again.
        if (!stamp || stamp->size != recorded.size || stamp->mtime_ns != recorded.mtime_ns) return false;
    }
    return true;
}

bool verification_marker_matches(const fsys::path& folder, const WeightsManifest& manifest) {
    auto marker = read_verification_marker(folder);
    return marker && verification_marker_is_current(*marker, manifest, folder);
}

std::expected<void, CopyError> write_verification_marker(const fsys::path& folder, const WeightsManifest& manifest,
                                                         std::string_view node_id) {
    // Nothing here hashes: the caller must already have matched the contents against this
    // manifest. The version keeps its default, kMarkerVersion, which is the one the check accepts.
    VerificationMarker marker;
    marker.files.reserve(manifest.files.size());
    for (const auto& entry : manifest.files) {
        auto path = weights_manifest_file_path(folder, entry.path);
        if (!path) return std::unexpected(std::move(path.error()));
        const auto stamp = file_size_mtime_ns(*path);
        if (!stamp)
            return std::unexpected(
                CopyError::transfer_message(fmt::format("cannot stat verified file \"{}\"", entry.path)));
        // Catches a file whose size no longer fits the manifest by the time its stamp is taken; no
        // marker is written then.
        if (stamp->size != entry.size)
            return std::unexpected(CopyError::transfer_message(
                fmt::format("verified file \"{}\" has {} bytes, expected {}", entry.path, stamp->size, entry.size)));
        marker.files.push_back({entry.path, stamp->size, stamp->mtime_ns});
    }
    marker.manifest = manifest;
    marker.verified_at = unix_secs_signed();
    marker.node_id = std::string(node_id);
    const std::string text = json::to_compact(verification_marker_to_json(marker));

    const fsys::path target = verification_marker_path(folder);
    if (!text::is_valid_utf8(target.filename().native()))
        return std::unexpected(CopyError::storage_message("verification marker path is not valid UTF-8"));
    // The marker is a cache of a verification, not a record that must survive
    // a crash: a lost one only costs a re-hash, so the directory is not
    // required to be flushed.
    fs::AtomicWriteStep step = fs::AtomicWriteStep::Stage;
    // failed_step lets the error below name the step that went wrong. It starts as Stage, so
    // anything other than a failed rename is reported as a failed write.
    auto written = fs::atomic_write(target, text,
                                    {.mode = 0644,
                                     .staged_suffix = ".tmp",
                                     .create_parent = false,
                                     .require_parent_sync = false,
                                     .failed_step = &step});
    if (!written)
        return std::unexpected(CopyError::step_failure(step == fs::AtomicWriteStep::Rename
                                                           ? "publish manifest verification marker"
                                                           : "write manifest verification marker",
                                                       bare(written.error())));
    return {};
}

void write_verification_marker_or_warn(const fsys::path& folder, const WeightsManifest& manifest,
                                       std::string_view node_id) {
    // The error stops here: without a marker the next check hashes the files again, but the
    // verification just done still stands.
    if (auto written = write_verification_marker(folder, manifest, node_id); !written)
        CRVN_WARN(kLogTarget,
                  fmt::format("could not write the manifest verification marker: {}", written.error().display()));
}

// unlink removes the name itself; if the marker is a link, its target stays.
void verification_marker_remove(const fsys::path& folder) { ::unlink(verification_marker_path(folder).c_str()); }

}  // namespace corvane::weights
