// Engine image staging against the fake Docker API: what is already there,
// aliases, the LAN pull with its grant renewal, the upstream fallback, and the
// texts when every source fails.
#include "modules/docker_api/image_use.h"
#include "modules/staging/stage_engine_image.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "connection/dispatcher.h"
#include "fixtures/fake_docker.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "fs/file_io.h"
#include "identity/identity.h"
#include "modules/staging/grant_refresh.h"
#include "rt/task.h"
#include "tls/tls.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
using Staged = std::expected<std::string, std::string>;

// Tests the small helpers behind engine image staging first, then stage_engine_image itself
// against a fake Docker socket. The fixture points the Docker, certificate and identity variables
// into one temp dir and gives the context a manual clock and an outbound queue. A test scripts the
// fake with known images, registered pulls or a handler, stages, and reads back Docker's request
// log and the queued messages. A handler that returns nullopt leaves the request to the fake's own
// images and pulls. The grant renewal test runs staging as a spawned task, because it has to
// answer a message while staging waits.
constexpr std::string_view kDigest = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

TEST(ImageStagingHelpers, HostPartsRepositoryNamesLabelsAndAliases) {
    // An IPv6 address needs brackets to keep its own colons apart from the port's. One that
    // already has them is not wrapped again.
    EXPECT_EQ(lan_host_part("fd00::5", 5000), "[fd00::5]:5000");
    EXPECT_EQ(lan_host_part("[fd00::5]", 5000), "[fd00::5]:5000");
    EXPECT_EQ(lan_host_part("10.0.0.2", 8300), "10.0.0.2:8300");
    // The name is "crvn/" plus two hex digits for each byte of the repository: "d" becomes 64, "o"
    // becomes 6f. With 125 bytes that is 5 + 250 = 255 characters, the longest accepted; 126 bytes
    // would give 257 and yields no name.
    EXPECT_EQ(lan_repository_name("docker.io/a"), "crvn/646f636b65722e696f2f61");
    EXPECT_EQ(lan_repository_name(std::string(125, 'r'))->size(), 255u);
    EXPECT_FALSE(lan_repository_name(std::string(126, 'r')));

    // A label joins status, id and progress, leaving out whatever is missing or empty. With none
    // of the three, or with JSON that is not an object, the fixed text is used.
    const std::vector<std::pair<std::string_view, std::string_view>> labels{
        {R"({"status":"Downloading","id":"a1","progress":"[=> ] 1MB"})", "Downloading · a1 · [=> ] 1MB"},
        {R"({"status":"Pull complete","id":"a1"})", "Pull complete · a1"},
        {R"({"id":"a1","progress":""})", "a1"},
        {R"({"other":1})", "pulling image layers"},
        {"[]", "pulling image layers"},
    };
    for (const auto& [item, label] : labels) EXPECT_EQ(image_pull_label(bj::parse(item)), label) << item;

    EXPECT_EQ(image_alias_json("x:1", "sha256:ab"), R"({"canonical":"x:1","image_id":"sha256:ab"})");
    // The id comes back only when the stored canonical name equals the reference asked for. A
    // different name or unparsable text gives nothing, so staging goes on as if there were no
    // alias.
    EXPECT_EQ(image_alias_id(image_alias_json("x:1", "sha256:ab"), "x:1"), "sha256:ab");
    EXPECT_FALSE(image_alias_id(image_alias_json("x:2", "sha256:ab"), "x:1"));
    EXPECT_FALSE(image_alias_id("garbage", "x:1"));
    EXPECT_EQ(image_alias_path("/run/c", "x:1").parent_path(), "/run/c/image-aliases");
    // The file name has 69 characters for a reference of only 3, so it is derived from the
    // reference and not a copy of it.
    EXPECT_EQ(image_alias_path("/run/c", "x:1").filename().string().size(), 64u + 5u);
}

// The interval starts when the throttle is built, so "a" is dropped at 0 ms and "b" at 999 ms. "c"
// at exactly 1000 ms passes and starts the next interval, which drops "d". Dropped labels are not
// sent later.
TEST(ImageStagingHelpers, PullLabelsAtMostOnceASecond) {
    rt::ManualClock clock;
    auto [tx, rx] = make_outbound_queue(16);
    ModuleContext context;
    context.worker_id = "node-1";
    context.outbound = tx;
    context.clock = &clock;
    ActivityReporter reporter(context, "op-1", "image", "x:1");
    PullLabelThrottle throttle(&reporter, clock);
    throttle.emit("a");
    clock.advance(std::chrono::milliseconds(999));
    throttle.emit("b");
    EXPECT_EQ(rx.size(), 0u);
    clock.advance(std::chrono::milliseconds(1));
    throttle.emit("c");
    throttle.emit("d");
    EXPECT_EQ(rx.size(), 1u);
    // With no reporter nothing is sent, even 5 seconds on when the interval has long passed.
    PullLabelThrottle silent(nullptr, clock);
    clock.advance(std::chrono::seconds(5));
    silent.emit("e");
    EXPECT_EQ(rx.size(), 1u);
}

// The members at the bottom are declared in the order they depend on each other: the Docker socket
// lives in dir, so dir must come first. The context holds a pointer to clock and the sending end
// of the queue whose receiver is kept here, so none of these may be replaced once a test has
// begun.
class StageEngineImageTest : public testing::Test {
protected:
    StageEngineImageTest() : docker(dir.path() / "docker.sock") {
        env.set("DOCKER_HOST", docker.address());
        env.set("CRVN_DOCKER_CERTS_DIR", (dir.path() / "certs.d").string());
        env.set("CRVN_IDENTITY_DIR", (dir.path() / "identity").string());
        auto [tx, rx] = make_outbound_queue(64);
        receiver.emplace(std::move(rx));
        auto ctx = std::make_shared<ModuleContext>();
        ctx->worker_id = "node-1";
        ctx->runtime_dir = dir.path() / "run";
        ctx->outbound = tx;
        ctx->reconnect = std::make_shared<rt::Notify>();
        ctx->executor = test::test_runtime().executor();
        // No test moves this clock, so the throttle drops every layer label and only the phase
        // labels reach the queue.
        ctx->clock = &clock;
        context = ctx;
    }

    // Writes the node's identity into the directory set by the constructor. A LAN pull draws on it
    // for the registry's client key and CA file, so tests that give a LAN source call this first.
    void save_identity() {
        const auto& pki = test::test_pki();
        EnrollResponse reply{"wrk-1",
                             "org-1",
                             "worker",
                             pki.leaf.cert_pem,
                             pki.root.cert_pem,
                             *tls::spki_pin_from_pem(pki.root.cert_pem),
                             "2031-01-01T00:00:00Z"};
        ASSERT_TRUE(identity_save("ctl.example", 9443, pki.leaf.key_pem, reply));
    }

    // Without a source only the local lookup and the upstream registry remain. The call blocks
    // until staging ends, so it does not suit a test that must answer messages meanwhile.
    Staged stage(std::string image, std::optional<args_map::LanRegistrySource> source = {},
                 std::optional<std::string> op = std::string("op-1")) {
        return test::run(stage_engine_image(std::move(image), std::move(source), std::move(op), context));
    }

    // Every message queued so far.
    std::vector<WsMessage> drain() {
        // Testing the size first keeps recv from waiting on an empty queue. Messages taken here
        // are gone, so a second drain returns only newer ones.
        std::vector<WsMessage> out;
        while (receiver->size() > 0) out.push_back(*test::run(receiver->recv()));
        return out;
    }
    static std::vector<std::string> labels(const std::vector<WsMessage>& messages) {
        std::vector<std::string> out;
        // An activity that is not an object carries no detail and is skipped.
        for (const auto& m : messages)
            if (m.type == "worker:activity" && m.payload.as_object().at("activity").is_object())
                out.emplace_back(m.payload.at("activity").at("detail").as_string());
        return out;
    }
    std::size_t pulls() const {
        std::size_t n = 0;
        // Matches by prefix because the path still has its query string here. Refused pulls count
        // too.
        for (const auto& r : docker.requests()) n += r.path.starts_with("/images/create") ? 1 : 0;
        return n;
    }

    test::TempDir dir;
    test::ScopedEnv env;
    test::FakeDocker docker;
    rt::ManualClock clock;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<const ModuleContext> context;
};

TEST_F(StageEngineImageTest, AnImageDockerKnowsIsUsedAsItIs) {
    docker.add_image({.id = "sha256:aa", .repo_tags = std::vector<std::string>{"vllm/vllm-openai:v1"}});
    // The reference comes back unchanged rather than as the image id, since Docker can already
    // resolve it.
    EXPECT_EQ(stage("vllm/vllm-openai:v1"), Staged("vllm/vllm-openai:v1"));
    EXPECT_EQ(pulls(), 0u);
    EXPECT_TRUE(labels(drain()).empty());
    // The use is marked for later clean-up.
    EXPECT_TRUE(
        std::filesystem::exists(docker_api::image_use_marker_path(context->runtime_dir, "vllm/vllm-openai:v1")));
}

TEST_F(StageEngineImageTest, AnAliasStandsForItsOwnReferenceOnly) {
    // Docker knows this image only under a peer's tag, so a lookup of eng:v1 finds nothing and the
    // alias has to supply the id.
    docker.add_image({.id = "sha256:bb", .repo_tags = std::vector<std::string>{"peer:5000/crvn/x:v1"}});
    ASSERT_TRUE(
        fs::atomic_write(image_alias_path(context->runtime_dir, "eng:v1"), image_alias_json("eng:v1", "sha256:bb")));
    EXPECT_EQ(stage("eng:v1"), Staged("sha256:bb"));
    // An alias written for another tag under this reference's name is stale.
    ASSERT_TRUE(
        fs::atomic_write(image_alias_path(context->runtime_dir, "eng:v2"), image_alias_json("eng:v1", "sha256:bb")));
    // The pull is registered under the full name: staging expands the short "eng:v2" with the
    // default registry and library before asking Docker.
    docker.add_pull("docker.io/library/eng:v2",
                    {.image = {.id = "sha256:cc", .repo_tags = std::vector<std::string>{"eng:v2"}}});
    EXPECT_EQ(stage("eng:v2", {}, std::nullopt), Staged("eng:v2"));
    // The single pull belongs to eng:v2; eng:v1 was served through its alias.
    EXPECT_EQ(pulls(), 1u);
}

TEST_F(StageEngineImageTest, AnUnauthorizedPeerGetsOneRenewedGrantThenTheDigestImageIsTaggedAndAliased) {
    save_identity();
    const std::string image = fmt::format("vllm/vllm-openai@{}", kDigest);
    // The repository part encodes the full upstream name without its digest, and the digest is
    // appended as it is. The pull below is registered under exactly this text, so a different
    // encoding would not find it.
    const std::string lan_ref =
        fmt::format("127.0.0.1:5000/{}@{}", *lan_repository_name("docker.io/vllm/vllm-openai"), kDigest);
    docker.add_pull(lan_ref, {.image = {.id = "sha256:dd", .repo_tags = std::vector<std::string>{lan_ref}}});
    int refused = 0;
    // Refuses the first pull only. The second gets nullopt and reaches the registered image, so
    // success depends on staging trying again after the "unauthorized" answer.
    docker.set_handler([&](const test::FakeDockerRequest& r) -> std::optional<test::FakeDockerReply> {
        if (!r.path.starts_with("/images/create") || refused > 0) return std::nullopt;
        ++refused;
        return test::FakeDockerReply{.status = 500, .body = R"({"message":"unauthorized: grant expired"})"};
    });
    auto task = rt::spawn(context->executor,
                          stage_engine_image(image, args_map::LanRegistrySource{"127.0.0.1", 5000, "G0", "peer-9"},
                                             std::string("op-1"), context));
    std::vector<WsMessage> seen;
    std::optional<WsMessage> request;
    // Staging sends its label before it asks for a new grant. Messages that arrive ahead of the
    // request are kept in seen, as the label check at the end needs them.
    while (!request) {
        auto m = test::run(receiver->recv());
        ASSERT_TRUE(m);
        if (m->type == kGrantRefreshRequestType)
            request = *m;
        else
            seen.push_back(*m);
    }
    const auto& payload = request->payload.as_object();
    EXPECT_EQ(payload.at("sourceNodeId"), "peer-9");
    EXPECT_EQ(payload.at("kind"), "registry");
    // A registry grant is not tied to a model, so the request leaves out both model fields.
    EXPECT_FALSE(payload.contains("hfRepo"));
    EXPECT_FALSE(payload.contains("revision"));
    // The doubled braces are fmt's escape for literal ones. The request's own id is sent back,
    // which is how the answer finds the waiting staging.
    const std::string answer = fmt::format(
        R"({{"type":"cmd:transfer_grant_refresh_response","payload":{{"requestId":"{}","grant":"G1"}},"timestamp":1}})",
        std::string(payload.at("requestId").as_string()));
    test::run(dispatch_controller_message(answer, context, nullptr, std::make_shared<SessionCommandTasks>()));
    auto staged = test::run(task.join());
    ASSERT_TRUE(staged);
    EXPECT_EQ(*staged, Staged("sha256:dd"));

    // Decodes the credentials of each pull in order. G0 then G1 shows that there were exactly two
    // pulls and that the second used the renewed grant.
    std::vector<std::string> passwords;
    for (const auto& r : docker.requests())
        if (r.path.starts_with("/images/create")) {
            auto auth = base64::decode(r.header("x-registry-auth").value_or(""), base64::Alphabet::Url);
            ASSERT_TRUE(auth);
            const auto creds = bj::parse(*auth).as_object();
            EXPECT_EQ(creds.at("username"), "registry");
            passwords.emplace_back(creds.at("password").as_string());
        }
    EXPECT_EQ(passwords, (std::vector<std::string>{"G0", "G1"}));
    bool tagged = false;
    // A digest reference has no tag of its own, so the image is given a fixed one under its
    // upstream name.
    for (const auto& image_now : docker.images())
        if (image_now.id == "sha256:dd")
            for (const auto& t : image_now.repo_tags.value_or(std::vector<std::string>{}))
                tagged = tagged || t == "docker.io/vllm/vllm-openai:crvn-digest";
    EXPECT_TRUE(tagged);
    // The alias maps the digest reference to the image id, the same form that
    // AnAliasStandsForItsOwnReferenceOnly resolves without a pull.
    EXPECT_EQ(fs::read_file(image_alias_path(context->runtime_dir, image)).value_or(""),
              image_alias_json(image, "sha256:dd"));
    const auto key = std::filesystem::path(dir.path() / "certs.d/127.0.0.1:5000/client.key");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits. The private key must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::read_file(dir.path() / "certs.d/127.0.0.1:5000/ca.crt").value_or(""), test::test_pki().root.cert_pem);

    for (auto& m : drain()) seen.push_back(std::move(m));
    // The clock never moved, so no pull label passed the throttle.
    EXPECT_EQ(labels(seen), (std::vector<std::string>{std::string(kLanPullLabel)}));
    bool inventory = false;
    for (const auto& m : seen) inventory = inventory || m.type == "worker:images_event";
    EXPECT_TRUE(inventory);
}

TEST_F(StageEngineImageTest, EverySourceFailingNamesEachInOrder) {
    save_identity();
    test::LogCapture capture;
    // Only the LAN address is refused here. The upstream pull goes to the fake, which has no such
    // image and answers 404, giving the second half of the error text.
    docker.set_handler([&](const test::FakeDockerRequest& r) -> std::optional<test::FakeDockerReply> {
        if (r.path.starts_with("/images/create?fromImage=10.0.0.9"))
            return test::FakeDockerReply{.status = 500, .body = R"({"message":"connection refused"})"};
        return std::nullopt;
    });
    const auto staged = stage("eng:v9", args_map::LanRegistrySource{"10.0.0.9", 5000, "G0", "peer-9"});
    EXPECT_EQ(staged, Staged(std::unexpected(std::string(
                          "All engine image sources failed for eng:v9: LAN registry: Docker responded with status "
                          "code 500: connection refused; upstream registry: Docker responded with status code 404: "
                          "pull access denied for docker.io/library/eng, repository does not exist"))));
    const std::string logs = capture.take();
    EXPECT_NE(logs.find("LAN image pull failed; falling back upstream"), std::string::npos) << logs;
    EXPECT_EQ(labels(drain()), (std::vector<std::string>{std::string(kLanPullLabel), std::string(kUpstreamPullLabel)}));
    // One pull for each source: "connection refused" is not an authorization failure, so no grant
    // is renewed and the LAN pull is not repeated.
    EXPECT_EQ(pulls(), 2u);
}

TEST_F(StageEngineImageTest, HostileNamesNeverReachAnotherEndpoint) {
    save_identity();
    // The host is refused before it becomes part of a Docker request, and the error still goes on
    // to the upstream result after the semicolon.
    const auto staged =
        stage("eng:v1", args_map::LanRegistrySource{"evil/../../containers", 5000, "G0", "p"}, std::nullopt);
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().find("LAN registry: invalid registry host;"), std::string::npos) << staged.error();
    (void)stage("x?all=1#frag:v1", {}, std::nullopt);
    (void)stage("a/../../containers/json", {}, std::nullopt);
    // The results of the last two calls do not matter, only the paths they produced. In the name,
    // "?", "=" and "#" must arrive as %3F, %3D and %23; left as they are, they would start a query
    // or a fragment and change the endpoint.
    for (const auto& r : docker.requests()) {
        EXPECT_FALSE(r.path.starts_with("/containers")) << r.target;
        if (r.path.starts_with("/images/x")) {
            EXPECT_EQ(r.path, "/images/x%3Fall%3D1%23frag:v1/json");
        }
    }
}

}  // namespace
}  // namespace corvane::staging
