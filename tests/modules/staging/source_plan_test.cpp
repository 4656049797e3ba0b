// Staging from a per-file source plan with the fetch of one file replaced:
// the checks that come before anything is touched, what counts as already
// there, the reservation, the grant holders, the bound on fetches in flight,
// the end of a failed plan and the label of the dominant source.
#include "modules/staging/source_plan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "fixtures/seed_site.h"
#include "json/write.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/hub.h"
#include "modules/staging/chunked_plan.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;
using args_map::ModelFileIntegrity;
using args_map::ModelSourcePlan;
using args_map::ModelSourcePlanFile;
using args_map::OriginSource;
using args_map::PeerSource;
using args_map::UpstreamSource;
using namespace std::chrono_literals;

const std::string kRepo = "org/model";
// The cache folder for kRepo: "org/model" with its slash turned into "--" and "models--" in front.
// It has to follow kRepo if that changes, since Node builds every expected path from it.
const std::string kFolder = "models--org--model";
// Exactly 40 lower-case hex digits, one of the two accepted lengths. The check cases derive broken
// revisions from it: substr(1) leaves 39 digits, and a "g" in front of those restores the length
// but not the alphabet.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
// Well formed for sha256 but unrelated to any content: the replaced fetch writes its bytes without
// hashing them, so only the digest's form matters in these tests.
const std::string kSha = std::string(64, 'a');

// Builds an entry that passes every plan check unless the caller spoils one part of it. Leaving
// out the sources gives one upstream; passing {} gives an empty list, which the "no sources" case
// relies on.
ModelSourcePlanFile plan_file(std::string path, std::uint64_t size,
                              std::vector<args_map::ModelSourceRef> sources = {UpstreamSource{"http://h:1/f"}}) {
    ModelSourcePlanFile f;
    f.rel_path = std::move(path);
    f.size_bytes = size;
    f.integrity = {ModelFileIntegrity::Algorithm::Sha256, kSha};
    f.sources = std::move(sources);
    return f;
}

// The node: a primary cache with a manifest, the request's context from it.
struct Node {
    // Must stay the first member: the paths below are initialised in declaration order, hub from
    // site.cache, then repo_dir and staging from hub.
    test::SeedSite site;
    fsys::path hub = site.cache / "hub";
    fsys::path repo_dir = hub / kFolder;
    // Just a computed path, like hub and repo_dir. Nothing here creates it, so a test that wants
    // leftovers of an earlier run makes the directory itself, and a refused plan can be shown to
    // leave no hub at all.
    fsys::path staging = hub / ".staging-tmp" / kFolder / kRev;

    Node() { site.configure(nullptr); }

    // Builds a request without an operation id, which means no progress object reaches the
    // fetches. The context is taken at the call, so a test that configures the site with an origin
    // does so before asking for a request.
    StageModelRequest request(std::vector<ModelSourcePlanFile> files, std::optional<std::string> revision = kRev) {
        StageModelRequest r;
        r.model.hf_repo = kRepo;
        r.model.source = "huggingface";
        r.model.downloadable = true;
        r.model.revision = std::move(revision);
        r.source_plan = ModelSourcePlan{std::move(files)};
        r.context = site.context;
        return r;
    }

    // A snapshot as an earlier staging of this worker left it.
    fsys::path owned_snapshot() const {
        const fsys::path snapshot = repo_dir / "snapshots" / kRev;
        fsys::create_directories(snapshot);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function that returns a path.
        EXPECT_TRUE(cache::write_ownership_lock_blocking(
            repo_dir, cache::ownership_lock_contents(kRepo, kRev, "node-7", "peer")));
        return snapshot;
    }

    // Runs the staging coroutine to its end before returning, so tests can read the recorded
    // fetches afterwards without taking the mutex. The value is the source label, the error the
    // full message text.
    std::expected<std::string, std::string> stage(const StageModelRequest& r, PlanFileFetch fetch) {
        return test::run(stage_from_source_plan(r, hub, repo_dir, std::move(fetch)));
    }
};

// What the replaced fetch saw and how it answers.
struct FakeFetches {
    // Guards the plain counters and vectors below, which concurrent fetches update. It is held for
    // short blocks and released before each suspension.
    std::mutex mutex;
    std::vector<FileFetchRequest> requests;
    // Filled together with requests and finished_before_start under one lock, so index i means the
    // same fetch in all three.
    std::vector<std::uint64_t> reserved_at_start;
    // Lowered when a fetch gets past its wait. A cancelled fetch leaves both this and finished as
    // they were and shows up in unwound alone.
    int in_flight = 0;
    int max_in_flight = 0;
    int finished = 0;
    int started = 0;
    // Per start, how many fetches had finished before it.
    std::vector<int> finished_before_start;
    // Each fetch waits until this many have started (or all have).
    int wait_for_started = 0;
    // The number of fetches the test expects. It caps wait_for_started, so a plan with fewer files
    // than that does not wait for starts that cannot happen.
    int total = 0;
    // Paths missing here answer as Upstream.
    std::map<std::string, FetchSourceKind> kinds;
    std::map<std::string, StagingTransferError> failures;
    // Fetches of these paths wait until cancelled.
    std::vector<std::string> hang;
    // Atomic because it is raised by a destructor that runs outside the mutex, on normal return as
    // well as on cancellation.
    std::atomic<int> unwound{0};
};

// Places the file as a fetch would, then answers with its kind.
asio::awaitable<std::expected<FileFetchResult, StagingTransferError>> fake_fetch(std::shared_ptr<FakeFetches> s,
                                                                                 FileFetchRequest r) {
    // Counts the end of the coroutine however it comes about: a returned result, a returned
    // failure or a cancelled wait. The reference stays valid because the shared pointer is a
    // parameter in the coroutine frame, which outlives the locals.
    struct Unwind {
        FakeFetches& s;
        ~Unwind() { ++s.unwound; }
    } unwind{*s};
    const std::string path = r.file.rel_path;
    {
        // Confined to its own block so that the lock is gone before the first co_await. Held
        // across a suspension, it would block the other fetches whose starts this one waits for.
        std::lock_guard lock(s->mutex);
        auto device = cache::disk_reservation_filesystem_of(r.staging_dir);
        // Samples the reservation while the plan is running, since a test looking after the call
        // could no longer see what was held during the fetches. An unknown filesystem is recorded
        // as 0.
        s->reserved_at_start.push_back(device ? cache::disk_reservation_reserved_on(device->device) : 0);
        // Taken before this fetch counts itself as started, so it tells how many slots had been
        // freed by then.
        s->finished_before_start.push_back(s->finished);
        s->requests.push_back(r);
        ++s->started;
        s->max_in_flight = std::max(s->max_in_flight, ++s->in_flight);
    }
    if (r.progress) r.progress->start_attempt(path, "upstream");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A bound against a hang only; the counts decide the outcome.
    for (int i = 0; i < 20000; ++i) {
        {
            std::lock_guard lock(s->mutex);
            const bool hangs = std::find(s->hang.begin(), s->hang.end(), path) != s->hang.end();
            // With wait_for_started 3 and total 7, the first three fetches stay here until the
            // third has started; later ones pass at once. With the default of 0 nothing waits
            // except paths listed in hang.
            if (!hangs && s->started >= std::min(s->wait_for_started, s->total)) break;
        }
        timer.expires_after(1ms);
        // A cancelled wait throws from here, so a hanging fetch leaves without being counted as
        // finished and without writing its file.
        co_await timer.async_wait(asio::use_awaitable);
    }
    // Held to the end, which is fine as no suspension follows. It is declared after unwind and
    // therefore released before unwound is raised.
    std::lock_guard lock(s->mutex);
    --s->in_flight;
    ++s->finished;
    // Answers after the fetch counts as finished but before its file is written, so a failed path
    // leaves nothing in the staging directory.
    if (auto f = s->failures.find(path); f != s->failures.end()) co_return std::unexpected(f->second);
    const fsys::path destination = r.staging_dir / path;
    fsys::create_directories(destination.parent_path());
    // Builds the whole content in memory, so planned sizes must stay small. The plan of 2^60 bytes
    // has to fail before it gets here.
    test::write_text(destination, std::string(r.file.size_bytes, 'x'));
    const auto kind = s->kinds.contains(path) ? s->kinds.at(path) : FetchSourceKind::Upstream;
    // Reports the full planned size, even where part of the file was already in staging. These
    // numbers decide the label of the whole plan.
    co_return FileFetchResult{kind, r.file.size_bytes};
}

PlanFileFetch fetch_with(std::shared_ptr<FakeFetches> s) {
    // The shared pointer is copied into the coroutine's own parameters, so a fetch still suspended
    // does not depend on this lambda staying alive.
    return [s](FileFetchRequest r) { return fake_fetch(s, std::move(r)); };
}

// The text a caller of the whole staging sees around an inner error. Tests compare against it in
// full, so a change of wording in the staging code must be made here too.
std::string wrapped(std::string_view why) {
    return "Model \"org/model\" immutable source plan failed: " + std::string(why);
}

// Each refused plan is tried twice: on the check alone for the bare message, then through a whole
// staging for the wrapped message and the untouched disk. Plans that pass are tried on the check
// alone.
TEST(SourcePlanChecks, EachRefusalComesBeforeAnythingIsTouched) {
    struct Case {
        const char* name;
        std::vector<ModelSourcePlanFile> files;
        std::optional<std::string> revision;
        std::string error;  // empty: the plan passes
    };
    // Spoils nothing but the digest, so a refusal can come from no other check.
    auto with_digest = [](std::string digest, ModelFileIntegrity::Algorithm a = ModelFileIntegrity::Algorithm::Sha256) {
        auto f = plan_file("a.bin", 1);
        f.integrity = {a, std::move(digest)};
        return f;
    };
    const auto git = ModelFileIntegrity::Algorithm::GitBlobSha1;
    // Several cases are broken in two ways at once; their expected message then fixes which check
    // comes first. A 39-digit revision with the path "../x" must be refused for the revision.
    const std::vector<Case> cases = {
        {"no revision",
         {plan_file("a.bin", 1)},
         std::nullopt,
         "a per-file source plan requires an exact model revision"},
        {"no files", {}, kRev, "source plan contains no files"},
        // The revision is checked before any file, even a broken one.
        {"39-character revision",
         {plan_file("../x", 1)},
         kRev.substr(1),
         "source plan revision must be a 40- or 64-character hexadecimal value"},
        {"a g in the revision",
         {plan_file("a.bin", 1)},
         "g" + kRev.substr(1),
         "source plan revision must be a 40- or 64-character hexadecimal value"},
        {"upper-case 64-digit revision", {plan_file("a.bin", 1)}, std::string(64, 'F'), ""},
        {"upper-case 40-digit revision", {plan_file("a.bin", 1)}, "ABCDEF" + kRev.substr(6), ""},
        {"parent component",
         {plan_file("../x", 1)},
         kRev,
         "invalid source plan file path: expected a canonical relative path"},
        {"absolute path",
         {plan_file("/x", 1)},
         kRev,
         "invalid source plan file path: expected a canonical relative path"},
        {"empty component",
         {plan_file("a//b", 1)},
         kRev,
         "invalid source plan file path: expected a canonical relative path"},
        // A download keeps its record beside the file as ".{name}.crvn-parts".
        {"another file's download record",
         {plan_file("a.bin", 1), plan_file(".a.bin.crvn-parts", 1)},
         kRev,
         "invalid source plan file path: expected a canonical relative path"},
        {"a record's staged sibling as a folder",
         {plan_file("d/.w.crvn-parts.tmp/x", 1)},
         kRev,
         "invalid source plan file path: expected a canonical relative path"},
        {"names that only look like records",
         {plan_file(".crvn-parts", 1), plan_file("a.crvn-parts", 1), plan_file(".a.crvn-parts.txt", 1)},
         kRev,
         ""},
        {"a repeat, named once",
         {plan_file("a.bin", 1), plan_file("b.bin", 1), plan_file("a.bin", 2)},
         kRev,
         "source plan repeats file a.bin"},
        {"a bad path after a repeat is not reached",
         {plan_file("a.bin", 1), plan_file("a.bin", 1), plan_file("/x", 1)},
         kRev,
         "source plan repeats file a.bin"},
        {"no sources", {plan_file("a.bin", 1, {})}, kRev, "source plan file a.bin has no sources"},
        {"short sha256",
         {with_digest(std::string(63, 'a'))},
         kRev,
         "source plan file a.bin has an invalid sha256 digest"},
        {"sha256 of a sha1's length",
         {with_digest(std::string(40, 'a'))},
         kRev,
         "source plan file a.bin has an invalid sha256 digest"},
        {"non-hex sha256",
         {with_digest(std::string(63, 'a') + "z")},
         kRev,
         "source plan file a.bin has an invalid sha256 digest"},
        {"short git blob digest",
         {with_digest(std::string(39, 'a'), git)},
         kRev,
         "source plan file a.bin has an invalid git-blob-sha1 digest"},
        {"upper-case digests",
         {with_digest(std::string(64, 'A')),
          [&] {
              auto f = with_digest(std::string(40, 'B'), git);
              // Needs a name of its own, or the plan would be refused for repeating a.bin before
              // the digests' letter case was tested.
              f.rel_path = "b.bin";
              return f;
          }()},
         kRev,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelSourcePlan plan{c.files};
        const auto checked = check_source_plan(plan, c.revision);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().to_string();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().to_string(), c.error);

        // A new node for each case, so a hub left by one case cannot hide or fake the result of
        // the next.
        Node node;
        auto fetches = std::make_shared<FakeFetches>();
        const auto staged = node.stage(node.request(c.files, c.revision), fetch_with(fetches));
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), wrapped(c.error));
        EXPECT_TRUE(fetches->requests.empty());
        // Both the repository folder and the staging directory lie below hub, so this one check
        // covers them both.
        EXPECT_FALSE(fsys::exists(node.hub)) << "the disk was touched";
    }
}

TEST(SourcePlanFetch, NeverMoreThanThreeInFlightAndEachNextStartsAfterAFinish) {
    Node node;
    auto fetches = std::make_shared<FakeFetches>();
    std::vector<ModelSourcePlanFile> files;
    for (int i = 0; i < 7; ++i) files.push_back(plan_file(fmt::format("dir/f{}.bin", i), 10 + i));
    fetches->total = 7;
    // Makes the lower side of the bound visible: the first fetches hold on until three have
    // started, so a plan running fewer at a time would show a smaller maximum instead of passing
    // by luck.
    fetches->wait_for_started = 3;
    const auto staged = node.stage(node.request(files), fetch_with(fetches));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(*staged, "upstream");
    EXPECT_EQ(fetches->max_in_flight, 3);
    ASSERT_EQ(fetches->requests.size(), 7u);
    // Started in plan order; the fourth waits for one of the first three.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(fetches->requests[i].file.rel_path, files[i].rel_path);
        if (i >= 3) {
            // When fetch i starts, i others started before it and at most two of them may still be
            // running, so at least i - 2 have finished: 1 for the fourth fetch, 4 for the seventh.
            EXPECT_GE(fetches->finished_before_start[i], static_cast<int>(i) - 2) << i;
        }
    }
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(test::read_text(node.repo_dir / "snapshots" / kRev / files[i].rel_path).size(), 10 + i);
    EXPECT_EQ(test::read_text(node.repo_dir / "refs" / "main"), kRev);
    EXPECT_FALSE(fsys::exists(node.staging)) << "publication removes the staging directory";
}

TEST(SourcePlanFetch, EveryRequestCarriesThePlansSharedPieces) {
    Node node;
    const fsys::path origin = node.site.dir.path() / "origin";
    fsys::create_directories(origin);
    // Has to come before the request is built, because the request takes its context, and with it
    // the shared origin, from the site.
    node.site.configure(test::SeedSite::path_origin(origin));
    auto fetches = std::make_shared<FakeFetches>();
    fetches->total = 2;
    auto r = node.request({plan_file("a.bin", 3), plan_file("b.bin", 4)});
    r.hf_token = "hub-token";
    // An operation alone does not switch progress on; the operation id does, and it stays unset
    // here, hence the null progress expected at the end.
    r.operation = stage_operation_new(kRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
    const auto staged = node.stage(r, fetch_with(fetches));
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_EQ(fetches->requests.size(), 2u);
    const auto& a = fetches->requests[0];
    const auto& b = fetches->requests[1];
    EXPECT_EQ(a.staging_dir, node.staging);
    EXPECT_EQ(a.hf_repo, kRepo);
    EXPECT_EQ(a.revision, kRev);
    EXPECT_EQ(a.hf_token, "hub-token");
    EXPECT_EQ(a.operation, r.operation);
    EXPECT_EQ(a.context, node.site.context);
    ASSERT_TRUE(a.shared_origin);
    EXPECT_EQ(std::get<manifest::PathOrigin>(*a.shared_origin).host_path, origin.string());
    ASSERT_TRUE(a.client);
    EXPECT_EQ(a.client, b.client) << "one client per plan";
    EXPECT_EQ(a.grants, b.grants);
    EXPECT_EQ(a.progress, nullptr) << "no operation id, no progress";
}

// Holders are keyed by the grant's text. "grant-c" gets none because its peer names no node, and
// "grant-d" gets none because its file is already in the snapshot.
TEST(SourcePlanFetch, GrantHoldersOnlyForNamedPeersOfFilesStillToFetch) {
    Node node;
    const PeerSource a1{"http://a:1/m", "grant-a", "node-a"};
    const PeerSource a2{"http://a:1/m/", "grant-a", "node-a2"};  // same grant text: the first holder serves
    const PeerSource anonymous{"http://c:1/m", "grant-c", std::nullopt};
    const PeerSource present_only{"http://d:1/m", "grant-d", "node-d"};
    const PeerSource b{"http://b:1/m", "grant-b", "node-b"};
    const fsys::path snapshot = node.owned_snapshot();
    // Two bytes, the size planned for here.bin, so the file counts as present and drops out of the
    // fetches.
    test::write_text(snapshot / "here.bin", "12");
    auto fetches = std::make_shared<FakeFetches>();
    fetches->total = 2;
    const auto staged = node.stage(node.request({
                                       plan_file("one.bin", 1, {a1, anonymous}),
                                       plan_file("here.bin", 2, {present_only}),
                                       plan_file("two.bin", 1, {OriginSource{}, a2, b}),
                                   }),
                                   fetch_with(fetches));
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_EQ(fetches->requests.size(), 2u);
    const auto& grants = *fetches->requests[0].grants;
    std::vector<std::string> keys;
    for (const auto& [k, v] : grants) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"grant-a", "grant-b"}));
    const auto& target = *grants.at("grant-a");
    // The same grant appears under node-a in one.bin and node-a2 in two.bin; the holder from the
    // earlier file in the plan stays.
    EXPECT_EQ(target.source_node_id, "node-a");
    EXPECT_EQ(target.kind, "models");
    EXPECT_EQ(target.hf_repo, kRepo);
    EXPECT_EQ(target.revision, kRev);
    // The cast is needed because read_grant takes a non-const reference while target is a const
    // alias.
    EXPECT_EQ(read_grant(const_cast<GrantRefreshTarget&>(target)), "grant-a");
}

TEST(SourcePlanFetch, ARestageCountsWhatIsThereAndReservesOnlyTheRest) {
    Node node;
    constexpr std::uint64_t kSize = 1000;
    // In the snapshot: never fetched. In staging: finished, a prefix, a
    // record with parts, an overlong leftover, a record that cannot be used.
    const fsys::path snapshot = node.owned_snapshot();
    fsys::create_directories(node.staging);
    test::write_text(snapshot / "done.bin", std::string(kSize, 'd'));
    test::write_text(node.staging / "finished.bin", std::string(kSize, 'f'));
    test::write_text(node.staging / "prefix.bin", std::string(300, 'p'));
    // Full length but all zeros, as a file written in parts can look midway. Its length would
    // count as 1000 bytes, so the record beside it must decide.
    test::write_text(node.staging / "parts.bin", std::string(kSize, '\0'));
    // Each range is start, end and bytes done: 200 of the first half and 100 of the second, which
    // makes the 300 bytes expected below.
    ASSERT_TRUE(save_sidecar(node.staging / "parts.bin", SidecarState{kSize, {{0, 500, 200}, {500, 1000, 100}}}));
    // 50 bytes too long; what counts as present is capped at the planned size, so 1000 and not
    // 1050. Without the cap, the sum still needed would come out too small.
    test::write_text(node.staging / "long.bin", std::string(kSize + 50, 'l'));
    test::write_text(node.staging / "bad-record.bin", std::string(kSize, '\0'));
    // A record that cannot be parsed makes the file count as 0 bytes, although its length matches
    // the plan: the parts that were really written are unknown.
    test::write_text(sidecar_path(node.staging / "bad-record.bin"), "{not a record");
    std::vector<ModelSourcePlanFile> files;
    for (const char* name :
         {"done.bin", "finished.bin", "prefix.bin", "parts.bin", "long.bin", "bad-record.bin", "new.bin"})
        files.push_back(plan_file(name, kSize));

    struct Expect {
        const char* path;
        std::uint64_t present;
    };
    // done.bin is left out because it lies in the snapshot, and this function is asked about files
    // in staging.
    const std::vector<Expect> present = {{"finished.bin", kSize}, {"prefix.bin", 300},   {"parts.bin", 300},
                                         {"long.bin", kSize},     {"bad-record.bin", 0}, {"new.bin", 0}};
    for (const auto& e : present)
        EXPECT_EQ(plan_file_present_bytes_blocking(node.staging / e.path, kSize), e.present) << e.path;

    auto fetches = std::make_shared<FakeFetches>();
    fetches->total = 6;
    auto r = node.request(files);
    // Turns on progress, without which the activity events read at the end would not exist.
    r.operation_id = "op-1";
    const auto staged = node.stage(r, fetch_with(fetches));
    ASSERT_TRUE(staged) << staged.error();
    std::vector<std::string> fetched;
    for (const auto& q : fetches->requests) fetched.push_back(q.file.rel_path);
    // finished.bin is still handed to a fetch although all its bytes are in staging; only a file
    // in the snapshot is skipped.
    EXPECT_EQ(fetched, (std::vector<std::string>{"finished.bin", "prefix.bin", "parts.bin", "long.bin",
                                                 "bad-record.bin", "new.bin"}));
    // 6 files to fetch; 300 + 300 + 2 × 1000 of them already there.
    const std::uint64_t needed = 6 * kSize - (kSize + 300 + 300 + kSize);
    ASSERT_FALSE(fetches->reserved_at_start.empty());
    EXPECT_GE(fetches->reserved_at_start.front(), needed);
    // The reservation may exceed 3400 by some margin but must stay below 4400, the figure it would
    // reach if done.bin's 1000 bytes were counted as well.
    EXPECT_LT(fetches->reserved_at_start.front(), needed + kSize) << "files already in the snapshot are not reserved";

    // A fetch's start shows what was resumed.
    const auto events = node.site.activity();
    ASSERT_FALSE(events.empty());
    const auto& first = events.back().at("activity").as_object();
    // 6000, not 7000: the total covers the files to fetch and leaves out done.bin.
    EXPECT_EQ(first.at("totalBytes"), 6 * kSize);
    // Without this flag the loop would pass silently if no "resumed" entry were reported.
    bool resumed = false;
    for (const auto& s : first.at("sources").as_array())
        if (s.at("source") == "resumed") {
            resumed = true;
            EXPECT_EQ(s.at("bytes"), kSize + 300 + 300 + kSize);
        }
    EXPECT_TRUE(resumed) << json::to_compact(first);
}

TEST(SourcePlanFetch, AllFilesInTheSnapshotFetchNothingAndStillPublish) {
    Node node;
    const fsys::path snapshot = node.owned_snapshot();
    fsys::create_directories(snapshot / "sub");
    test::write_text(snapshot / "a.bin", "abc");
    // An empty file with a planned size of 0. It must count as present because it exists, not be
    // fetched for having no bytes.
    test::write_text(snapshot / "sub" / "b.bin", "");
    auto fetches = std::make_shared<FakeFetches>();
    const auto staged =
        node.stage(node.request({plan_file("a.bin", 3), plan_file("sub/b.bin", 0)}), fetch_with(fetches));
    ASSERT_TRUE(staged) << staged.error();
    // No bytes were transferred, so the label falls back to "upstream", as in the first case of
    // the label table.
    EXPECT_EQ(*staged, "upstream");
    EXPECT_TRUE(fetches->requests.empty());
    EXPECT_EQ(test::read_text(node.repo_dir / "refs" / "main"), kRev) << "the empty publication still sets the ref";
}

TEST(SourcePlanFetch, TheFirstFailureDropsTheRestAndKeepsTheStagingDirectory) {
    Node node;
    auto fetches = std::make_shared<FakeFetches>();
    fetches->total = 5;
    // a.bin can fail only once b.bin and c.bin have started too, which makes the count of three
    // requests exact rather than a matter of timing.
    fetches->wait_for_started = 3;
    // These two end by cancellation alone, so the call can return promptly only if the failure of
    // a.bin cancels them.
    fetches->hang = {"b.bin", "c.bin"};
    fetches->failures.emplace("a.bin", StagingTransferError::integrity("sha256 mismatch"));
    const auto staged = node.stage(node.request({plan_file("a.bin", 1), plan_file("b.bin", 1), plan_file("c.bin", 1),
                                                 plan_file("d.bin", 1), plan_file("e.bin", 1)}),
                                   fetch_with(fetches));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), wrapped("sha256 mismatch"));
    EXPECT_EQ(fetches->requests.size(), 3u) << "nothing starts after the failure";
    // One for a.bin, which returned its failure, and two for the cancelled ones. A smaller count
    // would mean a fetch could still write into staging after the caller had its answer.
    EXPECT_EQ(fetches->unwound.load(), 3) << "the dropped fetches ended before the call returned";
    // Kept so that a later staging can resume from what is there, as the restage test does.
    EXPECT_TRUE(fsys::is_directory(node.staging));
    EXPECT_FALSE(fsys::exists(node.repo_dir / "snapshots"));
}

TEST(SourcePlanFetch, NeedingMoreThanTheDiskHoldsFailsBeforeAnyFetch) {
    Node node;
    auto fetches = std::make_shared<FakeFetches>();
    // 2^60 bytes is 1152921504606846976, the figure in the message below, and more than a test
    // machine's disk is expected to have free.
    const auto staged = node.stage(node.request({plan_file("a.bin", 1ull << 60)}), fetch_with(fetches));
    ASSERT_FALSE(staged);
    // The mount point and the free space differ between machines, so the fixed text before and
    // after them is searched for instead of comparing the whole message.
    EXPECT_NE(staged.error().find(wrapped("not enough usable disk space on ")), std::string::npos) << staged.error();
    EXPECT_NE(staged.error().find(": the transfer needs 1152921504606846976 bytes and Corvane must leave 100 MiB free"),
              std::string::npos)
        << staged.error();
    EXPECT_TRUE(fetches->requests.empty());
}

TEST(SourcePlanLabel, TheDominantSourceAndItsTies) {
    using K = FetchSourceKind;
    struct Case {
        const char* name;
        std::map<K, std::uint64_t> bytes;
        const char* label;
    };
    // On a tie upstream beats both others and origin beats peer, so a peer must be strictly ahead
    // to give the label. A lead is enough, not a majority: 6 against 5 and 5 is "peer".
    const std::vector<Case> cases = {
        {"nothing transferred", {}, "upstream"},
        {"only zeros", {{K::Peer, 0}, {K::Origin, 0}}, "upstream"},
        {"peer alone", {{K::Peer, 5}}, "peer"},
        {"peer ahead", {{K::Peer, 6}, {K::Origin, 5}, {K::Upstream, 5}}, "peer"},
        {"equal peer and origin", {{K::Peer, 5}, {K::Origin, 5}}, "origin"},
        {"origin ahead of upstream", {{K::Origin, 5}, {K::Upstream, 4}}, "origin"},
        {"all three equal", {{K::Peer, 5}, {K::Origin, 5}, {K::Upstream, 5}}, "upstream"},
        {"upstream ahead", {{K::Peer, 1}, {K::Upstream, 2}}, "upstream"},
    };
    for (const auto& c : cases) EXPECT_EQ(dominant_source_label(c.bytes), c.label) << c.name;

    // Through a whole plan: the bytes the fetches report decide.
    Node node;
    auto fetches = std::make_shared<FakeFetches>();
    fetches->total = 3;
    fetches->kinds = {{"p.bin", K::Peer}, {"o.bin", K::Origin}, {"u.bin", K::Upstream}};
    // Peer and origin tie at 7 bytes and upstream has 6, so the answer is "origin". Counting files
    // instead of bytes would give a three-way tie and "upstream", so this result shows that bytes
    // decide.
    const auto staged = node.stage(node.request({plan_file("p.bin", 7), plan_file("o.bin", 7), plan_file("u.bin", 6)}),
                                   fetch_with(fetches));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(*staged, "origin");
}

}  // namespace
}  // namespace corvane::staging
