// The metadata of a private model (an id "crvn/<name>" imported from raw
// weights): its weights manifest and architecture, stored as
// ".crvn-private.json" in the repository folder beside refs and snapshots,
// in local hubs and in the shared origin alike. The same acceptance rules
// hold for both, so a model the origin lists is one a local hub would list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "json/decode.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::cache {

namespace origin {
struct OriginSnapshotFile;
}

inline constexpr std::string_view kPrivateMetadataName = ".crvn-private.json";
inline constexpr std::string_view kPrivateRepoPrefix = "crvn/";
// A larger metadata file is refused before it is read.
inline constexpr std::uint64_t kPrivateMetadataMaxBytes = 67108864;
inline constexpr std::string_view kPrivateManifestPathLabel = "private manifest file path";

struct PrivateModelArchitecture {
    std::optional<std::uint64_t> num_attention_heads;
    std::optional<std::uint64_t> num_key_value_heads;
    std::optional<std::uint64_t> max_position_embeddings;
    std::optional<std::uint64_t> hidden_size;
    std::optional<std::uint64_t> num_hidden_layers;
    friend bool operator==(const PrivateModelArchitecture&, const PrivateModelArchitecture&) = default;
};

struct PrivateModelMetadata {
    std::uint64_t version = 1;
    // Equal to the repository id.
    std::string handle;
    weights::WeightsManifest manifest;
    PrivateModelArchitecture architecture;
    friend bool operator==(const PrivateModelMetadata&, const PrivateModelMetadata&) = default;
};

// version, handle, manifest and architecture required; each architecture
// number optional (null is absent). Unknown members are passed over.
std::expected<PrivateModelArchitecture, json::Error> decode_private_model_architecture(json::Input in);
std::expected<PrivateModelMetadata, json::Error> decode_private_model_metadata(json::Input in);
// Members version, handle, manifest, architecture; architecture numbers only
// when present.
boost::json::object private_model_metadata_to_json(const PrivateModelMetadata& metadata);
// Parses and decodes a metadata file's text; none for anything else.
std::optional<PrivateModelMetadata> parse_private_model_metadata(std::string_view text);

// Whether `repo_id` is "crvn/" followed by 1 to 64 characters of a-z, 0-9,
// '-', '.', '_' that begin and end with a letter or digit and hold neither
// "--" nor "..".
bool private_repo_id_is_valid(std::string_view repo_id);

// Version 1, the handle is the repository id and a valid private id, the
// manifest is version 1 with 1 to 100000 files, its root hash is the
// revision (64 lower-case hex digits) and matches its files, the sizes add
// up below 2^53, the architecture numbers lie in 1..2147483647, and every
// file has a unique canonical relative path without a ".crvn." component, a
// lower-case hex sha256 and a size below 2^53.
bool private_metadata_is_valid(const PrivateModelMetadata& metadata, std::string_view repo_id,
                               std::string_view revision);

// Valid, and every manifest file is among the listed snapshot files with
// exactly its manifest size (further listed files are allowed).
bool private_metadata_matches_files(const PrivateModelMetadata& metadata, std::string_view repo_id,
                                    std::string_view revision, const std::vector<origin::OriginSnapshotFile>& files);

}  // namespace corvane::cache
