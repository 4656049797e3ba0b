// Staging a model from an NFS origin on nfs-ganesha, the whole way through
// stage_model: the repository arrives with its links, verified and locked as
// a copy, and a folder in the way is replaced only when the worker owns it
// or it is empty.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "fixtures/hub_builder.h"
#include "fixtures/hub_names.h"
#include "fixtures/nfs_ganesha.h"
#include "fixtures/runtime.h"
#include "fixtures/seed_site.h"
#include "modules/cache/hub.h"
#include "modules/staging/stage_model.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;

using corvane::test::kRepo;
using corvane::test::kFolder;
using corvane::test::kRev;

std::string_view process_runtime() { return "process"; }

// The tree without the verification markers a check writes.
std::map<std::string, std::string> content_of(const fsys::path& dir) {
    auto tree = test::tree_of(dir);
    std::erase_if(tree, [](const auto& entry) { return entry.first.ends_with(".crvn.manifest.ok"); });
    return tree;
}

// A served export holding the model, shared by the cases of a test.
class StageModelNfs : public testing::Test {
protected:
    void SetUp() override {
        ::chmod(server.export_dir().c_str(), 0755);
        remote = test::write_hub_repo(server.export_dir(), kRepo, kRev, test::small_model_files());
    }

    // A node whose shared origin is the export; the process runtime keeps
    // the host's Docker out of the census.
    std::unique_ptr<test::SeedSite> node() const {
        auto site = std::make_unique<test::SeedSite>();
        site->context->engine_runtime = &process_runtime;
        site->configure(bj::object{{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", "/export"}});
        return site;
    }
    static fsys::path repo_dir(const test::SeedSite& site) { return site.cache / "hub" / kFolder; }

    std::expected<StageModelResult, std::string> stage(const test::SeedSite& site) const {
        StageModelRequest request;
        request.model.hf_repo = kRepo;
        request.model.source = "huggingface";
        request.model.manifest = remote.manifest;
        request.model.revision = kRev;
        request.operation_id = "op-nfs";
        request.context = site.context;
        return test::run(stage_model(std::move(request)));
    }

    test::NfsGanesha server;
    test::HubRepo remote;
};

TEST_F(StageModelNfs, TheRepositoryArrivesWithItsLinksAndIsLockedAsACopy) {
    const auto site = node();
    const fsys::path repo = repo_dir(*site);
    const auto staged = stage(*site);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->node_root, site->cache);
    EXPECT_EQ(content_of(repo), content_of(remote.folder));
    EXPECT_TRUE(fsys::is_symlink(repo / "snapshots" / kRev / "config.json"));
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(repo.string() + ".staging-tmp")));
    const auto lock = bj::parse(test::read_text(cache::ownership_lock_path(repo))).as_object();
    EXPECT_EQ(lock.at("repo"), bj::value(kRepo));
    EXPECT_EQ(lock.at("revision"), bj::value(kRev));
    EXPECT_EQ(lock.at("source"), "copy");
}

// The fetched staging directory replaces what is at the destination only
// when the worker owns it or it is empty; an operator's folder is refused
// and kept as it was.
TEST_F(StageModelNfs, AFolderInTheWayIsReplacedOnlyWhenOwnedOrEmpty) {
    struct Case {
        const char* name;
        bool owned;
        bool empty;
        bool replaced;
    };
    const Case cases[] = {
        {"operator's folder", false, false, false},
        {"owned partial folder", true, false, true},
        {"empty folder", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto site = node();
        const fsys::path repo = repo_dir(*site);
        fsys::create_directories(repo);
        if (!c.empty) test::write_text(repo / "operator-notes.txt", "mine");
        if (c.owned) test::write_text(cache::ownership_lock_path(repo), "{}");

        const auto staged = stage(*site);
        if (c.replaced) {
            ASSERT_TRUE(staged) << staged.error();
            EXPECT_FALSE(fsys::exists(repo / "operator-notes.txt"));
            EXPECT_EQ(content_of(repo), content_of(remote.folder));
            EXPECT_EQ(bj::parse(test::read_text(cache::ownership_lock_path(repo))).at("source"), "copy");
        } else {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error(), "refusing to write into a model cache not owned by Corvane");
            EXPECT_EQ(test::read_text(repo / "operator-notes.txt"), "mine");
            EXPECT_FALSE(fsys::exists(cache::ownership_lock_path(repo)));
        }
    }
}

}  // namespace
}  // namespace corvane::staging
