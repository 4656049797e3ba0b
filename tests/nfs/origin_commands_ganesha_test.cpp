// The shared-origin commands against an NFS origin served by nfs-ganesha:
// the hub is arranged in the export's backing directory, the commands run
// through the staging module with a manifest naming the export.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/hub_builder.h"
#include "fixtures/hub_names.h"
#include "fixtures/nfs_ganesha.h"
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
constexpr std::string_view kOrigin = "nfs://127.0.0.1/export";

// Members are destroyed in reverse order: the context goes first, then the environment changes,
// and the directory that both point into goes last.
struct NfsNode {
    test::TempDir dir;
    test::ScopedEnv env;
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();

    NfsNode() {
        const fsys::path manifest = dir.path() / "manifest.json";
        env.set("CRVN_MANIFEST_PATH", manifest.string());
        env.set("CRVN_CACHE_HOST_PATH", (dir.path() / "cache").string());
        // Both variables are cleared so that values inherited from the calling environment play no
        // part in the test.
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        bj::object m{{"image", "corvane/worker:test"},
                     {"dataRoot", (dir.path() / "data").string()},
                     {"sharedOrigin", bj::object{{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", "/export"}}},
                     // The origin's own listing would add a connection of its own.
                     {"sharedOriginInventory", false}};
        test::write_text(manifest, json::to_compact(m));
        context->worker_id = "node-1";
        context->manifest_path = manifest;
        context->executor = test::test_runtime().executor();
    }

    // Folds both outcomes into one JSON value: a reply comes back as it is and an error as a JSON
    // string of its text. Tests therefore tell failure from success by is_string() and
    // is_object().
    bj::value run(std::string command, std::string_view payload) const {
        auto r = test::run(make_staging_module()->handle(std::move(command), bj::parse(payload), context));
        if (!r) return bj::value(r.error().text());
        return std::move(*r);
    }
};

TEST(OriginCommandsGanesha, ProbeMeasuresTheLargestBlobAndLooksTheRepositoryUp) {
    NfsNode node;
    test::NfsGanesha server;
    ::chmod(server.export_dir().c_str(), 0755);
    const fsys::path export_dir = server.export_dir();
    test::write_hub_repo(export_dir, "o/small", kRev, {{"a.bin", "tiny", {}}});
    // The blob is 12 << 20 = 12,582,912 bytes against the four bytes of "tiny" in the other
    // repository, so the two candidates for measuring lie far apart.
    test::write_hub_repo(export_dir, "o/big", kRev, {{"w.bin", "", 12u << 20}});

    // The empty payload asks for neither a measurement nor a repository, so both fields must be
    // null. Comparing the whole text also pins the names and order of the keys.
    const bj::value plain = node.run("cmd:probe_origin", "{}");
    EXPECT_EQ(json::to_compact(plain),
              fmt::format(R"({{"configured":true,"ok":true,"detail":null,"origin":"{}","readMbps":null,"repo":null}})",
                          kOrigin));

    const bj::value measured =
        node.run("cmd:probe_origin",
                 R"({"measure":true,"hfRepo":"o/big","revision":"ffffffffffffffffffffffffffffffffffffffff"})");
    // Has to stop the test here: a failed command arrives as a string, and at() on a string would
    // throw and hide the error text.
    ASSERT_TRUE(measured.is_object()) << json::to_compact(measured);
    EXPECT_EQ(measured.at("ok"), true);
    // Checks just the type, because the rate depends on the machine.
    EXPECT_TRUE(measured.at("readMbps").is_double()) << json::to_compact(measured);
    // The requested revision does not exist, so `present` is false, yet the reply names kRev, the
    // revision the origin does hold. The next check shows the other case: an absent repository has
    // a null revision.
    EXPECT_EQ(json::to_compact(measured.at("repo")), fmt::format(R"({{"present":false,"revision":"{}"}})", kRev));
    EXPECT_EQ(json::to_compact(node.run("cmd:probe_origin", R"({"hfRepo":"o/absent"})").at("repo")),
              R"({"present":false,"revision":null})");
}

TEST(OriginCommandsGanesha, OnlyEmptyBlobsLeaveNothingToMeasure) {
    NfsNode node;
    test::NfsGanesha server;
    ::chmod(server.export_dir().c_str(), 0755);
    test::write_hub_repo(server.export_dir(), "o/empty", kRev, {{"e.bin", "", {}}});
    const bj::value probe = node.run("cmd:probe_origin", R"({"measure":true})");
    // Having nothing to measure is not a failure: the origin answered, so `ok` stays true while
    // the rate is null.
    EXPECT_EQ(probe.at("ok"), true) << json::to_compact(probe);
    EXPECT_TRUE(probe.at("readMbps").is_null());
}

TEST(OriginCommandsGanesha, DeleteRemovesTheTreeAndItsMarkerOverItsOwnConnection) {
    NfsNode node;
    test::NfsGanesha server;
    ::chmod(server.export_dir().c_str(), 0755);
    const fsys::path export_dir = server.export_dir();
    const auto repo = test::write_hub_repo(export_dir, "o/m", kRev, test::small_model_files());
    test::write_text(cache::ownership_lock_path(repo.folder), "{}");
    // A second repository in the same hub shows that the deletion stays within the one it was
    // asked for.
    const auto kept = test::write_hub_repo(export_dir, "o/kept", kRev, test::small_model_files());

    const std::string existed = fmt::format(R"({{"deleted":true,"origin":"{}"}})", kOrigin);
    const std::string absent = fmt::format(R"({{"deleted":false,"origin":"{}"}})", kOrigin);
    EXPECT_EQ(json::to_compact(node.run("cmd:delete_origin_model", R"({"repoId":"o/m"})")), existed);
    // symlink_status looks at the entry itself. Plain exists() follows links and would report a
    // leftover dangling link as gone.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(repo.folder)));
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(cache::ownership_lock_path(repo.folder))));
    EXPECT_TRUE(fsys::exists(kept.snapshot / "config.json"));
    // Repeating the deletion is no error; `deleted` turns false because nothing was left to
    // remove.
    EXPECT_EQ(json::to_compact(node.run("cmd:delete_origin_model", R"({"repoId":"o/m"})")), absent);
}

TEST(OriginCommandsGanesha, AnExportWithoutAHubHoldsNoRepository) {
    NfsNode node;
    test::NfsGanesha server;
    ::chmod(server.export_dir().c_str(), 0755);
    EXPECT_EQ(json::to_compact(node.run("cmd:delete_origin_model", R"({"repoId":"o/m"})")),
              fmt::format(R"({{"deleted":false,"origin":"{}"}})", kOrigin));
    EXPECT_TRUE(node.run("cmd:probe_origin", R"({"measure":true})").at("readMbps").is_null());
}

TEST(OriginCommandsGanesha, AnUnreachableOriginIsReportedByTheProbeAndFailsTheDeletion) {
    NfsNode node;
    // No server is started in this test, so nothing answers at the declared address. The probe
    // still returns an object, with the failure in `detail` and the rest null.
    const bj::value probe = node.run("cmd:probe_origin", R"({"measure":true,"hfRepo":"o/m"})");
    ASSERT_TRUE(probe.is_object()) << json::to_compact(probe);
    EXPECT_EQ(probe.at("ok"), false);
    EXPECT_TRUE(probe.at("detail").as_string().starts_with("nfs origin")) << json::to_compact(probe);
    EXPECT_TRUE(probe.at("readMbps").is_null());
    EXPECT_TRUE(probe.at("repo").is_null());
    // Unlike the probe, a deletion that cannot reach the origin fails as a command, so run() hands
    // back the error as a string.
    const bj::value deleted = node.run("cmd:delete_origin_model", R"({"repoId":"o/m"})");
    ASSERT_TRUE(deleted.is_string()) << json::to_compact(deleted);
    EXPECT_TRUE(deleted.as_string().starts_with("nfs origin")) << deleted.as_string();
}

}  // namespace
}  // namespace corvane::staging
