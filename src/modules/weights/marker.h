// The verification marker: a small file beside a verified folder recording
// the manifest it was checked against and each file's size and modification
// time, so that later checks of an unchanged folder skip re-hashing.
//
// For folder F (normally snapshots/<revision>) the marker is the sibling
// "<F's name>.crvn.manifest.ok", written through "<that>.tmp"; beside, not
// inside, so verification leaves the folder's own file list unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "json/decode.h"
#include "json/error.h"
#include "modules/weights/copy_error.h"
#include "modules/weights/hashing.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::weights {

inline constexpr std::string_view kMarkerSuffix = ".crvn.manifest.ok";
inline constexpr std::uint32_t kMarkerVersion = 2;
// A marker longer than this is not one.
inline constexpr std::size_t kMarkerMaxBytes = std::size_t{64} << 20;

struct MarkerFile {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const MarkerFile&, const MarkerFile&) = default;
};

struct VerificationMarker {
    std::uint32_t version = kMarkerVersion;
    WeightsManifest manifest;
    std::int64_t verified_at = 0;
    std::string node_id;
    std::vector<MarkerFile> files;
    friend bool operator==(const VerificationMarker&, const VerificationMarker&) = default;
};

std::expected<VerificationMarker, json::Error> decode_verification_marker(json::Input in);
boost::json::object verification_marker_to_json(const VerificationMarker& marker);

std::filesystem::path verification_marker_path(const std::filesystem::path& folder);
// None when absent, unreadable, larger than kMarkerMaxBytes or not a marker.
// Blocking: file I/O.
std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& folder);
// Whether the marker still vouches for the folder against this manifest:
// same manifest, a sound one, and every file with its recorded size and
// modification time (read through links).
// Blocking: reads file metadata.
bool verification_marker_is_current(const VerificationMarker& marker, const WeightsManifest& manifest,
                                    const std::filesystem::path& folder);
// The stamp of a manifest path as the caller has read it (through links),
// none when it is not a regular file there.
using FileStampOf = std::function<std::optional<FileStamp>(const std::string& path)>;
// The same test with the stamps from `stamp_of`, for a caller that has just
// read the folder's metadata itself and would otherwise read it twice. It is
// asked only once the marker and the manifest have passed every other check,
// and once for each manifest path, in manifest order, until one differs.
bool verification_marker_is_current(const VerificationMarker& marker, const WeightsManifest& manifest,
                                    const FileStampOf& stamp_of);
// Blocking: file I/O.
bool verification_marker_matches(const std::filesystem::path& folder, const WeightsManifest& manifest);

// Records the folder's current stamps for the manifest. The staged sibling is
// created exclusively without following links, so a link planted at the
// ".tmp" name is replaced, never written through.
// Blocking: file I/O.
std::expected<void, CopyError> write_verification_marker(const std::filesystem::path& folder,
                                                         const WeightsManifest& manifest, std::string_view node_id);
// The same; a failure is logged as a warning and otherwise ignored.
// Blocking: file I/O.
void write_verification_marker_or_warn(const std::filesystem::path& folder, const WeightsManifest& manifest,
                                       std::string_view node_id);
// Removes the marker, ignoring every failure.
// Blocking: file I/O.
void verification_marker_remove(const std::filesystem::path& folder);

}  // namespace corvane::weights
