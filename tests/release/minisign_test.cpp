// Release signatures made by the real minisign tool: with the build's test key
// pair (as the test executable embeds it) and with a second pair made here.
#include "release/minisign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace corvane::release {
namespace {

using test::read_text;
using test::run_process;
using test::TempDir;
using test::write_text;

// Fourteen digits of time, a hyphen and forty hex digits of commit. The second id is one second
// earlier with the same commit, so a comparison of the two turns on time alone.
constexpr std::string_view kBuild = "20260101120000-0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kOlderBuild = "20260101115959-0123456789abcdef0123456789abcdef01234567";

// The Base64 key line of a minisign public key file.
std::string key_line(const std::filesystem::path& pub) {
    const std::string text = read_text(pub);
    // The newline in the pattern keeps a match out of the comment line above, and start + 1 steps
    // past it. RW is how the key's leading bytes "Ed" begin in Base64.
    const auto start = text.find("\nRW");
    const auto end = text.find('\n', start + 1);
    return text.substr(start + 1, end - start - 1);
}

// The secret key stays a file because minisign reads it by path; the public key is the bare Base64
// text that release_signature_verify takes.
struct KeyPair {
    std::filesystem::path secret;
    std::string public_key;
};

// -W makes a secret key without a password, so no prompt blocks the run. The file names are fixed,
// so a directory has room for one such pair.
KeyPair fresh_key(const TempDir& dir) {
    const auto pub = dir.path() / "other.pub";
    const auto sec = dir.path() / "other.key";
    const auto made = run_process({"/usr/bin/minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return {sec, key_line(pub)};
}

// The build's test pair, which the test binaries embed; without the test
// variant there is none, and one made here stands in.
KeyPair test_key() {
#ifdef CORVANE_TEST_VARIANT
    return {CORVANE_TEST_SIGNING_SECRET_KEY, CORVANE_TEST_SIGNING_PUBLIC_KEY};
#else
    // Both are static because callers ask for the key several times within a test and must get the
    // same pair for signing and verifying. The directory comes first: the key is written into it,
    // and the secret file has to last as long as the path to it.
    static const TempDir dir;
    static const KeyPair pair = fresh_key(dir);
    return pair;
#endif
}

// Signs `artifact` with minisign; `legacy` makes an "Ed" signature, otherwise
// minisign's default prehashed "ED".
std::string sign(const TempDir& dir, const KeyPair& key, std::string_view artifact, std::string_view comment,
                 bool legacy = false) {
    const auto file = dir.path() / "artifact";
    write_text(file, artifact);
    const auto sig = dir.path() / "artifact.minisig";
    // Loops sign into the same directory repeatedly. Without this a failed run would leave the
    // previous signature to be read back as the new one.
    std::filesystem::remove(sig);
    std::vector<std::string> argv = {
        "/usr/bin/minisign", "-S", "-s", key.secret.string(), "-m", file.string(), "-x", sig.string(), "-t",
        std::string(comment)};
    if (legacy) argv.push_back("-l");
    const auto signed_ = run_process(argv, {.env = {}, .stdin_text = "\n"});
    EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
    return read_text(sig);
}

// The form the verifier expects in a trusted comment: release name, @, build id.
std::string comment_for(std::string_view build) { return "corvane-worker@" + std::string(build); }

TEST(ReleaseSignature, MinisignPairsOfBothAlgorithmsVerify) {
    TempDir dir;
    // The literal is in two parts because a hex escape takes every hex digit that follows: written
    // together, \x7f would swallow the E of ELF.
    const std::string artifact =
        "\x7f"
        "ELF release bytes";
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        const auto sig = sign(dir, test_key(), artifact, comment_for(kBuild), legacy);
        auto decoded = decode_minisign_signature(sig);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->prehashed, !legacy);
        auto verified = release_signature_verify(test_key().public_key, artifact, sig, "corvane-worker", kBuild);
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_EQ(*verified, (VerifiedRelease{"corvane-worker", std::string(kBuild)}));
        // A running build without an id (a development build) accepts it too.
        EXPECT_TRUE(release_signature_verify(test_key().public_key, artifact, sig, "corvane-worker", ""));
    }
}

TEST(ReleaseSignature, CrlfLinesAreAccepted) {
    TempDir dir;
    auto sig = sign(dir, test_key(), "bytes", comment_for(kBuild));
    std::string crlf;
    // Each \n becomes \r\n. The converted text still has to verify, so the \r must be dropped
    // before the trusted comment is checked: the signature was made without it.
    for (char c : sig) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_TRUE(release_signature_verify(test_key().public_key, "bytes", crlf, "corvane-worker", kBuild));
}

TEST(ReleaseSignature, AnotherKeyOrAFlippedByteFails) {
    TempDir dir;
    const std::string artifact(4096, 'a');
    const auto other = fresh_key(dir);
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        // Sound in itself but made with another key. It gives the same text as altered bytes do,
        // so the message does not tell the two apart.
        const auto foreign = sign(dir, other, artifact, comment_for(kBuild), legacy);
        EXPECT_EQ(release_signature_verify(test_key().public_key, artifact, foreign, "corvane-worker", kBuild).error(),
                  "signature verification failed");

        const auto sig = sign(dir, test_key(), artifact, comment_for(kBuild), legacy);
        std::string flipped = artifact;
        flipped[1000] ^= 1;
        EXPECT_EQ(release_signature_verify(test_key().public_key, flipped, sig, "corvane-worker", kBuild).error(),
                  "signature verification failed");
    }
}

// The algorithm bytes are outside every signature: relabelling a prehashed
// "ED" signature as "Ed" must not make it verify over the 64-byte digest it
// was made for, with the trusted comment and build id left intact.
TEST(ReleaseSignature, PrehashedSignatureRelabelledAsLegacyDoesNotVerifyItsDigest) {
    TempDir dir;
    const std::string artifact(100000, 'r');
    const auto sig = sign(dir, test_key(), artifact, comment_for(kBuild));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // What minisign signs in the prehashed form is this 64-byte digest, so `hashed` taken as an
    // artifact is the very message the signature covers.
    ASSERT_EQ(EVP_Digest(artifact.data(), artifact.size(), digest, &digest_length, EVP_blake2b512(), nullptr), 1);
    ASSERT_EQ(digest_length, 64u);
    const std::string hashed(reinterpret_cast<const char*>(digest), digest_length);

    // The second line, between these two newlines, is Base64 of the algorithm bytes, the key id
    // and the signature.
    const auto first_end = sig.find('\n');
    const auto second_end = sig.find('\n', first_end + 1);
    auto raw = base64::decode(sig.substr(first_end + 1, second_end - first_end - 1));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->substr(0, 2), "ED");
    (*raw)[1] = 'd';
    // Just the second line is rebuilt; the trusted comment and global signature follow byte for
    // byte. Decoding must succeed as "Ed", which shows that the refusal below comes from
    // verification and not from the parser.
    const std::string relabelled =
        sig.substr(0, first_end + 1) + base64::encode(*raw) + sig.substr(second_end);
    auto decoded = decode_minisign_signature(relabelled);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_FALSE(decoded->prehashed);

    // Folds both outcomes into one string, so a wrongly accepted signature shows the release it
    // was accepted for.
    const auto outcome = [&](std::string_view artifact_bytes, std::string_view signature) {
        auto r = release_signature_verify(test_key().public_key, artifact_bytes, signature, "corvane-worker", kBuild);
        return r ? "verified " + r->release : r.error();
    };
    // As Ed25519 over these 64 bytes the relabelled signature is valid, so the refusal has to come
    // from a rule on the length.
    EXPECT_EQ(outcome(hashed, relabelled), "signature verification failed");
    // A genuine legacy signature over 64 bytes is refused alike: no release is that small.
    const auto legacy = sign(dir, test_key(), hashed, comment_for(kBuild), true);
    EXPECT_EQ(outcome(hashed, legacy), "signature verification failed");
    // The genuine signature still verifies the artifact itself.
    EXPECT_TRUE(release_signature_verify(test_key().public_key, artifact, sig, "corvane-worker", kBuild));
}

TEST(ReleaseSignature, TrustedCommentIsCoveredByTheGlobalSignature) {
    TempDir dir;
    const auto sig = sign(dir, test_key(), "bytes", comment_for(kBuild));
    std::string swapped = sig;
    const auto at = swapped.find("corvane-worker@");
    // Both names have 14 characters, so the file keeps its layout. The caller also asks for the
    // swapped name, which leaves the global signature as the one check that can fail.
    swapped.replace(at, std::string_view("corvane-worker").size(), "corvane-bench!");
    EXPECT_EQ(release_signature_verify(test_key().public_key, "bytes", swapped, "corvane-bench!", kBuild).error(),
              "signature verification failed");
}

TEST(ReleaseSignature, TrustedCommentRules) {
    TempDir dir;
    const auto key = test_key();
    struct Case {
        std::string comment;
        std::string expected_release;
        std::string running;
        std::string result;  // the error, or "ok:<build id>"
    };
    const std::string dirty = std::string(kBuild) + "-dirty";
    // Uppercase hex and a 13-digit time give no build id, while the -dirty suffix is accepted and
    // returned. The order is by the time part: one second older is refused, the same second passes
    // whatever the commit. An empty or unusable running id turns the downgrade check off.
    const std::vector<Case> cases = {
        {"no release here", "corvane-worker", std::string(kBuild),
         "signature is not bound to a release (trusted comment \"no release here\")"},
        {"corvane-worker@" + dirty, "corvane-worker", std::string(kBuild), "ok:" + dirty},
        {"corvane-worker@20260101120000-0123456789ABCDEF0123456789abcdef01234567", "corvane-worker",
         std::string(kBuild),
         "signature binds no build id (trusted comment "
         "\"corvane-worker@20260101120000-0123456789ABCDEF0123456789abcdef01234567\")"},
        {"corvane-worker@2026010112000-0123456789abcdef0123456789abcdef01234567", "corvane-worker", std::string(kBuild),
         "signature binds no build id (trusted comment "
         "\"corvane-worker@2026010112000-0123456789abcdef0123456789abcdef01234567\")"},
        {"corvane-bench@" + std::string(kBuild), "corvane-worker", std::string(kBuild),
         "signature is for corvane-bench, not corvane-worker"},
        {comment_for(kOlderBuild), "corvane-worker", std::string(kBuild),
         "downgrade refused: signed corvane-worker build " + std::string(kOlderBuild) + " is older than " +
             std::string(kBuild)},
        // The same second with another commit passes.
        {comment_for("20260101120000-ffffffffffffffffffffffffffffffffffffffff"), "corvane-worker", std::string(kBuild),
         "ok:20260101120000-ffffffffffffffffffffffffffffffffffffffff"},
        // A running id cut inside a UTF-8 sequence at byte 15 counts as empty.
        {comment_for(kOlderBuild), "corvane-worker", "2026010112999\xC3\xA9", "ok:" + std::string(kOlderBuild)},
        {"tab\there@x", "corvane-worker", "", "signature binds no build id (trusted comment \"tab\\there@x\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const auto sig = sign(dir, key, "bytes", c.comment);
        const auto got = release_signature_verify(key.public_key, "bytes", sig, c.expected_release, c.running);
        EXPECT_EQ(got ? "ok:" + got->build_id : got.error(), c.result);
    }
}

TEST(ReleaseSignature, MalformedKeysAndSignaturesAreRefusedWithTheirPrefix) {
    TempDir dir;
    const auto key = test_key();
    const auto sig = sign(dir, key, "bytes", comment_for(kBuild));
    // In order: nothing, one character short, one too many, and the right length in characters
    // outside Base64. The last swaps the first four characters, three decoded bytes, and so loses
    // the algorithm mark.
    const std::vector<std::string> bad_keys = {"", key.public_key.substr(1), key.public_key + "A", std::string(56, '*'),
                                               // Decodes to 42 bytes but not "Ed".
                                               "AAAA" + key.public_key.substr(4)};
    for (const auto& k : bad_keys) {
        const auto got = release_signature_verify(k, "bytes", sig, "corvane-worker", kBuild);
        ASSERT_FALSE(got) << k;
        EXPECT_TRUE(got.error().starts_with("embedded public key invalid: ")) << got.error();
    }

    // Offset just after the nth newline, which is where line n + 1 starts; 0 gives 0. So substr(0,
    // line_end(1)) is the first line and substr(line_end(2)) everything from the third.
    const auto line_end = [&](std::size_t n) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) at = sig.find('\n', at) + 1;
        return at;
    };
    const std::vector<std::string> bad_signatures = {
        "",
        sig.substr(0, line_end(3)),                // three lines
        sig + "extra\n",                           // a fifth line
        "comment: x\n" + sig.substr(line_end(1)),  // not an untrusted comment
        sig.substr(0, line_end(1)) + "####\n" + sig.substr(line_end(2)),
        sig.substr(0, line_end(2)) + "untrusted comment: x\n" + sig.substr(line_end(3)),
        sig.substr(0, line_end(3)) + "AAAA\n",  // global signature too short
    };
    for (const auto& s : bad_signatures) {
        const auto got = release_signature_verify(key.public_key, "bytes", s, "corvane-worker", kBuild);
        ASSERT_FALSE(got) << s;
        EXPECT_TRUE(got.error().starts_with("invalid signature format: ")) << got.error();
    }
}

}  // namespace
}  // namespace corvane::release

namespace corvane::release {
namespace {

// Asks EVP_Digest directly, without Blake2b512Hasher, so the hasher is measured against something
// other than itself.
Blake2b512 one_shot_blake2b512(std::string_view bytes) {
    Blake2b512 digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_blake2b512(), nullptr), 1);
    return digest;
}

TEST(Blake2b512Hasher, PiecesGiveTheOneShotDigest) {
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 257);
    struct Case {
        const char* name;
        // Offsets, not lengths, in rising order: a cut below the one before would make cut - at
        // wrap around. A repeated offset gives an empty piece, so {0, 0, 1000, 1000, 1000} feeds
        // 0, 0, 1000, 0 and 0 bytes, then the remaining 299000.
        std::vector<std::size_t> cuts;  // piece ends, the last one implied
    };
    // BLAKE2b works in blocks of 128 bytes, so the cuts at 127, 128 and 129 stop one short of a
    // block, on its end and one past it.
    const std::vector<Case> cases = {
        {"whole", {}},
        {"empty pieces between", {0, 0, 1000, 1000, 1000}},
        {"block boundaries", {127, 128, 129, 255, 256, 257}},
        {"many small", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987}},
        {"last byte alone", {299999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Blake2b512Hasher hasher;
        std::size_t at = 0;
        for (const std::size_t cut : c.cuts) {
            ASSERT_TRUE(hasher.update(std::string_view(bytes).substr(at, cut - at)));
            at = cut;
        }
        ASSERT_TRUE(hasher.update(std::string_view(bytes).substr(at)));
        EXPECT_EQ(hasher.finish(), one_shot_blake2b512(bytes));
        // A finished hasher yields nothing more rather than a digest of less.
        EXPECT_EQ(hasher.finish(), std::nullopt);
    }
    Blake2b512Hasher empty;
    // A hasher that was fed nothing still has a digest, that of empty input, unlike one already
    // finished.
    EXPECT_EQ(empty.finish(), one_shot_blake2b512(""));
}

// A digest taken while the artifact arrived stands in for hashing it, for the
// prehashed form only: the legacy form signs the bytes themselves.
TEST(ReleaseSignature, ADigestTakenOnTheWayStandsInForThePrehash) {
    TempDir dir;
    const std::string artifact = "release bytes, hashed as they came";
    const std::string other = "other bytes";
    struct Case {
        const char* name;
        bool legacy;
        std::optional<Blake2b512> digest;
        bool verifies;
    };
    // The third case fails because the given digest is used as it stands, with no fresh hash of
    // the artifact to rescue it. The last passes because the legacy form ignores the digest, even
    // a wrong one.
    const std::vector<Case> cases = {
        {"ED, its digest", false, one_shot_blake2b512(artifact), true},
        {"ED, no digest", false, std::nullopt, true},
        {"ED, another artifact's digest", false, one_shot_blake2b512(other), false},
        {"Ed, its digest", true, one_shot_blake2b512(artifact), true},
        {"Ed, another artifact's digest", true, one_shot_blake2b512(other), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sig = sign(dir, test_key(), artifact, comment_for(kBuild), c.legacy);
        const auto got =
            release_signature_verify(test_key().public_key, artifact, c.digest, sig, "corvane-worker", kBuild);
        if (c.verifies) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, (VerifiedRelease{"corvane-worker", std::string(kBuild)}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "signature verification failed");
        }
    }
    // The digest of the right bytes does not save bytes that were changed.
    const auto legacy_sig = sign(dir, test_key(), artifact, comment_for(kBuild), true);
    EXPECT_FALSE(release_signature_verify(test_key().public_key, other, one_shot_blake2b512(artifact), legacy_sig,
                                          "corvane-worker", kBuild));
}

}  // namespace
}  // namespace corvane::release
