// Fetching one planned file from an NFS shared origin served by nfs-ganesha:
// files below and above the striped reader's threshold, resumed partials on
// either side of it, the lookups that find nothing, snapshot entries linked
// into blobs/ as the hub layout stores them, and links that try to leave the
// repository.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/digest.h"
#include "fixtures/hub_builder.h"
#include "fixtures/hub_names.h"
#include "fixtures/nfs_ganesha.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/staging/chunked_plan.h"
#include "modules/staging/peer/file_fetch.h"

namespace corvane::staging {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::write_text;

// The type is 64-bit, so sizes built from it stay 64-bit: 12 * kMiB + 5 is 12582917 bytes.
constexpr std::uint64_t kMiB = 1048576;
using corvane::test::kRev;

// The engine's output is fixed by the C++ standard, so the same length and seed give the same
// bytes on every run and a failure can be repeated. Distinct seeds keep one file's bytes from
// passing for another's.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        // Bytes are taken low end first by shifting, so the host's byte order does not matter. The
        // second bound trims the last word: for 3 MiB + 17 bytes it starts at 3 MiB + 16 and gives
        // one byte.
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

// One server and one local root per test. Tests arrange the origin through the export's backing
// directory, while fetch() reads the same tree over NFS.
struct Site {
    test::NfsGanesha server;
    test::TempDir local;

    // Lets users other than the directory's owner list and enter the export root.
    Site() { ::chmod(server.export_dir().c_str(), 0755); }
    // Fixed to org/m: the repo argument of fetch() does not change what this or snapshot()
    // returns.
    stdfs::path repo() const { return server.export_dir() / "hub" / "models--org--m"; }
    stdfs::path snapshot() const { return repo() / "snapshots" / kRev; }
    // Must agree with the staging_dir set in fetch(), or the partials a test lays down would not
    // be where the fetch looks.
    stdfs::path dest(const std::string& rel) const { return local.path() / "staging" / rel; }

    // `content` is what the plan promises, not what the origin holds: size and digest are both
    // derived from it, so a test can plan bytes that differ from the served ones.
    std::expected<FileFetchResult, StagingTransferError> fetch(const std::string& rel, const std::string& content,
                                                               const std::string& repo = "org/m") {
        FileFetchRequest r;
        r.file.rel_path = rel;
        r.file.size_bytes = content.size();
        r.file.integrity = {args_map::ModelFileIntegrity::Algorithm::Sha256, sha256_hex(content)};
        // The origin is the sole source, so no other one can hide its failure, and the combined
        // error text names it alone.
        r.file.sources = {args_map::OriginSource{}};
        r.staging_dir = local.path() / "staging";
        r.hf_repo = repo;
        r.revision = kRev;
        manifest::NfsOrigin origin;
        origin.host = "127.0.0.1";
        origin.export_path = "/export";
        r.shared_origin = origin;
        // The operation names org/m even when `repo` is another; the lookup goes by hf_repo.
        r.operation = stage_operation_new("org/m", TargetStorage::Primary, std::nullopt, std::nullopt);
        return test::run(fetch_model_file(std::move(r)));
    }
};

TEST(FileFetchGanesha, SmallAndLargeFilesArriveAndPartialsResume) {
    Site site;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t prefix;  // correct bytes already in place
        bool sidecar;          // a failed parallel download's record beside a full-length file of zeros
    };
    // With 12 MiB + 5 bytes planned, a 5 MiB prefix leaves 7 MiB + 5 to fetch, and a prefix of 1
    // MiB + 3 leaves 11 MiB + 2: one on each side of 8 MiB.
    const Case cases[] = {
        {"below the striped threshold", 3 * kMiB + 17, 0, false},
        {"above it", 12 * kMiB + 5, 0, false},
        {"resume with less than 8 MiB missing", 12 * kMiB + 5, 5 * kMiB, false},
        {"resume with more than 8 MiB missing", 12 * kMiB + 5, kMiB + 3, false},
        {"holes of a parallel download are copied again", 3 * kMiB, 0, true},
    };
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so no partial or sidecar carries over. The seed is
        // raised only afterwards: the first case uses d0 and seed 1.
        const std::string rel = fmt::format("d{}/w.bin", seed);
        const std::string content = random_bytes(c.size, ++seed);
        stdfs::create_directories(site.snapshot() / stdfs::path(rel).parent_path());
        write_text(site.snapshot() / rel, content);
        // Only cases with something in place create the directory; in the others the fetch has to
        // make it.
        if (c.prefix > 0 || c.sidecar) {
            stdfs::create_directories(site.dest(rel).parent_path());
            // The zeros have the full planned length, so size alone would make the file look
            // finished.
            write_text(site.dest(rel), c.sidecar ? std::string(c.size, '\0') : content.substr(0, c.prefix));
        }
        if (c.sidecar) {
            SidecarState state;
            state.size = c.size;
            state.parts = {{0, c.size, 0}};
            ASSERT_TRUE(save_sidecar(site.dest(rel), state));
        }
        const auto got = site.fetch(rel, content);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->kind, FetchSourceKind::Origin);
        // A plain comparison keeps megabytes of binary out of the failure message.
        EXPECT_TRUE(read_text(site.dest(rel)) == content);
        // A record left behind would still describe the finished file as partial.
        EXPECT_FALSE(stdfs::exists(sidecar_path(site.dest(rel))));
    }
}

TEST(FileFetchGanesha, WhatTheOriginLacksIsAnOriginFailure) {
    Site site;
    const std::string content = random_bytes(4096, 7);
    stdfs::create_directories(site.snapshot());
    write_text(site.snapshot() / "w.bin", content);
    // "x" is never created; its parent is the staging directory itself.
    stdfs::create_directories(site.dest("x").parent_path());
    write_text(site.dest("w.bin"), "partial");
    struct Case {
        const char* name;
        std::string rel;
        std::string planned;
        std::string failure;
    };
    // The second case plans 4097 bytes against the 4096 in the origin.
    const Case cases[] = {
        {"missing file", "sub/none.bin", content, "nfs origin: file sub/none.bin not found"},
        {"size differs", "w.bin", content + "x", "origin file size differs from the plan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = site.fetch(c.rel, c.planned);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(),
                  fmt::format("all assigned sources failed for {} (origin: {})", c.rel, c.failure));
    }
    // The size mismatch must leave the earlier partial as it was.
    EXPECT_EQ(read_text(site.dest("w.bin")), "partial");

    // Nothing was created for this repository, so the error names its folder rather than the file.
    const auto other = site.fetch("w.bin", content, "org/other");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(),
              "all assigned sources failed for w.bin (origin: nfs origin: repo models--org--other vanished)");
}

TEST(FileFetchGanesha, HubLayoutLinksAreFollowedInsideTheRepository) {
    Site site;
    const std::vector<test::HubFile> files = {
        {"config.json", "{\"model_type\":\"x\"}", std::nullopt},
        {"sub/small.bin", random_bytes(3 * kMiB + 17, 11), std::nullopt},
        {"sub/deeper/large.bin", random_bytes(12 * kMiB + 5, 12), std::nullopt},
    };
    test::write_hub_repo(site.server.export_dir(), "org/m", kRev, files);
    // A linked directory inside the repository, with a linked file in it: the
    // file's ".." climbs from where the directory really is.
    const std::string linked = random_bytes(9 * kMiB, 13);
    test::write_text(site.repo() / "blobs" / "linked-blob", linked);
    stdfs::create_directories(site.repo() / "extra" / "dir");
    // From extra/dir the two ".." reach the repository. Counted from the path as requested,
    // snapshots/<rev>/via, they would reach only snapshots/, which has no blobs/.
    stdfs::create_symlink("../../blobs/linked-blob", site.repo() / "extra" / "dir" / "w.bin");
    stdfs::create_symlink("../../extra/dir", site.snapshot() / "via");

    std::vector<std::pair<std::string, std::string>> planned;
    for (const auto& f : files) planned.emplace_back(f.path, f.content);
    planned.emplace_back("via/w.bin", linked);
    for (const auto& [rel, content] : planned) {
        SCOPED_TRACE(rel);
        const auto got = site.fetch(rel, content);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->kind, FetchSourceKind::Origin);
        EXPECT_TRUE(read_text(site.dest(rel)) == content);
        // Reading follows links, so the content check alone would not notice a link staged in
        // place of a file.
        EXPECT_FALSE(stdfs::is_symlink(site.dest(rel)));
    }
}

TEST(FileFetchGanesha, LinksLeavingTheRepositoryAreRefused) {
    Site site;
    test::write_hub_repo(site.server.export_dir(), "org/m", kRev, {});
    // Each bait has the planned bytes, so following a link to it would pass
    // every check: only the refusal keeps it out.
    const std::string bait = random_bytes(4096, 21);
    const stdfs::path in_hub = site.server.export_dir() / "hub" / "bait.bin";
    const stdfs::path in_export = site.server.export_dir() / "bait.bin";
    test::write_text(in_hub, bait);
    test::write_text(in_export, bait);
    test::write_hub_repo(site.server.export_dir(), "org/other", kRev, {{"w.bin", bait, {}}});
    const std::string escapes = "nfs origin: symlink escapes the repository";
    const std::string absolute = "nfs origin: absolute symlink target refused";
    struct Case {
        const char* name;
        std::string rel;
        // Differs from `rel` only where the link is a directory on the way to the file.
        std::string link;  // relative to the snapshot
        std::string target;
        std::string failure;
    };
    // From snapshots/<rev>, two ".." reach the repository, a third hub/ and a fourth the export
    // root. The detour case goes up two, into blobs/, then up two more, ending in hub/.
    const Case cases[] = {
        {"up into hub/", "a.bin", "a.bin", "../../../bait.bin", escapes},
        {"up to the export root", "b.bin", "b.bin", "../../../../bait.bin", escapes},
        {"far above it", "c.bin", "c.bin", "../../../../../../../../etc/passwd", escapes},
        {"into another repository", "d.bin", "d.bin", "../../../models--org--other/snapshots/" + kRev + "/w.bin",
         escapes},
        {"a linked directory leaving it", "e/w.bin", "e", "../../../models--org--other/snapshots/" + kRev, escapes},
        {"out after a detour inside", "f.bin", "f.bin", "../../blobs/../../bait.bin", escapes},
        {"absolute, to a file that exists", "g.bin", "g.bin", in_export.string(), absolute},
        {"absolute, system file", "h.bin", "h.bin", "/etc/passwd", absolute},
        {"a loop", "i.bin", "i.bin", "i2.bin", "nfs origin: symlink chain too deep"},
    };
    // Closes the loop with the i.bin link made below; a link can be created before its target
    // exists.
    stdfs::create_symlink("i.bin", site.snapshot() / "i2.bin");
    for (const auto& c : cases) stdfs::create_symlink(c.target, site.snapshot() / c.link);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = site.fetch(c.rel, bait);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(),
                  fmt::format("all assigned sources failed for {} (origin: {})", c.rel, c.failure));
        EXPECT_FALSE(stdfs::exists(site.dest(c.rel)));
    }
    // The same bytes in the other repository are fetched from there.
    const auto own = site.fetch("w.bin", bait, "org/other");
    // Success here shows that the planned size and digest fit the bait, so the refusals above are
    // due to the links.
    ASSERT_TRUE(own) << own.error().to_string();
    EXPECT_TRUE(read_text(site.dest("w.bin")) == bait);
}

}  // namespace
}  // namespace corvane::staging
