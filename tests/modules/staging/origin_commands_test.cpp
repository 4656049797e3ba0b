// The shared-origin commands on a mounted-path origin in a temp dir: the
// probe's reachability, read measurement and repository lookup, and the
// deletion of one repository folder with its ownership marker.
#include "fixtures/hub_names.h"
#include "modules/staging/origin_commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "fixtures/hub_builder.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/cache/hub.h"
#include "modules/staging/staging_module.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;

using corvane::test::kRev;

// A node in a temp dir, with a manifest and environment of its own, on which the tests run staging
// commands. The order of members matters: manifest_path and origin are built from dir, so dir must
// stay declared before them.
struct OriginNode {
    test::TempDir dir;
    test::ScopedEnv env;
    fsys::path manifest_path = dir.path() / "manifest.json";
    fsys::path origin = dir.path() / "origin";
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();

    // Writes the manifest but does not create the origin directory. Until a test puts something
    // under it, a configured origin therefore looks like one that is not mounted.
    explicit OriginNode(bool with_origin = true) {
        env.set("CRVN_MANIFEST_PATH", manifest_path.string());
        env.set("CRVN_CACHE_HOST_PATH", (dir.path() / "cache").string());
        // Clears what the shell running the tests may have set, so that those values cannot reach
        // the commands.
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        bj::object m{{"image", "corvane/worker:test"}, {"dataRoot", (dir.path() / "data").string()}};
        if (with_origin) m["sharedOrigin"] = bj::object{{"kind", "path"}, {"hostPath", origin.string()}};
        test::write_text(manifest_path, json::to_compact(m));
        context->worker_id = "node-1";
        context->manifest_path = manifest_path;
        context->executor = test::test_runtime().executor();
    }

    // Each call makes a new module, so what one command leaves for the next is found on disk or in
    // the shared context. Failures come back as "error: " plus their text, which lets one string
    // comparison cover both outcomes. The payload must be valid JSON, since bj::parse throws
    // otherwise.
    std::string run(std::string command, std::string_view payload) const {
        auto r = test::run(make_staging_module()->handle(std::move(command), bj::parse(payload), context));
        return r ? json::to_compact(*r) : "error: " + r.error().text();
    }
};

// The two commands differ on purpose of use: a missing origin is an ordinary answer for the probe
// but an error for the deletion.
TEST(OriginCommands, WithoutAnOriginTheProbeSaysSoAndTheDeletionFails) {
    OriginNode node(false);
    EXPECT_EQ(node.run("cmd:probe_origin", R"({"measure":true,"hfRepo":"o/m"})"), R"({"configured":false})");
    EXPECT_EQ(node.run("cmd:delete_origin_model", R"({"repoId":"o/m"})"),
              "error: No shared origin is configured on this node.");
}

// The steps build on each other: first no origin directory, then a repository with only an empty
// blob, and last one with data to read. Writing the big repository earlier would give the
// "measure" cases a speed instead of null.
TEST(ProbeOrigin, ReachabilityMeasurementAndLookup) {
    OriginNode node;
    const std::string origin = node.origin.string();
    // Builds the whole reply expected when no speed was measured. repo is inserted as raw JSON, so
    // callers pass either "null" or a complete object. Replies are compared as text, which makes
    // the order of keys part of the check.
    const auto unmeasured = [&](std::string_view repo) {
        return fmt::format(R"({{"configured":true,"ok":true,"detail":null,"origin":"{}","readMbps":null,"repo":{}}})",
                           origin, repo);
    };
    // Not mounted yet: no measurement and no lookup whatever was asked.
    EXPECT_EQ(node.run("cmd:probe_origin", R"({"measure":true,"hfRepo":"o/m"})"),
              fmt::format(R"({{"configured":true,"ok":false,"detail":"shared origin not mounted at {}","origin":"{}",)"
                          R"("readMbps":null,"repo":null}})",
                          origin, origin));

    // Repositories whose blobs are all empty: nothing to measure.
    test::write_hub_repo(node.origin, "o/m", kRev, {{"empty.bin", "", {}}});
    // In the mismatch case the reply still names the revision that the origin holds, with present
    // set to false. For an absent repository the revision is null instead.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", unmeasured("null")},
        {R"({"measure":true})", unmeasured("null")},
        {R"({"hfRepo":"o/m"})", unmeasured(R"({"present":true,"revision":")" + kRev + "\"}")},
        {R"({"hfRepo":"o/m","revision":")" + kRev + "\"}",
         unmeasured(R"({"present":true,"revision":")" + kRev + "\"}")},
        // Compared byte for byte.
        {R"({"hfRepo":"o/m","revision":")" + std::string(40, 'A') + "\"}",
         unmeasured(R"({"present":false,"revision":")" + kRev + "\"}")},
        {R"({"hfRepo":"o/absent"})", unmeasured(R"({"present":false,"revision":null})")},
        // Values of other types count as absent.
        {R"({"hfRepo":7,"revision":true,"measure":"true"})", unmeasured("null")},
        {R"({"hfRepo":"o/m","revision":7})", unmeasured(R"({"present":true,"revision":")" + kRev + "\"}")},
        // The lookup refuses an id that is no relative path: no repo object.
        {R"({"hfRepo":"../o"})", unmeasured("null")},
    };
    for (const auto& [payload, want] : cases) EXPECT_EQ(node.run("cmd:probe_origin", payload), want) << payload;

    // Now there is a blob of 3 MiB (3,145,728 bytes), so a measurement has something to read.
    test::write_hub_repo(node.origin, "o/big", kRev, {{"w.bin", "", 3u << 20}});
    const bj::value measured = bj::parse(node.run("cmd:probe_origin", R"({"measure":true})"));
    ASSERT_TRUE(measured.at("readMbps").is_double()) << json::to_compact(measured);
    // The speed depends on the machine, so only its sign can be checked.
    EXPECT_GT(measured.at("readMbps").as_double(), 0.0);
    // "measure": "true" is not a boolean.
    EXPECT_TRUE(bj::parse(node.run("cmd:probe_origin", R"({"measure":"true"})")).at("readMbps").is_null());
}

TEST(ProbeOrigin, TheLargestNonEmptyRegularBlobIsReadUpToEightMebibytes) {
    test::TempDir dir;
    const fsys::path hub = dir.path() / "hub";
    EXPECT_EQ(mounted_probe_candidate_blocking(dir.path()), std::nullopt) << "no hub";
    // Creates an empty file and then stretches it to the wanted size. The contents read as zeros,
    // and no large buffer is needed even for the 64 MiB case.
    const auto blob = [&](std::string_view folder, std::string_view name, std::uint64_t size) {
        const fsys::path path = hub / folder / "blobs" / name;
        test::write_text(path, "");
        fsys::resize_file(path, size);
        return path;
    };
    blob("models--a--a", "small", 10);
    // Two blobs share the largest size, 5000, and the one in the folder that sorts first must win.
    // The bigger "z" does not count because its folder is not a model folder.
    const fsys::path tie_first = blob("models--b--b", "x", 5000);
    blob("models--c--c", "y", 5000);
    blob("not-a-model", "z", 1 << 20);
    // Links are never followed, whatever they point at.
    const fsys::path outside = dir.path() / "outside";
    // At 100000 bytes this would beat both 5000-byte blobs if the link to it were followed.
    test::write_text(outside, std::string(100000, 'x'));
    fsys::create_directories(hub / "models--d--d" / "blobs");
    fsys::create_symlink(outside, hub / "models--d--d" / "blobs" / "link");
    // Has to run before the read cases, which add far larger blobs to the same hub.
    EXPECT_EQ(mounted_probe_candidate_blocking(dir.path()), tie_first);

    // One byte below 8 MiB, the eighth read starts with 7 MiB done and takes the remaining
    // 1,048,575 bytes. One byte above, eight full reads reach the limit and the last byte is left
    // unread.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reads = {
        {5000, 5000},
        {(8u << 20) - 1, (8u << 20) - 1},
        // The limit is checked before each 1 MiB read: whole reads stop at it.
        {(8u << 20) + 1, 8u << 20},
        {64u << 20, 8u << 20},
    };
    for (const auto& [size, want] : reads) {
        const fsys::path file = blob("models--e--e", fmt::format("s{}", size), size);
        auto read = mounted_probe_read_blocking(file);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->bytes, want) << size;
    }
    auto missing = mounted_probe_read_blocking(dir.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("open origin file: ")) << missing.error();
}

// Megabytes are decimal: 8,000,000 bytes in 2 seconds is 4.0. 1.236 becomes 1.24, so values are
// rounded rather than cut. With no time passed, 10 bytes over a microsecond give 10.0. Zero bytes
// yield no speed at all, whereas one byte in a second yields a speed that rounds to 0.0.
TEST(ProbeOrigin, ReadSpeedInMegabytesPerSecondToTwoDecimals) {
    const std::vector<std::tuple<std::uint64_t, double, std::optional<double>>> cases = {
        {0, 1.0, std::nullopt},
        {8'000'000, 2.0, 4.0},
        {1'234'567, 1.0, 1.23},
        {1'236'000, 1.0, 1.24},
        // A clock that saw no time passes counts one microsecond.
        {10, 0.0, 10.0},
        {1, 1.0, 0.0},
    };
    for (const auto& [bytes, seconds, want] : cases) EXPECT_EQ(probe_read_mbps(bytes, seconds), want) << bytes;
}

TEST(DeleteOriginModel, RemovesOneFolderAndItsMarkerAndNothingElse) {
    OriginNode node;
    const auto repo = test::write_hub_repo(node.origin, "o/m", kRev, test::small_model_files());
    // The marker lies outside the repository folder, so removing the folder alone would leave it
    // behind.
    test::write_text(cache::ownership_lock_path(repo.folder), "{}");
    const auto kept = test::write_hub_repo(node.origin, "o/kept", kRev, test::small_model_files());
    // What an id climbing out of the hub would reach if it were joined as a path.
    test::write_text(node.dir.path() / "victim" / "file", "x");
    // Seen from origin/hub, "../victim" would land here and "../../victim" on the file in the temp
    // dir above.
    test::write_text(node.origin / "victim" / "file", "x");

    const std::string origin = node.origin.string();
    const auto deleted = [&](bool existed) {
        return fmt::format(R"({{"deleted":{},"origin":"{}"}})", existed, origin);
    };
    // The order matters: " o/m " is trimmed and removes the repository, so the same id without
    // spaces then finds nothing and reports false. A blank id or one that is not a string counts
    // as missing, while an id holding a NUL gets its own error. The climbing ids are not errors;
    // they just match no folder.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "error: repoId is required"},
        {R"({"repoId":"   "})", "error: repoId is required"},
        {R"({"repoId":7})", "error: repoId is required"},
        {R"({"repoId":"o/m\u0000/../../kept"})", "error: repoId must name one hub folder"},
        {R"({"repoId":" o/m "})", deleted(true)},
        {R"({"repoId":"o/m"})", deleted(false)},
        {R"({"repoId":"../../victim"})", deleted(false)},
        {R"({"repoId":"../victim"})", deleted(false)},
    };
    for (const auto& [payload, want] : cases) EXPECT_EQ(node.run("cmd:delete_origin_model", payload), want) << payload;
    // symlink_status looks at the entry itself, so even a dangling link left at this path would
    // fail the check.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(repo.folder)));
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(cache::ownership_lock_path(repo.folder))));
    EXPECT_TRUE(fsys::exists(kept.snapshot / "config.json"));
    EXPECT_TRUE(fsys::exists(node.dir.path() / "victim" / "file"));
    EXPECT_TRUE(fsys::exists(node.origin / "victim" / "file"));
}

TEST(DeleteOriginModel, AFolderThatIsALinkIsRemovedNotFollowed) {
    OriginNode node;
    const auto elsewhere = test::write_hub_repo(node.dir.path() / "elsewhere", "o/m", kRev, test::small_model_files());
    fsys::create_directories(node.origin / "hub");
    // The repository's place in the hub is taken by a link to a complete repository elsewhere,
    // which a deletion that followed links would empty.
    fsys::create_directory_symlink(elsewhere.folder, node.origin / "hub" / "models--o--m");
    // A marker left without its folder goes too.
    test::write_text(node.origin / "hub" / "models--o--n.crvn.lock", "{}");

    EXPECT_EQ(node.run("cmd:delete_origin_model", R"({"repoId":"o/m"})"),
              fmt::format(R"({{"deleted":true,"origin":"{}"}})", node.origin.string()));
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(node.origin / "hub" / "models--o--m")));
    EXPECT_TRUE(fsys::exists(elsewhere.snapshot / "config.json"));
    // "deleted" speaks of the folder only: it is false here although the marker is removed, as the
    // next check shows.
    EXPECT_EQ(node.run("cmd:delete_origin_model", R"({"repoId":"o/n"})"),
              fmt::format(R"({{"deleted":false,"origin":"{}"}})", node.origin.string()));
    EXPECT_FALSE(fsys::exists(node.origin / "hub" / "models--o--n.crvn.lock"));
}

// Permission bits do not stop root, so the command has to run as another user to see a removal
// fail, and only a privileged process can switch to one.
TEST(DeleteOriginModelAsNobody, AFolderThatCannotBeRemovedFailsWithItsText) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // This style runs the binary again for the child instead of continuing from a bare fork, which
    // matters because the test runtime may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The switch of user happens in the child, so the parent keeps its rights for later tests. The
    // group is changed first, since after giving up root the process could no longer change it.
    // Mode 0755 lets the new user read and enter the hub but not remove entries from it. Exit code
    // 2 means the switch failed, 1 a wrong error text or a missing snapshot, and 0 that the
    // deletion failed as expected with the snapshot still there.
    EXPECT_EXIT(
        {
            OriginNode node;
            const auto repo = test::write_hub_repo(node.origin, "o/m", kRev, test::small_model_files());
            // The hub cannot be written by the user the command runs as.
            for (const auto& p : {node.dir.path(), node.origin, node.origin / "hub"}) ::chmod(p.c_str(), 0755);
            ::chmod(node.manifest_path.c_str(), 0644);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(2);
            const std::string got = node.run("cmd:delete_origin_model", R"({"repoId":"o/m"})");
            std::exit(got.starts_with("error: delete shared repo: ") && fsys::exists(repo.snapshot) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::staging
