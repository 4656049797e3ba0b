/*
 * Decodes minisign public keys and signature files, checks their Ed25519 signatures through
 * OpenSSL and decides whether a signed artifact is the expected release and not an older build.
 * release_signature_verify drives this in a fixed order: key, signature file, minisign_verify, and
 * only then the release and build id in the trusted comment. The decoders check decoded sizes
 * before cutting out fixed fields. Blake2b512Hasher can take the digest beforehand, which
 * minisign_verify then uses instead of hashing the artifact.
 */
#include "release/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "json/decode.h"

namespace corvane::release {

namespace {

// Base64 turns 3 bytes into 4 characters, so 42 bytes give exactly 56 without padding.
constexpr std::size_t kPublicKeyTextLength = 56;
constexpr std::size_t kPublicKeyBytes = 42;
// 2 algorithm bytes, 8 of key id and 64 of signature; the decoder's substr offsets 2 and 10 follow
// from this.
constexpr std::size_t kSignatureBytes = 74;
constexpr std::size_t kGlobalSignatureBytes = 64;
constexpr std::size_t kBlake2b512Bytes = 64;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Copies exactly N bytes without looking at the view's size, so callers must have checked the
// length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

std::string_view without_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The four lines, each without its line end; one final line end is allowed,
// anything after the fourth line is not.
std::optional<std::array<std::string_view, 4>> four_lines(std::string_view text) {
    std::array<std::string_view, 4> lines;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            // Only the fourth line may lack a line end. After "a\nb\nc\n" it is the empty rest,
            // which the decoder later refuses because it cannot yield 64 bytes.
            if (i != 3) return std::nullopt;
            lines[i] = without_cr(text);
            return lines;
        }
        lines[i] = without_cr(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // A fourth line "d\n" leaves nothing here, while "d\n\n" leaves one "\n" and is refused.
    if (!text.empty()) return std::nullopt;
    return lines;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// One-shot check over the whole message, which must be contiguous in memory. An OpenSSL failure
// and a signature that does not match both come back as false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                    const unsigned char* message, std::size_t length) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // Ed25519 hashes internally, so the digest argument has to stay null; naming one makes the
    // call fail.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL may return 0 or a negative value on failure, so only 1 counts as a match.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, length) == 1;
}

// True for empty text, as is is_lower_hex; is_build_id therefore checks the lengths as well.
bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts 14 digits, "-" and 40 lower-case hex digits, 55 bytes in all, or 61 with "-dirty". The
// split is at the first dash, so a further dash lands in the commit part and fails the hex check.
bool is_build_id(std::string_view id) {
    if (id.ends_with("-dirty")) id.remove_suffix(6);
    const auto dash = id.find('-');
    if (dash == std::string_view::npos) return false;
    const auto time = id.substr(0, dash);
    const auto commit = id.substr(dash + 1);
    return time.size() == 14 && is_digits(time) && commit.size() == 40 && is_lower_hex(commit);
}

// The build time: the first 14 bytes, or nothing when the text is shorter or
// would be cut inside a UTF-8 sequence.
std::string_view build_time(std::string_view id) {
    if (id.size() < 14) return {};
    if (id.size() > 14 && (static_cast<unsigned char>(id[14]) & 0xC0) == 0x80) return {};
    return id.substr(0, 14);
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The destructor is defaulted below this
// point because unique_ptr must see the complete type to delete it.
struct Blake2b512Hasher::Context {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Blake2b512Hasher::Blake2b512Hasher() : context_(std::make_unique<Context>()) {
    // A failed allocation is caught before the null context reaches EVP_DigestInit_ex; the
    // constructor does not report it, but update() and finish() do.
    failed_ = !context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_blake2b512(), nullptr) != 1;
}

Blake2b512Hasher::~Blake2b512Hasher() = default;

bool Blake2b512Hasher::update(std::string_view bytes) {
    // A failure sticks: later pieces are skipped, since a digest with a gap would be wrong. Empty
    // pieces change nothing and do not reach OpenSSL.
    if (!failed_ && !bytes.empty()) failed_ = EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) != 1;
    return !failed_;
}

// Usable once. After the first call failed_ stays set even when the digest was good, so another
// finish() yields none and update() returns false.
std::optional<Blake2b512> Blake2b512Hasher::finish() {
    if (failed_) return std::nullopt;
    Blake2b512 digest{};
    unsigned int length = 0;
    failed_ = true;  // a context is finished once
    if (EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    return digest;
}

std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view text) {
    if (text.size() != kPublicKeyTextLength)
        return std::unexpected(fmt::format("expected {} Base64 characters, got {}", kPublicKeyTextLength, text.size()));
    const auto bytes = base64::decode(text);
    if (!bytes) return std::unexpected(std::string("not canonical Base64"));
    // Padded text of 56 characters can decode to 40 or 41 bytes, so the size is checked again
    // before the fixed slices below.
    if (bytes->size() != kPublicKeyBytes)
        return std::unexpected(fmt::format("expected {} bytes, got {}", kPublicKeyBytes, bytes->size()));
    if (bytes->substr(0, 2) != "Ed") return std::unexpected(std::string("unsupported key algorithm"));
    MinisignPublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<MinisignSignature, std::string> decode_minisign_signature(std::string_view text) {
    const auto lines = four_lines(text);
    if (!lines) return std::unexpected(std::string("expected four lines"));
    if (!(*lines)[0].starts_with(kUntrustedPrefix))
        return std::unexpected(std::string("first line is not an untrusted comment"));
    const auto signature = base64::decode((*lines)[1]);
    if (!signature) return std::unexpected(std::string("signature line is not canonical Base64"));
    if (signature->size() != kSignatureBytes)
        return std::unexpected(fmt::format("signature is {} bytes, expected {}", signature->size(), kSignatureBytes));
    MinisignSignature out;
    // The two spellings differ only in case: "ED" signs the digest, "Ed" the artifact itself.
    // Anything else is refused, not guessed.
    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm == "ED")
        out.prehashed = true;
    else if (algorithm != "Ed")
        return std::unexpected(std::string("unsupported signature algorithm"));
    copy_into(out.key_id, std::string_view(*signature).substr(2, 8));
    copy_into(out.signature, std::string_view(*signature).substr(10, 64));
    if (!(*lines)[2].starts_with(kTrustedPrefix))
        return std::unexpected(std::string("third line is not a trusted comment"));
    // Kept without prefix and line end, because the global signature covers just this text; any
    // change to it here would make that check fail.
    out.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
    const auto global = base64::decode((*lines)[3]);
    if (!global) return std::unexpected(std::string("global signature line is not canonical Base64"));
    if (global->size() != kGlobalSignatureBytes)
        return std::unexpected(
            fmt::format("global signature is {} bytes, expected {}", global->size(), kGlobalSignatureBytes));
    copy_into(out.global_signature, *global);
    return out;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view artifact,
                     const std::optional<Blake2b512>& artifact_blake2b512) {
    // A signature made with another key stops here, before any hashing of what may be a large
    // artifact.
    if (key.key_id != signature.key_id) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(artifact.data());
    if (signature.prehashed) {
        Blake2b512 digest{};
        if (artifact_blake2b512) {
            // The given digest replaces the hashing and is not compared with the artifact, so it
            // must belong to exactly these bytes.
            digest = *artifact_blake2b512;
        } else {
            unsigned int digest_length = 0;
            if (EVP_Digest(data, artifact.size(), digest.data(), &digest_length, EVP_blake2b512(), nullptr) != 1 ||
                digest_length != digest.size())
                return false;
        }
        // For a prehashed signature the Ed25519 message is the 64 digest bytes, not the artifact.
        if (!ed25519_verify(key.key, signature.signature, digest.data(), digest.size())) return false;
    } else if (artifact.size() == kBlake2b512Bytes ||
               !ed25519_verify(key.key, signature.signature, data, artifact.size())) {
        // The algorithm bytes are covered by no signature, so an "ED" signature
        // relabelled "Ed" would verify over the 64-byte digest it was made for;
        // no release is that small, so such an artifact is refused outright.
        return false;
    }
    // Both signature kinds must also pass this second check. The message is rebuilt as the 64
    // signature bytes directly followed by the comment text, so a 60-byte comment gives 124 bytes.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    return ed25519_verify(key.key, signature.global_signature, global.data(), global.size());
}

std::expected<VerifiedRelease, std::string> release_signature_verify(std::string_view public_key,
                                                                     std::string_view artifact,
                                                                     std::string_view signature_text,
                                                                     std::string_view expected_release,
                                                                     std::string_view running_build_id) {
    // The nullopt selects the overload below, where a prehashed signature then makes
    // minisign_verify hash the artifact.
    return release_signature_verify(public_key, artifact, std::nullopt, signature_text, expected_release,
                                    running_build_id);
}

std::expected<VerifiedRelease, std::string> release_signature_verify(
    std::string_view public_key, std::string_view artifact, const std::optional<Blake2b512>& artifact_blake2b512,
    std::string_view signature_text, std::string_view expected_release, std::string_view running_build_id) {
    const auto key = decode_minisign_public_key(public_key);
    if (!key) return std::unexpected(fmt::format("embedded public key invalid: {}", key.error()));
    const auto signature = decode_minisign_signature(signature_text);
    if (!signature) return std::unexpected(fmt::format("invalid signature format: {}", signature.error()));
    if (!minisign_verify(*key, *signature, artifact, artifact_blake2b512))
        return std::unexpected(std::string("signature verification failed"));

    // The comment is read only now, since before minisign_verify succeeded nothing tied its text
    // to the key.
    const std::string_view comment = signature->trusted_comment;
    // The first "@" separates release and build id. A second one would fall into the build id,
    // which then fails is_build_id, so a release name cannot contain "@".
    const auto at = comment.find('@');
    if (at == std::string_view::npos)
        return std::unexpected(
            fmt::format("signature is not bound to a release (trusted comment {})", json::debug_quoted(comment)));
    const std::string_view release = comment.substr(0, at);
    const std::string_view build_id = comment.substr(at + 1);
    if (!is_build_id(build_id))
        return std::unexpected(
            fmt::format("signature binds no build id (trusted comment {})", json::debug_quoted(comment)));
    if (release != expected_release)
        return std::unexpected(fmt::format("signature is for {}, not {}", release, expected_release));
    // With 14 digits on both sides, string order is numeric order: 20250101000000 sorts before
    // 20250101000001 and is refused against it, while equal times pass. The signed side is known
    // to have its digits from is_build_id; a running id too short for a time compares as empty,
    // and nothing sorts below that.
    if (build_time(build_id) < build_time(running_build_id))
        return std::unexpected(fmt::format("downgrade refused: signed {} build {} is older than {}", expected_release,
                                           build_id, running_build_id));
    return VerifiedRelease{std::string(release), std::string(build_id)};
}

}  // namespace corvane::release
