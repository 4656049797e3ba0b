// The age sweep: which stale models are offered to the controller and which
// of the allowed go, and which stale engine images go, against the fake
// Docker API (creation times, use markers, aliases, removal errors, listing
// failures). The controller is a reader of the outbound queue.
#include "modules/docker_api/image_use.h"
#include "modules/staging/evict_stale.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/fake_docker.h"
#include "fixtures/log_capture.h"
#include "json/write.h"
#include "modules/cache/eviction_advice.h"
#include "modules/cache/hub.h"
#include "modules/cache/in_use.h"
#include "modules/staging/cached_delete_support.h"
#include "modules/staging/stage_engine_image.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test_support::CacheNode;

constexpr std::int64_t kNow = 1'700'000'000;
// Ten days back matches the 10 in the sweep payloads below, so a fixture timed at kCutoff - 100 is
// 100 seconds past the limit and one at kCutoff + 100 is 100 seconds short of it.
constexpr std::int64_t kCutoff = kNow - 10 * kSecondsPerDay;
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

// Sets access and modification time alike, on a link itself rather than on its target. Call it
// after the last write into a folder, because creating an entry there moves the folder's time to
// the present. The ASSERT leaves only this helper, so the calling test runs on after a failure.
void set_mtime(const fsys::path& path, std::int64_t secs) {
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

using Answer = std::function<cache::EvictionAdviceReply(const bj::object& request)>;

// What one sweep left behind: its reply, the advice requests it sent, the other outbound messages,
// and the captured log.
struct Swept {
    ModuleResult reply;
    std::vector<bj::object> requests;
    std::vector<WsMessage> others;
    std::string log;

    // Joins the candidates of all requests in the order they were sent, so a test can check the
    // sorting as well as the choice.
    std::vector<std::string> offered() const {
        std::vector<std::string> ids;
        for (const auto& r : requests)
            for (const auto& c : r.at("candidates").as_array()) ids.emplace_back(c.at("hfRepo").as_string());
        return ids;
    }
    std::size_t count(std::string_view type) const {
        std::size_t n = 0;
        for (const auto& m : others) n += m.type == type;
        return n;
    }
};

// One worker per test case. The clock is declared before the node because the node is built from
// it; it counts milliseconds, hence kNow * 1000, while file times and cut-offs are in seconds.
struct SweepNode {
    rt::ManualClock clock{kNow * 1000};
    CacheNode node{clock};
    test::TempDir sockets;
    // Use markers and image aliases are looked up below runtime_dir, so it has to lie in the
    // node's own temp dir before mark() or a sweep runs.
    SweepNode() { node.site.context->runtime_dir = node.site.dir.path() / "run"; }

    // Replaces the whole manifest, so the data root and the cache disk are given again beside the
    // one setting that matters here. Call it before sweep().
    void allow_unmanaged() const {
        test::write_text(
            node.site.manifest_path,
            json::to_compact(bj::object{{"image", "corvane/worker:test"},
                                        {"dataRoot", (node.site.dir.path() / "data").string()},
                                        {"cacheDisks", bj::array{bj::object{{"hostPath", node.site.cache.string()}}}},
                                        {"eviction", bj::object{{"allowUnmanaged", true}}}}));
    }
    // A stale-or-not model: owned unless said otherwise, its folder's time set.
    fsys::path model(std::string_view id, std::int64_t mtime, bool owned = true) const {
        // The id itself is the file's content, so the folder size follows the length of the id and
        // is never zero.
        const std::vector<test::HubFile> files{{"w.bin", std::string(id)}};
        const fsys::path folder =
            owned ? node.owned(id, kRev, files).folder : node.site.local_model(id, kRev, files).folder;
        // This comes last, since putting the model's files in place would otherwise leave the
        // folder looking fresh.
        set_mtime(folder, mtime);
        return folder;
    }
    // Both settings are needed: with DOCKER_HOST alone the image half sends Docker no request, as
    // ImagesUnderTheProcessRuntimeAreLeftAlone shows.
    void use_docker(const test::FakeDocker& docker) {
        node.site.context->engine_runtime = &test_support::docker_kind;
        node.site.env.set("DOCKER_HOST", docker.address());
    }
    // A marker is an empty file; its modification time is what records the last use of the
    // reference.
    void mark(std::string_view reference, std::int64_t mtime) const {
        const fsys::path marker = docker_api::image_use_marker_path(node.site.context->runtime_dir, reference);
        test::write_text(marker, "");
        set_mtime(marker, mtime);
    }

    // Runs evict_stale as a task on the test runtime while this thread plays the controller: it
    // reads the outbound queue, answers each advice request and keeps all other messages for the
    // test. Without an answer function the reply is an empty list, which allows nothing to be
    // removed.
    Swept sweep(std::string_view payload, const Answer& answer = {}) {
        node.baseline();
        Swept out;
        test::LogCapture log;
        auto task = rt::spawn(test::test_runtime().executor(), evict_stale(bj::parse(payload), node.site.context));
        // Measured in real time, because the node's manual clock stands still unless a test moves
        // it.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        // Waits in recv() until a message comes, so it is called only when the queue is known to
        // hold one.
        auto take = [&] {
            auto message = test::run(node.site.outbound->recv());
            if (message->type != cache::kEvictionAdviceRequestType) {
                out.others.push_back(std::move(*message));
                return;
            }
            bj::object request = message->payload.as_object();
            // A true result means that a sweep was still waiting under this requestId; an answer
            // that came too late or carried a wrong id would fail here.
            EXPECT_TRUE(cache::eviction_advice_deliver(std::string(request.at("requestId").as_string()),
                                                       answer ? answer(request) : cache::EvictionAdviceReply{}));
            out.requests.push_back(std::move(request));
        };
        // Polls instead of waiting in recv(), because a sweep with nothing stale sends no message
        // and the wait would then never end.
        while (!task.is_finished()) {
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "the sweep did not end";
                // Moves the manual clock past the advice timeout, so that a sweep still waiting
                // for an answer can give up and the join below can return.
                clock.advance(cache::kEvictionAdviceTimeout);
                break;
            }
            if (node.site.outbound->size() > 0)
                take();
            else
                std::this_thread::sleep_for(1ms);
        }
        // Messages queued between the last size check and the end of the task are still in the
        // queue after the join, so it is drained once more. Without that, an event sent last could
        // be missed.
        auto joined = test::run(task.join());
        while (node.site.outbound->size() > 0) take();
        out.log = log.take();
        out.reply = joined ? std::move(*joined) : ModuleResult(std::unexpected(ModuleError::failed("join failed")));
        return out;
    }
};

// Gives the error text on failure, so comparing with an expected JSON reply also shows why a sweep
// failed.
std::string text_of(const ModuleResult& r) { return r ? json::to_compact(*r) : r.error().text(); }

TEST(EvictStale, HalvesSwitchedOffAskNobody) {
    // Absent, zero, negative, fractional and string values all switch a half off without failing
    // the command.
    for (const char* payload :
         {"{}", R"({"modelsOlderThanDays":0})", R"({"imagesOlderThanDays":0})",
          R"({"modelsOlderThanDays":-3,"imagesOlderThanDays":2.5})", R"({"modelsOlderThanDays":"7"})"}) {
        SweepNode n;
        test::FakeDocker docker(n.sockets.path() / "docker.sock");
        n.use_docker(docker);
        // This model is more than ten days old and so also older than seven; were the string "7"
        // read as a number, an advice request would show it.
        n.model("org/old", kCutoff - 1000);
        const Swept s = n.sweep(payload);
        EXPECT_EQ(text_of(s.reply), R"({"removed":0,"freedBytes":0})") << payload;
        EXPECT_TRUE(s.requests.empty()) << payload;
        EXPECT_TRUE(docker.requests().empty()) << payload;
        EXPECT_TRUE(fsys::exists(n.node.folder("org/old"))) << payload;
    }
}

TEST(EvictStale, SweepCutoffSaturates) {
    EXPECT_EQ(sweep_cutoff(kNow, 10), kCutoff);
    // Here the number of days is already too large to be turned into seconds, so the result stops
    // at the lowest value instead of wrapping round to a time in the future.
    EXPECT_EQ(sweep_cutoff(kNow, std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::min());
    // Here one day in seconds is a small number, but subtracting it from a time 5 above the
    // minimum would overflow.
    EXPECT_EQ(sweep_cutoff(std::numeric_limits<std::int64_t>::min() + 5, 1), std::numeric_limits<std::int64_t>::min());
}

// Offered: owned (or, when allowed, unowned) models strictly older than the
// cut-off that no engine names and the worker does not hold; oldest first.
TEST(EvictStale, OffersOnlyStaleModelsNobodyUses) {
    for (const bool unmanaged : {false, true}) {
        SweepNode n;
        if (unmanaged) n.allow_unmanaged();
        n.model("org/old", kCutoff - 100);
        n.model("org/older", kCutoff - 200);
        // Exactly at the cut-off is not older than it, so this model is not offered.
        n.model("org/edge", kCutoff);
        n.model("org/fresh", kCutoff + 100);
        n.model("org/unowned", kCutoff - 300, false);
        n.model("org/running", kCutoff - 400);
        n.model("org/staging", kCutoff - 500);
        // A folder whose name maps to no repository.
        fsys::create_directories(n.node.hub() / "models--");
        // Older than every other folder here, so it would come first in the list if it were
        // offered.
        set_mtime(n.node.hub() / "models--", kCutoff - 600);
        test_support::FakeEngineWorkload engine("org/running");
        ASSERT_TRUE(engine.started());
        // The guard lives to the end of the loop body and so holds the model during the whole
        // sweep.
        const cache::CacheInUseGuard staging = cache::cache_in_use_acquire("org/staging");

        const Swept s = n.sweep(R"({"modelsOlderThanDays":10})");
        ASSERT_EQ(s.requests.size(), 1u);
        // Oldest first: the offsets 300, 200 and 100 give unowned, older, old. Without the setting
        // the unowned model drops out and the rest keep their order.
        const std::vector<std::string> want = unmanaged
                                                  ? std::vector<std::string>{"org/unowned", "org/older", "org/old"}
                                                  : std::vector<std::string>{"org/older", "org/old"};
        EXPECT_EQ(s.offered(), want) << unmanaged;
        // The last candidate is org/old in both passes, being the youngest of the stale models.
        const auto& first = s.requests[0].at("candidates").as_array().back();
        EXPECT_EQ(first.at("lastUsedAt").to_number<std::int64_t>(), kCutoff - 100);
        EXPECT_EQ(first.at("revision").as_string(), kRev);
        EXPECT_EQ(first.at("owned"), true);
        EXPECT_EQ(s.requests[0].at("diskId").as_string(), n.node.site.cache.string());
        // The default answer allowed nothing, so being offered does not by itself remove a model
        // or send an event.
        EXPECT_EQ(text_of(s.reply), R"({"removed":0,"freedBytes":0})");
        EXPECT_EQ(s.count("worker:models_event"), 0u);
    }
}

TEST(EvictStale, RemovesWhatTheControllerAllows) {
    // The ids in allowed are what the controller answers; those in removed are the folders that
    // must be gone afterwards.
    struct Case {
        const char* name;
        cache::EvictionAdviceReply allowed;
        std::vector<std::string> removed;
    };
    // Each case has an organisation of its own ("@" in the ids): a removed
    // folder stays quiet in the process-wide in-use registry for a while.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"an id in other letter case", {{"ORG@/Old", std::nullopt}}, {"org@/old"}},
        {"the cached revision", {{"org@/old", kRev}}, {"org@/old"}},
        {"a revision not cached", {{"org@/old", std::string(40, 'f')}}, {}},
        {"not a candidate", {{"org@/fresh", std::nullopt}}, {}},
        {"two, one named twice",
         {{"org@/older", std::nullopt}, {"org@/older", std::nullopt}, {"org@/old", std::nullopt}},
         {"org@/older", "org@/old"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string org = fmt::format("evict{}", index++);
        // Turns a table id into the case's own one. In case 1, "org@/old" becomes "org1/old" and
        // then "evict1/old", while "ORG@/Old" becomes "EVICT1/Old", which still differs from the
        // folder's id in letter case alone.
        const auto named = [&](std::string id) {
            if (auto at = id.find('@'); at != std::string::npos) id.replace(at, 1, org.substr(5));
            if (id.starts_with("org")) id.replace(0, 3, "evict");
            if (id.starts_with("ORG")) id.replace(0, 3, "EVICT");
            return id;
        };
        cache::EvictionAdviceReply allowed = c.allowed;
        for (auto& a : allowed) a.hf_repo = named(a.hf_repo);
        std::vector<std::string> removed;
        for (const auto& id : c.removed) removed.push_back(named(id));
        SweepNode n;
        n.model(named("org@/old"), kCutoff - 100);
        n.model(named("org@/older"), kCutoff - 200);
        n.model(named("org@/fresh"), kCutoff + 100);
        std::uint64_t want_bytes = 0;
        // Sizes have to be measured before the sweep, since the folders are gone after it.
        for (const auto& id : removed) want_bytes += cache::dir_size_recursive(n.node.folder(id));
        const Swept s = n.sweep(R"({"modelsOlderThanDays":10})", [&](const bj::object&) { return allowed; });
        // The count comes from the distinct ids, so a model the controller names twice must be
        // counted, and its bytes added, once.
        EXPECT_EQ(text_of(s.reply), fmt::format(R"({{"removed":{},"freedBytes":{}}})", removed.size(), want_bytes))
            << c.name;
        for (const std::string& id : {named("org@/old"), named("org@/older"), named("org@/fresh")}) {
            const bool gone = std::find(removed.begin(), removed.end(), id) != removed.end();
            // Existence and removal must be opposites: a removed model takes its ownership lock
            // file with it, and a kept one keeps both.
            EXPECT_NE(fsys::exists(n.node.folder(id)), gone) << c.name << " " << id;
            EXPECT_NE(fsys::exists(cache::ownership_lock_path(n.node.folder(id))), gone) << c.name << " " << id;
        }
        // One event covers the whole sweep, even when two models went; a sweep that removed
        // nothing sends none.
        EXPECT_EQ(s.count("worker:models_event"), c.removed.empty() ? 0u : 1u) << c.name;
        if (!c.removed.empty()) {
            EXPECT_NE(s.log.find("evicted an unused model"), std::string::npos) << c.name;
        }
    }
}

TEST(EvictStale, MoreThan512StaleModelsOfferTheOldest512AndNeedThemAll) {
    SweepNode n;
    std::uint64_t total = 0;
    // The times rise by a second per model up to kCutoff - 481, so all 520 are stale and the
    // numbering runs from oldest to newest. The offer must therefore stop at m511 and leave out
    // the last eight.
    for (int i = 0; i < 520; ++i)
        total += cache::dir_size_recursive(n.model(fmt::format("org/m{:03}", i), kCutoff - 1000 + i));
    const Swept s = n.sweep(R"({"modelsOlderThanDays":10})");
    ASSERT_EQ(s.requests.size(), 1u);
    const auto offered = s.offered();
    ASSERT_EQ(offered.size(), 512u);
    EXPECT_EQ(offered.front(), "org/m000");
    EXPECT_EQ(offered.back(), "org/m511");
    // The needed space counts all 520 stale models, not just the 512 on offer, in units of 1024³
    // bytes.
    EXPECT_DOUBLE_EQ(s.requests[0].at("neededGb").as_double(), static_cast<double>(total) / (1024.0 * 1024 * 1024));
}

TEST(EvictStale, ImagesUnderTheProcessRuntimeAreLeftAlone) {
    SweepNode n;
    test::FakeDocker docker(n.sockets.path() / "docker.sock");
    docker.add_image({.id = "sha256:old", .repo_tags = std::vector<std::string>{"old:1"}, .created = 1});
    // Sets the address but leaves engine_runtime as it was, so use_docker() must not be called
    // here. The image is old enough to go, yet Docker must not receive a single request.
    n.node.site.env.set("DOCKER_HOST", docker.address());
    const Swept s = n.sweep(R"({"imagesOlderThanDays":10})");
    EXPECT_EQ(text_of(s.reply), R"({"removed":0,"freedBytes":0})");
    EXPECT_TRUE(docker.requests().empty());
}

// Last use is the newest marker over an image's tags, digests and aliased
// references, else its creation; an image goes through each of its tags and
// counts once Docker reports it deleted.
TEST(EvictStale, RemovesImagesUnusedSinceTheCutoff) {
    SweepNode n;
    test::FakeDocker docker(n.sockets.path() / "docker.sock");
    n.use_docker(docker);
    const auto image = [&](std::string id, std::vector<std::string> tags, std::int64_t created, std::int64_t size,
                           std::vector<std::string> digests = {}) {
        docker.add_image({.id = std::move(id),
                          .repo_tags = std::move(tags),
                          .repo_digests = std::move(digests),
                          .size = size,
                          .created = created});
    };
    // The sizes tell which images went: 100 (old) + 10 (edge) + 1000 (stale-marked) + 5000 (multi)
    // = 6110. Any other image being removed would change the sum.
    image("sha256:old", {"old:1"}, kCutoff - 1, 100);
    // An image last used exactly at the cut-off goes, whereas a model at the cut-off stays.
    image("sha256:edge", {"edge:1"}, kCutoff, 10);
    image("sha256:recent", {"recent:1"}, kCutoff + 1, 1);
    image("sha256:digest", {"digest:1"}, kCutoff - 1, 1, {"digest@sha256:aaaa"});
    n.mark("digest@sha256:aaaa", kCutoff + 50);
    image("sha256:aliased", {"aliased:1"}, kCutoff - 1, 1);
    // The alias file ties the reference to the image id, so a marker on lan/ref:7 counts as a use
    // of an image that does not carry that tag.
    test::write_text(image_alias_path(n.node.site.context->runtime_dir, "lan/ref:7"),
                     image_alias_json("lan/ref:7", "sha256:aliased"));
    n.mark("lan/ref:7", kCutoff + 50);
    // A marker outranks the creation time even when the image is newer: created after the cut-off,
    // marked before it, and so removed.
    image("sha256:stale-marked", {"marked:1"}, kCutoff + 500, 1000);
    n.mark("marked:1", kCutoff - 50);
    image("sha256:used", {"used:1"}, kCutoff - 1, 1);
    // A stopped container is enough to keep its image.
    docker.add_container(
        {.id = "c1", .names = {"/someone"}, .image = "sha256:used", .image_id = "sha256:used", .running = false});
    image("sha256:multi", {"multi:a", "multi:b"}, kCutoff - 1, 5000);
    // One tag has a marker and the other has none; the newest marker found is still 5 seconds too
    // old. The image has to lose both tags, but its 5000 bytes count once.
    n.mark("multi:b", kCutoff - 5);
    image("sha256:broken", {"broken:1"}, kCutoff - 1, 7);
    // The failed removal is logged and left out of the totals, and the reply is still a success.
    docker.set_reply("/images/broken:1",
                     test::FakeDockerReply{500, "application/json", R"({"message":"disk on fire"})"});
    // With no usable tag there is no name to remove it by, so the image stays although it is old
    // enough.
    image("sha256:unnamed", {"<none>:<none>"}, kCutoff - 1, 3);

    const Swept s = n.sweep(R"({"imagesOlderThanDays":10})");
    EXPECT_EQ(text_of(s.reply), R"({"removed":4,"freedBytes":6110})");
    std::vector<std::string> left;
    for (const auto& i : docker.images()) left.push_back(i.id);
    EXPECT_EQ(left, (std::vector<std::string>{"sha256:recent", "sha256:digest", "sha256:aliased", "sha256:used",
                                              "sha256:broken", "sha256:unnamed"}));
    EXPECT_NE(s.log.find("could not remove image"), std::string::npos);
    EXPECT_EQ(s.count("worker:images_event"), 1u);
}

TEST(EvictStale, DockerFailures) {
    struct Case {
        const char* name;
        std::function<void(test::FakeDocker&)> script;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"containers",
         [](test::FakeDocker& d) {
             // Just the container listing gets a 500; for other paths the handler gives no reply
             // of its own.
             d.set_handler([](const test::FakeDockerRequest& r) -> std::optional<test::FakeDockerReply> {
                 if (r.path.starts_with("/containers/json"))
                     return test::FakeDockerReply{500, "application/json", "{}"};
                 return std::nullopt;
             });
         },
         "cannot list containers for the age sweep — removing nothing"},
        {"images",
         [](test::FakeDocker& d) {
             d.set_reply("/images/json", test::FakeDockerReply{500, "application/json", "{}"});
         },
         "cannot list images for the age sweep"},
    };
    for (const auto& c : cases) {
        SweepNode n;
        test::FakeDocker docker(n.sockets.path() / "docker.sock");
        n.use_docker(docker);
        docker.add_image({.id = "sha256:old", .repo_tags = std::vector<std::string>{"old:1"}, .created = 1});
        c.script(docker);
        const Swept s = n.sweep(R"({"imagesOlderThanDays":10})");
        // A listing that Docker answers with an error ends in an ordinary reply with zeros and a
        // log line, unlike the unreachable socket below, which fails the command.
        EXPECT_EQ(text_of(s.reply), R"({"removed":0,"freedBytes":0})") << c.name;
        EXPECT_NE(s.log.find(c.log), std::string::npos) << c.name << ": " << s.log;
        EXPECT_EQ(docker.images().size(), 1u) << c.name;
    }

    // Unreachable: the image half fails the command; the census of the model
    // half fails it before anything is removed.
    for (const char* payload : {R"({"imagesOlderThanDays":10})", R"({"modelsOlderThanDays":10})"}) {
        SweepNode n;
        n.node.site.context->engine_runtime = &test_support::docker_kind;
        // Nothing listens at this path, so connecting fails before any request can be answered.
        n.node.site.env.set("DOCKER_HOST", "unix://" + (n.sockets.path() / "absent.sock").string());
        n.model("org/old", kCutoff - 100);
        // The answer would allow the removal, so the folder's survival and the empty request list
        // together show that the sweep stopped before asking.
        const Swept s = n.sweep(payload, [](const bj::object&) {
            return cache::EvictionAdviceReply{{"org/old", std::nullopt}};
        });
        EXPECT_TRUE(text_of(s.reply).starts_with("docker socket unavailable: ")) << text_of(s.reply);
        EXPECT_TRUE(s.requests.empty());
        EXPECT_TRUE(fsys::exists(n.node.folder("org/old")));
    }
}

}  // namespace
}  // namespace corvane::staging
