/*
 * Runs the eviction step against real cache folders on disk and checks what is offered to the
 * controller, what is removed and what is reported. A test adds folders of known size and age,
 * then run() takes a baseline inventory, spawns the eviction and acts as the controller by
 * draining the outbound queue and delivering advice. Messages and log text are gathered in an
 * Outcome for the assertions. The amount asked for is what is used plus what is needed, less the
 * budget, or the shortage against a free-space floor if that is larger. The floor cases need a
 * disk of known size, so the last test starts this binary again in a mount namespace of its own.
 */
#include "modules/staging/make_room.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/cache/eviction_advice.h"
#include "modules/cache/hub.h"
#include "modules/cache/in_use.h"
#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Sizes are scaled down 1024 times: one "GB" of a case is one MiB on disk,
// held by sparse files, so the byte arithmetic is the real one.
constexpr std::uint64_t kUnit = 1024 * 1024;
// One MiB expressed in GiB. It is a power of two, so whole units convert without rounding: 40
// units are exactly 0.0390625.
constexpr double kUnitGb = 1.0 / 1024.0;

// Forty characters is the length of a Git commit hash in hex, the form in which the hub names its
// snapshots.
std::string revision_of(char c) { return std::string(40, c); }

// The modification time is what the eviction reads as last use, so it decides the order of the
// offers.
struct Model {
    std::string id;
    std::uint64_t units = 0;
    bool owned = true;
    std::int64_t mtime = 1'600'000'000;
    char revision = 'a';
};

struct Outcome {
    // The advice requests' payloads, in order.
    std::vector<bj::object> requests;
    // Everything else that was queued.
    std::vector<WsMessage> others;
    std::string log;

    // Reads just the first request and keeps its order, so a test can compare both which models
    // were offered and in what sequence.
    std::vector<std::string> offered() const {
        std::vector<std::string> ids;
        if (requests.empty()) return ids;
        for (const auto& c : requests[0].at("candidates").as_array()) ids.emplace_back(c.at("hfRepo").as_string());
        return ids;
    }
    std::size_t models_events() const {
        std::size_t n = 0;
        for (const auto& m : others) n += m.type == "worker:models_event";
        return n;
    }
    bool logged(std::string_view text) const { return log.find(text) != std::string::npos; }
};

using Answer = std::function<cache::EvictionAdviceReply(const bj::object& request)>;

// Lets a lambda return a braced list of models, which has no type of its own, as an advice reply.
cache::EvictionAdviceReply allow(std::vector<EvictionAllowedModel> models) { return models; }

// A primary cache root with hub repositories and a manifest holding the
// eviction policy; the controller is a reader of the outbound queue.
class MakeRoom : public testing::Test {
protected:
    // The code under test finds its cache and manifest through the environment. The two unset
    // variables could otherwise carry settings of the host into the test. The root is stored first
    // because hub() and folder() are derived from it, while the manifest stays in the temporary
    // directory even when the root is on another mount.
    void use_root(const stdfs::path& root) {
        root_ = root;
        env.set("CRVN_CACHE_HOST_PATH", root_.string());
        env.set("CRVN_MANIFEST_PATH", manifest_path().string());
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        set_policy(false, std::nullopt);
    }
    void SetUp() override { use_root(dir.path() / "cache"); }

    stdfs::path manifest_path() const { return dir.path() / "manifest.json"; }
    stdfs::path hub() const { return root_ / "hub"; }
    stdfs::path folder(std::string_view id) const { return hub() / cache::hf_repo_folder_name(id); }

    // Rewrites the whole manifest, so a call replaces both settings. A missing floor is written as
    // JSON null, not as 0.
    void set_policy(bool allow_unmanaged, std::optional<double> floor_gb) {
        test::write_text(manifest_path(),
                         fmt::format(R"({{"image":"i","dataRoot":"/d","eviction":{{"allowUnmanaged":{},)"
                                     R"("freeSpaceFloorGb":{}}}}})",
                                     allow_unmanaged, floor_gb ? fmt::format("{}", *floor_gb) : "null"));
    }

    // refs/main, one sparse weight file in the snapshot making the folder's
    // size exactly its units, the lock when owned, and the folder's
    // modification time set last.
    void add(const Model& m) { add_folder(cache::hf_repo_folder_name(m.id), m); }
    // Takes the directory name separately from the model, so that tests can create names that do
    // not come from a repository id, such as staging areas.
    void add_folder(const std::string& name, const Model& m) {
        const stdfs::path f = hub() / name;
        const std::string revision = revision_of(m.revision);
        stdfs::create_directories(f / "snapshots" / revision);
        test::write_text(f / "refs" / "main", revision);
        const stdfs::path weight = f / "snapshots" / revision / "model.safetensors";
        const int fd = ::open(weight.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The subtraction below is unsigned, so a model of 0 units would wrap round to a huge file
        // size.
        ASSERT_GE(m.units * kUnit, revision.size());
        // The 40 bytes of refs/main count towards the folder too. For 5 units the weight file gets
        // 5,242,880 − 40 = 5,242,840 bytes, and the folder comes to exactly 5 MiB. Extending by
        // truncation allocates no data blocks.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(m.units * kUnit - revision.size())), 0);
        ::close(fd);
        if (m.owned) {
            ASSERT_TRUE(cache::write_ownership_lock_blocking(
                f, cache::ownership_lock_contents(m.id, revision, "node-1", "upstream")));
        }
        // Creating entries in the folder updates its modification time, so setting it any earlier
        // would lose the chosen age.
        const timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    }

    // Runs one eviction to its end while answering it. The eviction waits for advice that this
    // same function has to deliver, so it is spawned as a task and the queue is polled from the
    // test's thread.
    Outcome run(MakeRoomRequest request, const Answer& answer) {
        auto [tx, rx] = make_outbound_queue(64);
        auto c = std::make_shared<ModuleContext>();
        c->worker_id = "node-1";
        c->manifest_path = manifest_path();
        c->outbound = std::move(tx);
        c->clock = &clock;
        c->executor = test::test_runtime().executor();
        std::shared_ptr<const ModuleContext> context = std::move(c);
        // The baseline the models event diffs against.
        test::run(cache::inventory_scan_serialized(cache::model_cache_paths_current(manifest_path(), false)));

        // The root is filled in here, so the cases can leave it out of their requests.
        request.cache_root = root_;
        Outcome out;
        // Capturing starts after the baseline scan, which keeps that scan's own lines out of the
        // log the assertions search.
        test::LogCapture log;
        auto task = rt::spawn(context->executor, make_room_for_model(std::move(request), context));
        // The limit uses real time because the manual clock stands still unless a test moves it.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        // Handles one message. An advice request is answered by its id and recorded, and anything
        // else is kept for the test to inspect.
        auto take = [&] {
            auto message = test::run(rx.recv());
            if (message->type != cache::kEvictionAdviceRequestType) {
                out.others.push_back(std::move(*message));
                return;
            }
            bj::object payload = message->payload.as_object();
            // Delivery has to report success, which proves that the eviction was still waiting
            // under this id.
            EXPECT_TRUE(
                cache::eviction_advice_deliver(std::string(payload.at("requestId").as_string()), answer(payload)));
            out.requests.push_back(std::move(payload));
        };
        // Polling instead of blocking on the queue matters for the cases that send nothing: a
        // blocking read would hang there.
        while (!task.is_finished()) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "making room did not end";
                // Lets a request that was never answered time out.
                clock.advance(cache::kEvictionAdviceTimeout);
                break;
            }
            if (rx.size() > 0)
                take();
            else
                std::this_thread::sleep_for(1ms);
        }
        // A message can be queued between the last look at the queue and the end of the task, so
        // the queue is drained once more after the join. Without that the models event could be
        // missed.
        EXPECT_TRUE(test::run(task.join()));
        while (rx.size() > 0) take();
        out.log = log.take();
        return out;
    }

    // The budget is given in GB and the need in bytes. Taking both in units lets a case be checked
    // with whole numbers.
    MakeRoomRequest budget(double units, std::uint64_t needed_units, std::vector<std::string> census = {}) {
        MakeRoomRequest r;
        r.budget_gb = units * kUnitGb;
        r.needed_bytes = needed_units * kUnit;
        r.census = std::move(census);
        return r;
    }

    // Requires both the folder and the lock beside it to have disappeared. The links are not
    // followed, so a dangling symbolic link still counts as present.
    bool gone(std::string_view id) const {
        return !stdfs::exists(stdfs::symlink_status(folder(id))) &&
               !stdfs::exists(stdfs::symlink_status(cache::ownership_lock_path(folder(id))));
    }

    // Declared first and so destroyed last: the directory outlives the other members that refer to
    // paths inside it.
    test::TempDir dir;
    test::ScopedEnv env;
    rt::ManualClock clock;
    stdfs::path root_;
};

TEST_F(MakeRoom, OffersTheOldestRemovableModelsAndAsksForTheDeficit) {
    // The newer model is added first and also sorts first by name, so the order of the offers can
    // come only from the modification times.
    add({"org/new", 55, true, 1'600'000'200, 'b'});
    add({"org/old", 40, true, 1'600'000'100, 'c'});
    const auto out = run(budget(100, 10), [](const bj::object&) { return allow({}); });
    ASSERT_EQ(out.requests.size(), 1u);
    const auto& request = out.requests[0];
    EXPECT_EQ(request.at("diskId"), bj::value(root_.string()));
    // 55 + 40 used and 10 needed make 105, which is 5 over the budget of 100.
    EXPECT_DOUBLE_EQ(request.at("neededGb").as_double(), 5 * kUnitGb);
    EXPECT_EQ(
        json::to_compact(request.at("candidates")),
        fmt::format(R"([{{"hfRepo":"org/old","revision":"{}","sizeGb":{},"lastUsedAt":1600000100.0,"owned":true}},)"
                    R"({{"hfRepo":"org/new","revision":"{}","sizeGb":{},"lastUsedAt":1600000200.0,"owned":true}}])",
                    revision_of('c'), json::to_compact(bj::value(40 * kUnitGb)), revision_of('b'),
                    json::to_compact(bj::value(55 * kUnitGb))));
    // Nothing allowed: nothing removed, no event, the shortfall said.
    EXPECT_EQ(out.models_events(), 0u);
    // A request was answered but nothing was freed, so the 5 units are still missing and this has
    // to be logged.
    EXPECT_TRUE(out.logged(kEvictionShortfallLog)) << out.log;
    EXPECT_FALSE(out.logged(kEvictedLog));
    EXPECT_TRUE(stdfs::exists(folder("org/old")));
    EXPECT_TRUE(stdfs::exists(folder("org/new")));
}

// The controller's order overrides age. In the first case the newer model b is named first, and
// its 20 units cover the 12 that are missing, so the older a stays. In the third case a frees
// exactly 12, which shows that meeting the deficit to the byte is enough.
TEST_F(MakeRoom, EvictsInTheControllersOrderUntilTheDeficitIsCovered) {
    struct Case {
        const char* name;
        std::vector<EvictionAllowedModel> allowed;
        std::vector<std::string> evicted;
        bool shortfall;
    };
    // Each case has repositories of its own: an evicted folder stays busy
    // for the in-use registry's quiet period.
    const Case cases[] = {
        {"the first allowed model covers the deficit: the second is not looked at",
         {{"c0/b", std::nullopt}, {"c0/a", std::nullopt}},
         {"c0/b"},
         false},
        {"a revision other than the cached one is passed over",
         {{"c1/a", revision_of('f')}, {"c1/b", revision_of('b')}},
         {"c1/b"},
         false},
        {"a model the controller names twice is removed once",
         {{"c2/a", std::nullopt}, {"c2/a", revision_of('a')}},
         {"c2/a"},
         false},
        {"names not offered are never removed", {{"c3/unknown", std::nullopt}, {"c3", std::nullopt}}, {}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Models that survive a case would count as used in the next one. The 12 units left of
        // c0/a, for example, would raise the next deficit from 12 to 24.
        stdfs::remove_all(hub());
        const std::string a = fmt::format("c{}/a", i);
        const std::string b = fmt::format("c{}/b", i);
        // 12 + 20 used, 10 needed, budget 30: 12 short.
        add({a, 12, true, 1'600'000'001, 'a'});
        add({b, 20, true, 1'600'000'002, 'b'});
        const auto allowed = c.allowed;
        const auto out = run(budget(30, 10), [&](const bj::object&) { return allowed; });
        ASSERT_EQ(out.requests.size(), 1u);
        EXPECT_EQ(out.offered(), (std::vector<std::string>{a, b}));
        // 12 + 20 + 10 − 30 = 12. The amount is the same in the four cases because they differ
        // only in the answer.
        EXPECT_DOUBLE_EQ(out.requests[0].at("neededGb").as_double(), 12 * kUnitGb);
        for (const std::string& id : {a, b}) {
            const bool evicted = std::find(c.evicted.begin(), c.evicted.end(), id) != c.evicted.end();
            EXPECT_EQ(gone(id), evicted) << id;
            EXPECT_EQ(out.logged(fmt::format("model={}", id)), evicted) << out.log;
        }
        EXPECT_EQ(out.logged(kEvictionShortfallLog), c.shortfall) << out.log;
        // No removal means no change against the baseline inventory, so no event may be sent.
        if (c.evicted.empty()) {
            EXPECT_EQ(out.models_events(), 0u);
            continue;
        }
        ASSERT_EQ(out.models_events(), 1u);
        const auto& event = out.others.back().payload;
        EXPECT_EQ(event.at("reason"), "evicted");
        ASSERT_EQ(event.at("removed").as_array().size(), c.evicted.size());
        // The event comes from comparing a new inventory with the baseline taken in run(), so it
        // names the model that really went.
        EXPECT_EQ(event.at("removed").as_array()[0].at("hfRepo"), bj::value(c.evicted[0]));
    }
}

TEST_F(MakeRoom, NeverOffersWhatIsInUseReferencedOrUnowned) {
    add({"org/running", 5, true, 1'600'000'001});
    add({"org/by-folder", 5, true, 1'600'000'002});
    add({"org/staging", 5, true, 1'600'000'003});
    add({"org/unowned", 5, false, 1'600'000'004});
    add({"org/free", 5, true, 1'600'000'005});
    // Staging areas of a transfer count as used but are never offered.
    add_folder("models--org--free.staging-tmp", {"org/free.staging-tmp", 5, false, 1'600'000'000});
    add_folder("models--org--unowned.staging-tmp-" + revision_of('a'), {"x", 5, false, 1'600'000'000});
    // The first command line mentions the repository id, the second just the folder name. Either
    // one is enough to mark a model as in use.
    const std::vector<std::string> census = {"vllm serve org/running --port 8001",
                                             "/models/hub/models--org--by-folder/snapshots/x"};
    // The model being staged is held for the whole staging.
    auto staging = cache::cache_in_use_acquire("org/staging");
    // The controller allows even models that were not offered to it. They have to survive, because
    // its answer can only choose among the offers.
    auto everything = [](const bj::object&) {
        return allow({{"org/running", std::nullopt},
                      {"org/by-folder", std::nullopt},
                      {"org/staging", std::nullopt},
                      {"org/unowned", std::nullopt},
                      {"org/free", std::nullopt}});
    };
    // Budget 1, 35 used: the deficit outgrows whatever is offered.
    auto out = run(budget(1, 0, census), everything);
    EXPECT_EQ(out.offered(), std::vector<std::string>{"org/free"});
    for (const char* id : {"org/running", "org/by-folder", "org/staging", "org/unowned"}) EXPECT_FALSE(gone(id)) << id;
    EXPECT_TRUE(gone("org/free"));
    EXPECT_TRUE(out.logged(kEvictionShortfallLog));

    // allowUnmanaged offers the unowned folder as not owned; the ownership
    // locks beside the folders, which share their prefix, are no models.
    set_policy(true, std::nullopt);
    // org/free went in the first run, and the running, referenced and held models are still
    // excluded, so the unowned one is the sole candidate. The same staging handle covers both
    // runs.
    out = run(budget(1, 0, census), [](const bj::object&) { return allow({}); });
    EXPECT_EQ(out.offered(), std::vector<std::string>{"org/unowned"});
    EXPECT_EQ(out.requests[0].at("candidates").as_array()[0].at("owned"), false);
    // Released after the second run, since letting go earlier would make org/staging a candidate
    // there.
    cache::cache_in_use_release(std::move(staging));
}

TEST_F(MakeRoom, OffersAtMostTheOldest512ThatNameARepository) {
    // Listed first and oldest, but no repository id can be read from it.
    add_folder("models--", {"", 3, true, 1'500'000'000});
    // 7 and 515 share no factor, so i * 7 % 515 yields each offset from 0 to 514 once, in a
    // shuffled order. The ages are distinct and do not follow the names.
    for (int i = 0; i < 515; ++i) add({fmt::format("org/m{:03}", i), 1, true, 1'600'000'000 + (i * 7) % 515});
    const auto out = run(budget(1, 0), [](const bj::object&) { return allow({}); });
    ASSERT_EQ(out.requests.size(), 1u);
    // The id-less folder still counts as used.
    EXPECT_DOUBLE_EQ(out.requests[0].at("neededGb").as_double(), 517 * kUnitGb);
    const auto& candidates = out.requests[0].at("candidates").as_array();
    ASSERT_EQ(candidates.size(), kEvictionMaxCandidates);
    std::int64_t last = 0;
    for (const auto& c : candidates) {
        const auto at = static_cast<std::int64_t>(c.at("lastUsedAt").as_double());
        EXPECT_GE(at, last);
        // The 512 oldest have offsets 0 to 511. The models at 512, 513 and 514 are the newest and
        // have to be the ones cut off.
        EXPECT_LT(at, 1'600'000'512);
        last = at;
    }
}

// The answer would allow org/a, so a request sent by mistake would also show as a missing folder.
// Nothing is removed, so one model serves the three cases.
TEST_F(MakeRoom, AsksNothingWithoutALimitOrWithoutADeficit) {
    add({"org/a", 50, true});
    struct Case {
        const char* name;
        std::optional<double> budget_units;
        std::uint64_t needed_units;
    };
    // In the last case 50 used and 50 needed equal the budget of 100 exactly, and a deficit of
    // zero asks for nothing.
    const Case cases[] = {
        {"no budget and no floor", std::nullopt, 1000},
        {"a zero budget is no budget", 0.0, 1000},
        {"room within the budget", 100.0, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeRoomRequest r;
        // An absent budget leaves the field unset, which keeps it distinct from the case with an
        // explicit 0.
        if (c.budget_units) r.budget_gb = *c.budget_units * kUnitGb;
        r.needed_bytes = c.needed_units * kUnit;
        const auto out = run(r, [](const bj::object&) { return allow({{"org/a", std::nullopt}}); });
        EXPECT_TRUE(out.requests.empty());
        EXPECT_TRUE(out.others.empty());
        EXPECT_FALSE(out.logged(kEvictionShortfallLog));
        EXPECT_FALSE(gone("org/a"));
    }
}

// Works on plain strings, without folders or a fixture. The first model is found by its folder
// name in a path, the second by its repository id.
TEST(HubDirReferencedByAny, MatchesTheFolderNameOrTheRepositoryId) {
    const std::vector<std::string> census = {"python -m vllm --model /c/hub/models--org--a/snapshots/1",
                                             "sglang --model-path org/b"};
    EXPECT_TRUE(hub_dir_referenced_by_any("models--org--a", "org/a", census));
    EXPECT_TRUE(hub_dir_referenced_by_any("models--org--b", "org/b", census));
    EXPECT_FALSE(hub_dir_referenced_by_any("models--org--c", "org/c", census));
    EXPECT_FALSE(hub_dir_referenced_by_any("models--org--a", "org/a", {}));
    // An empty needle is no reference, or every folder would look in use.
    EXPECT_FALSE(hub_dir_referenced_by_any("", "", census));
}

// The floor depends on the free space of the cache's file system, so these
// cases run on a small tmpfs, mounted inside a private mount namespace that a
// re-run of this binary under `unshare -m` provides.
constexpr const char* kPrivateMountsVar = "CORVANE_TEST_PRIVATE_MOUNTS";

// Puts the cache on a 40 MiB tmpfs, so the free space is known. The disabled test names and the
// environment check together keep these mounts out of an ordinary run.
class MakeRoomOnSmallDisk : public MakeRoom {
protected:
    void SetUp() override {
        if (std::getenv(kPrivateMountsVar) == nullptr) GTEST_SKIP() << "runs only inside its own mount namespace";
        // Set after the skip, so TearDown, which also runs for a skipped test, can tell from an
        // empty path that there is nothing to unmount.
        disk_ = dir.path() / "disk";
        stdfs::create_directories(disk_);
        ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=40m"), 0) << std::strerror(errno);
        // Called after the mount, since files written to the directory earlier would be hidden
        // beneath it. This replaces the base class's SetUp, which would pick the ordinary root.
        use_root(disk_ / "cache");
    }
    void TearDown() override {
        // A lazy unmount detaches the disk even if something on it is still open, and it has to
        // happen before the temporary directory is deleted.
        if (!disk_.empty()) ::umount2(disk_.c_str(), MNT_DETACH);
    }
    // Blocks available to unprivileged users times the fragment size, which is the unit statvfs
    // counts them in.
    std::uint64_t available() const {
        struct statvfs st {};
        EXPECT_EQ(::statvfs(disk_.c_str(), &st), 0);
        return st.f_bavail * st.f_frsize;
    }

    stdfs::path disk_;
};

TEST_F(MakeRoomOnSmallDisk, DISABLED_TheFloorAsksForRoom) {
    // Sparse: 30 units counted as used while the disk stays nearly empty.
    add({"org/a", 30, true, 1'600'000'001});
    set_policy(false, 50 * kUnitGb);
    // Measured after the folders exist, because their small files and directories take up pages of
    // the tmpfs too.
    const std::uint64_t free_bytes = available();
    // Confirms that the mount has the requested size and that the 30 units of weights really take
    // no space.
    ASSERT_LE(free_bytes, 40 * kUnit);
    ASSERT_GT(free_bytes, 39 * kUnit);

    // No budget: the floor alone asks, for floor − available.
    MakeRoomRequest floor_only;
    auto out = run(floor_only, [](const bj::object&) { return allow({}); });
    ASSERT_EQ(out.requests.size(), 1u);
    // The floor of 50 units is larger than the whole disk, so it cannot be met. With 39 to 40
    // units free, the request is for 10 to 11.
    EXPECT_DOUBLE_EQ(out.requests[0].at("neededGb").as_double(),
                     static_cast<double>(50 * kUnit - free_bytes) / (1024.0 * 1024.0 * 1024.0));
    EXPECT_TRUE(out.logged(kEvictionShortfallLog));

    // With a budget that has room, the floor's larger deficit is asked for,
    // and the allowed model is removed.
    out = run(budget(100, 10), [](const bj::object&) { return allow({{"org/a", std::nullopt}}); });
    ASSERT_EQ(out.requests.size(), 1u);
    // The budget has room, since 30 + 10 is below 100. The floor must still hold after the 10
    // needed units arrive, so the request is 60 less the free space, between 20 and 21 units.
    EXPECT_DOUBLE_EQ(out.requests[0].at("neededGb").as_double(),
                     static_cast<double>(60 * kUnit - free_bytes) / (1024.0 * 1024.0 * 1024.0));
    EXPECT_TRUE(gone("org/a"));
    EXPECT_EQ(out.models_events(), 1u);
    // The 30 units of org/a cover that request by their counted size, although deleting a sparse
    // file hardly changes the free space.
    EXPECT_FALSE(out.logged(kEvictionShortfallLog)) << out.log;
}

// 8 + 8 used against a budget of 10 leaves 6 to free. The failed model must not be credited with
// its 8 units, or the eviction would stop before reaching the next one.
TEST_F(MakeRoomOnSmallDisk, DISABLED_AFailedRemovalIsLoggedAndTheNextAllowedModelGoes) {
    add({"org/stuck", 8, true, 1'600'000'001});
    add({"org/next", 8, true, 1'600'000'002});
    // A read-only mount of the folder onto itself: its tree cannot be removed.
    const auto stuck = folder("org/stuck");
    ASSERT_EQ(::mount(stuck.c_str(), stuck.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Linux ignores the read-only flag when a bind mount is first made, so a second call has to
    // remount it.
    ASSERT_EQ(::mount(nullptr, stuck.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const auto out = run(budget(10, 0), [](const bj::object&) {
        return allow({{"org/stuck", std::nullopt}, {"org/next", std::nullopt}});
    });
    ::umount2(stuck.c_str(), MNT_DETACH);
    EXPECT_TRUE(out.logged(kEvictFailedLog)) << out.log;
    EXPECT_TRUE(out.logged("model=org/stuck")) << out.log;
    EXPECT_TRUE(stdfs::exists(stuck));
    // The lock lies beside the folder, outside the read-only mount, so it could have been deleted.
    // It has to stay as long as the model does.
    EXPECT_TRUE(cache::has_ownership_lock(stuck));
    EXPECT_TRUE(gone("org/next"));
    EXPECT_EQ(out.models_events(), 1u);
    EXPECT_FALSE(out.logged(kEvictionShortfallLog)) << out.log;
}

// Starts this binary again under unshare, where the mounts stay invisible to the host. The filter
// selects just the small-disk tests, so the child does not start a child of its own.
TEST(MakeRoomFloor, RunsOnASmallTmpfsInAPrivateMountNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    // The link is resolved here because /proc/self/exe, passed on as it stands, would refer to
    // unshare by the time it is opened.
    const auto self = stdfs::read_symlink("/proc/self/exe");
    test::ProcessOptions options;
    options.env[kPrivateMountsVar] = "1";
    const auto result = test::run_process({"/usr/bin/unshare", "-m", self.string(),
                                           "--gtest_filter=MakeRoomOnSmallDisk.*", "--gtest_also_run_disabled_tests"},
                                          options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // The exit code is also 0 when tests are skipped or the filter matches none, so the number
    // passed is checked as well. Adding a test to the small-disk fixture means changing the 2.
    EXPECT_NE(result.out.find("[  PASSED  ] 2 tests"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace corvane::staging
