// Fetching one planned file from an NFS shared origin served by nfs-ganesha:
// files below and above the striped reader's threshold, resumed partials on
// either side of it, and the lookups that find nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/digest.h"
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

constexpr std::uint64_t kMiB = 1048576;
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

struct Site {
    test::NfsGanesha server;
    test::TempDir local;

    Site() { ::chmod(server.export_dir().c_str(), 0755); }
    stdfs::path snapshot() const { return server.export_dir() / "hub" / "models--org--m" / "snapshots" / kRev; }
    stdfs::path dest(const std::string& rel) const { return local.path() / "staging" / rel; }

    std::expected<FileFetchResult, StagingTransferError> fetch(const std::string& rel, const std::string& content,
                                                               const std::string& repo = "org/m") {
        FileFetchRequest r;
        r.file.rel_path = rel;
        r.file.size_bytes = content.size();
        r.file.integrity = {args_map::ModelFileIntegrity::Algorithm::Sha256, sha256_hex(content)};
        r.file.sources = {args_map::OriginSource{}};
        r.staging_dir = local.path() / "staging";
        r.hf_repo = repo;
        r.revision = kRev;
        manifest::NfsOrigin origin;
        origin.host = "127.0.0.1";
        origin.export_path = "/export";
        r.shared_origin = origin;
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
        const std::string rel = fmt::format("d{}/w.bin", seed);
        const std::string content = random_bytes(c.size, ++seed);
        stdfs::create_directories(site.snapshot() / stdfs::path(rel).parent_path());
        write_text(site.snapshot() / rel, content);
        if (c.prefix > 0 || c.sidecar) {
            stdfs::create_directories(site.dest(rel).parent_path());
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
        EXPECT_TRUE(read_text(site.dest(rel)) == content);
        EXPECT_FALSE(stdfs::exists(sidecar_path(site.dest(rel))));
    }
}

TEST(FileFetchGanesha, WhatTheOriginLacksIsAnOriginFailure) {
    Site site;
    const std::string content = random_bytes(4096, 7);
    stdfs::create_directories(site.snapshot());
    write_text(site.snapshot() / "w.bin", content);
    stdfs::create_directories(site.dest("x").parent_path());
    write_text(site.dest("w.bin"), "partial");
    struct Case {
        const char* name;
        std::string rel;
        std::string planned;
        std::string failure;
    };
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
    EXPECT_EQ(read_text(site.dest("w.bin")), "partial");

    const auto other = site.fetch("w.bin", content, "org/other");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(),
              "all assigned sources failed for w.bin (origin: nfs origin: repo models--org--other vanished)");
}

}  // namespace
}  // namespace corvane::staging
