// The rules the LAN image registry applies to what a peer sends, as plain
// functions over texts: the Basic credentials, the request path, the
// repository name and the digests. Outside input from hostile peers: each has
// a fuzz target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gateway {

inline constexpr std::string_view kRegistryUser = "registry";
inline constexpr std::string_view kLanRepositoryPrefix = "crvn/";
inline constexpr std::size_t kManifestCap = 4194304;
inline constexpr std::string_view kDefaultManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kBlobType = "application/octet-stream";

// The password of an "authorization" header value: visible ASCII, "Basic "
// (that case, one blank), then canonical padded standard base64 of UTF-8
// text "user:password" split at the first colon, the user exactly
// "registry" and the password not empty. None for anything else.
std::optional<std::string> registry_basic_password(std::string_view authorization);

// "crvn/" and an even number (2 to 510) of hex digits of either case whose
// bytes are valid UTF-8: those bytes, the image reference. None otherwise.
std::optional<std::string> decode_lan_repository_name(std::string_view name);

// What a path under "/v2/" (without its query) asks for. The rest after
// "/v2/" is split at the last "/manifests/", else at the last "/blobs/";
// neither side may be empty.
struct RegistryRoute {
    enum class Kind : unsigned char { Base, Manifest, Blob };
    Kind kind = Kind::Base;
    std::string_view name{};
    std::string_view reference{};
    friend bool operator==(const RegistryRoute&, const RegistryRoute&) = default;
};
// None: no such route.
std::optional<RegistryRoute> registry_route(std::string_view path);

// "sha256:" and exactly 64 hex digits of either case.
bool is_sha256_digest(std::string_view text);

// The media type a manifest is served with: the top-level "mediaType"
// string of a JSON object, the OCI image manifest type in every other case.
std::string manifest_media_type(std::string_view bytes);

// Whether the text can be sent as a header value as it is: no control byte
// but HT, no DEL, no blank or HT at either end.
bool is_sendable_header_value(std::string_view value);

}  // namespace corvane::gateway
