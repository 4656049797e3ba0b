/*
 * Converts manifests between JSON and structs and tests whether one agrees with itself. The root
 * hash ties the list together: it is recomputed from the entries and compared with the stored
 * value. Paths are checked separately, once for the whole list and again whenever one is joined
 * under a folder, so joining does not depend on an earlier check.
 */
#include "modules/weights/weights_manifest.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/digest.h"
#include "fs/relative_path.h"

namespace corvane::weights {

std::expected<ManifestFile, json::Error> decode_manifest_file(json::Input in) {
    using json::Presence;
    ManifestFile f;
    auto e = json::read_record(in, {.name = "ManifestFile"},
                               {{"path", Presence::required, json::into(f.path, json::read_string)},
                                {"sha256", Presence::required, json::into(f.sha256, json::read_string)},
                                {"size", Presence::required, json::into(f.size, json::read_u64)}});
    return json::finish(std::move(e), std::move(f));
}

std::expected<WeightsManifest, json::Error> decode_weights_manifest(json::Input in) {
    using json::Presence;
    WeightsManifest m;
    auto read_files = [](json::Input i) { return json::read_array(i, decode_manifest_file); };
    auto e = json::read_record(in, {.name = "WeightsManifest"},
                               {{"version", Presence::required, json::into(m.version, json::read_u32)},
                                {"files", Presence::required, json::into(m.files, read_files)},
                                {"total_size", Presence::required, json::into(m.total_size, json::read_u64)},
                                {"root_sha256", Presence::required, json::into(m.root_sha256, json::read_string)}});
    return json::finish(std::move(e), std::move(m));
}

// The names written here are the ones the decoders above require, so both sides have to change
// together.
boost::json::object weights_manifest_to_json(const WeightsManifest& manifest) {
    boost::json::array files;
    files.reserve(manifest.files.size());
    for (const auto& f : manifest.files) {
        boost::json::object entry;
        entry["path"] = f.path;
        entry["sha256"] = f.sha256;
        entry["size"] = f.size;
        files.emplace_back(std::move(entry));
    }
    boost::json::object out;
    out["version"] = manifest.version;
    out["files"] = std::move(files);
    out["total_size"] = manifest.total_size;
    out["root_sha256"] = manifest.root_sha256;
    return out;
}

std::string weights_root_sha256(std::span<const ManifestFile> files) {
    // Sorts pointers, which leaves the caller's list in its own order and copies no strings.
    std::vector<const ManifestFile*> ordered;
    ordered.reserve(files.size());
    for (const auto& f : files) ordered.push_back(&f);
    // std::string compares as unsigned bytes: the UTF-8 byte order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
    Sha256 hash;
    // Files b and a are hashed as a, then b, so listing order does not affect the result. The
    // newlines keep fields apart: without them size 12 followed by path "3x" would read the same
    // as size 1 followed by "23x".
    for (const auto* f : ordered) hash.update(fmt::format("{}\n{}\n{}\n", f->path, f->sha256, f->size));
    const auto digest = hash.finish();
    return hex_lower(digest);
}

std::expected<void, CopyError> weights_manifest_check_paths(const WeightsManifest& manifest) {
    for (const auto& f : manifest.files)
        if (auto ok = cache::validate_canonical_relative_path(f.path, kManifestPathLabel); !ok)
            return std::unexpected(CopyError::message(std::move(ok.error())));
    return {};
}

bool weights_manifest_is_consistent(const WeightsManifest& manifest) {
    std::uint64_t sum = 0;
    // Without the overflow test the sum could wrap: sizes 2^64 - 1 and 2 would add up to 1 and
    // match a total_size of 1.
    for (const auto& f : manifest.files)
        if (__builtin_add_overflow(sum, f.size, &sum)) return false;
    // The sum is compared first, so a wrong total skips the sort and the hash. An empty list needs
    // total_size 0 and the SHA-256 of empty input.
    return sum == manifest.total_size && weights_root_sha256(manifest.files) == manifest.root_sha256;
}

std::expected<std::filesystem::path, CopyError> weights_manifest_file_path(const std::filesystem::path& folder,
                                                                           std::string_view entry_path) {
    // Must precede the join: operator/ drops the folder when its right side is absolute, so "/x"
    // would give "/x".
    if (auto ok = cache::validate_canonical_relative_path(entry_path, kManifestPathLabel); !ok)
        return std::unexpected(CopyError::message(std::move(ok.error())));
    return folder / entry_path;
}

}  // namespace corvane::weights
