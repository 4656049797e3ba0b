// A model's file list with sizes and SHA-256 digests, their total and one
// root hash over the list, as the controller hands it with staging and
// seeding commands and as import builds it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/decode.h"
#include "json/error.h"
#include "modules/weights/copy_error.h"

namespace corvane::weights {

inline constexpr std::string_view kManifestPathLabel = "weights manifest file path";

struct ManifestFile {
    std::string path;    // canonical relative path inside the model folder
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct WeightsManifest {
    std::uint32_t version = 1;
    std::vector<ManifestFile> files;
    std::uint64_t total_size = 0;
    std::string root_sha256;
    friend bool operator==(const WeightsManifest&, const WeightsManifest&) = default;
};

// Every member required; unknown members are passed over.
std::expected<ManifestFile, json::Error> decode_manifest_file(json::Input in);
std::expected<WeightsManifest, json::Error> decode_weights_manifest(json::Input in);
// Members in the order version, files, total_size, root_sha256; each file
// path, sha256, size.
boost::json::object weights_manifest_to_json(const WeightsManifest& manifest);

// SHA-256 over "{path}\n{sha256}\n{size}\n" of every entry, ordered by path
// bytes (equal paths keep their order), as 64 lower-case hex digits.
std::string weights_root_sha256(std::span<const ManifestFile> files);
// The first entry whose path is not canonical, as a message.
std::expected<void, CopyError> weights_manifest_check_paths(const WeightsManifest& manifest);
// The sizes add up to total_size without overflow and the root hash matches
// exactly (case included).
bool weights_manifest_is_consistent(const WeightsManifest& manifest);
// The entry path, checked, joined under the folder.
std::expected<std::filesystem::path, CopyError> weights_manifest_file_path(const std::filesystem::path& folder,
                                                                           std::string_view entry_path);

}  // namespace corvane::weights
