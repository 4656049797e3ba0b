// The model inventory of an NFS shared origin against nfs-ganesha: the hub is
// arranged in the export's backing directory before the first NFS call, so
// the server's caches never hold an older view.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/hub_builder.h"
#include "fixtures/hub_names.h"
#include "fixtures/log_capture.h"
#include "fixtures/nfs_ganesha.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/inventory.h"
#include "modules/cache/origin/nfs/inventory_scan.h"
#include "modules/cache/private_metadata.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;
namespace onfs = corvane::cache::origin::nfs;
using origin::OriginInventoryEntry;
using test::NfsGanesha;
using test::TempDir;
using test::write_text;

using corvane::test::kRev;

manifest::NfsOrigin settings(std::optional<std::string> subpath = std::nullopt) {
    manifest::NfsOrigin s;
    s.host = "127.0.0.1";
    s.export_path = "/export";
    s.subpath = std::move(subpath);
    return s;
}

// What the origin counts for a repository: every non-directory entry below
// it, links by their own size.
std::uint64_t tree_bytes(const fsys::path& dir) {
    std::uint64_t total = 0;
    for (const auto& e : fsys::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

std::vector<std::string> ids_of(const std::vector<OriginInventoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.repo_id);
    return out;
}

std::expected<std::vector<OriginInventoryEntry>, std::string> scan(std::size_t max,
                                                                   std::optional<std::string> subpath = std::nullopt) {
    return test::run(onfs::scan_shared_origin_inventory(settings(std::move(subpath)), max));
}

// Trailing white space keeps the metadata valid JSON at any size.
void pad_with_spaces(const fsys::path& file, std::uint64_t size) {
    const std::uint64_t have = fsys::file_size(file);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string block(1 << 20, ' ');
    for (std::uint64_t left = size - have; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

const std::vector<test::HubFile> kFiles{{"config.json", "{\"a\":1}", {}}, {"w/model.safetensors", "weights", {}}};

TEST(NfsInventoryGanesha, ListsAcceptableRepositoriesInNameOrder) {
    NfsGanesha server;
    const fsys::path root = server.export_dir();
    ::chmod(root.c_str(), 0755);
    fsys::create_directories(root / "nohub");
    const fsys::path hub = root / "hub";
    test::write_hub_repo(root, "a/b", kRev, kFiles);
    test::write_hub_repo(root, "d/e", kRev, {{"x.bin", "x", {}}});
    // Not a model folder, and a public model whose "snapshots" is empty.
    test::write_hub_repo(root, "no/prefix", kRev, {});
    fsys::rename(hub / "models--no--prefix", hub / "no--prefix");
    write_text(hub / "models--c--empty" / "refs" / "main", kRev);
    fsys::create_directories(hub / "models--c--empty" / "snapshots");
    // Private models: one accepted, the others with an upper-case name, a
    // missing file, a file of another size and a metadata file of 64 MiB + 1.
    const auto accepted = test::write_private_hub_repo(root, "crvn/model-1.0", kFiles, R"({"numHiddenLayers":32})");
    const auto upper = test::write_private_hub_repo(root, "crvn/Model", kFiles);
    const auto missing = test::write_private_hub_repo(root, "crvn/missing", kFiles);
    fsys::remove(missing.snapshot / "config.json");
    const auto resized = test::write_private_hub_repo(root, "crvn/resized", kFiles);
    fsys::remove(resized.snapshot / "config.json");
    write_text(resized.snapshot / "config.json", "{\"a\":12}");
    // At the bound the metadata is read whole, in read-size chunks.
    const auto at_bound = test::write_private_hub_repo(root, "crvn/at-bound", kFiles);
    pad_with_spaces(at_bound.folder / ".crvn-private.json", 67108864);
    const auto huge = test::write_private_hub_repo(root, "crvn/huge", kFiles);
    // One byte more is refused before it is read, although it would parse.
    pad_with_spaces(huge.folder / ".crvn-private.json", 67108865);

    auto all = scan(100);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(ids_of(*all), (std::vector<std::string>{"a/b", "crvn/at-bound", "crvn/model-1.0", "d/e"}));
    EXPECT_EQ((*all)[0].revision, kRev);
    EXPECT_EQ((*all)[0].size_bytes, tree_bytes(hub / "models--a--b"));
    EXPECT_FALSE((*all)[0].private_metadata);
    EXPECT_EQ((*all)[2].revision, accepted.manifest.root_sha256);
    EXPECT_EQ((*all)[2].size_bytes, tree_bytes(accepted.folder));
    ASSERT_TRUE((*all)[2].private_metadata);
    EXPECT_EQ((*all)[2].private_metadata->manifest, accepted.manifest);
    EXPECT_EQ((*all)[2].private_metadata->architecture.num_hidden_layers, 32u);

    auto first = scan(1);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(ids_of(*first), std::vector<std::string>{"a/b"});

    auto none = scan(10, "nohub");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    // The same listing as the inventory's shared records.
    cache_status_invalidate();
    TempDir local;
    ModelCachePaths paths;
    paths.primary.host_path = local.path().string();
    paths.shared_origin = settings();
    const auto result = test::run(inventory_scan_serialized(paths));
    ASSERT_EQ(result.records.size(), 4u);
    EXPECT_EQ(result.records[2].at("hfRepo").as_string(), "crvn/model-1.0");
    EXPECT_EQ(result.records[2].at("disk").as_string(), "shared");
    EXPECT_TRUE(result.records[2].contains("privateMetadata"));
    EXPECT_FALSE(result.truncated);
    cache_status_invalidate();
}

// A ref this node's uid may not read makes its repository one without a
// revision: the others are still listed.
TEST(NfsInventoryGanesha, ARefTheUidCannotReadLeavesOnlyThatRepositoryOut) {
    NfsGanesha server;
    const fsys::path root = server.export_dir();
    ::chmod(root.c_str(), 0755);
    test::write_hub_repo(root, "a/b", kRev, kFiles);
    test::write_hub_repo(root, "c/d", kRev, kFiles);
    ASSERT_EQ(::chmod((root / "hub" / "models--c--d" / "refs" / "main").c_str(), 0600), 0);
    manifest::NfsOrigin other_node = settings();
    other_node.uid = 1234;
    other_node.gid = 1234;
    auto listed = test::run(onfs::scan_shared_origin_inventory(other_node, 10));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(ids_of(*listed), std::vector<std::string>{"a/b"});
    // Root still reads it.
    auto all = scan(10);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"a/b", "c/d"}));
}

// An origin that cannot be reached costs only the shared records and one
// warning naming the origin and the error.
TEST(NfsInventoryGanesha, UnreachableOriginLogsAndKeepsTheLocalRecords) {
    cache_status_invalidate();
    TempDir local;
    test::write_hub_repo(local.path(), "org/local", kRev, {});
    ModelCachePaths paths;
    paths.primary.host_path = local.path().string();
    // No server runs in this test's network namespace.
    manifest::NfsOrigin unreachable = settings();
    unreachable.nfs_port = 2049;
    unreachable.mount_port = 20048;
    paths.shared_origin = unreachable;

    test::LogCapture log;
    const auto result = test::run(inventory_scan_serialized(paths));
    const std::string logged = log.take();
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].at("hfRepo").as_string(), "org/local");
    EXPECT_NE(logged.find("shared origin inventory unavailable"), std::string::npos) << logged;
    EXPECT_NE(logged.find("nfs://127.0.0.1/export"), std::string::npos) << logged;
    EXPECT_NE(logged.find("nfs origin"), std::string::npos) << logged;
    // A failed listing is not memoised.
    EXPECT_FALSE(inventory_cache_get("nfs://127.0.0.1/export", 1, kOriginInventoryMaxAge, rt::system_clock()));
}

}  // namespace
}  // namespace corvane::cache
