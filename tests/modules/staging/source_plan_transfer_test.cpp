// Staging from a per-file source plan with the real file fetch against
// loopback range servers: an empty file, an operator's cancel midway
// followed by a restage that fetches only what is missing, and a shared
// target, where other nodes write the hub: links they plant lead nowhere,
// and each node stages in a folder of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "fixtures/range_server.h"
#include "fixtures/seed_site.h"
#include "fixtures/tree_listing.h"
#include "modules/cache/hub.h"
#include "modules/staging/source_plan.h"
#include "modules/staging/stage_operation.h"

namespace corvane::staging {
namespace {

namespace fsys = std::filesystem;
using args_map::ModelFileIntegrity;
using args_map::ModelSourcePlanFile;
using args_map::PeerSource;
using args_map::UpstreamSource;
using namespace std::chrono_literals;

// Runs stage_from_source_plan to its end against loopback servers and checks three things: the
// returned label or error text, the files on disk, and the servers' request logs. A plan's sizes
// and digests are computed from the same strings the servers hand out, so a plan and its source
// agree by construction. Node stages into a cache of its own, in a folder named by the revision;
// SharedNode stages into the origin's hub, where the folder name also carries the node id. Tests
// that need a download in flight queue a stall first, stage on a second thread, poll until the
// server reports the stall, then cancel and join before releasing it.
const std::string kRepo = "org/model";
const std::string kFolder = "models--org--model";
const std::string kRev = "89abcdef0123456789abcdef0123456789abcdef";

// Size and digest both come from content, so an entry is valid for whatever string the test serves
// under its URL. Empty content gives size 0 and the digest of zero bytes, which is still a
// complete integrity record.
ModelSourcePlanFile planned(const std::string& path, const std::string& content,
                            std::vector<args_map::ModelSourceRef> sources) {
    ModelSourcePlanFile f;
    f.rel_path = path;
    f.size_bytes = content.size();
    f.integrity = {ModelFileIntegrity::Algorithm::Sha256, sha256_hex(content)};
    f.sources = std::move(sources);
    return f;
}

// The members initialise in declaration order and each path is built from the one above it: site,
// then hub, then repo_dir and staging. Moving site below them would read it before it exists. The
// constructor passes null where SharedNode passes its path origin.
struct Node {
    test::SeedSite site;
    fsys::path hub = site.cache / "hub";
    fsys::path repo_dir = hub / kFolder;
    fsys::path staging = hub / ".staging-tmp" / kFolder / kRev;
    Node() { site.configure(nullptr); }

    // The revision must be set, because a per-file plan is refused without an exact one, and it
    // also names both the staging and the snapshot folder. The operation stays unset here; a test
    // that wants to cancel adds its own.
    StageModelRequest request(std::vector<ModelSourcePlanFile> files) const {
        StageModelRequest r;
        r.model.hf_repo = kRepo;
        r.model.source = "huggingface";
        r.model.downloadable = true;
        r.model.revision = kRev;
        r.source_plan = args_map::ModelSourcePlan{std::move(files)};
        r.context = site.context;
        return r;
    }
    // Blocks the calling thread until staging ends, so a test that must act in the meantime calls
    // it from a second thread. Success carries a source label such as "peer", failure the full
    // error text.
    std::expected<std::string, std::string> stage(const StageModelRequest& r) const {
        return test::run(stage_from_source_plan(r, hub, repo_dir));
    }
    std::string published(const std::string& path) const {
        return test::read_text(repo_dir / "snapshots" / kRev / path);
    }
};

// Counts by exact target and includes requests that stalled or were cut off, so a file tried in
// two attempts counts as 2.
std::size_t requests_for(const test::RangeServer& server, const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
        if (r.target == target) ++n;
    return n;
}

TEST(SourcePlanTransfer, AnEmptyFileStagesBesideDownloadedOnes) {
    test::RangeServer peer;
    test::RangeServer upstream;
    const std::string weights(300000, 'w');
    // Peers get every byte but letters and digits percent-encoded.
    peer.add_file("/m/w%2Ebin", weights);
    // The empty file has its own server, which keeps the peer's request log to the weights alone.
    upstream.add_file("/empty.txt", "");
    Node node;
    const auto staged = node.stage(node.request({
        planned("sub/empty.txt", "", {UpstreamSource{upstream.url("/empty.txt")}}),
        planned("w.bin", weights, {PeerSource{peer.url("/m/"), "g", std::nullopt}}),
    }));
    ASSERT_TRUE(staged) << staged.error();
    // One label stands for the whole plan even though its two files name different kinds of
    // source. Here the file that has bytes comes from the peer, and so does the label.
    EXPECT_EQ(*staged, "peer");
    EXPECT_EQ(node.published("sub/empty.txt"), "");
    EXPECT_EQ(node.published("w.bin"), weights);
    EXPECT_EQ(test::read_text(node.repo_dir / "refs" / "main"), kRev);
    // The second field of PeerSource is the grant, and it travels as a bearer token with the very
    // first request.
    EXPECT_EQ(peer.requests().front().header("authorization"), "Bearer g");
}

TEST(SourcePlanTransfer, ACancelMidwayEndsWrappedAndTheRestageFetchesOnlyWhatIsMissing) {
    test::RangeServer server;
    const std::string a(200000, 'a');
    const std::string b(300000, 'b');
    const std::string c(400000, 'c');
    // Only the first element spells out the pair type; the braces after it convert to that type.
    // Pointers spare copies of the large strings.
    for (const auto& [path, content] : {std::pair{"/a.bin", &a}, {"/b.bin", &b}, {"/c.bin", &c}})
        server.add_file(path, *content);
    // A pushed behaviour is used up by one request to its path, so it must be queued before
    // staging starts. The first attempt hangs on b.bin and c.bin after the response head; the
    // restage asks again and is served in full.
    server.push("/b.bin", {.stall_after_head = true});
    server.push("/c.bin", {.stall_after_head = true});
    Node node;
    // Both attempts use this one plan, so what the first leaves in staging still matches the sizes
    // and digests the second expects.
    const std::vector<ModelSourcePlanFile> files = {
        planned("a.bin", a, {UpstreamSource{server.url("/a.bin")}}),
        planned("b.bin", b, {UpstreamSource{server.url("/b.bin")}}),
        planned("c.bin", c, {UpstreamSource{server.url("/c.bin")}}),
    };

    auto op = stage_operation_new(kRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
    auto first = node.request(files);
    first.operation = op;
    // The outer optional tells "stage never returned" from "stage returned an error". Only the
    // thread writes it and the test reads it after join, so it needs no lock.
    std::optional<std::expected<std::string, std::string>> outcome;
    std::thread staging([&] { outcome = node.stage(first); });
    // The finished file lands in staging while the other two hang.
    for (int i = 0; i < 3000 && !(server.stalled() == 2 && fsys::exists(node.staging / "a.bin") &&
                                  fsys::file_size(node.staging / "a.bin") == a.size());
         ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.stalled(), 2u);
    // The cancel has to come before the join: two downloads are hanging, and the stalls are
    // released only further down.
    stage_operation_cancel(*op);
    staging.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(),
              "Model \"org/model\" immutable source plan failed: Model transfer cancelled by the operator");
    EXPECT_TRUE(fsys::exists(node.staging / "a.bin")) << "staging is kept for the next attempt";
    // Publication waits for the whole plan, so even the finished a.bin is not visible under
    // snapshots.
    EXPECT_FALSE(fsys::exists(node.repo_dir / "snapshots"));
    // Released only after the first attempt has ended, so the late bytes cannot complete it and
    // blur what the restage has to fetch.
    server.release_stalls();

    auto second = node.request(files);
    // A new operation, because the first one has already been cancelled.
    second.operation = stage_operation_new(kRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
    second.operation_id = "op-2";
    const auto staged = node.stage(second);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(node.published("a.bin"), a);
    EXPECT_EQ(node.published("b.bin"), b);
    EXPECT_EQ(node.published("c.bin"), c);
    EXPECT_EQ(requests_for(server, "/a.bin"), 1u) << "a finished file is only rehashed";
    // One stalled request from the first attempt and one from the restage.
    EXPECT_EQ(requests_for(server, "/b.bin"), 2u);
    EXPECT_EQ(requests_for(server, "/c.bin"), 2u);

    // The restage's progress counts a.bin as resumed from the start.
    std::uint64_t resumed = 0;
    // Byte counts grow from event to event, so the largest "resumed" value is the final one:
    // 200000, the size of a.bin. Events without an activity object or without sources are skipped.
    for (const auto& event : node.site.activity())
        if (const auto* activity = event.as_object().if_contains("activity"); activity && activity->is_object())
            if (const auto* sources = activity->as_object().if_contains("sources"))
                for (const auto& s : sources->as_array())
                    if (s.at("source") == "resumed")
                        resumed = std::max<std::uint64_t>(resumed, s.at("bytes").to_number<std::uint64_t>());
    EXPECT_EQ(resumed, a.size());
}

// --- A shared target ------------------------------------------------------------

// A node staging into the shared origin's hub (a temp dir here).
struct SharedNode {
    // Declared first because the paths below start from its temp dir. The outside folder sits next
    // to the origin, not in it, so its listing shows any write that escaped through a link.
    test::SeedSite site;
    fsys::path origin = site.dir.path() / "origin";
    fsys::path hub = origin / "hub";
    fsys::path repo_dir = hub / kFolder;
    fsys::path outside = site.dir.path() / "outside";
    // Only the origin itself is created. The hub is left to the staging, so one case can plant a
    // link in its place and another can check that a refused request never made it.
    SharedNode() {
        site.configure(test::SeedSite::path_origin(origin));
        fsys::create_directories(origin);
    }

    // Passing a context makes the request act as another node. Without one it uses the site's own,
    // whose id is node-7, as the link cases below rely on.
    StageModelRequest request(std::vector<ModelSourcePlanFile> files,
                              std::shared_ptr<const ModuleContext> context = nullptr) const {
        StageModelRequest r;
        r.model.hf_repo = kRepo;
        r.model.source = "huggingface";
        r.model.downloadable = true;
        r.model.revision = kRev;
        r.source_plan = args_map::ModelSourcePlan{std::move(files)};
        r.target_shared = true;
        r.context = context ? std::move(context) : site.context;
        return r;
    }
    std::expected<std::string, std::string> stage(const StageModelRequest& r) const {
        return test::run(stage_from_source_plan(r, hub, repo_dir));
    }
    fsys::path staging_of(const std::string& node_id) const {
        return hub / ".staging-tmp" / kFolder / (kRev + "." + node_id);
    }
    // Copies the site's context and changes only the id, so both nodes see the same manifest,
    // origin and queue.
    std::shared_ptr<const ModuleContext> node(const std::string& id) const {
        auto context = std::make_shared<ModuleContext>(*site.context);
        context->worker_id = id;
        return context;
    }
};

// Files of the planned names outside the origin, where a planted link points:
// none of them may be appended to, reset or removed.
void plant_victims(const fsys::path& outside) {
    // Each link must lead to an existing file if it is followed. A link at the model's staging
    // folder would resolve to the outside folder's "<rev>.node-7/w.bin", one at snapshots to
    // "<rev>/w.bin", and one at "sub" to plain "c.txt".
    for (const std::string& folder : {kRev, kRev + ".node-7"}) {
        test::write_text(outside / folder / "w.bin", "precious");
        test::write_text(outside / folder / "sub" / "c.txt", "precious");
    }
    test::write_text(outside / "w.bin", "precious");
    test::write_text(outside / "c.txt", "precious");
}

TEST(SourcePlanSharedTarget, LinksPlantedInTheOriginNeverMoveAByteOutsideIt) {
    test::RangeServer server;
    const std::string weights(300000, 'w');
    server.add_file("/w.bin", weights);
    server.add_file("/c.txt", "config");
    struct Case {
        const char* name;
        std::function<void(const SharedNode&)> plant;
        std::string error;  // empty: the staging succeeds
    };
    const std::vector<Case> cases = {
        {"a link at the model's staging folder",
         [](const SharedNode& n) {
             fsys::create_directories(n.hub / ".staging-tmp");
             fsys::create_directory_symlink(n.outside, n.hub / ".staging-tmp" / kFolder);
         },
         ""},
        {"a link at the staging area",
         [](const SharedNode& n) {
             fsys::create_directories(n.hub);
             fsys::create_directory_symlink(n.outside, n.hub / ".staging-tmp");
         },
         ""},
        {"a link at this node's staging directory",
         [](const SharedNode& n) {
             fsys::create_directories(n.staging_of("node-7").parent_path());
             // The target already holds a w.bin of 8 bytes, which would look like this node's own
             // partial download if the link were followed.
             fsys::create_directory_symlink(n.outside / (kRev + ".node-7"), n.staging_of("node-7"));
         },
         ""},
        {"a link at a file's folder in the staging directory",
         [](const SharedNode& n) {
             fsys::create_directories(n.staging_of("node-7"));
             fsys::create_directory_symlink(n.outside, n.staging_of("node-7") / "sub");
         },
         ""},
        {"a link at the hub",
         [](const SharedNode& n) { fsys::create_directory_symlink(n.outside, n.hub); },
         "Model \"org/model\" immutable source plan failed: create per-file staging directory: Too many levels of "
         "symbolic links (os error 40)"},
        {"a link at the repository's snapshots",
         [](const SharedNode& n) {
             fsys::create_directories(n.repo_dir);
             // The claim comes first so that publication passes the ownership check and gets as
             // far as the link at snapshots.
             ASSERT_TRUE(cache::write_ownership_lock_blocking(n.repo_dir, "{}"));
             fsys::create_directory_symlink(n.outside, n.repo_dir / "snapshots");
         },
         "Model \"org/model\" immutable source plan failed: inspect destination file w.bin before publication: Too "
         "many levels of symbolic links (os error 40)"},
    };
    // Every case gets a new node and temp dir, so no planted link carries over to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedNode node;
        plant_victims(node.outside);
        const auto before = test::tree_listing(node.outside);
        c.plant(node);
        const auto staged = node.stage(node.request({
            planned("w.bin", weights, {UpstreamSource{server.url("/w.bin")}}),
            planned("sub/c.txt", "config", {UpstreamSource{server.url("/c.txt")}}),
        }));
        // Compared before the branches below, whose failed assertions would end the test without
        // this check. It applies to refused stagings as much as to successful ones.
        EXPECT_EQ(test::tree_listing(node.outside), before);
        if (c.error.empty()) {
            ASSERT_TRUE(staged) << staged.error();
            EXPECT_EQ(test::read_text(node.repo_dir / "snapshots" / kRev / "w.bin"), weights);
            EXPECT_EQ(test::read_text(node.repo_dir / "snapshots" / kRev / "sub" / "c.txt"), "config");
            EXPECT_FALSE(fsys::exists(node.staging_of("node-7")));
        } else {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error(), c.error);
        }
    }
}

// Node 7's download hangs in its own staging folder while node 8 stages the
// same revision from start to end: node 8's files and its clean-up stay in
// its own folder, and node 7 finishes afterwards from the published copy.
TEST(SourcePlanSharedTarget, EachNodeStagesInItsOwnFolder) {
    test::RangeServer server;
    const std::string weights(300000, 'w');
    server.add_file("/w.bin", weights);
    // Node 7's request uses up this single stall, so node 8's request for the same path is served
    // in full while node 7 still hangs.
    server.push("/w.bin", {.stall_after_head = true});
    SharedNode node;
    // An earlier staging's claim, so both publications may write the folder.
    fsys::create_directories(node.hub);
    ASSERT_TRUE(cache::write_ownership_lock_blocking(node.repo_dir, "{}"));
    const std::vector<ModelSourcePlanFile> files = {planned("w.bin", weights, {UpstreamSource{server.url("/w.bin")}})};

    auto first = node.request(files, node.node("node-7"));
    first.operation = stage_operation_new(kRepo, TargetStorage::Shared, std::nullopt, std::nullopt);
    std::optional<std::expected<std::string, std::string>> outcome;
    std::thread staging([&] { outcome = node.stage(first); });
    // A failed check below still ends node 7's staging before the test does.
    struct Ender {
        // Declared after the thread and the outcome, so it is destroyed before them: destroying a
        // thread that is still joinable would end the process.
        std::thread& staging;
        StageOperation& operation;
        test::RangeServer& server;
        void end() {
            // After an explicit end() the thread is no longer joinable, which makes the
            // destructor's second call do nothing.
            if (!staging.joinable()) return;
            stage_operation_cancel(operation);
            staging.join();
            server.release_stalls();
        }
        ~Ender() { end(); }
    } ender{staging, *first.operation, server};
    for (int i = 0; i < 3000 && server.stalled() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.stalled(), 1u);
    ASSERT_TRUE(fsys::is_directory(node.staging_of("node-7")));

    const auto second = node.stage(node.request(files, node.node("node-8")));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(test::read_text(node.repo_dir / "snapshots" / kRev / "w.bin"), weights);
    EXPECT_FALSE(fsys::exists(node.staging_of("node-8"))) << "node 8 cleans up its own folder";
    EXPECT_TRUE(fsys::is_directory(node.staging_of("node-7"))) << "and only its own";
    // On a shared target the folder without a node id is not used at all.
    EXPECT_FALSE(fsys::exists(node.hub / ".staging-tmp" / kFolder / kRev));

    ender.end();
    ASSERT_TRUE(outcome);
    // Node 7 was cancelled, so its own call fails although node 8 has already published the same
    // revision.
    EXPECT_FALSE(*outcome);
    EXPECT_TRUE(fsys::is_directory(node.staging_of("node-7"))) << "kept for node 7's next attempt";

    const auto again = node.stage(node.request(files, node.node("node-7")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test::read_text(node.repo_dir / "snapshots" / kRev / "w.bin"), weights);
    EXPECT_FALSE(fsys::exists(node.staging_of("node-7")));
}

// A node id that would make the staging folder's name more than one path
// component is refused before anything is made.
TEST(SourcePlanSharedTarget, ANodeIdThatIsNotOneComponentIsRefused) {
    SharedNode node;
    // Appended to "<rev>.", these ids give "<rev>.a/b", "<rev>.../x" and "<rev>./", each of them
    // containing a separator.
    for (const std::string id : {"a/b", "../x", "/"}) {
        SCOPED_TRACE(id);
        const auto staged = node.stage(node.request({planned("w.bin", "w", {UpstreamSource{"http://127.0.0.1:1/w"}})},
                                                    node.node(id)));
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(),
                  "Model \"org/model\" immutable source plan failed: invalid per-file staging folder name: expected "
                  "a canonical relative path");
        // The node is shared by all three ids, so the hub must still be absent after each refusal
        // in turn.
        EXPECT_FALSE(fsys::exists(node.hub));
    }
}

}  // namespace
}  // namespace corvane::staging
