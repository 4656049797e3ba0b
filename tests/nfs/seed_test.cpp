// Seeding into an NFS origin: against nfs-ganesha, with resume and race
// state arranged in the export's backing directory, and against the fake
// server for free-space answers and attempts that keep failing.
#include "modules/staging/seed_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "fixtures/fake_nfs.h"
#include "fixtures/log_capture.h"
#include "fixtures/nfs_ganesha.h"
#include "fixtures/seed_site.h"
#include "json/write.h"
#include "modules/cache/hub.h"
#include "modules/cache/origin/nfs/nfs3_codec.h"
#include "rt/task.h"

namespace corvane::cache::origin {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
namespace wire = corvane::cache::origin::nfs;
using namespace std::chrono_literals;
using test::SeedSite;
using test::tree_of;

const std::string kRepo = "org/model";
const std::string kFolder = "models--org--model";
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kOtherRev = "fedcba9876543210fedcba9876543210fedcba98";
// Combines two strings defined above, so it must stay below them: within one source file,
// namespace-scope objects are initialized in order of definition. The revision is part of the
// name, giving "models--org--model.staging-tmp-0123…" for kRev.
const std::string kStaging = kFolder + ".staging-tmp-" + kRev;

// Without an argument the "revision" key is left out altogether rather than sent as null, which
// leaves the choice of revision to the command.
bj::object payload(std::optional<std::string> revision = std::nullopt) {
    bj::object p{{"hfRepo", kRepo}};
    if (revision) p["revision"] = *revision;
    return p;
}

bj::object payload_for(const std::string& repo) { return bj::object{{"hfRepo", repo}}; }

// Streamed into assertions that expect success, but it also copes with a result that did succeed:
// error() is read only when the result is false.
std::string failure_text(const SeedResult& r) { return r ? "success: " + json::to_compact(*r) : r.error().text(); }

// Lists one level, not the tree, and as a set, so the directory's own order never matters to a
// comparison. A missing directory throws, which fails the test.
std::set<std::string> entries_of(const fsys::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The snapshot's blob behind `name`, as hub_builder lays it out.
fsys::path blob_of(const test::HubRepo& repo, const std::string& name) { return fsys::canonical(repo.snapshot / name); }

// Each test gets its own server and export. The "hub" directory is only named here, not created:
// it appears when a test plants files under it or when a seed publishes.
class GaneshaSeed : public testing::Test {
protected:
    test::NfsGanesha server;
    // Initialized from `server`, so it has to be declared after it.
    fsys::path hub = server.export_dir() / "hub";

    void SetUp() override { ::chmod(server.export_dir().c_str(), 0755); }

    static void configure(const SeedSite& site, std::uint32_t mibps = 4096) {
        site.configure(bj::object{{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", "/export"}}, mibps);
    }
    // Blocks until the command has finished. A test that must act while the seed is running spawns
    // seed_model_to_origin itself.
    static SeedResult seed(const SeedSite& site, bj::value body = payload()) {
        return test::run(seed_model_to_origin(std::move(body), site.context));
    }
};

// Runs three seeds against one origin: the first publishes, the second finds its revision there
// and succeeds with "seeded" false, and the third asks for another revision and is refused.
TEST_F(GaneshaSeed, PublishesWithTheLockBesideTheFolderAndNoStagingDirLeft) {
    SeedSite site;
    configure(site);
    const auto local = site.local_model(kRepo, kRev);
    const auto result = seed(site);
    ASSERT_TRUE(result) << failure_text(result);
    EXPECT_EQ(
        json::to_compact(*result),
        fmt::format(R"({{"seeded":true,"hfRepo":"org/model","revision":"{}","originPath":"nfs://127.0.0.1/export"}})",
                    kRev));
    EXPECT_EQ(tree_of(hub / kFolder), tree_of(local.folder));
    // The lock is a sibling of the folder, not a member of it, which is why the published tree can
    // be compared with the local one without exceptions. An exact set also shows that no staging
    // directory remains.
    EXPECT_EQ(entries_of(hub), (std::set<std::string>{kFolder, kFolder + ".crvn.lock"}));
    EXPECT_FALSE(fsys::exists(server.export_dir() / ".crvn-write-probe"));
    const auto lock = bj::parse(test::read_text(hub / (kFolder + ".crvn.lock"))).as_object();
    EXPECT_EQ(lock.at("repo"), bj::value(kRepo));
    EXPECT_EQ(lock.at("node_id"), bj::value("node-7"));
    EXPECT_EQ(lock.at("source"), bj::value("seed"));
    // Read before the later seeds so that only the first one's messages count: one when it starts,
    // and one with a null activity that clears it.
    const auto messages = site.activity();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(json::to_compact(messages[1]), R"({"nodeId":"node-7","activity":null})");

    const auto again = seed(site, payload(kRev));
    ASSERT_TRUE(again) << failure_text(again);
    EXPECT_EQ(again->at("seeded"), bj::value(false));
    // The local model was built for kRev only, yet the expected answer is the conflict at the
    // origin. The text says "already holds" because the folder was there from the start; the
    // rename race below expects "now holds".
    const auto other = seed(site, payload(kOtherRev));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "nfs origin: publish conflict — " + kFolder + " already holds revision " + kRev);
    // A conflict carries no category, unlike a seed that runs out of attempts, which is reported
    // as StorageOrigin.
    EXPECT_EQ(other.error().category(), std::nullopt);
}

TEST_F(GaneshaSeed, ALinkPlantedUnderTheWriteProbesNameIsRemovedNotWrittenThrough) {
    SeedSite site;
    configure(site);
    site.local_model(kRepo, kRev);
    const fsys::path target = server.export_dir() / "precious";
    test::write_text(target, "keep");
    // The link is relative, so it resolves to "precious" within the same export directory. A probe
    // that opened the existing name and wrote would overwrite that file.
    fsys::create_symlink("precious", server.export_dir() / ".crvn-write-probe");
    const auto result = seed(site);
    ASSERT_TRUE(result) << failure_text(result);
    // symlink_status examines the link itself. A plain exists() would follow it and answer for the
    // target instead.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(server.export_dir() / ".crvn-write-probe")));
    EXPECT_EQ(test::read_text(target), "keep");
}

// Both blobs are planted under their real names but in different states: config.json's at full
// length with wrong content, the weight's with only its first half. What is published then tells
// which bytes were sent.
TEST_F(GaneshaSeed, AMatchingStagingDirIsResumedAndItsCompleteFilesAreNotSentAgain) {
    SeedSite site;
    configure(site);
    const auto local = site.local_model(kRepo, kRev);
    const fsys::path weight_blob = blob_of(local, "weights/model.safetensors");
    const fsys::path config_blob = blob_of(local, "config.json");
    const std::string weight = test::read_text(weight_blob);
    const fsys::path staged = hub / kStaging;
    // The marker ends in a newline here, so the comparison with the wanted revision has to
    // tolerate one; otherwise the directory would count as foreign and be removed.
    test::write_text(staged / ".crvn-staging-revision", kRev + "\n");
    // A complete file is judged by its size alone: this stand-in stays.
    const std::string stand_in(fsys::file_size(config_blob), 'x');
    test::write_text(staged / "blobs" / config_blob.filename(), stand_in);
    // A shorter one is continued from its length.
    test::write_text(staged / "blobs" / weight_blob.filename(), weight.substr(0, weight.size() / 2));

    const auto result = seed(site);
    ASSERT_TRUE(result) << failure_text(result);
    EXPECT_EQ(test::read_text(hub / kFolder / "blobs" / config_blob.filename()), stand_in);
    // Equality with the source shows that the upload went on at the right offset. For a weight of
    // 7 bytes, 3 would be staged and the remaining 4 sent from offset 3; starting anywhere else
    // would damage the file or change its length.
    EXPECT_EQ(test::read_text(hub / kFolder / "blobs" / weight_blob.filename()), weight);
    // The marker belongs to staging only and must be gone from the published folder, or its tree
    // would differ from the source.
    EXPECT_FALSE(fsys::exists(hub / kFolder / ".crvn-staging-revision"));
    EXPECT_FALSE(fsys::exists(staged));
}

TEST_F(GaneshaSeed, AForeignOrUnmarkedStagingDirIsRemovedFirst) {
    // Both directories carry kRev in their name, so only the marker inside can disqualify them:
    // once it names another revision, once it is absent.
    for (const std::optional<std::string>& marker :
         {std::optional<std::string>(kOtherRev), std::optional<std::string>()}) {
        SCOPED_TRACE(marker.value_or("no marker"));
        // The two cases share one export. Without this the second would find the folder published
        // by the first and upload nothing.
        fsys::remove_all(hub);
        SeedSite site;
        configure(site);
        const auto local = site.local_model(kRepo, kRev);
        const fsys::path config_blob = blob_of(local, "config.json");
        const fsys::path staged = hub / kStaging;
        if (marker) test::write_text(staged / ".crvn-staging-revision", *marker);
        test::write_text(staged / "stale-file", "left by someone else");
        // This file has the right size and wrong content, so a resume would keep it. Together with
        // "stale-file" it makes the tree comparison fail unless the whole directory was discarded.
        test::write_text(staged / "blobs" / config_blob.filename(), std::string(fsys::file_size(config_blob), 'x'));

        const auto result = seed(site);
        ASSERT_TRUE(result) << failure_text(result);
        EXPECT_EQ(tree_of(hub / kFolder), tree_of(local.folder));
    }
}

TEST_F(GaneshaSeed, TheSameRevisionWithoutItsSnapshotIsReportedIncomplete) {
    SeedSite site;
    configure(site);
    site.local_model(kRepo, kRev);
    // The ref alone makes the folder count as holding kRev, although it has neither snapshots nor
    // blobs.
    test::write_text(hub / kFolder / "refs" / "main", kRev);
    const auto result = seed(site);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Publishing \"org/model\" left an incomplete copy in the shared origin.");
    // The attempt found the revision in place: nothing uploaded, and the
    // lock it lacked written beside it.
    EXPECT_EQ(entries_of(hub), (std::set<std::string>{kFolder, kFolder + ".crvn.lock"}));
    // Still just "refs": the seed does not repair the folder it found.
    EXPECT_EQ(entries_of(hub / kFolder), std::set<std::string>{"refs"});
    EXPECT_TRUE(site.activity().back().at("activity").is_null());
}

// Another publisher renames the folder into place while this node uploads:
// the upload is held in its bandwidth pause on a manual clock meanwhile.
TEST_F(GaneshaSeed, AFolderRenamedIntoPlaceDuringTheUploadSettlesTheOutcome) {
    // The outcome depends on whose revision won. With kRev the seed counts as successful; with
    // kOtherRev it ends in a conflict.
    for (const std::string& theirs : {kRev, kOtherRev}) {
        SCOPED_TRACE(theirs);
        fsys::remove_all(hub);
        // Declared before the site that is built on it, so it is destroyed after it.
        rt::ManualClock clock;
        SeedSite site(clock);
        // At the lowest rate used here the upload has to sleep on the clock, which gives the loop
        // below a point at which to step in.
        configure(site, 1);
        const auto local = site.local_model(kRepo, kRev);
        auto task = rt::spawn(test::test_runtime().executor(), seed_model_to_origin(payload(), site.context));
        bool planted = false;
        // The limit turns a hang into a failure: with 1 ms per idle pass, 60000 passes take at
        // least a minute, after which the is_finished() assertion reports it.
        for (int i = 0; i < 60000 && !task.is_finished(); ++i) {
            // Nobody is waiting on the clock, so the task is busy with real requests to the
            // server. Those need real time, not manual time.
            if (clock.sleepers() == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // Done once, at the first pause and before the clock moves. The staging directory must
            // already exist, which shows that the upload has begun, and the rival folder is in
            // place before the paused upload can go on to its rename.
            if (!planted) {
                ASSERT_TRUE(fsys::is_directory(hub / kStaging));
                test::write_text(hub / kFolder / "refs" / "main", theirs);
                fsys::create_directories(hub / kFolder / "snapshots" / theirs);
                planted = true;
            }
            clock.advance(2s);
        }
        ASSERT_TRUE(task.is_finished());
        // If the upload never paused, nothing was planted and the race was not exercised, so a
        // good result would prove nothing.
        ASSERT_TRUE(planted);
        const auto joined = test::run(task.join());
        ASSERT_TRUE(joined);
        // There are two layers: the join can fail, and so can the seed inside it. The reference
        // points into `joined`, which lives until the end of this pass.
        const SeedResult& result = *joined;
        if (theirs == kRev) {
            ASSERT_TRUE(result) << failure_text(result);
            // "seeded" is true even though the other publisher's folder is the one in place. The
            // exact set below shows that the staging directory was removed and the lock written.
            EXPECT_EQ(result->at("seeded"), bj::value(true));
            EXPECT_EQ(entries_of(hub), (std::set<std::string>{kFolder, kFolder + ".crvn.lock"}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(),
                      "nfs origin: publish conflict — " + kFolder + " now holds revision " + kOtherRev);
            // On a conflict the uploaded files are kept in staging rather than deleted.
            EXPECT_TRUE(fsys::is_directory(hub / kStaging));
        }
    }
}

// Both tasks share one context and staging name, and either may win. The test fixes only what
// holds in both orders.
TEST_F(GaneshaSeed, TwoSeedsStartedTogetherPublishATreeIdenticalToTheSource) {
    SeedSite site;
    configure(site);
    const auto local = site.local_model(kRepo, kRev);
    auto first = rt::spawn(test::test_runtime().executor(), seed_model_to_origin(payload(), site.context));
    auto second = rt::spawn(test::test_runtime().executor(), seed_model_to_origin(payload(), site.context));
    const auto a = test::run(first.join());
    const auto b = test::run(second.join());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(*a) << failure_text(*a);
    ASSERT_TRUE(*b) << failure_text(*b);
    // One seed reports true and the other false, so the model counts as published once while both
    // callers see success.
    EXPECT_NE(a->value().at("seeded"), b->value().at("seeded"));
    EXPECT_EQ(tree_of(hub / kFolder), tree_of(local.folder));
    EXPECT_EQ(entries_of(hub), (std::set<std::string>{kFolder, kFolder + ".crvn.lock"}));
}

// The fake answers the write probe and reports an empty origin; the rest is
// up to each test.
struct FakeOrigin {
    // The order matters: server and site are both built on the clock, so it comes first and is
    // destroyed last. It records the pauses requested, which the retry test reads back.
    test::PauseRecordingClock clock;
    test::FakeNfs server{clock};
    SeedSite site{clock};

    // Sets default answers that a test may replace by registering the same procedure again, as the
    // last test does with Lookup. The site is configured at the end because it needs the fake's
    // ports.
    FakeOrigin() {
        server.on_nfs(wire::NfsProc::Lookup, [](const test::FakeCall&) {
            return test::FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Noent);
        });
        // Every created file gets the same handle, so a later Write cannot be matched to its file
        // by handle.
        server.on_nfs(wire::NfsProc::Create, [](const test::FakeCall&) {
            return test::FakeReply::results(wire::encode_new_object_res({wire::FileHandle{{0x20}}, std::nullopt}));
        });
        // Echoes the requested count so that the client sees a complete write, and FileSync tells
        // it the data is already stable. Arguments that do not decode are answered with a count of
        // 0.
        server.on_nfs(wire::NfsProc::Write, [](const test::FakeCall& c) {
            auto args = wire::decode_nfs_args(wire::NfsProc::Write, c.args);
            return test::FakeReply::results(
                wire::encode_write_res({args ? args->count : 0, wire::StableHow::FileSync, {}}));
        });
        server.on_nfs(wire::NfsProc::Remove,
                      [](const test::FakeCall&) { return test::FakeReply::results(wire::encode_wcc_res()); });
        bj::object origin{{"kind", "nfs"},
                          {"host", "127.0.0.1"},
                          {"export", "/export"},
                          {"nfsPort", server.nfs_port()},
                          {"mountPort", server.mount_port()}};
        site.configure(origin);
    }

    // The program is checked as well because procedure numbers repeat between programs: 3 is
    // Lookup in NFS version 3 but unmount in the mount protocol.
    std::size_t calls_of(wire::NfsProc proc) const {
        std::size_t n = 0;
        for (const auto& c : server.calls())
            if (c.prog == wire::kNfsProgram && c.proc == static_cast<std::uint32_t>(proc)) ++n;
        return n;
    }
};

TEST(FakeOriginSeed, TooLittleFreeSpaceRefusesBeforeAnythingIsWritten) {
    FakeOrigin fake;
    const auto local = fake.site.local_model(kRepo, kRev);
    wire::FsstatOk stat;
    // Only the space available to the caller is set, and 1000 is the number the message must quote
    // beside the size of the local folder.
    stat.abytes = 1000;
    fake.server.on_nfs(wire::NfsProc::Fsstat, [stat](const test::FakeCall&) { return test::FakeReply::fsstat(stat); });
    const auto result = test::run(seed_model_to_origin(payload(), fake.site.context));
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().text(),
        fmt::format("The shared origin \"nfs://127.0.0.1/export\" has 1000 bytes free but \"org/model\" needs {}.",
                    dir_size_recursive(local.folder)));
    EXPECT_EQ(fake.calls_of(wire::NfsProc::Mkdir), 0u);
    // One request means that the refusal is final: it is not retried like a failing attempt.
    EXPECT_EQ(fake.calls_of(wire::NfsProc::Fsstat), 1u);
    // The probe was the only file written.
    EXPECT_EQ(fake.calls_of(wire::NfsProc::Create), 1u);
}

TEST(FakeOriginSeed, AFailingFreeSpaceCheckIsSkippedAndThreeFailedAttemptsExhaustTheSeed) {
    FakeOrigin fake;
    fake.site.local_model(kRepo, kRev);
    fake.server.on_nfs(wire::NfsProc::Fsstat, [](const test::FakeCall&) {
        return test::FakeReply::status(wire::NfsProc::Fsstat, wire::Nfsstat3::Io);
    });
    // Each attempt fails with a different status, so every message can be traced to its attempt:
    // IO to the first, ACCES to the second, NOSPC to the third.
    fake.server.on_nfs_script(wire::NfsProc::Mkdir,
                              {test::FakeReply::status(wire::NfsProc::Mkdir, wire::Nfsstat3::Io),
                               test::FakeReply::status(wire::NfsProc::Mkdir, wire::Nfsstat3::Acces),
                               test::FakeReply::status(wire::NfsProc::Mkdir, wire::Nfsstat3::Nospc)});
    test::LogCapture log;
    const auto result = test::run(seed_model_to_origin(payload(), fake.site.context));
    const std::string logged = log.take();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "nfs origin: seed failed after 3 attempts: nfs origin mkdir hub: NFS3ERR_NOSPC");
    EXPECT_EQ(result.error().category(), ErrorCategory::StorageOrigin);
    // Three attempts have two gaps between them, hence two pauses; there is none after the last
    // failure.
    EXPECT_EQ(fake.clock.pauses(), (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
    EXPECT_EQ(fake.calls_of(wire::NfsProc::Mkdir), 3u);

    std::vector<std::string> warnings;
    // Cuts out each warning from its first word to the end of its line. Searching on from at + 1
    // keeps the loop moving, and if the last line has no newline substr simply stops at the end of
    // the text.
    for (std::size_t at = logged.find("seed interrupted"); at != std::string::npos;
         at = logged.find("seed interrupted", at + 1))
        warnings.push_back(logged.substr(at, logged.find('\n', at) - at));
    ASSERT_EQ(warnings.size(), 2u) << logged;
    // A warning carries the number of the attempt about to start and the error of the one that
    // failed, so attempt=2 goes with IO. The third failure gives no warning; it becomes the
    // result.
    EXPECT_NE(warnings[0].find(" attempt=2"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("NFS3ERR_IO"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find(" attempt=3"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[1].find("NFS3ERR_ACCES"), std::string::npos) << warnings[1];
    // The activity ended although the seed failed.
    EXPECT_TRUE(fake.site.activity().back().at("activity").is_null());
}

TEST(FakeOriginSeed, ARefusedRenameNamesBothFoldersWhateverTheirCharacters) {
    // The second name contains format fields. If a message with the folder name in it were used as
    // a format string again, "{}" and "{0}" would be replaced or rejected instead of appearing as
    // they are.
    for (const std::string& repo : {std::string("org/model"), std::string("org/m{}{0}")}) {
        SCOPED_TRACE(repo);
        FakeOrigin fake;
        fake.site.local_model(repo, kRev);
        fake.server.on_nfs(wire::NfsProc::Mkdir, [](const test::FakeCall&) {
            return test::FakeReply::results(wire::encode_new_object_res({wire::FileHandle{{0x30}}, std::nullopt}));
        });
        fake.server.on_nfs(wire::NfsProc::Symlink, [](const test::FakeCall&) {
            return test::FakeReply::results(wire::encode_new_object_res({wire::FileHandle{{0x40}}, std::nullopt}));
        });
        // Everything up to the rename succeeds, and Lookup still answers Noent, so no attempt
        // finds the folder already published and each one reaches this refusal.
        fake.server.on_nfs(wire::NfsProc::Rename, [](const test::FakeCall&) {
            return test::FakeReply::status(wire::NfsProc::Rename, wire::Nfsstat3::Acces);
        });
        const auto result = test::run(seed_model_to_origin(payload_for(repo), fake.site.context));
        ASSERT_FALSE(result);
        const std::string folder = hf_repo_folder_name(repo);
        EXPECT_EQ(result.error().text(),
                  fmt::format("nfs origin: seed failed after 3 attempts: nfs origin rename {}.staging-tmp-{} → {}: "
                              "NFS3ERR_ACCES",
                              folder, kRev, folder));
        EXPECT_EQ(result.error().category(), ErrorCategory::StorageOrigin);
        EXPECT_EQ(fake.calls_of(wire::NfsProc::Rename), 3u);
    }
}

// The folder already holds this revision (an attempt ended between its
// rename and its lock): the attempt writes the missing lock and nothing
// else; a lock already there stays, and an empty one (a crash between its
// creation and its write) counts as missing. The fake shows no snapshot, so
// the command itself ends "incomplete" either way.
TEST(FakeOriginSeed, ARevisionFoundPublishedGetsItsMissingLockAndKeepsAPresentOne) {
    enum class Lock { Missing, Present, Empty };
    for (const Lock state : {Lock::Missing, Lock::Present, Lock::Empty}) {
        SCOPED_TRACE(state == Lock::Present ? "lock present" : state == Lock::Empty ? "lock empty" : "lock missing");
        const bool lock_present = state == Lock::Present;
        FakeOrigin fake;
        fake.site.local_model(kRepo, kRev);
        const std::string lock_name = kFolder + ".crvn.lock";
        // Answers by name alone and ignores the parent directory, which is enough because the
        // names on the path hub, folder, refs, main are distinct. State and lock name are captured
        // by value, so the stored handler does not depend on these locals.
        fake.server.on_nfs(wire::NfsProc::Lookup, [state, lock_name](const test::FakeCall& c) {
            const auto name = wire::decode_nfs_args(wire::NfsProc::Lookup, c.args).value().name;
            auto found = [](std::uint8_t id, wire::Ftype3 type, std::uint64_t size = 0) {
                wire::Fattr3 a;
                a.type = type;
                a.size = size;
                return test::FakeReply::results(wire::encode_lookup_res({wire::FileHandle{{0x50, id}}, a}));
            };
            if (name == "hub") return found(1, wire::Ftype3::Dir);
            if (name == kFolder) return found(2, wire::Ftype3::Dir);
            if (name == "refs") return found(3, wire::Ftype3::Dir);
            if (name == "main") return found(4, wire::Ftype3::Reg);
            if (name == lock_name && state == Lock::Present) return found(5, wire::Ftype3::Reg, 64);
            // Same handle and type as the present lock; only the size of 0 marks it as empty.
            if (name == lock_name && state == Lock::Empty) return found(5, wire::Ftype3::Reg);
            return test::FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Noent);
        });
        // Any directory listed appears to hold the single entry "main", on one page that is also
        // the last.
        fake.server.on_nfs(wire::NfsProc::Readdirplus, [](const test::FakeCall&) {
            wire::ReaddirplusOk page;
            wire::DirEntryPlus main;
            main.name = "main";
            main.cookie = 1;
            page.entries.push_back(main);
            page.eof = true;
            return test::FakeReply::results(wire::encode_readdirplus_res(page));
        });
        // Any file read returns the 40 characters of kRev, so refs/main names the revision being
        // seeded. The count has to agree with the data.
        fake.server.on_nfs(wire::NfsProc::Read, [](const test::FakeCall&) {
            wire::ReadOk ok;
            ok.data.assign(kRev.begin(), kRev.end());
            ok.count = static_cast<std::uint32_t>(kRev.size());
            ok.eof = true;
            return test::FakeReply::results(wire::encode_read_res(ok));
        });
        const auto result = test::run(seed_model_to_origin(payload(), fake.site.context));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "Publishing \"org/model\" left an incomplete copy in the shared origin.");

        std::vector<std::string> created;
        std::string lock_written;
        for (const auto& c : fake.server.calls()) {
            if (c.prog != wire::kNfsProgram) continue;
            if (c.proc == static_cast<std::uint32_t>(wire::NfsProc::Create))
                created.push_back(wire::decode_nfs_args(wire::NfsProc::Create, c.args).value().name);
            // Probe and lock share a handle, so a write is credited to the file created last.
            // Probe data comes before the lock's Create and is left out; appending covers a lock
            // sent in several writes.
            if (c.proc == static_cast<std::uint32_t>(wire::NfsProc::Write) && !created.empty() &&
                created.back() == lock_name) {
                const auto data = wire::decode_nfs_args(wire::NfsProc::Write, c.args).value().data;
                lock_written.append(data.begin(), data.end());
            }
        }
        // No directory made and no rename: the attempt neither staged nor published anything.
        EXPECT_EQ(fake.calls_of(wire::NfsProc::Mkdir), 0u);
        EXPECT_EQ(fake.calls_of(wire::NfsProc::Rename), 0u);
        // A present lock must leave the probe as the only file created. The pass ends here because
        // nothing was collected in lock_written, and parsing an empty text would throw.
        if (lock_present) {
            EXPECT_EQ(created, std::vector<std::string>{".crvn-write-probe"});
            continue;
        }
        // The probe, then the lock, once: the first attempt succeeded.
        EXPECT_EQ(created, (std::vector<std::string>{".crvn-write-probe", lock_name}));
        const auto lock = bj::parse(lock_written).as_object();
        EXPECT_EQ(lock.at("repo"), bj::value(kRepo));
        EXPECT_EQ(lock.at("node_id"), bj::value("node-7"));
        EXPECT_EQ(lock.at("source"), bj::value("seed"));
    }
}

}  // namespace
}  // namespace corvane::cache::origin
