/*
 * Tests the weights manifest, the hashing of its files, and the marker that lets a later
 * verification skip that hashing. Expected digests are computed here with OpenSSL, separately from
 * the functions being tested. Most tests start from a Model, which writes files and keeps a
 * matching manifest, then change one thing in the folder, manifest or marker and look at the
 * verdict. The verification tests at the end run the whole chain: manifest checks, file sizes,
 * digests, and the marker written on success.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/weights/copy_error.h"
#include "modules/weights/hashing.h"
#include "modules/weights/marker.h"
#include "modules/weights/verify.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::weights {
namespace {

namespace fsys = std::filesystem;
using test::TempDir;
using test::write_text;
using test::read_text;

// Built apart from the code under test: OpenSSL's one-shot digest over a text
// assembled by hand.
std::string openssl_sha256_hex(std::string_view data) {
    // The buffer has room for OpenSSL's longest digest; len receives the real length, which is 32
    // bytes for SHA-256.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of the byte comes first, so 0xa5 becomes "a5".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

// Takes the list by value because it sorts it, and the caller's manifest must keep its order.
std::string reference_root_hash(std::vector<ManifestFile> files) {
    // The sort has to be stable: entries with equal paths may differ in digest or size, and
    // swapping them would change the hashed text.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        // Bytes are compared as unsigned. Where char is signed, 0xc3 would be negative and sort
        // ahead of the letters.
        return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                            [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
    });
    std::string text;
    // Each entry gives three lines: path, digest as written, and size in decimal. The trailing
    // newline after the size keeps one entry's size apart from the next entry's path.
    for (const auto& f : files) text += f.path + "\n" + f.sha256 + "\n" + std::to_string(f.size) + "\n";
    return openssl_sha256_hex(text);
}

// A model folder with files and its consistent manifest.
struct Model {
    // Must stay ahead of folder, whose initializer calls dir.path(); members are initialized in
    // the order they are declared.
    TempDir dir;
    fsys::path folder = dir.path() / "snapshots" / "rev";
    WeightsManifest manifest;

    // Adds the file on disk and its manifest entry together and seals again, so the model is
    // consistent after each call. Entries stay in the order they were added.
    void add(const std::string& path, const std::string& content) {
        write_text(folder / path, content);
        manifest.files.push_back({path, openssl_sha256_hex(content), content.size()});
        seal();
    }
    // Needs to be called after the file list is changed by hand. Otherwise the manifest fails its
    // consistency check first, and the test never reaches the rule it is about.
    void seal() {
        manifest.total_size = 0;
        for (const auto& f : manifest.files) manifest.total_size += f.size;
        manifest.root_sha256 = reference_root_hash(manifest.files);
    }
};

HashProgress no_progress() {
    return [](std::uint64_t) -> std::expected<void, CopyError> { return {}; };
}

// Sets access and modification time alike. A link passed here would have its own time changed, not
// its target's, so tests pass the target. A failed ASSERT leaves just this helper, not the calling
// test.
void set_mtime(const fsys::path& path, std::int64_t secs, long nanos) {
    const struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(WeightsRootHash, MatchesAnIndependentBuilder) {
    const std::string h(64, 'c');
    const std::vector<ManifestFile> one{{"a", h, 5}};
    EXPECT_EQ(weights_root_sha256(one), openssl_sha256_hex("a\n" + h + "\n5\n"));
    // The input lists b before a, while the expected text starts with a: the hash does not depend
    // on the order of entries with different paths.
    const std::vector<ManifestFile> two{{"b", h, 1}, {"a", h, 2}};
    EXPECT_EQ(weights_root_sha256(two), openssl_sha256_hex("a\n" + h + "\n2\nb\n" + h + "\n1\n"));
    // Equal paths keep their input order; non-ASCII bytes sort after ASCII.
    const std::vector<ManifestFile> mixed{
        {"\xc3\xa9", h, 3}, {"z", h, 0}, {"z", std::string(64, 'd'), 7}, {"Z/a", h, 18446744073709551615ull}};
    // The sorted order is "Z/a", "z" with size 0, "z" with size 7, then the accented name, as 'Z'
    // is 0x5a and 'z' is 0x7a. The size of "Z/a" is the largest 64-bit value, which must be
    // printed as unsigned.
    EXPECT_EQ(weights_root_sha256(mixed), reference_root_hash(mixed));
    // An empty list hashes the empty text and is not an error at this level.
    EXPECT_EQ(weights_root_sha256({}), openssl_sha256_hex(""));
}

TEST(WeightsManifest, ConsistencyTable) {
    const std::string h(64, 'a');
    // The root is computed from the given files, so in these cases the declared total is the one
    // thing that can be wrong.
    auto sealed = [](std::vector<ManifestFile> files, std::uint64_t total) {
        WeightsManifest m;
        m.files = std::move(files);
        m.total_size = total;
        m.root_sha256 = weights_root_sha256(m.files);
        return m;
    };
    EXPECT_TRUE(weights_manifest_is_consistent(sealed({{"a", h, 1}, {"b", h, 2}}, 3)));
    EXPECT_FALSE(weights_manifest_is_consistent(sealed({{"a", h, 1}, {"b", h, 2}}, 4)));
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(weights_manifest_is_consistent(sealed({{"a", h, max}, {"b", h, 2}}, 1)));  // wraps to 1
    // The largest total is allowed as long as the sum reaches it without wrapping.
    EXPECT_TRUE(weights_manifest_is_consistent(sealed({{"a", h, max}}, max)));
    // The root is compared as text: the same digest in upper case does not count as equal.
    auto upper_root = sealed({{"a", h, 1}}, 1);
    for (auto& c : upper_root.root_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(weights_manifest_is_consistent(upper_root));
    // An upper-case file digest is hashed as written: still consistent.
    EXPECT_TRUE(weights_manifest_is_consistent(sealed({{"a", std::string(64, 'A'), 1}}, 1)));
}

TEST(WeightsManifest, PathsAreCheckedBeforeAnyJoin) {
    WeightsManifest m;
    // The bad path comes second, so the check has to go through the whole list and not stop at the
    // first good entry.
    m.files = {{"ok/a.bin", std::string(64, 'a'), 1}, {"../etc/passwd", std::string(64, 'a'), 1}};
    auto checked = weights_manifest_check_paths(m);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), CopyError::Kind::Message);
    EXPECT_EQ(checked.error().display(), "invalid weights manifest file path: expected a canonical relative path");
    // Joining an absolute path with std::filesystem drops the base: "/models/x" joined with "/abs"
    // is just "/abs". The path is therefore refused before the join.
    EXPECT_FALSE(weights_manifest_file_path("/models/x", "/abs"));
    EXPECT_EQ(*weights_manifest_file_path("/models/x", "a/b"), fsys::path("/models/x/a/b"));
}

TEST(WeightsManifest, JsonRoundTripAndRequiredMembers) {
    // Written compactly and in output order, so that the round trip can be compared as text. "ab"
    // and "r" are not real digests: decoding looks at members and types, and consistency is a
    // separate check.
    const std::string text =
        R"({"version":1,"files":[{"path":"a","sha256":"ab","size":3}],"total_size":3,"root_sha256":"r"})";
    auto decoded = decode_weights_manifest(boost::json::parse(text));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(json::to_compact(weights_manifest_to_json(*decoded)), text);
    // In turn, the inputs lack the version, lack a file's sha256, and give a negative total, which
    // the unsigned member cannot hold.
    for (const char* bad : {R"({"files":[],"total_size":0,"root_sha256":"r"})",
                            R"({"version":1,"files":[{"path":"a","size":3}],"total_size":3,"root_sha256":"r"})",
                            R"({"version":1,"files":[],"total_size":-1,"root_sha256":"r"})"})
        EXPECT_FALSE(decode_weights_manifest(boost::json::parse(bad))) << bad;
}

TEST(WeightsHashing, CallbackSequenceAndEmptyFile) {
    TempDir dir;
    write_text(dir.path() / "empty", "");
    std::vector<std::uint64_t> calls;
    auto digest =
        sha256_file_with_progress(dir.path() / "empty", [&](std::uint64_t n) -> std::expected<void, CopyError> {
            calls.push_back(n);
            return {};
        });
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, openssl_sha256_hex(""));
    // An empty file still gets two calls with 0: one before the open and one before the read that
    // finds the end. A cancel can therefore take effect even when no byte is read.
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, 0}));

    // One full block of 1 MiB and a rest of 5 bytes, so that both a full and a short read are
    // seen.
    const std::string big((std::size_t{1} << 20) + 5, 'q');
    write_text(dir.path() / "big", big);
    calls.clear();
    digest = sha256_file_with_progress(dir.path() / "big", [&](std::uint64_t n) -> std::expected<void, CopyError> {
        calls.push_back(n);
        return {};
    });
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, openssl_sha256_hex(big));
    // After the first 0, a 0 comes ahead of each read and the byte count after it; the last 0
    // precedes the read that finds the end. The counts are per read, not running totals: 1048576 +
    // 5 = 1048581, the file's size.
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, 0, 1 << 20, 0, 5, 0}));
}

TEST(WeightsHashing, FailuresCarryTheirKinds) {
    TempDir dir;
    auto missing = sha256_file_with_progress(dir.path() / "missing", no_progress());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CopyError::Kind::StepFailure);
    EXPECT_EQ(missing.error().display(),
              "open " + (dir.path() / "missing").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(copy_error_category(missing.error()), ErrorCategory::StorageDisk);

    // On Linux a directory can be opened for reading, and it is the read that fails, so the text
    // begins with "read" and not "open".
    fsys::create_directories(dir.path() / "a-dir");
    auto directory = sha256_file_with_progress(dir.path() / "a-dir", no_progress());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().display(),
              "read " + (dir.path() / "a-dir").string() + ": Is a directory (os error 21)");

    write_text(dir.path() / "f", "data");
    // The callback's own error must come back unchanged, and it must not be called again after
    // refusing.
    int called = 0;
    auto stopped = sha256_file_with_progress(dir.path() / "f", [&](std::uint64_t) -> std::expected<void, CopyError> {
        if (++called == 1) return std::unexpected(CopyError::cancelled());
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), CopyError::Kind::Cancelled);
    EXPECT_EQ(called, 1);  // before the open
}

TEST(WeightsCopyError, DisplaysAndCategories) {
    // An empty category means that the error belongs to none of the failure classes.
    struct Case {
        CopyError error;
        std::string display;
        std::optional<ErrorCategory> category;
    };
    // The first three show their text unchanged and differ just in category, so the choice of
    // factory decides how a failure is classed. A step failure puts the step in front of the
    // system error, and the category is that of storage.
    const std::vector<Case> cases = {
        {CopyError::message("m"), "m", std::nullopt},
        {CopyError::storage_message("s"), "s", ErrorCategory::StorageDisk},
        {CopyError::transfer_message("t"), "t", ErrorCategory::ModelTransfer},
        {CopyError::step_failure("open x", IoError::from_errno(EACCES)), "open x: Permission denied (os error 13)",
         ErrorCategory::StorageDisk},
        {CopyError::marker_serialization("bad"), "serialize manifest verification marker: bad", std::nullopt},
        {CopyError::other_message("o"), "o", std::nullopt},
        {CopyError::cancelled(), "Model transfer cancelled by the operator", std::nullopt},
        {CopyError::task_failure("panicked or was cancelled"), "verification task panicked: panicked or was cancelled",
         ErrorCategory::Unhandled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(copy_error_category(c.error), c.category) << c.display;
    }
}

TEST(WeightsStamps, ThroughLinksAndOnlyRegularFiles) {
    TempDir dir;
    write_text(dir.path() / "f", "12345");
    set_mtime(dir.path() / "f", 1'700'000'000, 123);
    fsys::create_symlink(dir.path() / "f", dir.path() / "link");
    // Seconds and nanoseconds are joined into one number: 1'700'000'000 * 1'000'000'000 + 123.
    const FileStamp expected{5, 1'700'000'000'000'000'123};
    EXPECT_EQ(file_size_mtime_ns(dir.path() / "f"), expected);
    // The stamp describes the file behind the link, so a link and its target give the same answer.
    EXPECT_EQ(file_size_mtime_ns(dir.path() / "link"), expected);
    // A directory has a size and a time as well, but gets no stamp, just like a missing path.
    EXPECT_EQ(file_size_mtime_ns(dir.path()), std::nullopt);
    EXPECT_EQ(file_size_mtime_ns(dir.path() / "missing"), std::nullopt);
    // A time before 1970 would be -5'000'000'000 ns; it is held at 0 instead.
    set_mtime(dir.path() / "f", -5, 0);
    EXPECT_EQ(file_size_mtime_ns(dir.path() / "f")->mtime_ns, 0);
}

TEST(WeightsMarker, LiesBesideTheFolder) {
    EXPECT_EQ(verification_marker_path("/c/snapshots/rev"), fsys::path("/c/snapshots/rev.crvn.manifest.ok"));
    // A trailing slash must not change the answer, or the marker would end up inside the folder as
    // a file of its own.
    EXPECT_EQ(verification_marker_path("/c/snapshots/rev/"), fsys::path("/c/snapshots/rev.crvn.manifest.ok"));
    EXPECT_EQ(verification_marker_path("/"), fsys::path("/.crvn.manifest.ok"));

    Model model;
    model.add("a.bin", "alpha");
    model.add("sub/b.bin", "beta");
    ASSERT_TRUE(write_verification_marker(model.folder, model.manifest, "node-7"));
    EXPECT_TRUE(fsys::is_regular_file(model.dir.path() / "snapshots" / "rev.crvn.manifest.ok"));
    // The marker is written under this staged name and then renamed, so the staged file must be
    // gone after a success.
    EXPECT_FALSE(fsys::exists(model.dir.path() / "snapshots" / "rev.crvn.manifest.ok.tmp"));
    // Lists the folder to show that the marker adds nothing to the files it describes.
    std::vector<std::string> inside;
    for (const auto& e : fsys::recursive_directory_iterator(model.folder))
        inside.push_back(fsys::relative(e.path(), model.folder).string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::string>{"a.bin", "sub", "sub/b.bin"}));

    const auto marker = read_verification_marker(model.folder);
    ASSERT_TRUE(marker);
    // This is the marker's own format version; the manifest stored inside it has a separate one,
    // which is 1.
    EXPECT_EQ(marker->version, 2u);
    EXPECT_EQ(marker->node_id, "node-7");
    EXPECT_EQ(marker->manifest, model.manifest);
    ASSERT_EQ(marker->files.size(), 2u);
    EXPECT_EQ(marker->files[1].path, "sub/b.bin");
    // The recorded time is the one read from the file now, which is what a later pass compares
    // with.
    EXPECT_EQ(marker->files[1].mtime_ns, file_size_mtime_ns(model.folder / "sub/b.bin")->mtime_ns);
    // Compact, members in declaration order.
    const std::string text = read_text(verification_marker_path(model.folder));
    EXPECT_TRUE(text.starts_with(R"({"version":2,"manifest":{"version":1,"files":[{"path":"a.bin","sha256":")"))
        << text;
    EXPECT_NE(text.find(R"(,"node_id":"node-7","files":[{"path":"a.bin","size":5,"mtime_ns":)"), std::string::npos);
    EXPECT_TRUE(verification_marker_matches(model.folder, model.manifest));

    verification_marker_remove(model.folder);
    EXPECT_FALSE(fsys::exists(verification_marker_path(model.folder)));
    // Removing a marker that is already gone must pass quietly.
    verification_marker_remove(model.folder);
}

TEST(WeightsMarker, UnreadableOrGarbledMarkersAreAbsent) {
    Model model;
    model.add("a.bin", "alpha");
    ASSERT_TRUE(write_verification_marker(model.folder, model.manifest, "n"));
    const std::string good = read_text(verification_marker_path(model.folder));
    struct Case {
        std::string name;
        std::string content;
        bool present;
    };
    // Spaces after the closing brace are valid JSON, so the padded cases differ in length alone:
    // exactly kMarkerMaxBytes is still read, one byte more is not. The truncated case loses just
    // the final brace. A missing node_id makes the whole marker absent; it is not filled in.
    const std::vector<Case> cases = {
        {"good", good, true},
        {"padded up to the bound", good + std::string(kMarkerMaxBytes - good.size(), ' '), true},
        {"over the bound", good + std::string(kMarkerMaxBytes - good.size() + 1, ' '), false},
        {"truncated", good.substr(0, good.size() - 1), false},
        {"not JSON", "\xff\xfe", false},
        {"empty", "", false},
        {"an array", "[]", false},
        {"node_id missing",
         R"({"version":2,"manifest":)" + json::to_compact(weights_manifest_to_json(model.manifest)) +
             R"(,"verified_at":1,"files":[]})",
         false},
    };
    for (const auto& c : cases) {
        write_text(verification_marker_path(model.folder), c.content);
        EXPECT_EQ(read_verification_marker(model.folder).has_value(), c.present) << c.name;
    }
    fsys::remove(verification_marker_path(model.folder));
    EXPECT_FALSE(read_verification_marker(model.folder));
    // Something other than a regular file at the marker's path also counts as no marker.
    fsys::create_directories(verification_marker_path(model.folder));
    EXPECT_FALSE(read_verification_marker(model.folder));
    fsys::remove(verification_marker_path(model.folder));
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
    // allow for this would hang here instead of failing.
    ASSERT_EQ(::mkfifo(verification_marker_path(model.folder).c_str(), 0600), 0);
    EXPECT_FALSE(read_verification_marker(model.folder));
}

TEST(WeightsMarker, CurrencyTable) {
    Model model;
    model.add("a.bin", "alpha");
    model.add("b.bin", "beta");
    ASSERT_TRUE(write_verification_marker(model.folder, model.manifest, "n"));
    // Kept as a value so that each case below starts from an unchanged copy.
    const auto marker = *read_verification_marker(model.folder);
    EXPECT_TRUE(verification_marker_is_current(marker, model.manifest, model.folder));
    // The marker's own order does not matter: entries are found by path.
    auto reversed = marker;
    std::reverse(reversed.files.begin(), reversed.files.end());
    EXPECT_TRUE(verification_marker_is_current(reversed, model.manifest, model.folder));

    // A change may touch the marker, the manifest asked about, or both. The files on disk stay as
    // they are.
    struct Case {
        std::string name;
        std::function<void(VerificationMarker&, WeightsManifest&)> change;
    };
    // The current marker needs the known versions, an equal manifest and a matching entry for each
    // file. Equal versions on both sides do not help if the version is 2. Naming a.bin twice keeps
    // the count at two, so counting entries is not enough: b.bin has to be found too.
    const std::vector<Case> stale = {
        {"marker version 1", [](auto& m, auto&) { m.version = 1; }},
        {"manifest version 2 on both", [](auto& m, auto& w) { m.manifest.version = w.version = 2; }},
        {"a different digest",
         [](auto&, auto& w) {
             w.files[0].sha256 = std::string(64, '0');
             // The root is computed again so that the manifest is consistent in itself and differs
             // just from the copy in the marker.
             w.root_sha256 = weights_root_sha256(w.files);
         }},
        {"a different root", [](auto&, auto& w) { w.root_sha256 = std::string(64, '0'); }},
        {"files reordered",
         [](auto&, auto& w) {
             // The root hash sorts by path, so it comes out the same after the swap. What makes
             // the marker stale is the order of the manifest's list, which is compared as it
             // stands.
             std::swap(w.files[0], w.files[1]);
             w.root_sha256 = weights_root_sha256(w.files);
         }},
        {"marker lists a file less", [](auto& m, auto&) { m.files.pop_back(); }},
        {"marker records another size", [](auto& m, auto&) { m.files[1].size += 1; }},
        {"marker records another time", [](auto& m, auto&) { m.files[0].mtime_ns += 1; }},
        {"marker names another file", [](auto& m, auto&) { m.files[0].path = "c.bin"; }},
        {"marker names one file twice", [](auto& m, auto&) { m.files[1] = m.files[0]; }},
    };
    for (const auto& c : stale) {
        auto m = marker;
        auto w = model.manifest;
        c.change(m, w);
        EXPECT_FALSE(verification_marker_is_current(m, w, model.folder)) << c.name;
    }
}

TEST(WeightsMarker, ManifestsThatNeverGetACurrentMarker) {
    TempDir dir;
    const fsys::path folder = dir.path() / "rev";
    // Creates the files at their declared sizes and a marker with their real stamps, and
    // recomputes total and root. A refusal then has to come from a rule about the manifest itself.
    auto check = [&](WeightsManifest manifest) {
        manifest.total_size = 0;
        for (const auto& f : manifest.files) manifest.total_size += f.size;
        manifest.root_sha256 = weights_root_sha256(manifest.files);
        VerificationMarker marker;
        marker.manifest = manifest;
        for (const auto& f : manifest.files) {
            // For "../outside" this lands beside the folder but still within the temporary
            // directory.
            write_text(folder / f.path, std::string(f.size, 'x'));
            marker.files.push_back({f.path, f.size, file_size_mtime_ns(folder / f.path)->mtime_ns});
        }
        return verification_marker_is_current(marker, manifest, folder);
    };
    const std::string h(64, 'a');
    WeightsManifest base;
    base.files = {{"a", h, 1}};
    // The plain one-file manifest passes, which shows that the helper builds a current marker and
    // that the later refusals come from the changes.
    EXPECT_TRUE(check(base));
    auto v2 = base;
    v2.version = 2;
    EXPECT_FALSE(check(v2));
    // With no files there is nothing to disagree with the marker, yet an empty manifest is
    // refused.
    EXPECT_FALSE(check(WeightsManifest{}));
    auto upper = base;
    // Such a digest passes the consistency check, but a current marker needs lower case.
    upper.files[0].sha256 = std::string(64, 'A');
    EXPECT_FALSE(check(upper));
    auto duplicate = base;
    duplicate.files.push_back(duplicate.files[0]);
    EXPECT_FALSE(check(duplicate));
    auto escaping = base;
    escaping.files[0].path = "../outside";
    EXPECT_FALSE(check(escaping));
    WeightsManifest many;
    // Names run from f0 to f100000. This case bypasses the helper, which would write each of the
    // 100001 files to disk; the marker gets the manifest alone.
    many.files.assign(100001, {"", h, 0});
    for (std::size_t i = 0; i < many.files.size(); ++i) many.files[i].path = "f" + std::to_string(i);
    many.root_sha256 = weights_root_sha256(many.files);
    VerificationMarker marker;
    marker.manifest = many;
    EXPECT_FALSE(verification_marker_is_current(marker, many, folder));
}

TEST(WeightsMarker, TouchMakesItStaleAnIdenticalLinkKeepsItCurrent) {
    Model model;
    const auto blobs = model.dir.path() / "blobs";
    write_text(blobs / "one", "weights!");
    write_text(blobs / "two", "weights!");
    // Both blobs get the same time explicitly, as two writes in a row would normally leave
    // different ones. Content and size are equal already.
    set_mtime(blobs / "one", 1'700'000'000, 5);
    set_mtime(blobs / "two", 1'700'000'000, 5);
    fsys::create_directories(model.folder);
    fsys::create_symlink(blobs / "one", model.folder / "w.bin");
    // The entry is added by hand because add() would write a regular file where this test needs a
    // link; seal() then brings total and root up to date.
    model.manifest.files.push_back({"w.bin", openssl_sha256_hex("weights!"), 8});
    model.seal();
    ASSERT_TRUE(write_verification_marker(model.folder, model.manifest, "n"));
    // The link now leads to another blob with the same size and time. Stamps are read through the
    // link, so the marker cannot tell the two apart.
    fsys::remove(model.folder / "w.bin");
    fsys::create_symlink(blobs / "two", model.folder / "w.bin");
    EXPECT_TRUE(verification_marker_matches(model.folder, model.manifest));
    // One second more on the target is enough to end the match, though content and size have not
    // changed.
    set_mtime(blobs / "two", 1'700'000'001, 5);
    EXPECT_FALSE(verification_marker_matches(model.folder, model.manifest));
}

TEST(WeightsMarker, WriterFailures) {
    Model model;
    model.add("a.bin", "alpha");
    // The copies below are not sealed again. The writer still reports the file at fault, not an
    // inconsistent manifest.
    auto wrong = model.manifest;
    wrong.files[0].size = 9;
    auto sized = write_verification_marker(model.folder, wrong, "n");
    ASSERT_FALSE(sized);
    EXPECT_EQ(sized.error().display(), R"(verified file "a.bin" has 5 bytes, expected 9)");
    EXPECT_EQ(copy_error_category(sized.error()), ErrorCategory::ModelTransfer);
    auto absent = model.manifest;
    absent.files[0].path = "gone.bin";
    EXPECT_EQ(write_verification_marker(model.folder, absent, "n").error().display(),
              R"(cannot stat verified file "gone.bin")");
    auto bad_path = model.manifest;
    // By its text this path leads back to a.bin, but it is refused for its form before the file is
    // looked up.
    bad_path.files[0].path = "a/../a.bin";
    EXPECT_EQ(write_verification_marker(model.folder, bad_path, "n").error().kind(), CopyError::Kind::Message);

    // A directory where the marker goes: the rename is what fails.
    fsys::create_directories(verification_marker_path(model.folder) / "x");
    // A file cannot be renamed over a directory, so the staged file is written and just the last
    // step fails.
    auto blocked = write_verification_marker(model.folder, model.manifest, "n");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), CopyError::Kind::StepFailure);
    EXPECT_TRUE(blocked.error().display().starts_with("publish manifest verification marker: "))
        << blocked.error().display();
    // The failed attempt must clean up its staged file.
    EXPECT_FALSE(fsys::exists(verification_marker_path(model.folder).string() + ".tmp"));

    // The directory is still in the way, so the same failure happens again. This variant returns
    // nothing to check and reports it in the log, which has to be captured before the call.
    test::LogCapture log;
    write_verification_marker_or_warn(model.folder, model.manifest, "n");
    EXPECT_NE(log.take().find("could not write the manifest verification marker: publish manifest verification marker"),
              std::string::npos);

    // The byte 0xff never occurs in UTF-8, while Linux accepts it in a file name, so the folder
    // can exist and still have no usable marker path.
    const fsys::path odd = model.dir.path() / "snapshots" / "bad\xff";
    write_text(odd / "a.bin", "alpha");
    EXPECT_EQ(write_verification_marker(odd, model.manifest, "n").error().display(),
              "verification marker path is not valid UTF-8");
}

TEST(WeightsMarker, PlantedLinkAtTheStagedNameLeavesItsTargetUntouched) {
    Model model;
    model.add("a.bin", "alpha");
    const auto victim = model.dir.path() / "victim";
    write_text(victim, "precious");
    // The link sits at the name the writer stages under. Opening that name and following the link
    // would overwrite the other file's content.
    const fsys::path staged = verification_marker_path(model.folder).string() + ".tmp";
    fsys::create_symlink(victim, staged);
    ASSERT_TRUE(write_verification_marker(model.folder, model.manifest, "n"));
    EXPECT_EQ(read_text(victim), "precious");
    // symlink_status looks at the link itself and not at its target, so a link left behind would
    // be noticed.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(staged)));
    EXPECT_TRUE(verification_marker_matches(model.folder, model.manifest));
}

TEST(WeightsVerify, PassWritesTheMarkerAndALaterPassSkipsHashing) {
    Model model;
    model.add("a.bin", "alpha");
    model.add("sub/b.bin", std::string(3 << 20, 'b'));
    test::LogCapture log;
    VerifyWeightsRequest request{model.folder, model.manifest, "node-1"};
    ASSERT_TRUE(verify_weights_task_blocking(request));
    // The line reports 5 + 3145728 = 3145733 bytes and the first 12 characters of the root.
    EXPECT_NE(log.take().find("verified 2 files (" + std::to_string(model.manifest.total_size) +
                              " bytes) against manifest " + model.manifest.root_sha256.substr(0, 12)),
              std::string::npos);
    EXPECT_TRUE(verification_marker_matches(model.folder, model.manifest));

    // Same size and time, other content: the marker vouches for it until a
    // forced pass hashes again.
    const auto before = file_size_mtime_ns(model.folder / "a.bin");
    write_text(model.folder / "a.bin", "ALPHA");
    // The nanosecond stamp is split into whole seconds and the rest, so the old time is restored
    // exactly. Together with the equal length of "ALPHA", the stamp is then the same as before.
    set_mtime(model.folder / "a.bin", before->mtime_ns / 1'000'000'000, before->mtime_ns % 1'000'000'000);
    EXPECT_TRUE(verify_weights_task_blocking(request));
    // Forcing makes the pass hash the files even though the marker is current, which is how the
    // changed content is found.
    request.force = true;
    auto forced = verify_weights_task_blocking(request);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error().display(), R"(file "a.bin" content does not match its sha256)");
    EXPECT_EQ(copy_error_category(forced.error()), ErrorCategory::ModelTransfer);
}

TEST(WeightsVerify, FailureTable) {
    // Used by the permission check at the end; the table builds its own model for each case.
    Model model;
    model.add("a.bin", "alpha");
    struct Case {
        std::string name;
        std::function<void(Model&)> prepare;
        CopyError::Kind kind;
        std::string text;
        std::optional<ErrorCategory> category;
    };
    // Faults in the manifest itself are plain messages without a category. Files that do not fit
    // the manifest are transfer messages in the ModelTransfer category.
    const std::vector<Case> cases = {
        {"inconsistent manifest", [](Model& m) { m.manifest.total_size += 1; }, CopyError::Kind::Message,
         std::string(kInconsistentManifest), std::nullopt},
        {"non-canonical path",
         [](Model& m) {
             // Without the seal the old root would no longer fit the new path, and the case would
             // end in the inconsistent-manifest error instead.
             m.manifest.files[0].path = "/etc/passwd";
             m.seal();
         },
         CopyError::Kind::Message, "invalid weights manifest file path: expected a canonical relative path",
         std::nullopt},
        {"missing file", [](Model& m) { fsys::remove(m.folder / "a.bin"); }, CopyError::Kind::TransferMessage,
         R"(missing file "a.bin")", ErrorCategory::ModelTransfer},
        {"wrong size", [](Model& m) { write_text(m.folder / "a.bin", "alphabet"); }, CopyError::Kind::TransferMessage,
         R"(file "a.bin" has 8 bytes, the manifest declares 5)", ErrorCategory::ModelTransfer},
        {"upper-case digest",
         [](Model& m) {
             // The sealed manifest is consistent and the size fits, so the pass gets as far as
             // comparing digests and fails there: the computed digest is lower case and the
             // comparison is exact.
             for (auto& c : m.manifest.files[0].sha256)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m.seal();
         },
         CopyError::Kind::TransferMessage, R"(file "a.bin" content does not match its sha256)",
         ErrorCategory::ModelTransfer},
    };
    for (const auto& c : cases) {
        Model fresh;
        fresh.add("a.bin", "alpha");
        c.prepare(fresh);
        auto r = verify_weights_task_blocking({fresh.folder, fresh.manifest, "n"});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
        EXPECT_EQ(copy_error_category(r.error()), c.category) << c.name;
        // A failed pass must not leave a marker, or the next pass could accept the folder without
        // hashing it.
        EXPECT_FALSE(fsys::exists(verification_marker_path(fresh.folder))) << c.name;
    }

    // Root can read a file whatever its mode, so the failure cannot be produced when the tests run
    // as root.
    if (::geteuid() != 0) {
        fsys::permissions(model.folder / "a.bin", fsys::perms::none);
        auto unreadable = verify_weights_task_blocking({model.folder, model.manifest, "n"});
        // Permissions are restored before the ASSERT, which leaves the test at once if it fails.
        fsys::permissions(model.folder / "a.bin", fsys::perms::owner_all);
        ASSERT_FALSE(unreadable);
        // A file that is there but cannot be read is a storage problem, unlike a missing one,
        // which counts as a transfer problem.
        EXPECT_EQ(copy_error_category(unreadable.error()), ErrorCategory::StorageDisk);
    }
}

TEST(WeightsVerify, CancelledByTheOperator) {
    Model model;
    model.add("a.bin", "alpha");
    std::atomic<bool> cancel{true};
    // No marker has been written for this model, so the pass cannot succeed on one before it looks
    // at the flag.
    VerifyWeightsRequest request{model.folder, model.manifest, "n"};
    // The request holds a pointer to the flag, so the flag must outlive the call.
    request.cancel = &cancel;
    auto r = verify_weights_task_blocking(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CopyError::Kind::Cancelled);
    EXPECT_EQ(copy_error_category(r.error()), std::nullopt);
    EXPECT_NE(r.error().display().find("Model transfer cancelled by the operator"), std::string::npos);
}

}  // namespace
}  // namespace corvane::weights
