// A run's prompt corpus: found on disk by its digest or downloaded, and
// written only once the downloaded bytes have the digest asked for.
#include "modules/bench/corpus.h"

#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "release/download.h"
#include "rt/clock.h"

namespace corvane::bench {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Both tables stream the input into the failure message, so a failing row names itself without a
// separate label.
TEST(CorpusNames, DigestAndFileNameRules) {
    const std::string digest = sha256_hex("corpus");
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    struct DigestRow {
        std::string sent;
        std::optional<std::string> normalised;
    };
    // A sent digest is trimmed of surrounding whitespace and lowercased before it is judged, and
    // it must then be exactly 64 hex digits. The refused rows are 63 digits, 65 digits, and 63
    // digits plus a "g", which has the right length and so can only fail on the character.
    const DigestRow digests[] = {
        {digest, digest},
        {upper, digest},
        {" \t" + digest + "\n", digest},
        {digest.substr(1), std::nullopt},
        {digest + "0", std::nullopt},
        {digest.substr(1) + "g", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : digests) EXPECT_EQ(normalised_corpus_digest(row.sent), row.normalised) << row.sent;

    struct NameRow {
        std::string profile;
        std::optional<std::string> file;
    };
    // The profile name becomes part of a path, so only a narrow alphabet passes. Uppercase,
    // hyphen, slash, dot, space and the two UTF-8 bytes of an accented letter are refused here,
    // while lowercase letters, a digit and an underscore are accepted.
    const NameRow names[] = {
        {"steady_2", "steady_2.jsonl"}, {"", std::nullopt},    {"Steady", std::nullopt},      {"a-b", std::nullopt},
        {"../x", std::nullopt},         {"a b", std::nullopt}, {"caf\xc3\xa9", std::nullopt},
    };
    for (const auto& row : names) EXPECT_EQ(corpus_file_name(row.profile), row.file) << row.profile;

    const std::vector<stdfs::path> defaults{stdfs::path(kDefaultCorpusDir), "/run/w/prompt-corpus"};
    // An unset override and an empty one both give the default directory followed by the one under
    // the runtime directory. A real override replaces the pair instead of being put in front of
    // it.
    EXPECT_EQ(corpus_candidate_dirs(std::nullopt, "/run/w"), defaults);
    EXPECT_EQ(corpus_candidate_dirs(std::string(), "/run/w"), defaults);
    EXPECT_EQ(corpus_candidate_dirs(std::string("/data/corpus"), "/run/w"), (std::vector<stdfs::path>{"/data/corpus"}));
}

// Two candidate directories and a context of their own; the release
// endpoint none unless a test sets one.
struct CorpusRig {
    // Members are initialised in declaration order: the root must exist before the two paths built
    // from it, and the content before its digest and short digest.
    TempDir root;
    stdfs::path first = root.path() / "first";
    stdfs::path second = root.path() / "second";
    rt::ManualClock clock;
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    // The order of the candidates is the order in which they are searched and, after a download,
    // tried for storing.
    CorpusSeams seams{.candidates = {first, second}, .release_endpoint = std::optional<std::string>()};
    std::string content = "{\"prompt\":\"hello\"}\n";
    std::string digest = sha256_hex(content);
    // A stored corpus lives at candidate / first 16 digits of the digest / profile.jsonl. The full
    // digest is still what the content is checked against.
    std::string short_digest = digest.substr(0, 16);
    BenchRun run;

    CorpusRig() {
        context->runtime_dir = root.path() / "run";
        // The context holds a plain pointer to the rig's clock, so nothing may go on using the
        // context once the rig is gone.
        context->clock = &clock;
        run.result_id = 9;
        run.load_profile = "steady";
    }

    std::expected<stdfs::path, std::string> prepare(const CorpusSpec& spec) {
        // Runs the asynchronous preparation to its end and hands back the result. The run and the
        // seams are read at each call, so a test can change them between two calls.
        return test::run(prepare_corpus(run, spec, context, seams));
    }
    std::expected<stdfs::path, std::string> prepare() {
        return prepare(CorpusSpec{.sha256 = digest, .size = std::nullopt});
    }
};

// Every entry below `dir`, with the content of regular files.
std::vector<std::string> corpus_tree(const stdfs::path& dir) {
    std::vector<std::string> out;
    // A directory that was never created gives the same empty list as an empty one, so tests that
    // care about the difference check existence separately.
    if (!stdfs::exists(dir)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
        const auto rel = stdfs::relative(e.path(), dir).string();
        out.push_back(e.is_regular_file() ? rel + "=" + read_text(e.path()) : rel + "/");
    }
    // Directory iteration has no defined order, so the entries are sorted to make them comparable
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CorpusPreparation, RefusesAMalformedDigestOrProfileName) {
    CorpusRig rig;
    // The newline and the quotes come back escaped, which keeps the message on one line. The rig
    // has no endpoint, so getting this text and not the "not staged locally" one shows that the
    // digest is judged before any lookup.
    EXPECT_EQ(rig.prepare(CorpusSpec{.sha256 = "abc\n\"x\"", .size = std::nullopt}).error(),
              R"(controller sent a malformed corpus sha256 ("abc\n\"x\""))");
    EXPECT_EQ(rig.prepare(CorpusSpec{}).error(), R"(controller sent a malformed corpus sha256 (""))");
    // The digest is valid this time, which leaves the profile name as the only reason to refuse.
    rig.run.load_profile = "Steady\t1";
    EXPECT_EQ(rig.prepare().error(), R"(invalid corpus profile name ("Steady\t1"))");
}

TEST(CorpusPreparation, UsesAStoredCorpusWithTheRightContentWithoutTheController) {
    CorpusRig rig;
    // The first candidate holds a divergent copy, the second the right one.
    write_text(rig.first / rig.short_digest / "steady.jsonl", "stale");
    // Both copies sit under the directory name and file name that the digest calls for, so only
    // hashing the content can tell them apart.
    write_text(rig.second / rig.short_digest / "steady.jsonl", rig.content);
    std::string upper = rig.digest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });

    // The uppercase digest must be normalised before the directory name is taken from it, or the
    // lowercase directory would not be found.
    auto found = rig.prepare(CorpusSpec{.sha256 = upper, .size = std::nullopt});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, rig.second / rig.short_digest);

    // Without a right copy and without an endpoint there is nothing to use.
    stdfs::remove(rig.second / rig.short_digest / "steady.jsonl");
    // The stale copy is still in the first candidate, and it does not count as a staged corpus
    // even when nothing else is left.
    EXPECT_EQ(rig.prepare().error(),
              "corpus steady.jsonl not staged locally and no controller release endpoint to fetch it from");
}

TEST(CorpusPreparation, DownloadsChecksThenStoresInTheFirstCandidateThatTakesIt) {
    CorpusRig rig;
    test::HttpServer server(test::Loopback::V4);
    // The requested address is the endpoint followed by /corpus/ and the file name.
    server.script("/api/releases/corpus/steady.jsonl", {.body = rig.content});
    rig.seams.release_endpoint = server.url("/api/releases");
    // The first candidate cannot hold a directory.
    write_text(rig.first, "a file");

    // The size equals the body's length, so this also covers the boundary: a body exactly at the
    // cap is accepted.
    auto stored = rig.prepare(CorpusSpec{.sha256 = rig.digest, .size = rig.content.size()});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, rig.second / rig.short_digest);
    // The whole tree is compared, not just the corpus file, so a temporary copy left behind would
    // fail here.
    EXPECT_EQ(corpus_tree(rig.second),
              (std::vector<std::string>{rig.short_digest + "/", rig.short_digest + "/steady.jsonl=" + rig.content}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/releases/corpus/steady.jsonl");

    // Stored once, it is found again without a download.
    EXPECT_EQ(rig.prepare(), *stored);
    EXPECT_EQ(server.requests().size(), 1u);

    // No candidate takes it: the last failure.
    stdfs::remove_all(rig.second);
    write_text(rig.second, "a file too");
    // Both candidates are now plain files and both refuse the directory. The message names the
    // second one, which shows that the last error is reported and not the first.
    EXPECT_EQ(rig.prepare().error(),
              fmt::format("cannot create {}: Not a directory (os error 20)", (rig.second / rig.short_digest).string()));
}

TEST(CorpusPreparation, ADivergentDownloadWritesNothing) {
    CorpusRig rig;
    test::HttpServer server(test::Loopback::V4);
    server.script("/r/corpus/steady.jsonl", {.body = "something else"});
    rig.seams.release_endpoint = server.url("/r");
    // Creating the first candidate up front means a write there would have succeeded, so its empty
    // tree shows that the hash check comes before even the digest directory is made.
    stdfs::create_directories(rig.first);

    EXPECT_EQ(rig.prepare().error(),
              fmt::format("corpus steady.jsonl download hash mismatch (expected {}, got {}) — refusing to bench on a "
                          "divergent corpus",
                          rig.digest, sha256_hex("something else")));
    EXPECT_TRUE(corpus_tree(rig.first).empty());
    EXPECT_FALSE(stdfs::exists(rig.second));
}

TEST(CorpusPreparation, TheDownloadIsCappedAtTheSpecSizeElse64MiB) {
    CorpusRig rig;
    test::HttpServer server(test::Loopback::V4);
    rig.seams.release_endpoint = server.url("/r");
    // One byte over the default cap, the smallest body that must be refused when the spec gives no
    // size.
    const std::string over_default(kDefaultCorpusCap + 1, 'x');
    struct Row {
        const char* what;
        std::string body;
        std::optional<std::uint64_t> size;
        std::size_t cap;
    };
    const Row rows[] = {
        {"no size: 64 MiB", over_default, std::nullopt, kDefaultCorpusCap},
        {"a size smaller than the body", rig.content, rig.content.size() - 1, rig.content.size() - 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        server.script("/r/corpus/steady.jsonl", {.body = row.body});
        // The digest is that of the body actually served, so the refusal can only come from the
        // cap. In the second row the body has 19 bytes and the cap is 18.
        auto refused = rig.prepare(CorpusSpec{.sha256 = sha256_hex(row.body), .size = row.size});
        ASSERT_FALSE(refused);
        // The download's own text for a body over that cap.
        auto direct = test::run(release::release_download(server.url("/r/corpus/steady.jsonl"), row.cap));
        ASSERT_FALSE(direct);
        // Comparing with a direct download under the same cap ties the test to the number passed
        // on without repeating the downloader's wording.
        EXPECT_EQ(refused.error(), direct.error());
        EXPECT_FALSE(stdfs::exists(rig.first));
    }
}

// The temporary copy is created exclusively: a name already taken, by a link
// (dangling or not) or a file, is passed over for the next, never written
// through; a directory whose every try is taken fails with the last name.
TEST(CorpusPreparation, TakenTemporaryNamesArePassedOverAndNeverFollowed) {
    CorpusRig rig;
    test::HttpServer server(test::Loopback::V4);
    server.script("/r/corpus/steady.jsonl", {.body = rig.content});
    rig.seams.release_endpoint = server.url("/r");
    // With a single candidate, a failure cannot be hidden by storing in the second directory.
    rig.seams.candidates = {rig.first};
    const stdfs::path dir = rig.first / rig.short_digest;
    const stdfs::path victim = rig.root.path() / "outside" / "victim";
    const stdfs::path unborn = rig.root.path() / "outside" / "unborn";
    write_text(victim, "untouched");
    stdfs::create_directories(dir);
    // A temporary name is the target path plus process id, milliseconds and a counter. The manual
    // clock keeps the milliseconds fixed, so one stem serves both preparations below.
    const std::string stem = fmt::format("{}.tmp-{}-{}-", (dir / "steady.jsonl").string(), ::getpid(),
                                         rig.clock.unix_millis());
    const auto temporary = [&](std::uint64_t counter) { return stdfs::path(stem + std::to_string(counter)); };
    // Every name the process's counter can reach here.
    constexpr std::uint64_t kPlanted = 4096;
    for (std::uint64_t n = 0; n < kPlanted; ++n) stdfs::create_symlink(victim, temporary(n));

    const auto refused = rig.prepare();
    ASSERT_FALSE(refused);
    const std::string prefix = "cannot write " + stem;
    const std::string suffix = ": File exists (os error 17)";
    ASSERT_TRUE(refused.error().starts_with(prefix) && refused.error().ends_with(suffix)) << refused.error();
    // The counter belongs to the process and other tests may have advanced it, so its position is
    // read from the error: the text between prefix and suffix is the last number tried.
    const std::uint64_t last = std::stoull(
        refused.error().substr(prefix.size(), refused.error().size() - prefix.size() - suffix.size()));
    // The three names after the last one tried must be among those planted, or the second half
    // would have nothing to pass over.
    ASSERT_LT(last + 3, kPlanted);
    EXPECT_EQ(read_text(victim), "untouched");
    EXPECT_FALSE(stdfs::exists(dir / "steady.jsonl"));

    // The next three names taken, the rest free.
    for (std::uint64_t n = 0; n < kPlanted; ++n)
        if (n <= last || n > last + 3) stdfs::remove(temporary(n));
    // A dangling link is the awkward case: an existence check that follows links would call this
    // name free, and a plain create would make the file it points to.
    stdfs::remove(temporary(last + 2));
    stdfs::create_symlink(unborn, temporary(last + 2));
    stdfs::remove(temporary(last + 3));
    write_text(temporary(last + 3), "planted");

    // If the last number tried was 20, then 21 is a link to a file, 22 a dangling link and 23 a
    // regular file, so the first name that can be created is 24.
    const auto stored = rig.prepare();
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, dir);
    EXPECT_EQ(read_text(victim), "untouched");
    // symlink_status does not follow links, so this tests the path itself: nothing was created
    // through the dangling link.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(unborn)));
    EXPECT_EQ(stdfs::read_symlink(temporary(last + 1)), victim);
    EXPECT_EQ(stdfs::read_symlink(temporary(last + 2)), unborn);
    EXPECT_FALSE(stdfs::is_symlink(dir / "steady.jsonl"));
    const auto file = [](const stdfs::path& p) { return p.filename().string(); };
    std::vector<std::string> entries;
    for (const auto& e : stdfs::directory_iterator(dir)) entries.push_back(file(e.path()));
    std::sort(entries.begin(), entries.end());
    // The directory must hold the three planted entries and the corpus, with the preparation's own
    // temporary name gone.
    std::vector<std::string> expected{file(temporary(last + 1)), file(temporary(last + 2)), file(temporary(last + 3)),
                                      "steady.jsonl"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(read_text(dir / "steady.jsonl"), rig.content);
    EXPECT_EQ(read_text(temporary(last + 3)), "planted");
}

}  // namespace
}  // namespace corvane::bench
