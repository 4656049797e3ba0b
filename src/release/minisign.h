// Release signatures in the minisign format, checked with OpenSSL alone.
//
// A public key is one Base64 line of 42 bytes: "Ed", an 8-byte key id and the
// 32-byte Ed25519 key. A signature file is four lines ("\r\n" accepted):
//   untrusted comment: <anything>
//   <Base64 of 74 bytes: "Ed" or "ED", the key id, the 64-byte signature>
//   trusted comment: <text>
//   <Base64 of the 64-byte global signature>
// "Ed" signs the artifact itself, "ED" its BLAKE2b-512 digest; the global
// signature covers the 64 signature bytes followed by the trusted comment, so
// the comment cannot be swapped without the key.
//
// Everything here is pure computation; verifying 512 MiB takes a noticeable
// fraction of a second, so async callers run it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::release {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    // "ED": the signature covers the artifact's BLAKE2b-512 digest.
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

using Blake2b512 = std::array<std::uint8_t, 64>;

// BLAKE2b-512 taken piece by piece, so an artifact can be hashed while it
// arrives instead of in a second pass over it.
class Blake2b512Hasher {
public:
    Blake2b512Hasher();
    ~Blake2b512Hasher();
    Blake2b512Hasher(const Blake2b512Hasher&) = delete;
    Blake2b512Hasher& operator=(const Blake2b512Hasher&) = delete;

    // False once the digest provider failed; finish() then yields none.
    bool update(std::string_view bytes);
    std::optional<Blake2b512> finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

// The decoders' texts are reasons, shown after the callers' own prefixes.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view text);
std::expected<MinisignSignature, std::string> decode_minisign_signature(std::string_view text);

// Key id, artifact signature and global signature all hold. A prehashed
// signature is checked against `artifact_blake2b512` when given: the digest
// of exactly `artifact`, taken as it arrived; else the artifact is hashed here.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view artifact,
                     const std::optional<Blake2b512>& artifact_blake2b512 = std::nullopt);

struct VerifiedRelease {
    std::string release;
    // As signed, "-dirty" suffix included.
    std::string build_id;
    friend bool operator==(const VerifiedRelease&, const VerifiedRelease&) = default;
};

// Checks the signature and that its trusted comment binds the artifact to
// `expected_release` and to a build no older than `running_build_id` (build
// times compared; the same second with another commit passes).
std::expected<VerifiedRelease, std::string> release_signature_verify(std::string_view public_key,
                                                                     std::string_view artifact,
                                                                     std::string_view signature_text,
                                                                     std::string_view expected_release,
                                                                     std::string_view running_build_id);

// The same check for an artifact whose BLAKE2b-512 was taken while it
// downloaded (none: not taken, so hashed here when the signature needs it).
std::expected<VerifiedRelease, std::string> release_signature_verify(
    std::string_view public_key, std::string_view artifact, const std::optional<Blake2b512>& artifact_blake2b512,
    std::string_view signature_text, std::string_view expected_release, std::string_view running_build_id);

}  // namespace corvane::release
