// Fetching one planned file from its assigned sources: the order they are
// tried in, peers on the in-process range server with grant renewal answered
// through the session's dispatcher, a TLS upstream on the test trust store,
// a mounted origin in a temp dir, and what each failure leaves on disk.
#include "fixtures/patterned_bytes.h"
#include "fixtures/hub_names.h"
#include "modules/staging/peer/file_fetch.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "connection/dispatcher.h"
#include "fixtures/log_capture.h"
#include "fixtures/range_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "framework/outbound.h"
#include "modules/staging/chunked_plan.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace stdfs = std::filesystem;
using args_map::ModelSourcePlanFile;
using args_map::ModelSourceRef;
using args_map::OriginSource;
using args_map::PeerSource;
using args_map::UpstreamSource;
using test::RangeServer;

using corvane::test::kRev;
const std::string kFetchRepo = "org/m";
using Fetched = std::expected<FileFetchResult, StagingTransferError>;

using test::patterned_bytes;

// Changes ASCII letters only; the digits of a hex digest pass through.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Size and SHA-256 are taken from content, whatever the servers are later set up to send. A test
// that needs another digest overwrites integrity afterwards.
ModelSourcePlanFile planned(std::string rel_path, const std::string& content, std::vector<ModelSourceRef> sources) {
    ModelSourcePlanFile file;
    file.rel_path = std::move(rel_path);
    file.size_bytes = content.size();
    file.integrity = {args_map::ModelFileIntegrity::Algorithm::Sha256, sha256_hex(content)};
    file.sources = std::move(sources);
    return file;
}

TEST(FileFetchPlanning, PeerUrlsEncodeEveryByteButLettersAndDigits) {
    struct Case {
        const char* base;
        const char* rel_path;
        const char* url;
    };
    // Trailing slashes on the base shrink to one, and a missing one is added. Slashes inside the
    // relative path stay as separators, while dots, dashes, underscores and tildes are encoded
    // although URLs allow them bare.
    const Case cases[] = {
        {"http://h:1/x/", "sub dir/a.bin", "http://h:1/x/sub%20dir/a%2Ebin"},
        {"http://h:1/x///", "a", "http://h:1/x/a"},
        {"http://h:1", "a-b_c~d/E9.bin", "http://h:1/a%2Db%5Fc%7Ed/E9%2Ebin"},
        // Bytes above ASCII one by one, upper-case hex.
        {"http://h:1/", "\xC3\xA9/%.safetensors", "http://h:1/%C3%A9/%25%2Esafetensors"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_file_url(c.base, c.rel_path), c.url) << c.base << " " << c.rel_path;
}

TEST(FileFetchPlanning, ExtraSourcesGoBeforeTheFirstUpstream) {
    const ModelSourceRef origin = OriginSource{};
    const ModelSourceRef peer = PeerSource{"http://p", "g", {}};
    const ModelSourceRef up1 = UpstreamSource{"http://u1"};
    const ModelSourceRef up2 = UpstreamSource{"http://u2"};
    const ModelSourceRef extra1 = PeerSource{"http://e1", "g1", "e1"};
    const ModelSourceRef extra2 = PeerSource{"http://e2", "g2", {}};
    struct Case {
        const char* name;
        std::vector<ModelSourceRef> planned;
        std::vector<ModelSourceRef> extra;
        std::vector<ModelSourceRef> tried;
    };
    // Extra sources go in as a block and keep their own order: origin, up1, up2 with two extras
    // gives origin, extra1, extra2, up1, up2. Planned sources are never reordered among
    // themselves.
    const Case cases[] = {
        {"upstream first", {up1, peer}, {extra1}, {extra1, up1, peer}},
        {"no upstream: appended", {origin, peer}, {extra1, extra2}, {origin, peer, extra1, extra2}},
        {"before the first of two", {origin, up1, up2}, {extra1, extra2}, {origin, extra1, extra2, up1, up2}},
        {"no extra", {peer, up1}, {}, {peer, up1}},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch_source_order(c.planned, c.extra), c.tried) << c.name;
}

// Shared ground for the fetch tests: a plain HTTP peer, a TLS upstream, and a client that trusts
// the test root. Each test adds to request() the token, operation, grants or origin it needs.
class FileFetch : public testing::Test {
protected:
    FileFetch() {
        test::write_text(dir.path() / "root.pem", test::test_pki().root.cert_pem);
        // The trust settings must be in place before the client is built below. The certificate
        // directory is one that does not exist, so the test root is the only authority these two
        // settings offer.
        env.set("SSL_CERT_FILE", (dir.path() / "root.pem").string());
        env.set("SSL_CERT_DIR", (dir.path() / "none").string());
        auto made = http::transfer_client_new_blocking();
        // A constructor cannot use ASSERT, which returns a value-less return, so a failure is only
        // recorded here and client stays null.
        EXPECT_TRUE(made) << made.error();
        if (made) client = *made;
        upstream = std::make_unique<RangeServer>(test::RangeServerOptions{.tls = true});
    }

    // Leaves out the hub token, operation, grant targets and shared origin. An origin source
    // therefore fails as unavailable unless the test sets shared_origin.
    FileFetchRequest request(ModelSourcePlanFile file) {
        FileFetchRequest r;
        r.file = std::move(file);
        r.staging_dir = staging;
        r.hf_repo = kFetchRepo;
        r.revision = kRev;
        r.client = client;
        return r;
    }

    // Blocks the test thread until the fetch ends. A test that must answer a grant renewal
    // meanwhile has to spawn the fetch as a task instead.
    static Fetched fetch(FileFetchRequest r) { return test::run(fetch_model_file(std::move(r))); }

    stdfs::path dest(const std::string& rel_path) const { return staging / rel_path; }

    test::TempDir dir;
    test::ScopedEnv env;
    // Built from dir, so it must stay declared after it. The folder itself is not created here;
    // fetches and tests make it as needed.
    stdfs::path staging = dir.path() / "staging";
    std::shared_ptr<http::TransferClient> client;
    RangeServer peer;
    std::unique_ptr<RangeServer> upstream;
};

TEST_F(FileFetch, TheFirstSourceThatDeliversAVerifiedFileWins) {
    const std::string good = patterned_bytes(300000);
    const std::string bad = patterned_bytes(300000, 2);
    const std::string blob = "hello world\n";
    // Each case lists both a peer and the upstream. kind names the one that must win, which is the
    // first in the list unless its bytes fail the check.
    struct Case {
        const char* name;
        std::string content;  // what the plan describes
        std::string peer_serves;
        bool peer_first;
        std::optional<std::string> hub_token;
        std::optional<std::string> git_sha1;  // the plan's digest instead of SHA-256
        FetchSourceKind kind;
        std::optional<std::string> upstream_auth;
    };
    const Case cases[] = {
        {"peer digest compared ignoring case", good, good, true, {}, {}, FetchSourceKind::Peer, {}},
        // The peer's bytes arrive whole but fail the digest: they are removed,
        // or the upstream download would take the full-length file as done.
        {"peer copy fails SHA-256, upstream delivers",
         good,
         bad,
         true,
         "hf_tok",
         {},
         FetchSourceKind::Upstream,
         "Bearer hf_tok"},
        {"upstream without a token", good, good, false, {}, {}, FetchSourceKind::Upstream, {}},
        {"git blob digest is hashed again",
         blob,
         blob,
         true,
         {},
         "3B18E512DBA79E4C8300DD08AEB37F8E728B8DAD",
         FetchSourceKind::Peer,
         {}},
        {"empty file from upstream",
         "",
         "",
         false,
         {},
         "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391",
         FetchSourceKind::Upstream,
         {}},
    };
    // The counter gives each case its own folder. All cases share one staging dir, and a finished
    // file left by one would otherwise be taken as the next one's download.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = fmt::format("d{}/w.bin", n++);
        // The peer is asked for the encoded path, so the file is registered under it: for the
        // first case "/p" plus "/d0/w%2Ebin". The upstream URL is used as the plan gives it and
        // needs no encoding.
        peer.add_file("/p" + peer_file_url("", rel), c.peer_serves);
        upstream->add_file("/u/" + rel, c.content);
        const ModelSourceRef from_peer = PeerSource{peer.url("/p"), "G0", {}};
        const ModelSourceRef from_upstream = UpstreamSource{upstream->url("/u/" + rel)};
        auto file =
            planned(rel, c.content,
                    c.peer_first ? std::vector{from_peer, from_upstream} : std::vector{from_upstream, from_peer});
        // The git digest replaces the SHA-256 one, algorithm included. In the other cases the
        // SHA-256 digest is put in upper case, so each of them also relies on the comparison
        // ignoring case.
        if (c.git_sha1)
            file.integrity = {args_map::ModelFileIntegrity::Algorithm::GitBlobSha1, *c.git_sha1};
        else
            file.integrity.digest = upper(file.integrity.digest);
        auto r = request(file);
        r.hf_token = c.hub_token;
        r.operation = stage_operation_new(kFetchRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
        // The server and its request list are shared by all cases, so only the growth since this
        // point says anything about this one.
        const std::size_t upstream_before = upstream->request_count();
        const auto got = fetch(std::move(r));
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->bytes, c.content.size());
        // Compared with the planned content rather than with what the peer served, so bad bytes
        // that were kept would show up.
        EXPECT_EQ(test::read_text(dest(rel)), c.content);
        // A leftover record beside a finished file would make a later fetch treat it as an
        // incomplete download.
        EXPECT_FALSE(stdfs::exists(sidecar_path(dest(rel))));
        // An empty file needs no request at all.
        if (c.kind == FetchSourceKind::Upstream && !c.content.empty()) {
            ASSERT_GT(upstream->request_count(), upstream_before);
            // The hub token goes out as a bearer header; without a token no authorization header
            // may be sent at all.
            EXPECT_EQ(upstream->requests().back().header("authorization"), c.upstream_auth);
        }
        if (c.peer_first) {
            // The peer receives its own grant, even in the case where a hub token is set.
            EXPECT_EQ(peer.requests().back().header("authorization"), "Bearer G0");
        }
    }
}

TEST_F(FileFetch, EveryFailedAttemptIsListedInTheOrderTried) {
    const std::string content = patterned_bytes(1000);
    auto file = planned("sub dir/a.bin", content,
                        {UpstreamSource{upstream->url("/missing")}, PeerSource{peer.url("/x/"), "G0", {}}});
    // The peer needs no such setup: it has no file at the requested path and answers 404 by
    // itself.
    upstream->push("/missing", {.status = 404});
    auto r = request(file);
    // The extra origin is added through the operation rather than the plan. It lands before the
    // first upstream, which is why the error lists origin, upstream, peer.
    r.operation = stage_operation_new(kFetchRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
    (*r.operation->extra_sources->lock())->push_back(OriginSource{});
    test::LogCapture log;
    const auto got = fetch(std::move(r));
    const std::string logged = log.take();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StagingTransferError::Kind::AllSourcesFailed);
    // The origin fails without any I/O because the request names no shared origin. Each failure
    // appears with the kind of its source and its own reason.
    EXPECT_EQ(got.error().to_string(),
              "all assigned sources failed for sub dir/a.bin (origin: shared origin is unavailable; "
              "upstream: source returned HTTP 404; peer: source returned HTTP 404)");
    // The peer was asked for the encoded path below its base.
    ASSERT_EQ(peer.request_count(), 1u);
    // The trailing slash of the base and the slash that joins the path must not add up to two.
    EXPECT_EQ(peer.requests()[0].target, "/x/sub%20dir/a%2Ebin");
    EXPECT_NE(logged.find(kAllSourcesFailedWarning), std::string::npos) << logged;
    // The parent folder is made even though no source delivered anything.
    EXPECT_TRUE(stdfs::is_directory(staging / "sub dir"));
}

TEST_F(FileFetch, AnUpstream401ReadsAsARejectedGrantAndLogsTheHost) {
    const std::string content = patterned_bytes(5000);
    upstream->add_file("/f.bin", content);
    // The queued 401 is used up by the first request and a second one would get the file. The
    // failure therefore also shows that an upstream 401 is not retried.
    upstream->push("/f.bin", {.status = 401});
    test::LogCapture log;
    const auto got = fetch(request(planned("f.bin", content, {UpstreamSource{upstream->url("/f.bin")}})));
    const std::string logged = log.take();
    ASSERT_FALSE(got);
    // The wording is shared with peers, although an upstream has no grant; the "upstream:" prefix
    // and the logged host tell the two apart.
    EXPECT_EQ(got.error().to_string(),
              "all assigned sources failed for f.bin (upstream: peer transfer grant rejected)");
    EXPECT_NE(logged.find(kUpstreamUnauthorizedWarning), std::string::npos) << logged;
    EXPECT_NE(logged.find("127.0.0.1"), std::string::npos) << logged;
}

// A complete file waiting for its check when the stage is cancelled: the
// check ends the fetch without touching the file or asking another source,
// so the next staging finds the bytes and downloads nothing.
TEST_F(FileFetch, ACancelDuringTheCheckKeepsTheFileAndAsksNoOtherSource) {
    const std::string content = patterned_bytes(3 * 1048576 + 17);
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas capture nothing.
        void (*cancel)(StageOperation&);
        StagingTransferError::Kind kind;
    };
    // The two cases end in different error kinds. Setting the flag alone still lets the check take
    // its permit and ends as Cancelled; stage_operation_cancel() makes taking the permit fail,
    // which ends as Admission.
    const Case cases[] = {
        // The permit was taken, then the cancel landed: the hash stops at
        // its next block.
        {"cancelled while hashing", [](StageOperation& op) { op.cancelled.store(true); },
         StagingTransferError::Kind::Cancelled},
        {"cancelled before the check took its permit", [](StageOperation& op) { stage_operation_cancel(op); },
         StagingTransferError::Kind::Admission},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = fmt::format("c{}/w.bin", n++);
        peer.add_file("/p" + peer_file_url("", rel), content);
        upstream->add_file("/u/" + rel, content);
        stdfs::create_directories(dest(rel).parent_path());
        // Finished by an earlier attempt that ended before its check.
        test::write_text(dest(rel), content);
        const auto peer_before = peer.request_count();
        const auto upstream_before = upstream->request_count();
        // Builds a new operation on each call. The second fetch must not reuse the first one's,
        // which stays cancelled.
        auto make = [&] {
            auto r = request(planned(
                rel, content, {PeerSource{peer.url("/p"), "G0", {}}, UpstreamSource{upstream->url("/u/" + rel)}}));
            r.operation = stage_operation_new(kFetchRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
            return r;
        };

        auto r = make();
        // Cancelled before the fetch starts, so the outcome does not depend on timing.
        c.cancel(*r.operation);
        const auto got = fetch(std::move(r));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
        // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of bytes.
        EXPECT_TRUE(test::read_text(dest(rel)) == content) << "the checked bytes stay";
        EXPECT_EQ(peer.request_count(), peer_before);
        EXPECT_EQ(upstream->request_count(), upstream_before) << "no further source was asked";

        const auto again = fetch(make());
        ASSERT_TRUE(again) << again.error().to_string();
        // The first source in the list gets the credit for a file that was already there, though
        // it sent nothing.
        EXPECT_EQ(again->kind, FetchSourceKind::Peer);
        EXPECT_EQ(peer.request_count(), peer_before) << "the restage downloaded nothing";
        EXPECT_EQ(upstream->request_count(), upstream_before);
    }
}

// The HTTP client refuses a header value holding a line break, so such a
// grant never reaches the peer and the next source is tried.
TEST_F(FileFetch, AGrantWithALineBreakFailsOnlyThatAttempt) {
    // Both servers hold the right file, so the upstream winning while the peer has seen no request
    // shows that the grant was refused before anything was sent.
    const std::string content = patterned_bytes(2000);
    peer.add_file("/f%2Ebin", content);
    upstream->add_file("/f.bin", content);
    const auto got = fetch(request(
        planned("f.bin", content,
                {PeerSource{peer.url(""), "G0\r\nX-Injected: 1", {}}, UpstreamSource{upstream->url("/f.bin")}})));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->kind, FetchSourceKind::Upstream);
    EXPECT_EQ(peer.request_count(), 0u);
}

// --- grant renewal -------------------------------------------------------------

class GrantRenewal : public FileFetch {
protected:
    // Builds the pieces a renewal passes through: the outbound queue the request leaves by, the
    // context that the dispatcher and the fetch share, and the map that finds a target by its
    // grant.
    GrantRenewal() {
        auto [tx, rx] = make_outbound_queue(8);
        // The test keeps the receiving end and stands in for the controller. It is optional so
        // that it can be filled in here rather than in an initialiser.
        receiver.emplace(std::move(rx));
        auto ctx = std::make_shared<ModuleContext>();
        ctx->worker_id = "node-7";
        ctx->outbound = tx;
        ctx->reconnect = std::make_shared<rt::Notify>();
        ctx->executor = test::test_runtime().executor();
        context = ctx;
        // The fixture and the map share this object, so a test can read the renewed grant from
        // target after the fetch.
        target = std::make_shared<GrantRefreshTarget>("peer-2", std::string(kGrantKindModels), kFetchRepo, kRev, "G0");
        auto map = std::make_shared<GrantTargets>();
        // The key is the grant as written in the plan. A peer whose grant is not in the map has no
        // renewal target, and the last test of this group depends on that.
        map->emplace("G0", target);
        grants = map;
    }

    FileFetchRequest renewing(ModelSourcePlanFile file) {
        auto r = request(std::move(file));
        r.context = context;
        r.grants = grants;
        return r;
    }

    // Answers the next refresh request with `grant`.
    void answer_next(const std::string& grant) {
        // Waits until the fetch asks for a renewal, so the fetch must already be running as a
        // task. If no request were sent, this would wait for good.
        auto message = test::run(receiver->recv());
        ASSERT_TRUE(message.has_value());
        ASSERT_EQ(message->type, kGrantRefreshRequestType);
        // The response must carry the id of the request, as that is how it finds the fetch that is
        // waiting for it.
        const std::string id(message->payload.as_object().at("requestId").as_string());
        const std::string frame = fmt::format(
            R"({{"type":"cmd:transfer_grant_refresh_response","payload":{{"requestId":"{}","grant":"{}"}},"timestamp":1}})",
            id, grant);
        // The frame goes in through the session's real dispatcher, so the tests cover the route of
        // the command as well as the renewal itself.
        test::run(dispatch_controller_message(frame, context, nullptr, std::make_shared<SessionCommandTasks>()));
    }

    // Lists the header of each peer request in order of arrival, with an empty entry for a request
    // that had none.
    std::vector<std::optional<std::string>> authorizations() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& q : peer.requests()) out.push_back(q.header("authorization"));
        return out;
    }

    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<const ModuleContext> context;
    std::shared_ptr<GrantRefreshTarget> target;
    std::shared_ptr<const GrantTargets> grants;
};

TEST_F(GrantRenewal, A401RenewsTheGrantOnceAndDownloadsAgain) {
    const std::string content = patterned_bytes(4000);
    peer.add_file("/a%2Ebin", content);
    // One queued 401 comes before the file, so the first request is rejected and the second is
    // served.
    peer.push("/a%2Ebin", {.status = 401});
    // Spawned rather than run through fetch(), because this thread has to answer the renewal while
    // the download waits.
    auto task =
        rt::spawn(test::test_runtime().executor(),
                  fetch_model_file(renewing(planned("a.bin", content, {PeerSource{peer.url(""), "G0", "p2"}}))));
    answer_next("G1");
    auto got = test::run(task.join());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().to_string();
    EXPECT_EQ((*got)->kind, FetchSourceKind::Peer);
    EXPECT_EQ(test::read_text(dest("a.bin")), content);
    // Exactly two requests: the planned grant first, then the renewed one.
    EXPECT_EQ(authorizations(), (std::vector<std::optional<std::string>>{"Bearer G0", "Bearer G1"}));
    // The new grant is also stored in the shared target, where other users of the same target can
    // read it.
    EXPECT_EQ(read_grant(*target), "G1");
}

TEST_F(GrantRenewal, ASecond401EndsTheAttempt) {
    const std::string content = patterned_bytes(4000);
    peer.add_file("/a%2Ebin", content);
    // Every request is rejected this time, whichever grant it carries, so the renewal succeeds and
    // the new grant fails as well.
    peer.set_default("/a%2Ebin", {.status = 401});
    auto task = rt::spawn(test::test_runtime().executor(),
                          fetch_model_file(renewing(planned("a.bin", content, {PeerSource{peer.url(""), "G0", {}}}))));
    answer_next("G1");
    auto got = test::run(task.join());
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    // Both rejections belong to one attempt at one source and are listed as a single failure.
    ASSERT_EQ(got->error().failures().size(), 1u);
    EXPECT_EQ(got->error().failures()[0].error, StagingTransferError::grant(std::string(kGrantRejected)));
    EXPECT_EQ(got->error().to_string(), "all assigned sources failed for a.bin (peer: peer transfer grant rejected)");
    // The first try and one repeat, with no further renewal request left in the queue: one attempt
    // renews at most once.
    EXPECT_EQ(peer.request_count(), 2u);
    EXPECT_EQ(receiver->size(), 0u);
}

TEST_F(GrantRenewal, OnlyPlainHttpPeersWithAParsableUrlAreRenewed) {
    const std::string content = patterned_bytes(3000);
    // It holds the right file and its certificate is accepted, as the last case shows. The refusal
    // in the first case is thus about the scheme, not about the connection.
    RangeServer tls_peer({.tls = true});
    tls_peer.add_file("/a%2Ebin", content);
    struct Case {
        const char* name;
        std::string base;
        bool renewable;
        std::optional<std::string> failure;  // none: delivered
    };
    // The first and last cases use the same URL and differ only in whether the grant has a renewal
    // target.
    const Case cases[] = {
        {"https with renewal", tls_peer.url(""), true, "peer: peer model source must use plain HTTP"},
        {"unparsable with renewal", "http://h:1/x y", true, "peer: peer model source URL is invalid"},
        // Without a renewal target the scheme is the peer's own business.
        {"https without renewal", tls_peer.url(""), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = tls_peer.request_count();
        // "G0" is a key in the grants map and "other" is not; that alone decides whether the fetch
        // treats the peer as renewable.
        auto r = renewing(planned("a.bin", content, {PeerSource{c.base, c.renewable ? "G0" : "other", {}}}));
        // The blocking fetch works here because none of these cases asks for a renewal; nobody
        // would answer one.
        const auto got = fetch(std::move(r));
        if (!c.failure) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(got->kind, FetchSourceKind::Peer);
            // Every case fetches to the same path, so a delivered file has to go or a later case
            // would find it complete.
            stdfs::remove(dest("a.bin"));
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), fmt::format("all assigned sources failed for a.bin ({})", *c.failure));
        EXPECT_EQ(got.error().failures()[0].error.kind(), StagingTransferError::Kind::InvalidSource);
        // An unusable source is turned down before any request is made, so the TLS peer must not
        // have been contacted.
        EXPECT_EQ(tls_peer.request_count(), before);
    }
}

// --- mounted origin ----------------------------------------------------------

class MountedOrigin : public FileFetch {
protected:
    stdfs::path origin_root = dir.path() / "origin";
    // Follows the hub cache layout: "org/m" becomes models--org--m, with one snapshot folder per
    // revision. It has to match the kFetchRepo and kRev that request() fills in.
    stdfs::path snapshot = origin_root / "hub" / "models--org--m" / "snapshots" / kRev;

    FileFetchRequest from_origin(const ModelSourcePlanFile& file) {
        auto r = request(file);
        r.shared_origin = manifest::PathOrigin{origin_root.string()};
        return r;
    }
};

TEST_F(MountedOrigin, WhatLiesAtTheDestinationDecidesWhereTheCopyStarts) {
    const std::string content = patterned_bytes(2 * 1048576 + 12345);
    // Same length as the real file but wrong bytes, so its size alone cannot tell it from a
    // finished download.
    const std::string zeros(content.size(), '\0');
    struct Case {
        const char* name;
        std::optional<std::string> planted;
        bool sidecar;
        std::optional<std::string> failure;  // none: the file arrives
    };
    // The last two cases plant the same zeros and differ only in the sidecar. With a record the
    // file counts as unfinished and is copied anew; without one it counts as complete and then
    // fails its digest.
    const Case cases[] = {
        {"nothing there", {}, false, {}},
        {"a good prefix is extended", content.substr(0, 1048576 + 7), false, {}},
        {"a longer partial is removed first", content + "tail", false, {}},
        // A failed parallel download leaves a full-length file with holes and
        // its record: the copy starts again from 0.
        {"full length with a record", zeros, true, {}},
        {"full length without a record counts as complete", zeros, false, "origin integrity check: sha256 mismatch"},
    };
    stdfs::create_directories(snapshot / "sub");
    test::write_text(snapshot / "sub" / "w.bin", content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path at = dest("sub/w.bin");
        // Wipes the file and any record of the case before, since all cases use the same
        // destination.
        stdfs::remove_all(staging);
        if (c.planted) {
            stdfs::create_directories(at.parent_path());
            test::write_text(at, *c.planted);
        }
        if (c.sidecar) {
            // Describes an unfinished two-part download covering the whole file. For 2109497 bytes
            // the parts run from 0 to 1054748 and from there to the end, so the odd byte falls
            // into the second part.
            SidecarState state;
            state.size = content.size();
            state.parts = {{0, content.size() / 2, 0}, {content.size() / 2, content.size(), 0}};
            ASSERT_TRUE(save_sidecar(at, state));
        }
        const auto got = fetch(from_origin(planned("sub/w.bin", content, {OriginSource{}})));
        if (c.failure) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(),
                      fmt::format("all assigned sources failed for sub/w.bin ({})", *c.failure));
            // A file that failed its check is gone.
            EXPECT_FALSE(stdfs::exists(at));
            continue;
        }
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->kind, FetchSourceKind::Origin);
        EXPECT_EQ(test::read_text(at), content);
        // The planted record must be gone too, or the finished file would look unfinished to the
        // next fetch.
        EXPECT_FALSE(stdfs::exists(sidecar_path(at)));
    }
}

TEST_F(MountedOrigin, AnOriginFileOfAnotherSizeLeavesTheDestinationAlone) {
    const std::string content = patterned_bytes(5000);
    stdfs::create_directories(snapshot);
    // One byte longer than the plan says. The size is compared before the destination is touched,
    // so the partial file is still there for another source to extend.
    test::write_text(snapshot / "w.bin", content + "x");
    stdfs::create_directories(staging);
    test::write_text(dest("w.bin"), "partial");
    const auto got = fetch(from_origin(planned("w.bin", content, {OriginSource{}})));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "all assigned sources failed for w.bin (origin: origin file size differs from the plan)");
    EXPECT_EQ(test::read_text(dest("w.bin")), "partial");
}

TEST_F(MountedOrigin, HubLinksEmptyFilesAndAMissingFile) {
    const std::string blob = patterned_bytes(70000);
    const stdfs::path blobs = origin_root / "hub" / "models--org--m" / "blobs";
    stdfs::create_directories(blobs);
    stdfs::create_directories(snapshot);
    test::write_text(blobs / sha256_hex(blob), blob);
    // A relative link target is resolved from the folder of the link, so two steps up from
    // snapshots/<revision> lead to the model folder that holds blobs.
    stdfs::create_symlink(stdfs::path("../../blobs") / sha256_hex(blob), snapshot / "linked.bin");
    test::write_text(snapshot / "empty.txt", "");

    auto linked = fetch(from_origin(planned("linked.bin", blob, {OriginSource{}})));
    ASSERT_TRUE(linked) << linked.error().to_string();
    EXPECT_EQ(test::read_text(dest("linked.bin")), blob);
    // The copy follows the link and writes a real file; a copied relative link would point to
    // nothing below the staging dir.
    EXPECT_FALSE(stdfs::is_symlink(dest("linked.bin")));

    auto empty = fetch(from_origin(planned("empty.txt", "", {OriginSource{}})));
    ASSERT_TRUE(empty) << empty.error().to_string();
    // There are no bytes to copy, but the file must still be created, or the staged model would
    // lack one of its planned files.
    EXPECT_TRUE(stdfs::is_regular_file(dest("empty.txt")));

    auto missing = fetch(from_origin(planned("nope.bin", blob, {OriginSource{}})));
    ASSERT_FALSE(missing);
    ASSERT_EQ(missing.error().failures().size(), 1u);
    // An origin that is mounted but lacks the file is reported under the Origin kind, as a read
    // error.
    EXPECT_EQ(missing.error().failures()[0].error.kind(), StagingTransferError::Kind::Origin);
    // Only the start is compared, because the rest of the message is the detail of the read error.
    EXPECT_TRUE(
        missing.error().to_string().starts_with("all assigned sources failed for nope.bin (origin: read origin file: "))
        << missing.error().to_string();
}

}  // namespace
}  // namespace corvane::staging
