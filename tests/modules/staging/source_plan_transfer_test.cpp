// Staging from a per-file source plan with the real file fetch against
// loopback range servers: an empty file, and an operator's cancel midway
// followed by a restage that fetches only what is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "fixtures/range_server.h"
#include "fixtures/seed_site.h"
#include "modules/staging/source_plan.h"
#include "modules/staging/stage_operation.h"
#include "shared_settings.h"

namespace corvane::staging {
namespace {

namespace fsys = std::filesystem;
using args_map::ModelFileIntegrity;
using args_map::ModelSourcePlanFile;
using args_map::PeerSource;
using args_map::UpstreamSource;
using namespace std::chrono_literals;

const std::string kRepo = "org/model";
const std::string kFolder = "models--org--model";
const std::string kRev = "89abcdef0123456789abcdef0123456789abcdef";

ModelSourcePlanFile planned(const std::string& path, const std::string& content,
                            std::vector<args_map::ModelSourceRef> sources) {
    ModelSourcePlanFile f;
    f.rel_path = path;
    f.size_bytes = content.size();
    f.integrity = {ModelFileIntegrity::Algorithm::Sha256, sha256_hex(content)};
    f.sources = std::move(sources);
    return f;
}

struct Node {
    test::SeedSite site;
    fsys::path hub = site.cache / "hub";
    fsys::path repo_dir = hub / kFolder;
    fsys::path staging = hub / ".staging-tmp" / kFolder / kRev;
    Node() { site.configure(nullptr); }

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
    std::expected<std::string, std::string> stage(const StageModelRequest& r) const {
        return test::run(stage_from_source_plan(r, hub, repo_dir));
    }
    std::string published(const std::string& path) const {
        return test::read_text(repo_dir / "snapshots" / kRev / path);
    }
};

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
    upstream.add_file("/empty.txt", "");
    Node node;
    const auto staged = node.stage(node.request({
        planned("sub/empty.txt", "", {UpstreamSource{upstream.url("/empty.txt")}}),
        planned("w.bin", weights, {PeerSource{peer.url("/m/"), "g", std::nullopt}}),
    }));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(*staged, "peer");
    EXPECT_EQ(node.published("sub/empty.txt"), "");
    EXPECT_EQ(node.published("w.bin"), weights);
    EXPECT_EQ(test::read_text(node.repo_dir / "refs" / "main"), kRev);
    EXPECT_EQ(peer.requests().front().header("authorization"), "Bearer g");
}

TEST(SourcePlanTransfer, ACancelMidwayEndsWrappedAndTheRestageFetchesOnlyWhatIsMissing) {
    test::RangeServer server;
    const std::string a(200000, 'a');
    const std::string b(300000, 'b');
    const std::string c(400000, 'c');
    for (const auto& [path, content] : {std::pair{"/a.bin", &a}, {"/b.bin", &b}, {"/c.bin", &c}})
        server.add_file(path, *content);
    server.push("/b.bin", {.stall_after_head = true});
    server.push("/c.bin", {.stall_after_head = true});
    Node node;
    const std::vector<ModelSourcePlanFile> files = {
        planned("a.bin", a, {UpstreamSource{server.url("/a.bin")}}),
        planned("b.bin", b, {UpstreamSource{server.url("/b.bin")}}),
        planned("c.bin", c, {UpstreamSource{server.url("/c.bin")}}),
    };

    auto op = stage_operation_new(kRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
    auto first = node.request(files);
    first.operation = op;
    std::optional<std::expected<std::string, std::string>> outcome;
    std::thread staging([&] { outcome = node.stage(first); });
    // The finished file lands in staging while the other two hang.
    for (int i = 0; i < 3000 && !(server.stalled() == 2 && fsys::exists(node.staging / "a.bin") &&
                                  fsys::file_size(node.staging / "a.bin") == a.size());
         ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.stalled(), 2u);
    stage_operation_cancel(*op);
    staging.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(),
              "Model \"org/model\" immutable source plan failed: Model transfer cancelled by the operator");
    EXPECT_TRUE(fsys::exists(node.staging / "a.bin")) << "staging is kept for the next attempt";
    EXPECT_FALSE(fsys::exists(node.repo_dir / "snapshots"));
    server.release_stalls();

    auto second = node.request(files);
    second.operation = stage_operation_new(kRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
    second.operation_id = "op-2";
    const auto staged = node.stage(second);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(node.published("a.bin"), a);
    EXPECT_EQ(node.published("b.bin"), b);
    EXPECT_EQ(node.published("c.bin"), c);
    EXPECT_EQ(requests_for(server, "/a.bin"), 1u) << "a finished file is only rehashed";
    EXPECT_EQ(requests_for(server, "/b.bin"), 2u);
    EXPECT_EQ(requests_for(server, "/c.bin"), 2u);

    // The restage's progress counts a.bin as resumed from the start.
    std::uint64_t resumed = 0;
    for (const auto& event : node.site.activity())
        if (const auto* activity = event.as_object().if_contains("activity"); activity && activity->is_object())
            if (const auto* sources = activity->as_object().if_contains("sources"))
                for (const auto& s : sources->as_array())
                    if (s.at("source") == "resumed")
                        resumed = std::max<std::uint64_t>(resumed, s.at("bytes").to_number<std::uint64_t>());
    EXPECT_EQ(resumed, a.size());
}

}  // namespace
}  // namespace corvane::staging
