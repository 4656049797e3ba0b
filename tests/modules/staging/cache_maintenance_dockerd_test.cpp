// Cache deletions and the age sweep against a real dockerd
// (tests/fixtures/dockerd.h): a running "recipe-" engine container naming a
// model blocks its deletion; images from `docker import` are swept by their
// use markers and creation times.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/dockerd.h"
#include "fixtures/subprocess.h"
#include "json/write.h"
#include "modules/cache/eviction_advice.h"
#include "modules/cache/in_use.h"
#include "modules/docker_api/client.h"
#include "modules/docker_api/image_use.h"
#include "modules/staging/cached_delete.h"
#include "modules/staging/cached_delete_support.h"
#include "modules/staging/evict_stale.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test_support::CacheNode;

// Forty hex digits, the form of a full Git commit id.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

// Folds success and failure into one text, so an expected refusal that unexpectedly succeeds shows
// its JSON reply in the test output.
std::string text_of(const ModuleResult& r) { return r ? json::to_compact(*r) : r.error().text(); }

// Runs against one daemon shared with other tests, which is why containers are cleared after each
// test and images are named per test.
class DockerdCacheTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        daemon = test::dockerd_instance(&why);
        // A skip here keeps the test body from running, but TearDown() is still called, so it has
        // to check for a null daemon.
        if (!daemon) GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (daemon) daemon->remove_all_containers();
    }
    // Both settings are needed: the runtime kind makes the node use docker at all, and DOCKER_HOST
    // leads it to the test daemon instead of the host's own.
    void on_docker(CacheNode& node) const {
        node.site.context->engine_runtime = &test_support::docker_kind;
        node.site.env.set("DOCKER_HOST", daemon->address());
    }
    // An image of its own (a distinct id) made by `docker import`.
    void import_image(const std::string& reference) const {
        test::TempDir root;
        // The reference itself is the file's content, so images imported under different names
        // have different layers and never share an id.
        test::write_text(root.path() / "content" / "name", reference);
        const fsys::path tar = root.path() / "image.tar";
        const auto packed =
            test::run_process({"/bin/tar", "-C", (root.path() / "content").string(), "-cf", tar.string(), "."});
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        daemon->docker({"import", tar.string(), reference});
    }
    std::vector<std::string> references() const {
        std::vector<std::string> out;
        const std::string listed = daemon->docker({"images", "--format", "{{.Repository}}:{{.Tag}}"});
        std::size_t start = 0;
        // Takes the text before each newline. For "a:1\nb:2\n" it cuts at 3 and 7, giving "a:1"
        // and "b:2", then stops at position 8 because no newline is left.
        for (std::size_t end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(listed.substr(start, end - start));
        return out;
    }

    // Not owned: the fixture only borrows the daemon and never deletes it.
    test::Dockerd* daemon = nullptr;
};

TEST_F(DockerdCacheTest, ARunningRecipeContainerNamingTheModelBlocksItsDeletion) {
    CacheNode node;
    on_docker(node);
    const auto owned = node.owned("org/model", kRev);
    const auto unowned = node.site.local_model("org/other", kRev);
    // sh -c runs just the sleep; the words after it become its unused $0 and $1. They still stand
    // in the container's command line, which is where the models are named: one by its repo id,
    // the other by its cache folder name.
    daemon->docker({"run", "-d", "--network", "none", "--name", "recipe-cache-test", "--entrypoint", "/bin/busybox",
                    std::string(test::kTestBusyboxImage), "sh", "-c", "sleep 300", "org/model", "models--org--other"});

    EXPECT_EQ(text_of(test::run(delete_cached_model(bj::parse(R"({"repoId":"org/model"})"), node.site.context))),
              "cached_model_in_use: model is referenced by a running workload");
    // Deleting a single file group is held back just like deleting the whole model.
    EXPECT_EQ(text_of(test::run(delete_cached_model_files(bj::parse(R"({"repoId":"org/model","groupKey":"a.gguf"})"),
                                                          node.site.context))),
              "cached_model_in_use: model is referenced by a running workload");
    EXPECT_EQ(text_of(test::run(
                  delete_unowned_model(bj::value(bj::object{{"path", unowned.folder.string()}}), node.site.context))),
              "unowned_model_in_use: model is referenced by a running workload");
    // The refusals came before anything was removed.
    EXPECT_TRUE(fsys::exists(owned.snapshot));
    EXPECT_TRUE(fsys::exists(unowned.snapshot));

    // Once the engine is gone both deletions go through, locks and all.
    daemon->remove_all_containers();
    EXPECT_TRUE(test::run(delete_cached_model(bj::parse(R"({"repoId":"org/model"})"), node.site.context)));
    EXPECT_TRUE(
        test::run(delete_unowned_model(bj::value(bj::object{{"path", unowned.folder.string()}}), node.site.context)));
    for (const auto& folder : {owned.folder, unowned.folder}) {
        // symlink_status does not follow links, so a dangling link left behind would count as
        // existing and fail the test.
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(folder)));
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(cache::ownership_lock_path(folder))));
    }
}

// A recipe engine named after its recipe carries no managed name, only the
// engine labels: it guards its model all the same.
TEST_F(DockerdCacheTest, ALabelledEngineWithAnyNameBlocksTheDeletionOfItsModel) {
    CacheNode node;
    on_docker(node);
    const auto owned = node.owned("org/model", kRev);
    daemon->docker({"run", "-d", "--network", "none", "--name", "llama-1700000000000", "--label",
                    "com.corvane.engine-metrics.engine=vllm", "--entrypoint", "/bin/busybox",
                    std::string(test::kTestBusyboxImage), "sh", "-c", "sleep 300", "org/model"});
    EXPECT_EQ(text_of(test::run(delete_cached_model(bj::parse(R"({"repoId":"org/model"})"), node.site.context))),
              "cached_model_in_use: model is referenced by a running workload");
    EXPECT_TRUE(fsys::exists(owned.snapshot));
}

TEST_F(DockerdCacheTest, TheAgeSweepRemovesOnlyImagesUnusedSinceTheCutoff) {
    // "Now" is three days ahead, so every image imported here is two days
    // older than a one-day cut-off unless a marker says otherwise.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3 * kSecondsPerDay;
    // The manual clock takes milliseconds, while now and the marker times are in seconds.
    rt::ManualClock clock(now * 1000);
    CacheNode node(clock);
    on_docker(node);
    node.site.context->runtime_dir = node.site.dir.path() / "run";
    // A use marker is an empty file whose modification time says when the image was last used, so
    // setting the file's times is enough to fake any history.
    const auto mark = [&](const std::string& reference, std::int64_t when) {
        const fsys::path marker = docker_api::image_use_marker_path(node.site.context->runtime_dir, reference);
        test::write_text(marker, "");
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
    };
    // Whatever the daemon holds already (the test image, other tests') is in use.
    for (const auto& reference : references()) mark(reference, now);

    import_image("sweep/old:1");
    // One day beyond the cut-off of now minus one day, so this image has to go.
    mark("sweep/old:1", now - 2 * kSecondsPerDay);
    import_image("sweep/used:1");
    // The container is created but never started, so /nothing need not exist. Being referred to by
    // a container is what keeps this image, which has no marker and is otherwise old enough.
    daemon->docker({"create", "--network", "none", "--name", "sweep-user", "sweep/used:1", "/nothing"});
    import_image("sweep/multi:a");
    daemon->docker({"tag", "sweep/multi:a", "sweep/multi:b"});
    // Both tags belong to one image, and a use of either, here a minute ago, keeps the image and
    // both its tags.
    mark("sweep/multi:b", now - 60);
    import_image("sweep/pair:a");
    // Neither tag has a marker, so the creation time counts: three days before now. The image goes
    // with both tags but counts as one removal.
    daemon->docker({"tag", "sweep/pair:a", "sweep/pair:b"});

    auto client = docker_api::DockerEngineClient::open_blocking(daemon->address());
    ASSERT_TRUE(client) << client.error().text;
    // The sizes must be read before the sweep, since the removed images cannot be listed
    // afterwards.
    auto listed = test::run((*client)->list_images());
    ASSERT_TRUE(listed) << listed.error().text;
    // Only one tag of the pair is matched below, so its image's size is added once and not once
    // per tag.
    std::int64_t want_freed = 0;
    for (const auto& image : *listed)
        for (const auto& tag : image.repo_tags)
            if (tag == "sweep/old:1" || tag == "sweep/pair:a") want_freed += image.size;

    // The model half: a stale model being staged is never offered.
    const auto staged = node.owned("org/being-staged", kRev);
    const timespec old_times[2] = {{now - 5 * kSecondsPerDay, 0}, {now - 5 * kSecondsPerDay, 0}};
    // Five days old against a limit of one, so age alone would make the model a candidate. The
    // time is set after the files are in place, because adding entries to a folder renews it.
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.folder.c_str(), old_times, 0), 0);
    // Needs a name: a temporary guard would release the model at the end of this statement, before
    // the sweep runs.
    const cache::CacheInUseGuard staging = cache::cache_in_use_acquire("org/being-staged");

    const ModuleResult r =
        test::run(evict_stale(bj::parse(R"({"modelsOlderThanDays":1,"imagesOlderThanDays":1})"), node.site.context));
    ASSERT_TRUE(r) << r.error().text();
    // Two removals: sweep/old and the sweep/pair image.
    EXPECT_EQ(json::to_compact(*r), fmt::format(R"({{"removed":2,"freedBytes":{}}})", want_freed));
    const auto left = references();
    for (const char* gone : {"sweep/old:1", "sweep/pair:a", "sweep/pair:b"})
        EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
    for (const char* kept : {"sweep/used:1", "sweep/multi:a", "sweep/multi:b"})
        EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
    EXPECT_EQ(std::count(left.begin(), left.end(), std::string(test::kTestBusyboxImage)), 1);
    EXPECT_TRUE(fsys::exists(staged.snapshot));
    // No eviction advice was requested, since the only stale model is in use.
    for (const auto& m : node.drain()) EXPECT_NE(m.type, cache::kEvictionAdviceRequestType);
    // Containers go first, because docker refuses to remove an image that one still refers to.
    // Both tags of sweep/multi are listed since removing one would merely untag the image.
    daemon->remove_all_containers();
    daemon->docker({"rmi", "sweep/used:1", "sweep/multi:a", "sweep/multi:b"});
}

}  // namespace
}  // namespace corvane::staging
