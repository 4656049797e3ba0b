// The unowned-model audit and the three deletions of the primary cache:
// their refusals, what each removes (locks, blobs, refs), the census that
// guards running engines, and a Docker daemon that cannot be asked.
#include "modules/staging/cached_delete.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/fake_docker.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/cache/hub.h"
#include "modules/cache/in_use.h"
#include "modules/cache/status.h"
#include "modules/cache/storage_status.h"
#include "modules/staging/cached_delete_support.h"
#include "modules/staging/storage_status_task.h"
#include "rt/notify.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;
using test_support::CacheNode;

// The payload literals below spell this id out as org/model, so changing the constant means
// changing them too. The two revisions differ so that one repository can hold two snapshots at
// once.
const std::string kRepo = "org/model";
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kRev2 = "89abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kMiB = 1024 * 1024;

// Gives the reply as compact JSON on success and the error text on failure, so one expected string
// per table row covers both, and a row that unexpectedly succeeds shows its reply in the mismatch.
std::string text_of(const ModuleResult& r) { return r ? json::to_compact(*r) : r.error().text(); }

// Looks at the entry itself and does not follow a link, so a snapshot link whose blob has gone
// still counts as present. Plain exists() would report such a link as missing and hide an
// incomplete deletion. An error other than "not found", such as a link loop in the path, throws.
bool entry_exists(const fsys::path& p) { return fsys::exists(fsys::symlink_status(p)); }

// Runs one command to its end on the node's own context. The payload has to be valid JSON, since a
// parse error throws before the command starts; the refusals under test concern the content of the
// payload, not its syntax.
ModuleResult run_command(asio::awaitable<ModuleResult> (*command)(bj::value, std::shared_ptr<const ModuleContext>),
                         const CacheNode& node, std::string_view payload) {
    return test::run(command(bj::parse(payload), node.site.context));
}

TEST(ListUnownedModels, ListsWhatTheWorkerDoesNotOwnInNameOrder) {
    CacheNode node;
    node.owned(kRepo, kRev);
    // The size comes from the third field, with no content given: 10 MiB is 10/1024 = 0.0098 GiB,
    // which the reply rounds to 0.01. This folder is made before alpha/plain, so creation order
    // cannot pass for name order.
    node.site.local_model("zeta/unowned", kRev, {{"w.bin", "", 10 * kMiB}});
    node.site.local_model("alpha/plain", kRev2, {{"w.bin", "x"}});
    // A private model with the lock but no metadata: not a usable identity.
    node.owned("crvn/broken", kRev);
    // Not listed: a link to a repository folder, a lone lock file.
    fsys::create_directory_symlink(node.folder("zeta/unowned"), node.folder("link/model"));
    // The name begins just like a repository folder's, so the prefix alone cannot decide what is
    // listed.
    test::write_text(node.hub() / "models--lone--lock.crvn.lock", "{}");
    // Taken before the audit runs. The audit only reads, so the folder's modification time has to
    // come back unchanged.
    struct stat st {};
    ASSERT_EQ(::stat(node.folder("zeta/unowned").c_str(), &st), 0);

    const ModuleResult r = run_command(&list_unowned_models, node, "{}");
    ASSERT_TRUE(r) << r.error().text();
    const auto& models = r->at("models").as_array();
    ASSERT_EQ(models.size(), 3u) << json::to_compact(*r);
    // Comparing the whole text also fixes the order of the keys and the form of the numbers: a
    // one-byte model reads 0.0, not 0. The doubled braces are fmt's escapes for single ones.
    EXPECT_EQ(json::to_compact(models[0]),
              fmt::format(R"({{"hfRepo":"alpha/plain","revision":"{}","path":"{}","sizeGb":0.0,)"
                          R"("lastModifiedAt":{},"reason":"unowned"}})",
                          kRev2, node.folder("alpha/plain").string(), [&] {
                              struct stat s {};
                              ::stat(node.folder("alpha/plain").c_str(), &s);
                              // Milliseconds since the epoch, with the rest cut off: 1600000000 s
                              // and 250900000 ns give 1600000000250.
                              return s.st_mtim.tv_sec * 1000 + s.st_mtim.tv_nsec / 1000000;
                          }()));
    EXPECT_EQ(models[1].at("hfRepo"), "crvn/broken");
    // org/model also carries a lock and is left out of the list. Here the lock does not count as
    // ownership, and the reason field tells this folder apart from one without a lock.
    EXPECT_EQ(models[1].at("reason"), "private_identity_invalid");
    EXPECT_EQ(models[2].at("hfRepo"), "zeta/unowned");
    EXPECT_EQ(models[2].at("sizeGb").as_double(), 0.01);
    EXPECT_EQ(models[2].at("lastModifiedAt").as_int64(), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
    // The other two listed models hold a few bytes between them, so the total rounds to the same
    // figure as zeta/unowned alone.
    EXPECT_EQ(r->at("totalGb").as_double(), 0.01);
}

TEST(DeleteUnownedModel, Refusals) {
    struct Case {
        const char* name;
        // Builds the folders a row needs and returns the payload naming them. It is a function
        // because the paths depend on the node's temporary directory, which is new for each row.
        std::function<std::string(CacheNode&)> payload;
        std::string want;
    };
    // Goes through the JSON writer, so a temporary path with characters that need escaping still
    // gives a valid payload.
    const auto path_payload = [](const fsys::path& p) { return json::to_compact(bj::object{{"path", p.string()}}); };
    // An absent path and one of the wrong type get the bare message; a blank string gets the coded
    // one. The later rows each name something on disk that fails one check, and the error code
    // shows which check answered.
    const std::vector<Case> cases = {
        {"no path", [](CacheNode&) { return std::string("{}"); }, "path is required"},
        {"path not a text", [](CacheNode&) { return std::string(R"({"path":7})"); }, "path is required"},
        {"blank path", [](CacheNode&) { return std::string(R"({"path":"  "})"); },
         "unowned_path_required: path is required"},
        {"missing", [&](CacheNode& n) { return path_payload(n.folder("no/where")); },
         "unowned_path_unavailable: No such file or directory (os error 2)"},
        {"a file",
         [&](CacheNode& n) {
             // The file sits directly in the hub under a models--* name, so only its kind can
             // refuse it.
             test::write_text(n.hub() / "models--a--file", "x");
             return path_payload(n.hub() / "models--a--file");
         },
         "unowned_path_not_directory: selected path is not a model directory"},
        {"a link to a model folder",
         [&](CacheNode& n) {
             // The target is an unowned model that could be deleted by its own path. The refusal
             // therefore depends on examining the link itself and not what it points to.
             n.site.local_model("org/real", kRev, {{"f", "x"}});
             fsys::create_directory_symlink(n.folder("org/real"), n.folder("org/alias"));
             return path_payload(n.folder("org/alias"));
         },
         "unowned_path_not_directory: selected path is not a model directory"},
        {"the hub itself", [&](CacheNode& n) { return path_payload(n.hub()); },
         "unowned_path_outside_primary: selected path is not in the primary hub"},
        {"one level below a model folder",
         [&](CacheNode& n) {
             // This folder fails on its place and on its name. The expected error is the one about
             // the place, which fixes the order of those two checks; the row for the hub itself
             // shows the same.
             n.site.local_model("org/real", kRev, {{"f", "x"}});
             return path_payload(n.folder("org/real") / "snapshots");
         },
         "unowned_path_outside_primary: selected path is not in the primary hub"},
        {"a folder elsewhere",
         [&](CacheNode& n) {
             // The name is acceptable here and only the parent directory is wrong.
             fsys::create_directories(n.site.dir.path() / "models--org--x");
             return path_payload(n.site.dir.path() / "models--org--x");
         },
         "unowned_path_outside_primary: selected path is not in the primary hub"},
        {"exactly models--",
         [&](CacheNode& n) {
             // A directory directly in the hub, so it gets past the checks of kind and place. The
             // prefix with nothing after it names no repository.
             fsys::create_directories(n.hub() / "models--");
             return path_payload(n.hub() / "models--");
         },
         "unowned_path_not_model: selected directory is not a models--* entry"},
        {"not a models-- name",
         [&](CacheNode& n) {
             fsys::create_directories(n.hub() / ".staging-tmp");
             return path_payload(n.hub() / ".staging-tmp");
         },
         "unowned_path_not_model: selected directory is not a models--* entry"},
        {"owned", [&](CacheNode& n) { return path_payload(n.owned(kRepo, kRev).folder); },
         "unowned_model_owned: model has a .crvn.lock marker"},
    };
    for (const auto& c : cases) {
        CacheNode node;
        // A statement of its own, because building the payload also creates the folders that the
        // command will look at.
        const std::string payload = c.payload(node);
        EXPECT_EQ(text_of(run_command(&delete_unowned_model, node, payload)), c.want) << c.name;
        // A refusal must not announce a change of models either.
        EXPECT_EQ(node.models_events(), 0u) << c.name;
    }
}

TEST(DeleteUnownedModel, RemovesTheFolderItsLockAndMarkerAndReportsIt) {
    // Covers both kinds of folder the audit can list: one with no lock, and one whose lock comes
    // without a usable identity.
    for (const bool private_invalid : {false, true}) {
        CacheNode node;
        // Reached through a path that is not canonical.
        const auto repo = private_invalid ? node.owned("crvn/broken", kRev, {{"w.bin", "", 20 * kMiB}})
                                          : node.site.local_model(kRepo, kRev, {{"w.bin", "", 20 * kMiB}});
        // The marker lies beside the folder, with the folder's name plus a suffix, so removing the
        // folder does not take it along.
        test::write_text(fsys::path(repo.folder.string() + ".crvn.manifest.ok"), "{}");
        const fsys::path spelled = node.hub() / "." / repo.folder.filename();
        // Scanned once the model is in place, so that its absence afterwards is a difference to
        // report. With no such scan there would be nothing for the event to compare.
        node.baseline();
        const ModuleResult r =
            run_command(&delete_unowned_model, node, json::to_compact(bj::object{{"path", spelled.string()}}));
        ASSERT_TRUE(r) << r.error().text();
        // The reply gives the canonical path although the request held a "/./". The hub is made
        // canonical here as well, since the temporary directory may itself be reached through a
        // link. The 20 MiB freed are 0.0195 GiB, shown as 0.02.
        EXPECT_EQ(json::to_compact(*r),
                  fmt::format(R"({{"path":"{}","freedGb":0.02}})",
                              fsys::canonical(node.hub()).string() + "/" + repo.folder.filename().string()));
        EXPECT_FALSE(entry_exists(repo.folder));
        // This check has force in the private round, where a lock was written; the plain model
        // never had one.
        EXPECT_FALSE(entry_exists(cache::ownership_lock_path(repo.folder)));
        EXPECT_FALSE(entry_exists(fsys::path(repo.folder.string() + ".crvn.manifest.ok")));
        // The inventory never listed the private model without its identity.
        if (!private_invalid) {
            EXPECT_EQ(node.models_events(), 1u);
        }
    }
}

TEST(DeleteCachedModel, Outcomes) {
    struct Case {
        const char* name;
        std::function<void(CacheNode&)> setup;
        std::string payload;
        std::string want;  // "{path}" stands for the repository folder
        // True for the rows in which the deletion succeeds. It also selects the checks that the
        // folder and its lock are gone.
        bool event;
    };
    const std::vector<Case> cases = {
        {"no repoId", [](CacheNode&) {}, "{}", "repoId is required", false},
        {"blank repoId", [](CacheNode&) {}, R"({"repoId":" "})", "cached_repo_required: a repo id is required", false},
        // Listed by the last scan, then removed behind the worker's back.
        {"gone, lock left behind",
         [](CacheNode& n) {
             // The scan has to happen between creating the model and removing its folder. The loop
             // below scans again only if the folder still exists, so this earlier scan, which
             // lists the model, is the one the event is compared with.
             n.owned(kRepo, kRev);
             n.baseline();
             fsys::remove_all(n.folder(kRepo));
         },
         R"({"repoId":"org/model"})", R"({"path":"{path}","freedGb":0.0})", true},
        {"a file", [](CacheNode& n) { test::write_text(n.folder(kRepo), "x"); }, R"({"repoId":"org/model"})",
         "cached_path_not_directory: not a model directory", false},
        {"unowned", [](CacheNode& n) { n.site.local_model(kRepo, kRev); }, R"({"repoId":"org/model"})",
         "cached_model_unowned: model has no .crvn.lock marker; use the unowned-model audit", false},
        // The hub cannot be read (a link loop): a failure, never an absent
        // model whose lock may go.
        {"unreadable hub",
         [](CacheNode& n) {
             // The hub exists already and must go before a link can take its name. The new link
             // points at itself, so resolving any path through it ends in ELOOP, which is error 40
             // on Linux.
             fsys::remove_all(n.hub());
             fsys::create_symlink("hub", n.hub());
         },
         R"({"repoId":"org/model"})", "cached_delete_failed: Too many levels of symbolic links (os error 40)", false},
        {"owned",
         [](CacheNode& n) {
             // 30 MiB are 0.0293 GiB, shown as 0.03.
             n.owned(kRepo, kRev, {{"w.bin", "", 30 * kMiB}});
         },
         R"({"repoId":"org/model"})", R"({"path":"{path}","freedGb":0.03})", true},
    };
    for (const auto& c : cases) {
        CacheNode node;
        // Scans the empty hub. In the refused rows this stays the last scan, so a model added by
        // the setup would be a difference if the refused command reported one.
        node.baseline();
        c.setup(node);
        // The event flag has to be tested first: in the row with the link loop, entry_exists()
        // would throw. For the owned model this scan puts it into the inventory before it is
        // deleted.
        if (c.event && entry_exists(node.folder(kRepo))) node.baseline();
        std::string want = c.want;
        if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, node.folder(kRepo).string());
        EXPECT_EQ(text_of(run_command(&delete_cached_model, node, c.payload)), want) << c.name;
        EXPECT_EQ(node.models_events(), c.event ? 1u : 0u) << c.name;
        if (c.event) {
            EXPECT_FALSE(entry_exists(node.folder(kRepo))) << c.name;
            EXPECT_FALSE(entry_exists(cache::ownership_lock_path(node.folder(kRepo)))) << c.name;
        }
    }
}

// Quant groups whose snapshot entries link into blobs: the blobs only they
// use go with them and count; a blob another entry links to stays.
// An origin probe that waits to be released once it has begun.
asio::awaitable<bj::object> held_origin_probe(rt::Notify* begun, rt::Notify* release,
                                              std::vector<cache::CacheRoot> roots,
                                              std::optional<manifest::SharedOrigin> origin, rt::Clock* clock) {
    // Signals before suspending, so the test knows the pass has reached its probe. The notifies
    // and the clock are held by pointer across the suspension and must outlive it; the roots and
    // the origin live in the coroutine's frame.
    begun->notify_one();
    auto waiting = release->notified();
    co_await std::move(waiting);
    // Once released, the real probe runs, so the pass goes on to its usual end and would publish
    // its outcome if nothing prevented that.
    auto probing = cache::cache_origin_status_json(std::move(roots), std::move(origin), *clock);
    co_return co_await std::move(probing);
}

// The order is the whole test: the pass measures the disk, the deletion runs and publishes a newer
// status, then the pass is let go with its old figures. Those must not replace the newer ones.
TEST(DeleteCachedModel, AStatusPassBegunBeforeTheDeletionNeverPutsBackWhatItSaw) {
    CacheNode node;
    // Large enough to show in the hub's size (sparse, so nothing is written).
    node.owned(kRepo, kRev, {{"model.safetensors", "", 64 * kMiB}});
    const auto used = [](const cache::StorageStatusSnapshot& s) { return s.disks.at(0).at("used_by_models_gb"); };
    rt::Notify begun;
    rt::Notify release;
    const OriginStatusProbe held = [&](std::vector<cache::CacheRoot> roots,
                                       std::optional<manifest::SharedOrigin> origin, rt::Clock& clock) {
        return held_origin_probe(&begun, &release, std::move(roots), std::move(origin), &clock);
    };
    // The slow pass has its disk statuses, the model still counted, and
    // waits in its origin probe.
    auto slow = rt::spawn(test::test_runtime().executor(), storage_status_pass(node.site.context, held));
    // Without this wait the deletion could come first. The pass would then measure an empty hub
    // and the test would prove nothing.
    test::run(begun.notified());

    const ModuleResult deleted = run_command(&delete_cached_model, node, R"({"repoId":"org/model"})");
    ASSERT_TRUE(deleted) << deleted.error().text();
    // Copied while the pass is still held, so a figure of zero can only come from the deletion's
    // own refresh.
    const cache::StorageStatusSnapshot after = cache::storage_status_copy();
    EXPECT_EQ(used(after), bj::value(0.0));

    release.notify_one();
    const auto disks = test::run(slow.join());
    ASSERT_TRUE(disks);
    // 64 MiB are 0.0625 GiB, shown as 0.06. The pass still returns this outdated figure to its
    // caller; it is kept out of the shared status only.
    EXPECT_EQ(disks->at(0).at("used_by_models_gb"), bj::value(0.06)) << "the pass computed the old status";
    EXPECT_EQ(used(cache::storage_status_copy()), bj::value(0.0));
    // An equal digest shows that the shared status as a whole was left alone, not just the one
    // figure.
    EXPECT_EQ(cache::storage_status_copy().digest, after.digest);
}

TEST(DeleteCachedModelFiles, RemovesTheGroupWithTheBlobsOnlyItUses) {
    CacheNode node;
    // The extra byte in the second part makes the two parts different files and lifts their sum
    // just over 0.125 GiB, away from a rounding tie. The two files with the same bytes share one
    // blob.
    const auto repo = node.owned(kRepo, kRev,
                                 {{"q4/model-Q4_K_M-00001-of-00002.gguf", "", 64 * kMiB},
                                  {"q4/model-Q4_K_M-00002-of-00002.gguf", "", 64 * kMiB + 1},
                                  {"model-Q8_0.gguf", "same bytes"},
                                  {"copy/of-q8.bin", "same bytes"},
                                  {"config.json", "{}"}});
    const std::size_t blobs_before = std::distance(fsys::directory_iterator(repo.folder / "blobs"), {});

    // The key names the second part and differs in letter case from the file on disk. Either part
    // stands for the whole group, and case does not matter.
    ModuleResult r = run_command(&delete_cached_model_files, node,
                                 R"({"repoId":"org/model","groupKey":"q4/MODEL-Q4_K_M-00002-of-00002.gguf"})");
    // 64 MiB and 64 MiB plus one byte make 134217729 bytes, a little over 0.125 GiB, shown as
    // 0.13.
    EXPECT_EQ(text_of(r), fmt::format(R"({{"path":"{}","freedGb":0.13}})", repo.folder.string()));
    // The subfolder goes too, once its last entry has been removed.
    EXPECT_FALSE(entry_exists(repo.snapshot / "q4"));
    EXPECT_EQ(std::distance(fsys::directory_iterator(repo.folder / "blobs"), {}), blobs_before - 2);

    r = run_command(&delete_cached_model_files, node, R"({"repoId":"org/model","groupKey":"model-q8_0.gguf"})");
    // Nothing is freed here, because copy/of-q8.bin still links to the blob.
    EXPECT_EQ(text_of(r), fmt::format(R"({{"path":"{}","freedGb":0.0}})", repo.folder.string()));
    EXPECT_FALSE(entry_exists(repo.snapshot / "model-Q8_0.gguf"));
    // Reads through the link, so it fails if the shared blob was removed together with the group.
    EXPECT_EQ(test::read_text(repo.snapshot / "copy" / "of-q8.bin"), "same bytes");
    EXPECT_EQ(test::read_text(repo.folder / "refs" / "main"), kRev);
    EXPECT_EQ(node.models_events(), 2u);
}

TEST(DeleteCachedModelFiles, RefsFollowTheSnapshotsThatRemain) {
    CacheNode node;
    node.owned(kRepo, kRev2, {{"other.gguf", "second"}});
    const auto repo = node.owned(kRepo, kRev, {{"only.gguf", "first"}});
    // The newer snapshot is the current one; the older stays.
    const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    // Must follow the writing of both snapshots, since adding an entry to a directory renews its
    // modification time. The two are made moments apart, so without a fixed old time their order
    // could be unclear.
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo.folder / "snapshots" / kRev2).c_str(), old_times, 0), 0);
    test::write_text(repo.folder / "refs" / "main", kRev);

    ModuleResult r = run_command(&delete_cached_model_files, node, R"({"repoId":"org/model","groupKey":"only.gguf"})");
    ASSERT_TRUE(r) << r.error().text();
    // only.gguf was the snapshot's single entry, so the snapshot itself goes and the ref that
    // named it moves to the one left.
    EXPECT_FALSE(entry_exists(repo.snapshot));
    EXPECT_EQ(test::read_text(repo.folder / "refs" / "main"), kRev2);

    r = run_command(&delete_cached_model_files, node, R"({"repoId":"org/model","groupKey":"other.gguf"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(entry_exists(repo.folder / "snapshots" / kRev2));
    // With no snapshot left there is nothing for the ref to name, so it is removed. The ownership
    // lock stays, unlike after delete_cached_model.
    EXPECT_FALSE(entry_exists(repo.folder / "refs" / "main"));
    EXPECT_TRUE(entry_exists(cache::ownership_lock_path(repo.folder)));
}

TEST(DeleteCachedModelFiles, Refusals) {
    struct Case {
        const char* name;
        std::string payload;
        std::string want;
    };
    // The last row is not a refusal: a repository that does not exist counts as deleted already
    // and reports 0.0 freed.
    const std::vector<Case> cases = {
        {"no repoId", R"({"groupKey":"a.gguf"})", "repoId is required"},
        {"no groupKey", R"({"repoId":"org/model"})", "groupKey is required"},
        {"blank repoId", R"({"repoId":"","groupKey":"a.gguf"})", "cached_repo_required: a repo id is required"},
        {"blank groupKey", R"({"repoId":"org/model","groupKey":" "})",
         "group_key_required: a GGUF quant group key is required"},
        {"missing repository", R"({"repoId":"org/none","groupKey":"a.gguf"})",
         fmt::format(R"({{"path":"{{}}","freedGb":0.0}})")},
    };
    for (const auto& c : cases) {
        CacheNode node;
        std::string want = c.want;
        // fmt has already turned the doubled braces of that row into "{}", which marks where the
        // folder goes.
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, node.folder("org/none").string());
        EXPECT_EQ(text_of(run_command(&delete_cached_model_files, node, c.payload)), want) << c.name;
    }
}

// Census failures and running engines stop every deletion before it
// touches anything.
TEST(CacheDeletions, TheCensusGuardsEveryDeletion) {
    using Command = asio::awaitable<ModuleResult> (*)(bj::value, std::shared_ptr<const ModuleContext>);
    struct Deletion {
        const char* name;
        Command command;
        // Decides which kind of repository prepare() builds, and whether untouched() expects a
        // lock afterwards.
        bool owned;
        const char* payload;  // "{path}" stands for the repository folder
        const char* in_use;
    };
    // Each payload names something that its command would delete if the census let it, so a
    // missing guard shows up as a removed file.
    const std::vector<Deletion> deletions = {
        {"unowned", &delete_unowned_model, false, R"({"path":"{path}"})",
         "unowned_model_in_use: model is referenced by a running workload"},
        {"owned", &delete_cached_model, true, R"({"repoId":"org/model"})",
         "cached_model_in_use: model is referenced by a running workload"},
        {"files", &delete_cached_model_files, true, R"({"repoId":"org/model","groupKey":"m.gguf"})",
         "cached_model_in_use: model is referenced by a running workload"},
    };
    const auto prepare = [](CacheNode& node, const Deletion& d) {
        const std::vector<test::HubFile> files = {test::HubFile{"m.gguf", "w", std::nullopt}};
        test::HubRepo repo;
        if (d.owned)
            repo = node.owned(kRepo, kRev, files);
        else
            repo = node.site.local_model(kRepo, kRev, files);
        std::string payload = d.payload;
        if (auto at = payload.find("{path}"); at != std::string::npos) payload.replace(at, 6, repo.folder.string());
        return std::make_pair(repo, payload);
    };
    // Checks the lock in both directions: still there for an owned model, and not created for an
    // unowned one.
    const auto untouched = [](const CacheNode& node, const test::HubRepo& repo, const Deletion& d) {
        EXPECT_TRUE(entry_exists(repo.snapshot / "m.gguf")) << d.name;
        EXPECT_EQ(entry_exists(cache::ownership_lock_path(repo.folder)), d.owned) << d.name;
        EXPECT_EQ(node.models_events(), 0u) << d.name;
    };

    {
        // The engine is tied to the repository only by its --model argument. It lives to the end
        // of this block, whose close takes it out of the process-wide table before the Docker
        // rounds begin.
        test_support::FakeEngineWorkload engine(kRepo);
        // If the engine had not started, the deletions would rightly go ahead and the failures
        // below would mislead.
        ASSERT_TRUE(engine.started());
        for (const auto& d : deletions) {
            // A new node for each deletion still meets the same engine, because running workloads
            // are kept per process and not per node.
            CacheNode node;
            const auto [repo, payload] = prepare(node, d);
            EXPECT_EQ(text_of(run_command(d.command, node, payload)), d.in_use) << d.name;
            untouched(node, repo, d);
        }
    }

    test::TempDir sockets;
    for (const auto& d : deletions) {
        CacheNode node;
        node.site.context->engine_runtime = &test_support::docker_kind;
        // Nothing is created at this path, so connecting to the daemon fails.
        node.site.env.set("DOCKER_HOST", "unix://" + (sockets.path() / "absent.sock").string());
        const auto [repo, payload] = prepare(node, d);
        const std::string got = text_of(run_command(d.command, node, payload));
        // Only the start is compared; the rest depends on the error the system reports.
        EXPECT_TRUE(got.starts_with("docker socket unavailable: ")) << d.name << ": " << got;
        untouched(node, repo, d);
    }

    test::FakeDocker docker(sockets.path() / "docker.sock");
    // The daemon can be reached but answers the container listing with a 500. The path is compared
    // by its start because a query may follow it.
    docker.set_handler([](const test::FakeDockerRequest& request) -> std::optional<test::FakeDockerReply> {
        if (request.path.starts_with("/containers/json"))
            return test::FakeDockerReply{500, "application/json", R"({"message":"listing broke"})"};
        return std::nullopt;
    });
    for (const auto& d : deletions) {
        CacheNode node;
        node.site.context->engine_runtime = &test_support::docker_kind;
        node.site.env.set("DOCKER_HOST", docker.address());
        const auto [repo, payload] = prepare(node, d);
        const std::string got = text_of(run_command(d.command, node, payload));
        // A listing that failed is not read as an empty one: not knowing what runs stops the
        // deletion just as a running engine does.
        EXPECT_TRUE(got.starts_with("workload census unavailable, nothing deleted: cannot list running containers"))
            << d.name << ": " << got;
        untouched(node, repo, d);
    }
}

}  // namespace
}  // namespace corvane::staging
