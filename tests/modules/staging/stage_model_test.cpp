// Staging one model into the node's cache: the copy already present, the link
// from another cache disk (one file system and across), the copy from a
// mounted shared origin, every refusal on the way, and the ownership rules
// that keep an operator's own folder out of reach.
#include "fixtures/hub_names.h"
#include "modules/staging/stage_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <boost/json/parse.hpp>

#include "fixtures/hub_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/seed_site.h"
#include "json/write.h"
#include "modules/cache/copy_test_support.h"
#include "modules/cache/eviction_advice.h"
#include "modules/cache/hub.h"
#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "modules/engines/process_spawn.h"
#include "modules/engines/process_workloads.h"
#include "modules/staging/nfs_repo_fetch.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using test::HubFile;
using test::HubRepo;
using test::SeedSite;

using corvane::test::kRepo;
using corvane::test::kFolder;
using corvane::test::kRev;
const std::string kNotOwned = "refusing to write into a model cache not owned by Corvane";

std::string_view process_runtime() { return "process"; }

// A directory on /dev/shm, a file system other than the temp dir's.
class ShmDir {
public:
    ShmDir() {
        std::string tmpl = "/dev/shm/corvane-stage-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~ShmDir() {
        std::error_code ec;
        if (!path_.empty()) fsys::remove_all(path_, ec);
    }
    const fsys::path& path() const { return path_; }

private:
    fsys::path path_;
};

// The node: the primary cache of SeedSite, optional further cache disks
// (listed first, so they are "other" roots), an optional origin and budget.
// The process census keeps the host's Docker out of every test.
struct StageNode {
    SeedSite site;
    std::vector<bj::object> disks_before;
    std::optional<bj::value> origin;
    std::optional<double> budget_gb;
    fsys::path primary = site.cache;

    StageNode() { site.context->engine_runtime = &process_runtime; }

    void add_read_only_disk(const fsys::path& root) {
        disks_before.push_back(bj::object{{"hostPath", root.string()}, {"readOnly", true}});
    }
    void write_manifest() const {
        bj::array disks;
        for (const auto& d : disks_before) disks.push_back(d);
        bj::object main{{"hostPath", primary.string()}};
        if (budget_gb) main["budgetGb"] = *budget_gb;
        disks.push_back(main);
        bj::object m{
            {"image", "corvane/worker:test"}, {"dataRoot", (site.dir.path() / "data").string()}, {"cacheDisks", disks}};
        if (origin) m["sharedOrigin"] = *origin;
        test::write_text(site.manifest_path, json::to_compact(m));
    }

    StageModelRequest request(const HubRepo* repo, std::string repo_id = kRepo) const {
        StageModelRequest r;
        r.model.hf_repo = std::move(repo_id);
        r.model.source = "huggingface";
        if (repo != nullptr) r.model.manifest = repo->manifest;
        r.model.revision = kRev;
        r.context = site.context;
        return r;
    }

    std::expected<StageModelResult, std::string> stage(StageModelRequest r) const {
        write_manifest();
        return test::run(stage_model(std::move(r)));
    }

    fsys::path repo_dir() const { return primary / "hub" / kFolder; }
};

std::string failure_of(const std::expected<StageModelResult, std::string>& r) {
    return r ? "success at " + r->node_root.string() : r.error();
}

bj::object lock_of(const fsys::path& repo_dir) {
    return bj::parse(test::read_text(cache::ownership_lock_path(repo_dir))).as_object();
}

// The tree without the verification markers a check writes.
std::map<std::string, std::string> content_of(const fsys::path& dir) {
    auto tree = test::tree_of(dir);
    std::erase_if(tree, [](const auto& entry) { return entry.first.ends_with(".crvn.manifest.ok"); });
    return tree;
}

struct stat stat_of(const fsys::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

void set_mtime(const fsys::path& p, std::time_t secs) {
    const timespec t{secs, 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void corrupt_config(const HubRepo& repo) {
    // The snapshot entry is a link into blobs: write through it, same size.
    const auto path = repo.snapshot / "config.json";
    auto text = test::read_text(path);
    text[0] = text[0] == 'x' ? 'y' : 'x';
    const auto target = fsys::canonical(path);
    fsys::remove(target);
    test::write_text(target, text);
}

// --- The copy already there ---------------------------------------------------

TEST(StageModelPresent, AVerifiedCopyOnlyGetsFreshTimesAndKeepsItsLock) {
    StageNode node;
    const auto repo = node.site.local_model(kRepo, kRev);
    const auto lock = cache::ownership_lock_path(repo.folder);
    test::write_text(lock, R"({"repo":"org/model","source":"operator-kept"})");
    set_mtime(lock, 1'000'000'000);
    set_mtime(repo.folder, 1'000'000'000);
    const auto before = content_of(repo.folder);
    const auto started = static_cast<std::time_t>(cache::unix_time_secs());

    for (int run = 0; run < 2; ++run) {
        const auto staged = node.stage(node.request(&repo));
        ASSERT_TRUE(staged) << failure_of(staged);
        EXPECT_EQ(staged->node_root, node.primary);
        EXPECT_EQ(staged->engine_root, "/root/.cache/huggingface");
    }
    EXPECT_GE(stat_of(repo.folder).st_mtime, started);
    EXPECT_GE(stat_of(repo.folder).st_atime, started);
    EXPECT_EQ(content_of(repo.folder), before);
    EXPECT_EQ(test::read_text(lock), R"({"repo":"org/model","source":"operator-kept"})");
    struct stat lock_st {};
    ASSERT_EQ(::lstat(lock.c_str(), &lock_st), 0);
    EXPECT_EQ(lock_st.st_mtime, 1'000'000'000);
}

// A plan makes the copy complete only with every file of the exact revision
// at its size; with no exact revision it never is, so the call goes on to
// fetch (here: to the plan engine, which refuses).
TEST(StageModelPresent, APlanWithoutAnExactRevisionNeverCountsAsComplete) {
    StageNode node;
    const auto repo = node.site.local_model(kRepo, kRev);
    auto request = node.request(nullptr);
    request.model.revision.reset();
    args_map::ModelSourcePlanFile file;
    file.rel_path = "config.json";
    file.size_bytes = fsys::file_size(repo.snapshot / "config.json");
    request.source_plan = args_map::ModelSourcePlan{{file}};
    const auto staged = node.stage(request);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(),
              "Model \"org/model\" immutable source plan failed: a per-file source plan requires an exact model "
              "revision");
}

// Owned and restageable: removed and linked afresh. Not owned, or nowhere to
// restage from: the failure, and the copy stays as it was.
TEST(StageModelPresent, AFailedVerificationRestagesOnlyAnOwnedCopy) {
    struct Case {
        const char* name;
        bool owned;
        bool referenced;
        bool succeeds;
    };
    const Case cases[] = {
        {"owned with a referenced disk", true, true, true},
        {"unowned with a referenced disk", false, true, false},
        {"owned with nowhere to restage from", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageNode node;
        test::TempDir other;
        if (c.referenced) {
            test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
            node.add_read_only_disk(other.path());
        }
        const auto repo = node.site.local_model(kRepo, kRev);
        corrupt_config(repo);
        if (c.owned) test::write_text(cache::ownership_lock_path(repo.folder), "{}");
        const auto corrupted = content_of(repo.folder);

        test::LogCapture log;
        const auto staged = node.stage(node.request(&repo));
        const std::string logged = log.take();
        if (c.succeeds) {
            ASSERT_TRUE(staged) << failure_of(staged);
            EXPECT_NE(logged.find("failed manifest verification ("), std::string::npos) << logged;
            EXPECT_NE(logged.find("re-staging from a referenced cache or the shared origin"), std::string::npos);
            EXPECT_EQ(test::read_text(repo.snapshot / "config.json"),
                      test::read_text(other.path() / "hub" / kFolder / "snapshots" / kRev / "config.json"));
            EXPECT_EQ(lock_of(repo.folder).at("source"), "extra");
        } else {
            ASSERT_FALSE(staged);
            EXPECT_TRUE(staged.error().starts_with("Model \"org/model\" failed manifest verification: "))
                << staged.error();
            EXPECT_EQ(content_of(repo.folder), corrupted);
        }
    }
}

// --- From another cache disk --------------------------------------------------

// On one file system every file is a hard link to the other disk's; from
// /dev/shm they are copies. Either way the lock says where it came from.
TEST(StageModelReferenced, LinksOnOneFileSystemAndCopiesAcross) {
    ShmDir shm;
    ASSERT_FALSE(shm.path().empty());
    test::TempDir same_fs;
    for (const bool across : {false, true}) {
        SCOPED_TRACE(across ? "across file systems" : "one file system");
        StageNode node;
        const fsys::path other = (across ? shm.path() : same_fs.path()) / "ro";
        const auto source = test::write_hub_repo(other, kRepo, kRev, test::small_model_files());
        node.add_read_only_disk(other);
        auto request = node.request(&source);
        request.operation_id = "op-link";
        const auto staged = node.stage(request);
        ASSERT_TRUE(staged) << failure_of(staged);

        const auto dest = node.repo_dir() / "snapshots" / kRev / "weights" / "model.safetensors";
        const auto from = source.snapshot / "weights" / "model.safetensors";
        EXPECT_EQ(test::read_text(dest), test::read_text(from));
        EXPECT_EQ(stat_of(dest).st_ino == stat_of(from).st_ino, !across);
        EXPECT_TRUE(fsys::is_symlink(node.repo_dir() / "snapshots" / kRev / "config.json"));
        EXPECT_FALSE(fsys::exists(node.repo_dir().string() + ".staging-tmp"));

        const auto lock = lock_of(node.repo_dir());
        std::vector<std::string> keys;
        for (const auto& kv : lock) keys.emplace_back(kv.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"repo", "revision", "node_id", "staged_at", "source", "by"}));
        EXPECT_EQ(lock.at("repo"), bj::value(kRepo));
        EXPECT_EQ(lock.at("revision"), bj::value(kRev));
        EXPECT_EQ(lock.at("node_id"), "node-7");
        EXPECT_EQ(lock.at("source"), "extra");
        std::vector<std::string> details;
        for (const auto& m : node.site.activity())
            if (m.as_object().contains("operationId") && m.at("activity").is_object() &&
                m.at("activity").as_object().contains("detail"))
                details.emplace_back(m.at("activity").at("detail").as_string());
        EXPECT_NE(std::find(details.begin(), details.end(), "linking from referenced cache"), details.end());
        EXPECT_NE(std::find(details.begin(), details.end(), "verifying weights"), details.end());
    }
}

// The primary's folder is a link to the other disk's: nothing is linked or
// copied, the copy is only verified, and the other disk stays as it was.
TEST(StageModelReferenced, ATargetThatIsTheReferencedRepositoryIsOnlyVerified) {
    StageNode node;
    test::TempDir other;
    const auto source = test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
    node.add_read_only_disk(other.path());
    fsys::create_directories(node.primary / "hub");
    fsys::create_directory_symlink(source.folder, node.repo_dir());
    const auto before = test::tree_of(other.path() / "hub");

    auto request = node.request(nullptr);
    request.model.revision.reset();
    args_map::ModelSourcePlanFile file;
    file.rel_path = "config.json";
    file.size_bytes = 1;
    request.source_plan = args_map::ModelSourcePlan{{file}};
    const auto staged = node.stage(request);
    ASSERT_TRUE(staged) << failure_of(staged);
    EXPECT_TRUE(fsys::is_symlink(node.repo_dir()));
    EXPECT_EQ(test::tree_of(other.path() / "hub"), before);
    EXPECT_FALSE(fsys::exists(node.repo_dir().string() + ".staging-tmp"));
}

// --- From a mounted shared origin ---------------------------------------------

// Every reading of the time moves it on 1.1 s, so the progress throttle lets
// each of the copy's reports through.
class SteppingClock final : public rt::Clock {
public:
    time_point now() const override { return time_point{} + std::chrono::milliseconds(step()); }
    std::int64_t unix_millis() const override { return 1'700'000'000'000 + step(); }
    boost::asio::awaitable<void> sleep_until(time_point) override { co_return; }

private:
    std::int64_t step() const { return ticks_.fetch_add(1100); }
    mutable std::atomic<std::int64_t> ticks_{0};
};

TEST(StageModelOrigin, AMountedOriginCopyReportsSharedProgressAndLocksAsCopy) {
    SteppingClock clock;
    StageNode node;
    node.site.context->clock = &clock;
    test::TempDir origin;
    const auto source = test::write_hub_repo(
        origin.path(), kRepo, kRev,
        {{"config.json", "{}", std::nullopt}, {"weights/big.safetensors", "", std::uint64_t{24} << 20}});
    node.origin = SeedSite::path_origin(origin.path());
    auto request = node.request(&source);
    request.operation_id = "op-copy";

    const auto staged = node.stage(request);
    ASSERT_TRUE(staged) << failure_of(staged);
    EXPECT_EQ(lock_of(node.repo_dir()).at("source"), "copy");
    EXPECT_EQ(test::read_text(node.repo_dir() / "snapshots" / kRev / "config.json"), "{}");

    const std::uint64_t entry_size = (std::uint64_t{24} << 20) + 2;
    std::vector<std::int64_t> times;
    std::uint64_t shared_bytes = 0;
    bool saw_phase = false;
    for (const auto& m : node.site.activity()) {
        const auto& activity = m.at("activity");
        if (!activity.is_object()) continue;
        const auto& a = activity.as_object();
        if (!a.contains("sources")) {
            saw_phase = saw_phase || a.at("detail") == "copying from shared cache";
            continue;
        }
        EXPECT_EQ(m.at("operationId"), "op-copy");
        EXPECT_EQ(a.at("detail"), "copying from shared cache");
        EXPECT_EQ(a.at("totalBytes").to_number<std::uint64_t>(), entry_size);
        // Bytes found already staged count as "resumed"; the copy's own as "shared".
        for (const auto& source : a.at("sources").as_array()) {
            const auto& name = source.at("source").as_string();
            EXPECT_TRUE(name == "shared" || name == "resumed") << name;
            if (name == "shared") shared_bytes = std::max(shared_bytes, source.at("bytes").to_number<std::uint64_t>());
        }
        times.push_back(a.at("updatedAt").to_number<std::int64_t>());
    }
    EXPECT_TRUE(saw_phase);
    ASSERT_FALSE(times.empty()) << "no transfer progress was sent";
    EXPECT_GT(shared_bytes, 0u);
    EXPECT_LE(shared_bytes, entry_size);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1000) << i;
}

// --- Refusals ------------------------------------------------------------------

TEST(StageModelRefusals, EachRefusalHasItsText) {
    struct Case {
        const char* name;
        // Changes the node and the request before the call.
        std::function<void(StageNode&, StageModelRequest&)> setup;
        std::string error;
        // Refused before the hub is created.
        bool untouched = false;
    };
    const fsys::path missing = "/nonexistent-corvane-destination";
    const std::vector<Case> cases = {
        {"shared target with an NFS origin",
         [](StageNode& n, StageModelRequest& r) {
             n.origin = bj::object{{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", "/export"}};
             r.target_shared = true;
         },
         "Shared downloads require a writable mounted-path origin on this node", true},
        {"shared target without an origin", [](StageNode&, StageModelRequest& r) { r.target_shared = true; },
         "Shared downloads require a writable mounted-path origin on this node", true},
        {"destination missing", [missing](StageNode& n, StageModelRequest&) { n.primary = missing; },
         "Models destination \"/nonexistent-corvane-destination\" is not readable by the worker."},
        {"direct download",
         [](StageNode&, StageModelRequest& r) {
             r.model.downloadable = true;
             r.direct_download = true;
         },
         "Model \"org/model\" requires an immutable controller source plan"},
        {"downloadable without an origin", [](StageNode&, StageModelRequest& r) { r.model.downloadable = true; },
         "Model \"org/model\" requires an immutable controller source plan"},
        {"downloadable, shared target absent from the origin",
         [](StageNode& n, StageModelRequest& r) {
             fsys::create_directories(n.site.dir.path() / "origin");
             n.origin = SeedSite::path_origin(n.site.dir.path() / "origin");
             r.model.downloadable = true;
             r.target_shared = true;
         },
         "Model \"org/model\" requires an immutable controller source plan"},
        {"downloadable, absent from the origin",
         [](StageNode& n, StageModelRequest& r) {
             fsys::create_directories(n.site.dir.path() / "origin");
             n.origin = SeedSite::path_origin(n.site.dir.path() / "origin");
             r.model.downloadable = true;
         },
         "Model \"org/model\" is absent from the shared origin and no immutable source plan was supplied"},
        {"not downloadable, absent from the origin",
         [](StageNode& n, StageModelRequest& r) {
             fsys::create_directories(n.site.dir.path() / "origin");
             n.origin = SeedSite::path_origin(n.site.dir.path() / "origin");
             r.model.source = "s3";
         },
         "Model \"org/model\" (source s3) cannot be downloaded by this worker and is absent from the shared origin "
         "cache. Stage it on the controller (Models → Import / Download) so the shared cache holds it, then "
         "relaunch."},
        {"a source plan",
         [](StageNode&, StageModelRequest& r) {
             args_map::ModelSourcePlanFile file;
             file.rel_path = "config.json";
             file.size_bytes = 2;
             r.source_plan = args_map::ModelSourcePlan{{file}};
         },
         "Model \"org/model\" immutable source plan failed: source plan file config.json has no sources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageNode node;
        auto request = node.request(nullptr);
        c.setup(node, request);
        const auto staged = node.stage(request);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), c.error);
        if (c.untouched) {
            EXPECT_FALSE(fsys::exists(node.primary / "hub")) << "the disk was touched";
        }
    }
}

TEST(StageModelRefusals, ADestinationWithoutUsableSpace) {
    cache_test::SmallTmpfs disk(8);
    CORVANE_REQUIRE_TMPFS(disk);
    StageNode node;
    node.primary = disk.path();
    const auto staged = node.stage(node.request(nullptr));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Models destination \"" + disk.path().string() + "\" has no usable space.");
}

// A copy that fails after staging is removed; the other disk keeps its own.
TEST(StageModelRefusals, AStagedCopyFailingVerificationIsRemoved) {
    struct Case {
        const char* name;
        std::string repo_id;
        bool corrupt;
        bool manifest;
        std::string error_start;
    };
    const Case cases[] = {
        {"corrupt weights", kRepo, true, true, "Model \"org/model\" failed manifest verification after staging: "},
        {"private model without manifest", "crvn/model", false, false,
         "Model \"crvn/model\" failed manifest verification after staging: Private model \"crvn/model\" is missing "
         "its controller manifest; refusing to use unverified private weights"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageNode node;
        test::TempDir other;
        const auto source = test::write_hub_repo(other.path(), c.repo_id, kRev, test::small_model_files());
        if (c.corrupt) corrupt_config(source);
        node.add_read_only_disk(other.path());
        const auto before = content_of(source.folder);
        const auto staged = node.stage(node.request(c.manifest ? &source : nullptr, c.repo_id));
        ASSERT_FALSE(staged);
        EXPECT_TRUE(staged.error().starts_with(c.error_start)) << staged.error();
        EXPECT_FALSE(fsys::exists(node.primary / "hub" / source.folder.filename()));
        EXPECT_EQ(content_of(source.folder), before);
    }
}

// The primary's hub is a link onto the other disk's hub: the "referenced"
// copy is the target itself, so nothing is linked, and when it then fails
// verification it stays, since this call did not place it and it carries no
// lock of this worker.
TEST(StageModelRefusals, ACopyThisCallDidNotPlaceStaysAfterFailingVerification) {
    StageNode node;
    test::TempDir other;
    const auto source = test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
    corrupt_config(source);
    node.add_read_only_disk(other.path());
    fsys::create_directories(node.primary);
    fsys::create_directory_symlink(other.path() / "hub", node.primary / "hub");
    const auto before = content_of(other.path() / "hub");

    // A plan file of another size keeps the copy from counting as present.
    auto request = node.request(&source);
    args_map::ModelSourcePlanFile file;
    file.rel_path = "config.json";
    file.size_bytes = 1;
    request.source_plan = args_map::ModelSourcePlan{{file}};
    const auto staged = node.stage(request);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().starts_with("Model \"org/model\" failed manifest verification after staging: "))
        << staged.error();
    EXPECT_EQ(content_of(other.path() / "hub"), before);
}

// --- Ownership of the folder being replaced -------------------------------------

// An incomplete folder in the way is replaced only when the worker owns it
// or it is empty; an operator's partial folder is refused and left alone.
TEST(StageModelOwnership, AnIncompleteFolderIsReplacedOnlyWhenOwnedOrEmpty) {
    struct Case {
        const char* name;
        bool owned;
        bool empty;
        bool replaced;
    };
    const Case cases[] = {
        {"operator's partial folder", false, false, false},
        {"owned partial folder", true, false, true},
        {"empty folder", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageNode node;
        test::TempDir other;
        const auto source = test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
        node.add_read_only_disk(other.path());
        fsys::create_directories(node.repo_dir());
        if (!c.empty) test::write_text(node.repo_dir() / "operator-notes.txt", "mine");
        if (c.owned) test::write_text(cache::ownership_lock_path(node.repo_dir()), "{}");

        const auto staged = node.stage(node.request(&source));
        if (c.replaced) {
            ASSERT_TRUE(staged) << failure_of(staged);
            EXPECT_FALSE(fsys::exists(node.repo_dir() / "operator-notes.txt"));
            EXPECT_TRUE(cache::hf_repo_has_snapshot(node.repo_dir()));
        } else {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error(), kNotOwned);
            EXPECT_EQ(test::read_text(node.repo_dir() / "operator-notes.txt"), "mine");
            EXPECT_FALSE(fsys::exists(cache::ownership_lock_path(node.repo_dir())));
        }
    }
}

// The staged directory's replacement of a folder (the NFS rename as well):
// a link in the folder's place or inside it is removed itself, its target
// never touched.
TEST(StageModelOwnership, ReplacingAFolderNeverFollowsLinks) {
    test::TempDir dir;
    const fsys::path outside = dir.path() / "outside";
    test::write_text(outside / "keep.bin", "keep");
    const fsys::path hub = dir.path() / "hub";
    const fsys::path repo_dir = hub / kFolder;
    const fsys::path staging = repo_dir.string() + ".staging-tmp";

    // An unowned link in the folder's place is an operator's: refused.
    fsys::create_directories(hub);
    fsys::create_directory_symlink(outside, repo_dir);
    test::write_text(staging / "refs" / "main", kRev);
    auto replaced = replace_repo_dir_with_staged_blocking(staging, repo_dir);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().display(), kNotOwned);

    // Owned: the link goes, not what it points at.
    test::write_text(cache::ownership_lock_path(repo_dir), "{}");
    replaced = replace_repo_dir_with_staged_blocking(staging, repo_dir);
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_FALSE(fsys::is_symlink(repo_dir));
    EXPECT_EQ(test::read_text(repo_dir / "refs" / "main"), kRev);
    EXPECT_EQ(test::read_text(outside / "keep.bin"), "keep");

    // An owned folder holding a link to the outside: the link is removed.
    fsys::create_directory_symlink(outside, repo_dir / "escape");
    test::write_text(staging / "refs" / "main", kRev);
    replaced = replace_repo_dir_with_staged_blocking(staging, repo_dir);
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_FALSE(fsys::exists(repo_dir / "escape"));
    EXPECT_EQ(test::read_text(outside / "keep.bin"), "keep");
}

// A copy whose snapshot link resolves only on the other disk (outside the
// repository) is refused and leaves nothing in place, so the next attempt
// fails the same way instead of refusing a folder without a lock.
TEST(StageModelOwnership, ACopyLackingASnapshotIsRemovedSoTheNextAttemptIsNotRefused) {
    StageNode node;
    test::TempDir other;
    const auto source = test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
    // snapshots/<rev> becomes a relative link that resolves under the other
    // disk's root only.
    const fsys::path elsewhere = other.path() / "snapdata";
    fsys::rename(source.snapshot, elsewhere);
    fsys::create_directory_symlink("../../../snapdata", source.snapshot);
    ASSERT_TRUE(cache::hf_repo_has_snapshot(source.folder));
    node.add_read_only_disk(other.path());

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto staged = node.stage(node.request(nullptr));
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(),
                  "copy failed: source symlink " + source.snapshot.string() + " escapes the repository");
        EXPECT_FALSE(fsys::exists(node.repo_dir()));
    }
}

// --- Cancellation ----------------------------------------------------------------

// A cancelled operation ends the call with its text before any data moves,
// and a check it cut short never counts against the copy being checked.
TEST(StageModelCancel, ACancelledOperationMovesNothingAndKeepsTheCopy) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "owned copy present" : "copy on another disk only");
        StageNode node;
        test::TempDir other;
        const auto source = test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
        node.add_read_only_disk(other.path());
        std::optional<HubRepo> local;
        if (present) {
            local = node.site.local_model(kRepo, kRev);
            test::write_text(cache::ownership_lock_path(local->folder), "{}");
        }
        auto request = node.request(&source);
        request.operation = stage_operation_new(kRepo, TargetStorage::Primary, std::nullopt, std::nullopt);
        stage_operation_cancel(*request.operation);
        const auto staged = node.stage(request);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), "Model transfer cancelled by the operator");
        EXPECT_EQ(fsys::exists(node.repo_dir()), present);
        if (present) {
            EXPECT_TRUE(fsys::exists(local->snapshot / "config.json"));
        }
        EXPECT_FALSE(fsys::exists(node.repo_dir().string() + ".staging-tmp"));
    }
}

// --- The census ------------------------------------------------------------------

// Docker cannot be reached: no census, so no eviction pass, and the copy
// still goes ahead.
TEST(StageModelCensus, WithoutACensusEvictionIsSkippedAndStagingGoesOn) {
    StageNode node;
    node.site.context->engine_runtime = [] { return std::string_view("docker"); };
    node.site.env.set("DOCKER_HOST", "unix://" + (node.site.dir.path() / "no-docker.sock").string());
    node.budget_gb = 1.0;
    test::TempDir other;
    const auto source = test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
    node.add_read_only_disk(other.path());
    test::LogCapture log;
    const auto staged = node.stage(node.request(&source));
    const std::string logged = log.take();
    ASSERT_TRUE(staged) << failure_of(staged);
    EXPECT_NE(logged.find("runtime inventory unavailable — skipping cache eviction"), std::string::npos) << logged;
}

// --- Making room --------------------------------------------------------------------

// A running engine of the process runtime whose command line names a model:
// the census stage_model takes. Out of the table and killed with its group
// when the test ends.
class CensusEngine {
public:
    explicit CensusEngine(const std::string& names) {
        engines::ProcessSpawnSpec spec;
        spec.program = "/bin/busybox";
        // $0 of the shell is the model's name; the sleep keeps it running.
        spec.args = {"sh", "-c", "sleep 300", names};
        spec.env = {{"PATH", "/bin:/usr/bin"}};
        auto spawned = test::run(engines::spawn_engine_process(spec, test::test_runtime().executor()));
        if (!spawned) {
            ADD_FAILURE() << spawned.error().text();
            return;
        }
        pid_ = spawned->child.pid();
        engines::ProcessWorkload workload;
        workload.log = spawned->log;
        workload.child = std::move(spawned->child);
        workload.spec = std::move(spec);
        workload.process_group = pid_;
        test::run(engines::process_workload_insert(kId, std::move(workload)));
    }
    ~CensusEngine() {
        if (pid_ <= 0) return;
        std::optional<engines::ProcessWorkload> taken;
        {
            auto& table = engines::process_workload_registry();
            auto guard = test::run(table.mutex.lock());
            if (auto node = table.records.extract(kId)) taken = std::move(node.mapped());
        }
        ::kill(-pid_, SIGKILL);
        if (taken && taken->child) taken->child->wait_blocking();
    }
    bool started() const { return pid_ > 0; }

private:
    static constexpr const char* kId = "process-census-test";
    pid_t pid_ = -1;
};

// A cached model in the primary hub: refs/main, one sparse weight file
// giving the folder its size, the snapshot unless `complete` is false, the
// lock, and the folder's time set last.
void add_cached(const fsys::path& root, const std::string& id, std::uint64_t bytes, std::time_t mtime,
                bool complete = true) {
    const fsys::path folder = root / "hub" / cache::hf_repo_folder_name(id);
    const std::string revision(40, 'c');
    test::write_text(folder / "refs" / "main", revision);
    const fsys::path weight = complete ? folder / "snapshots" / revision / "model.safetensors" : folder / "partial.bin";
    fsys::create_directories(weight.parent_path());
    const int fd = ::open(weight.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes - revision.size())), 0);
    ::close(fd);
    ASSERT_TRUE(cache::write_ownership_lock_blocking(
        folder, cache::ownership_lock_contents(id, revision, "node-7", "upstream")));
    set_mtime(folder, mtime);
}

// The whole way through stage_model: a primary disk over its budget, the
// census of the process runtime, a controller answering the advice request
// from the outbound queue. The oldest allowed model goes with its lock; the
// one a running engine names, the one being staged (a partial owned folder,
// in use for the call) and one not needed once the deficit is covered stay.
TEST(StageModelRoom, EvictsWhatTheControllerAllowsThenStages) {
    if (!fsys::exists("/bin/busybox")) GTEST_SKIP() << "no /bin/busybox";
    constexpr std::uint64_t kMiB = 1024 * 1024;
    StageNode node;
    test::TempDir other;
    const auto source = test::write_hub_repo(other.path(), kRepo, kRev, test::small_model_files());
    node.add_read_only_disk(other.path());
    add_cached(node.primary, "org/running", 64 * kMiB, 1'400'000'000);
    add_cached(node.primary, "org/old", 64 * kMiB, 1'500'000'000);
    add_cached(node.primary, "org/kept", 64 * kMiB, 1'600'000'000);
    add_cached(node.primary, kRepo, kMiB, 1'300'000'000, false);
    node.budget_gb = 160.0 / 1024.0;
    node.write_manifest();
    CensusEngine engine("org/running");
    ASSERT_TRUE(engine.started());
    ASSERT_EQ(test::run(engines::process_workload_census()).size(), 1u);

    std::uint64_t used = 0;
    for (const auto* id : {"org/running", "org/old", "org/kept", "org/model"})
        used += cache::dir_size_recursive(node.primary / "hub" / cache::hf_repo_folder_name(id));
    const std::uint64_t needed = cache::dir_size_recursive(source.folder);
    const double deficit_gb = static_cast<double>(used + needed - 160 * kMiB) / (1024.0 * 1024.0 * 1024.0);
    // The baseline the models event diffs against.
    test::run(cache::inventory_scan_serialized(cache::model_cache_paths_current(node.site.manifest_path, false)));

    std::vector<bj::object> requests;
    std::vector<WsMessage> others;
    auto take = [&] {
        auto message = test::run(node.site.outbound->recv());
        if (message->type != cache::kEvictionAdviceRequestType) {
            others.push_back(std::move(*message));
            return;
        }
        bj::object payload = message->payload.as_object();
        EXPECT_TRUE(cache::eviction_advice_deliver(
            std::string(payload.at("requestId").as_string()),
            {EvictionAllowedModel{"org/running", std::nullopt}, EvictionAllowedModel{"org/model", std::nullopt},
             EvictionAllowedModel{"org/old", std::nullopt}, EvictionAllowedModel{"org/kept", std::nullopt}}));
        requests.push_back(std::move(payload));
    };
    test::LogCapture log;
    auto task = rt::spawn(test::test_runtime().executor(), stage_model(node.request(&source)));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!task.is_finished() && std::chrono::steady_clock::now() < limit) {
        if (node.site.outbound->size() > 0)
            take();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(task.is_finished()) << "staging did not end";
    auto joined = test::run(task.join());
    ASSERT_TRUE(joined);
    const auto& staged = *joined;
    while (node.site.outbound->size() > 0) take();
    const std::string logged = log.take();
    ASSERT_TRUE(staged) << failure_of(staged);

    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> offered;
    for (const auto& c : requests[0].at("candidates").as_array()) offered.emplace_back(c.at("hfRepo").as_string());
    EXPECT_EQ(offered, (std::vector<std::string>{"org/old", "org/kept"}));
    EXPECT_EQ(requests[0].at("diskId"), bj::value(node.primary.string()));
    EXPECT_DOUBLE_EQ(requests[0].at("neededGb").to_number<double>(), deficit_gb);

    const fsys::path old_folder = node.primary / "hub" / "models--org--old";
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(old_folder)));
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(cache::ownership_lock_path(old_folder))));
    for (const auto* id : {"org/running", "org/kept"}) {
        const fsys::path folder = node.primary / "hub" / cache::hf_repo_folder_name(id);
        EXPECT_TRUE(cache::hf_repo_has_snapshot(folder)) << id;
        EXPECT_TRUE(fsys::exists(cache::ownership_lock_path(folder))) << id;
    }
    EXPECT_TRUE(cache::hf_repo_has_snapshot(node.repo_dir()));
    EXPECT_FALSE(fsys::exists(node.repo_dir() / "partial.bin"));
    EXPECT_EQ(lock_of(node.repo_dir()).at("source"), "extra");
    EXPECT_NE(logged.find("evicted to reclaim cache space"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("cache still over its limit"), std::string::npos) << logged;

    std::vector<bj::object> events;
    for (const auto& m : others)
        if (m.type == "worker:models_event") events.push_back(m.payload.as_object());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("reason"), "evicted");
    ASSERT_TRUE(events[0].contains("removed"));
    ASSERT_EQ(events[0].at("removed").as_array().size(), 1u);
    EXPECT_EQ(events[0].at("removed").as_array()[0].at("hfRepo"), "org/old");
}

}  // namespace
}  // namespace corvane::staging
