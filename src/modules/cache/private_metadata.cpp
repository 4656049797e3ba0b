/*
 * Reads, writes and judges the metadata record of a private model. Text passes through
 * parse_private_model_metadata, which checks only its shape; private_metadata_is_valid then
 * applies the limits and ties the record to one repository id and revision, and
 * private_metadata_matches_files further compares it with a snapshot listing. A record that merely
 * parses has therefore not been accepted yet. The functions keep no state and touch no files.
 */
#include "modules/cache/private_metadata.h"

#include <algorithm>
#include <map>
#include <set>

#include "json/parse.h"
#include "modules/cache/hub.h"
#include "modules/cache/origin/shared_origin.h"

namespace corvane::cache {
namespace {

constexpr std::size_t kPrivateNameMaxChars = 64;
constexpr std::size_t kManifestMaxFiles = 100000;
constexpr std::uint64_t kSizeBound = std::uint64_t{1} << 53;  // exact in a JSON number
constexpr std::uint64_t kArchitectureMax = 2147483647;
constexpr std::string_view kReservedComponentPrefix = ".crvn.";

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Upper-case digits are refused, so equal digests are equal strings and can be compared directly.
bool is_lower_hex64(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Looks at the start of each component: "a/.crvn.x/b" is caught at its second one, while
// "a.crvn.x" passes. When no slash is left, substr takes the whole rest.
bool has_reserved_component(std::string_view path) {
    while (true) {
        const auto slash = path.find('/');
        if (path.substr(0, slash).starts_with(kReservedComponentPrefix)) return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

bool architecture_in_range(const PrivateModelArchitecture& a) {
    // An absent number passes; a number that is present must not be zero.
    for (const auto* n : {&a.num_attention_heads, &a.num_key_value_heads, &a.max_position_embeddings, &a.hidden_size,
                          &a.num_hidden_layers})
        if (*n && (**n < 1 || **n > kArchitectureMax)) return false;
    return true;
}

// The metadata's own record writes every architecture key, null when the
// model's config did not give it; the inventory passes that record on as is.
void put_or_null(boost::json::object& out, std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value)
        out[key] = *value;
    else
        out[key] = nullptr;
}

}  // namespace

std::expected<PrivateModelArchitecture, json::Error> decode_private_model_architecture(json::Input in) {
    using json::Presence;
    // No range is applied while decoding; architecture_in_range does that later, as part of
    // private_metadata_is_valid.
    PrivateModelArchitecture a;
    auto e = json::read_record(
        in, {.name = "PrivateModelArchitecture"},
        {{"numAttentionHeads", Presence::optional, json::into_optional(a.num_attention_heads, json::read_u64)},
         {"numKeyValueHeads", Presence::optional, json::into_optional(a.num_key_value_heads, json::read_u64)},
         {"maxPositionEmbeddings", Presence::optional, json::into_optional(a.max_position_embeddings, json::read_u64)},
         {"hiddenSize", Presence::optional, json::into_optional(a.hidden_size, json::read_u64)},
         {"numHiddenLayers", Presence::optional, json::into_optional(a.num_hidden_layers, json::read_u64)}});
    return json::finish(std::move(e), std::move(a));
}

std::expected<PrivateModelMetadata, json::Error> decode_private_model_metadata(json::Input in) {
    using json::Presence;
    // The struct's default version of 1 does not stand in for a missing member, because every
    // member is required here.
    PrivateModelMetadata m;
    auto e = json::read_record(
        in, {.name = "PrivateModelMetadata"},
        {{"version", Presence::required, json::into(m.version, json::read_u64)},
         {"handle", Presence::required, json::into(m.handle, json::read_string)},
         {"manifest", Presence::required, json::into(m.manifest, weights::decode_weights_manifest)},
         {"architecture", Presence::required, json::into(m.architecture, decode_private_model_architecture)}});
    return json::finish(std::move(e), std::move(m));
}

// The keys must stay in step with the two decoders above, which read this record back; a null
// architecture number is read as absent.
boost::json::object private_model_metadata_to_json(const PrivateModelMetadata& metadata) {
    boost::json::object architecture;
    const auto& a = metadata.architecture;
    put_or_null(architecture, "numAttentionHeads", a.num_attention_heads);
    put_or_null(architecture, "numKeyValueHeads", a.num_key_value_heads);
    put_or_null(architecture, "maxPositionEmbeddings", a.max_position_embeddings);
    put_or_null(architecture, "hiddenSize", a.hidden_size);
    put_or_null(architecture, "numHiddenLayers", a.num_hidden_layers);
    boost::json::object out;
    out["version"] = metadata.version;
    out["handle"] = metadata.handle;
    out["manifest"] = weights::weights_manifest_to_json(metadata.manifest);
    out["architecture"] = std::move(architecture);
    return out;
}

// Malformed JSON and a record of the wrong shape give the same empty result, so the caller cannot
// tell them apart.
std::optional<PrivateModelMetadata> parse_private_model_metadata(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::nullopt;
    auto decoded = decode_private_model_metadata(json::Input(*document));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

bool private_repo_id_is_valid(std::string_view repo_id) {
    if (!repo_id.starts_with(kPrivateRepoPrefix)) return false;
    const std::string_view name = repo_id.substr(kPrivateRepoPrefix.size());
    // The limit counts the name without its prefix, and the empty check must come before front()
    // and back() are used.
    if (name.empty() || name.size() > kPrivateNameMaxChars) return false;
    if (!is_lower_alnum(name.front()) || !is_lower_alnum(name.back())) return false;
    // The hub layout joins organisation and name with "--" in its folder names, so a name holding
    // it would make the folder ambiguous. "crvn/my-model.v2" passes; "crvn/my--model" does not.
    if (name.find("--") != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
    // '/' is not in the set, so an accepted id has exactly two components.
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_lower_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool private_metadata_is_valid(const PrivateModelMetadata& metadata, std::string_view repo_id,
                               std::string_view revision) {
    // The handle ties the record to its repository: a metadata file copied into another model's
    // folder fails here.
    if (metadata.version != 1 || metadata.handle != repo_id || !private_repo_id_is_valid(repo_id)) return false;
    const auto& manifest = metadata.manifest;
    if (manifest.version != 1 || manifest.files.empty() || manifest.files.size() > kManifestMaxFiles) return false;
    // The revision of a private model is its manifest's root hash, so a record left from another
    // revision is refused.
    if (!is_lower_hex64(revision) || manifest.root_sha256 != revision) return false;
    if (manifest.total_size >= kSizeBound || !weights::weights_manifest_is_consistent(manifest)) return false;
    if (!architecture_in_range(metadata.architecture)) return false;
    // The views point into manifest.files, which outlives the set. Paths are compared byte for
    // byte, so names differing only in case count as distinct.
    std::set<std::string_view> paths;
    for (const auto& f : manifest.files) {
        if (!validate_canonical_relative_path(f.path, kPrivateManifestPathLabel)) return false;
        if (has_reserved_component(f.path) || !is_lower_hex64(f.sha256) || f.size >= kSizeBound) return false;
        if (!paths.insert(f.path).second) return false;
    }
    return true;
}

bool private_metadata_matches_files(const PrivateModelMetadata& metadata, std::string_view repo_id,
                                    std::string_view revision, const std::vector<origin::OriginSnapshotFile>& files) {
    // Validity comes first; it also rules out an empty manifest, for which all_of below would be
    // true whatever was listed.
    if (!private_metadata_is_valid(metadata, repo_id, revision)) return false;
    // Should a path be listed twice, emplace keeps the first size.
    std::map<std::string_view, std::uint64_t> listed;
    for (const auto& f : files) listed.emplace(f.path, f.size);
    // Compares names and sizes only, without hashing contents. For a manifest of a (10 bytes) and
    // b (5), a listing of a 10, b 5, c 1 matches; with b at 4, or missing, it does not.
    return std::all_of(metadata.manifest.files.begin(), metadata.manifest.files.end(), [&](const auto& f) {
        auto it = listed.find(f.path);
        return it != listed.end() && it->second == f.size;
    });
}

}  // namespace corvane::cache
