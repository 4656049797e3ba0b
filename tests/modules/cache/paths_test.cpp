/*
 * Pins down how the cache roots, the primary root and the shared origin are chosen from the
 * manifest, the environment and a saved folder. All tests but the last hand the manifest and saved
 * folder straight to model_cache_paths_resolve, whose final argument asks for the default root to
 * be created. The last test goes through the two entry points that read the saved folder from a
 * state file. What the tests create on disk lives in a temporary folder, and the environment is
 * reset before each test.
 */
#include "modules/cache/paths.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;

// Label and budget keep their defaults; a test that needs them sets them on the returned disk.
// Without a container path, the resolution has to supply one.
manifest::CacheDisk disk(std::string host, bool read_only, std::optional<std::string> container = std::nullopt) {
    manifest::CacheDisk d;
    d.host_path = std::move(host);
    d.read_only = read_only;
    d.container_path = std::move(container);
    return d;
}

class CachePathsTest : public testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv env;
    // Settings of the machine running the tests would change the chosen roots, so they are removed
    // first. CRVN_MANIFEST_PATH points into the temporary folder because the worker-state.json
    // beside the manifest is read when no path is passed in.
    void SetUp() override {
        env.unset("CRVN_CACHE_HOST_PATH");
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        env.set("CRVN_MANIFEST_PATH", (dir.path() / "manifest.json").string());
    }
    std::string sub(const std::string& name) const { return (dir.path() / name).string(); }
};

TEST_F(CachePathsTest, NothingConfiguredGivesTheFixedDefault) {
    const auto paths = model_cache_paths_resolve(std::nullopt, std::nullopt, false);
    ASSERT_EQ(paths.roots.size(), 1u);
    // Compared as a whole, so a change to any field of the default root shows up here. With a
    // single root, the same value must appear both in the list and as the primary.
    const CacheRoot expected{
        "/var/lib/corvane/hf-cache", "/root/.cache/huggingface", "models-local", std::nullopt, false, true};
    EXPECT_EQ(paths.roots[0], expected);
    EXPECT_EQ(paths.primary, expected);
    EXPECT_FALSE(paths.shared_origin);
    EXPECT_TRUE(paths.read_only_root_paths.empty());
    EXPECT_TRUE(paths.extra_root_paths.empty());
    EXPECT_TRUE(paths.shared_origin_inventory);
}

TEST_F(CachePathsTest, DefaultRootChoiceTable) {
    struct Case {
        std::string name;
        std::optional<std::string> cache_host, hf_home, saved;
        std::vector<manifest::CacheDisk> disks;
        std::string host, container;
    };
    const std::string hf = sub("hf");
    // In the rows that set HF_HOME it supplies the container path, even where CRVN_CACHE_HOST_PATH
    // takes the host path. The rows without it fall back to /root/.cache/huggingface.
    const std::vector<Case> cases = {
        {"HF_HOME alone is host and container path", std::nullopt, hf, std::nullopt, {}, hf, hf},
        {"CRVN_CACHE_HOST_PATH wins", sub("host"), hf, sub("saved"), {}, sub("host"), hf},
        {"saved folder without variables",
         std::nullopt,
         std::nullopt,
         sub("saved"),
         {},
         sub("saved"),
         "/root/.cache/huggingface"},
        {"saved folder loses to HF_HOME", std::nullopt, hf, sub("saved"), {}, hf, hf},
        {"empty saved folder is none",
         std::nullopt,
         std::nullopt,
         "",
         {},
         "/var/lib/corvane/hf-cache",
         "/root/.cache/huggingface"},
        {"saved folder with only read-only disks",
         std::nullopt,
         std::nullopt,
         sub("saved"),
         {disk("/mnt/ro", true)},
         sub("saved"),
         "/root/.cache/huggingface"},
        {"writable disk: saved folder unused",
         std::nullopt,
         std::nullopt,
         sub("saved"),
         {disk("/mnt/rw", false)},
         "/mnt/rw",
         "/root/.cache/huggingface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Applied for every row, absent values included: a variable left over from the row before
        // would beat the saved folder.
        env.apply("CRVN_CACHE_HOST_PATH", c.cache_host);
        env.apply("HF_HOME", c.hf_home);
        // Stays empty for rows without disks, so those rows cover a missing manifest rather than
        // one with an empty disk list.
        std::optional<manifest::Manifest> m;
        if (!c.disks.empty()) {
            m.emplace();
            m->cache_disks = c.disks;
        }
        const auto paths = model_cache_paths_resolve(m, c.saved, false);
        EXPECT_EQ(paths.primary.host_path, c.host);
        EXPECT_EQ(paths.primary.container_path, c.container);
        EXPECT_TRUE(paths.primary.primary);
    }
}

TEST_F(CachePathsTest, FirstWritableDiskIsPrimary) {
    manifest::Manifest m;
    auto labelled = disk(sub("b"), false, "/models/b");
    labelled.label = "fast";
    labelled.budget_gb = 500.0;
    // Disk a comes first but is read-only, so b, the first writable one, becomes primary although
    // c is writable too. The two spaces given as a's container path count as no path.
    m.cache_disks = {disk(sub("a"), true, "  "), labelled, disk(sub("c"), false)};
    m.eviction.allow_unmanaged = true;
    m.shared_origin_inventory = false;
    const auto paths = model_cache_paths_resolve(m, sub("saved"), true);
    ASSERT_EQ(paths.roots.size(), 3u);                                     // no default root
    EXPECT_EQ(paths.roots[0].container_path, "/root/.cache/huggingface");  // blank container path
    EXPECT_FALSE(paths.roots[0].primary);
    EXPECT_TRUE(paths.roots[1].primary);
    EXPECT_FALSE(paths.roots[2].primary);
    EXPECT_EQ(paths.primary, paths.roots[1]);
    EXPECT_EQ(paths.primary.container_path, "/models/b");
    EXPECT_EQ(paths.primary.label, "fast");
    EXPECT_EQ(paths.primary.budget_gb, 500.0);
    EXPECT_EQ(paths.read_only_root_paths, std::vector<std::string>{sub("a")});
    // The extra roots are the ones that are not primary, in manifest order. The read-only a is
    // therefore in both lists, and the writable c in this one alone.
    EXPECT_EQ(paths.extra_root_paths, (std::vector<std::string>{sub("a"), sub("c")}));
    EXPECT_TRUE(paths.eviction.allow_unmanaged);
    EXPECT_FALSE(paths.shared_origin_inventory);
    EXPECT_FALSE(fsys::exists(sub("saved")));  // nothing is created for a disk
}

TEST_F(CachePathsTest, OnlyReadOnlyDisksKeepThemAndAddTheDefault) {
    manifest::Manifest m;
    // Neither disk can be primary, so the default root is appended after them, at index 2, and
    // becomes the primary.
    m.cache_disks = {disk(sub("ro1"), true), disk(sub("ro2"), true)};
    env.set("CRVN_CACHE_HOST_PATH", sub("deep/default"));
    const auto paths = model_cache_paths_resolve(m, std::nullopt, true);
    ASSERT_EQ(paths.roots.size(), 3u);
    EXPECT_EQ(paths.roots[2].host_path, sub("deep/default"));
    EXPECT_EQ(paths.roots[2].label, "models-local");
    EXPECT_TRUE(paths.roots[2].primary);
    EXPECT_EQ(paths.read_only_root_paths, (std::vector<std::string>{sub("ro1"), sub("ro2")}));
    EXPECT_EQ(paths.extra_root_paths, (std::vector<std::string>{sub("ro1"), sub("ro2")}));
    // Created with its parents only on request.
    EXPECT_TRUE(fsys::is_directory(sub("deep/default")));
    env.set("CRVN_CACHE_HOST_PATH", sub("other"));
    model_cache_paths_resolve(m, std::nullopt, false);
    EXPECT_FALSE(fsys::exists(sub("other")));
    // A default root that cannot be created is still the answer.
    std::ofstream(sub("file")) << "x";
    // The parent is a regular file, so creating the directory has to fail; the call must still
    // return the path.
    env.set("CRVN_CACHE_HOST_PATH", sub("file/below"));
    EXPECT_EQ(model_cache_paths_resolve(m, std::nullopt, true).primary.host_path, sub("file/below"));
}

TEST_F(CachePathsTest, RootsThatAreThePrimaryDirectoryAreLeftOut) {
    fsys::create_directories(sub("primary"));
    fsys::create_directory_symlink(sub("primary"), sub("alias"));
    manifest::Manifest m;
    // The second disk is the primary. The alias reaches it through a symlink and the third entry
    // differs by a trailing slash, so both drop out of the extra list, and the alias also out of
    // the read-only list. The last entry does not exist and keeps its spelling, "/./" included.
    m.cache_disks = {disk(sub("alias"), true), disk(sub("primary"), false), disk(sub("primary") + "/", false),
                     disk(sub("missing/./x"), false)};
    const auto paths = model_cache_paths_resolve(m, std::nullopt, false);
    EXPECT_TRUE(paths.read_only_root_paths.empty());
    EXPECT_EQ(paths.extra_root_paths, std::vector<std::string>{sub("missing/./x")});
}

// An origin that is the primary directory itself is dropped, whether it was declared or came from
// the environment. An NFS origin is not compared with the primary: its row also sets the
// environment to the primary path and still expects the declared value.
TEST_F(CachePathsTest, SharedOriginTable) {
    fsys::create_directories(sub("primary"));
    fsys::create_directories(sub("origin"));
    fsys::create_directory_symlink(sub("primary"), sub("alias"));
    struct Case {
        std::string name;
        std::optional<manifest::SharedOrigin> declared;
        std::optional<std::string> env_shared;
        std::optional<manifest::SharedOrigin> expected;
    };
    const manifest::NfsOrigin nfs{"nas", "/export", std::nullopt, std::nullopt, std::nullopt, 0, 0};
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt, std::nullopt},
        {"from the environment", std::nullopt, sub("origin"), manifest::PathOrigin{sub("origin")}},
        {"declared wins over the environment", manifest::PathOrigin{"/mnt/o"}, sub("origin"),
         manifest::PathOrigin{"/mnt/o"}},
        {"nfs is kept as declared", nfs, sub("primary"), nfs},
        {"environment naming the primary", std::nullopt, sub("primary"), std::nullopt},
        {"declared path through a link to the primary", manifest::PathOrigin{sub("alias")}, std::nullopt, std::nullopt},
        {"unresolvable but written the same", std::nullopt, sub("gone") + "/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.apply("CRVN_MODELS_SHARED_PATH", c.env_shared);
        manifest::Manifest m;
        // This row needs a primary that does not exist, so links cannot be resolved and the paths
        // have to be compared as written. The origin's trailing slash must not make the two
        // differ.
        const bool gone = c.name.starts_with("unresolvable");
        m.cache_disks = {disk(gone ? sub("gone") : sub("primary"), false)};
        m.shared_origin = c.declared;
        EXPECT_EQ(model_cache_paths_resolve(m, std::nullopt, false).shared_origin, c.expected);
    }
}

TEST_F(CachePathsTest, StoredStateFeedsTheResolution) {
    env.unset("CRVN_CACHE_HOST_PATH");
    // The folder goes into the JSON text unescaped, which works as long as the temporary path
    // holds no quotes or backslashes.
    std::ofstream(dir.path() / "worker-state.json")
        << R"({"version":1,"localModelsPath":")" + sub("saved-models") + R"("})";
    auto with = model_cache_paths_with_manifest(std::nullopt);
    ASSERT_TRUE(with.has_value()) << with.error().text();
    EXPECT_EQ(with->primary.host_path, sub("saved-models"));
    // Nobody asked for creation here: this entry point makes the default root by itself.
    EXPECT_TRUE(fsys::is_directory(sub("saved-models")));
    // Both entry points must agree while the state file is readable; they part ways below, once it
    // is broken.
    EXPECT_EQ(model_cache_paths_current(dir.path() / "manifest.json"), *with);

    // A broken state file: the landed error on one path, no saved folder on
    // the other.
    std::ofstream(dir.path() / "worker-state.json") << "{broken";
    env.set("CRVN_CACHE_HOST_PATH", sub("env-root"));
    EXPECT_FALSE(model_cache_paths_with_manifest(std::nullopt).has_value());
    EXPECT_EQ(model_cache_paths_current(dir.path() / "manifest.json").primary.host_path, sub("env-root"));
    EXPECT_TRUE(fsys::is_directory(sub("env-root")));
}

}  // namespace
}  // namespace corvane::cache
