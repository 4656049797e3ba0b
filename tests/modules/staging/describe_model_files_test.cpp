// "cmd:describe_model_files": digests as sha256sum computes them, the root
// hash, the marker shortcut, the refusals, and the per-target lock that
// staging of the same repository waits on.
#include "fixtures/hub_names.h"
#include "modules/cache/hub.h"
#include "modules/staging/describe_model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "fixtures/hub_builder.h"
#include "fixtures/seed_site.h"
#include "fixtures/subprocess.h"
#include "json/write.h"
#include "modules/cache/target_lock.h"
#include "modules/staging/stage_resources.h"
#include "modules/weights/marker.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;

using corvane::test::kRepo;
using corvane::test::kRev;

// Assigned to the context's engine_runtime hook, so the answer is "process" on whatever machine
// the tests run.
std::string_view process_kind() { return "process"; }

// One worker with its own cache directory. Tests that go through a table build a new Node for each
// case whose setup changes the cache, so markers and files of one case cannot reach the next.
struct Node {
    test::SeedSite site;
    Node() {
        site.context->engine_runtime = &process_kind;
        site.configure(nullptr);
        // The hub exists from the start, so an empty Node stands for a cache without the model
        // rather than for one without a hub.
        fsys::create_directories(hub());
    }
    fsys::path hub() const { return site.cache / "hub"; }
    fsys::path folder(std::string_view id = kRepo) const { return hub() / cache::hf_repo_folder_name(id); }
    // Built from kRev as spelled there. A test that caches another revision has to spell out its
    // own path.
    fsys::path snapshot() const { return folder() / "snapshots" / kRev; }

    // Runs the command to its end on the calling thread and returns its result. The arguments go
    // into the payload unchecked, which lets tests send malformed ids through the command's own
    // validation.
    ModuleResult describe(std::string_view repo = kRepo, std::string_view revision = kRev) const {
        return test::run(
            describe_model_files(bj::value(bj::object{{"hfRepo", repo}, {"revision", revision}}), site.context));
    }
};

// Folds both outcomes into one string, so a test can compare two results, or a result with an
// expected refusal, in one step. An unexpected success then shows its whole manifest in the
// failure message.
std::string text_of(const ModuleResult& r) { return r ? json::to_compact(*r) : r.error().text(); }

// An outside tool computes the reference, so an error in the project's own hashing cannot hide on
// both sides. sha256sum prints 64 hex digits before the file name; if it prints nothing, the
// result is empty and the caller's comparison fails.
std::string sha256sum_of(const fsys::path& file) {
    const auto result = test::run_process({"/usr/bin/sha256sum", file.string()});
    return result.out.substr(0, 64);
}

// Sets access and modification time alike, to the nanosecond, and follows links. A failed ASSERT
// leaves only this helper, so the calling test carries on.
void set_mtime(const fsys::path& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// stat follows links, so this is the time of the file behind a link, not of the link. EXPECT is
// used because the fatal ASSERT forms cannot stand in a function that returns a value; on failure
// the zeroed time comes back.
timespec mtime_of(const fsys::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

TEST(DescribeModelFiles, DigestsAreSha256sumsAndTheRootHashCoversThePathOrderedList) {
    Node node;
    // Per-directory name order differs from path order here: "a-b" sorts
    // before "a/x" by bytes, after the directory "a" by name.
    auto repo = node.site.local_model(kRepo, kRev,
                                      {{"a/x.bin", "in a directory"},
                                       {"a-b.json", "{}"},
                                       {"empty", ""},
                                       {"weights/model.safetensors", "", 3 * 1024 * 1024 + 7}});
    const ModuleResult r = node.describe();
    ASSERT_TRUE(r) << r.error().text();
    const bj::object& manifest = r->as_object();
    ASSERT_EQ(manifest.at("files").as_array().size(), 4u);
    std::uint64_t total = 0;
    // Rebuilds the root hash from the described files. The path comes first in the tuple because
    // sorting compares it first, and paths are unique, so digest and size never decide the order.
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> lines;
    for (const auto& f : manifest.at("files").as_array()) {
        const std::string path(f.at("path").as_string());
        const std::string digest(f.at("sha256").as_string());
        const auto size = f.at("size").to_number<std::uint64_t>();
        EXPECT_EQ(digest, sha256sum_of(node.snapshot() / path)) << path;
        EXPECT_EQ(size, fsys::file_size(node.snapshot() / path)) << path;
        total += size;
        lines.emplace_back(path, digest, size);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    // Each file adds three lines to the hashed text: path, digest and decimal size, each ended by
    // a newline. A different separator or order changes the root hash.
    for (const auto& [path, digest, size] : lines) text += fmt::format("{}\n{}\n{}\n", path, digest, size);
    EXPECT_EQ(manifest.at("total_size").to_number<std::uint64_t>(), total);
    EXPECT_EQ(manifest.at("root_sha256").as_string(), sha256_hex(text));
    // The fixture's manifest is a second reference beside the hash rebuilt above.
    EXPECT_EQ(manifest.at("root_sha256").as_string(), repo.manifest.root_sha256);
    // Keys in their fixed order.
    std::vector<std::string> keys;
    // Iterating a boost::json object follows insertion order, so this sees the order in which the
    // command added the keys.
    for (const auto& [k, v] : manifest) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "files", "total_size", "root_sha256"}));
    // The marker of the snapshot is written beside it.
    EXPECT_TRUE(weights::read_verification_marker(node.snapshot()).has_value());
}

// A current marker answers without hashing: a file rewritten with the same
// size and its old time restored keeps the old digest; once its time moves
// it is hashed again.
TEST(DescribeModelFiles, ACurrentMarkerSparesTheHashing) {
    // The first description hashes the files and leaves the marker that the later ones consult.
    Node node;
    node.site.local_model(kRepo, kRev, {{"model.bin", "original!"}, {"config.json", "{}"}});
    const ModuleResult first = node.describe();
    ASSERT_TRUE(first) << first.error().text();

    // The snapshot entry may be a link, so the path is resolved first; the rewrite and the
    // restored time then both land on the real file.
    const fsys::path weight = fsys::canonical(node.snapshot() / "model.bin");
    const timespec old_time = mtime_of(weight);
    // "original!" and "REWRITTEN" are both 9 bytes long, so size cannot give the change away.
    test::write_text(weight, "REWRITTEN");
    set_mtime(weight, old_time);
    // Equal text means the old digest was returned for new content. utimensat cannot restore the
    // change time, so this also shows that the marker goes by size and modification time and not
    // by change time.
    EXPECT_EQ(text_of(node.describe()), text_of(first));

    // Only the time moves here; content and size stay as they were after the rewrite.
    set_mtime(weight, timespec{old_time.tv_sec + 10, old_time.tv_nsec});
    const ModuleResult third = node.describe();
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_NE(text_of(third), text_of(first));
    for (const auto& f : third->at("files").as_array())
        if (f.at("path") == "model.bin") {
            EXPECT_EQ(f.at("sha256").as_string(), sha256_hex("REWRITTEN"));
        }
}

// The marker speaks only for the files it lists: a file added since is
// described, hashed.
TEST(DescribeModelFiles, AMarkerMissingAFileIsNotTrusted) {
    Node node;
    node.site.local_model(kRepo, kRev, {{"model.bin", "weights"}});
    // Writes a marker that lists model.bin alone.
    ASSERT_TRUE(node.describe());
    // model.bin still matches its stamp, so only the set of files differs from what the marker
    // covers.
    test::write_text(node.snapshot() / "extra.txt", "new");
    const ModuleResult r = node.describe();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->at("files").as_array().size(), 2u);
}

TEST(DescribeModelFiles, RefusesBadIdsBeforeTakingTheLock) {
    Node node;
    // The lock of a valid id is held by someone else for the whole test: a
    // refusal of its bad revision must not wait for it.
    auto lock = cache::model_target_lock_acquire({kRepo, false});
    ASSERT_TRUE(lock);
    // Has to stay in scope until the test ends, since letting it go would release the lock. A
    // refusal that waited for it would hang the test instead of failing an expectation.
    auto held = test::run((*lock)->lock());
    const std::string bad_repo(kDescribeBadRepo);
    const std::string bad_rev(kDescribeBadRevision);
    struct Case {
        std::string repo, revision, want;
    };
    // The revisions miss on length with 39, 41 and 63 characters. 39 times "a" plus "g" has the
    // right length of 40, so there only the non-hex letter is wrong.
    const std::vector<Case> cases = {
        {"a/b/c", kRev, bad_repo},
        {"org/", kRev, bad_repo},
        {"/model", kRev, bad_repo},
        {"org/..", kRev, bad_repo},
        {"./model", kRev, bad_repo},
        {"org/my model", kRev, bad_repo},
        {"model", kRev, bad_repo},
        {kRepo, std::string(39, 'a'), bad_rev},
        {kRepo, std::string(41, 'a'), bad_rev},
        {kRepo, std::string(39, 'a') + "g", bad_rev},
        {kRepo, std::string(63, 'a'), bad_rev},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(node.describe(c.repo, c.revision)), c.want) << c.repo << " " << c.revision;
    // The revision "x" is invalid too, yet the unknown field is what gets reported: the payload's
    // shape is checked before its values.
    EXPECT_EQ(text_of(test::run(describe_model_files(bj::parse(R"({"hfRepo":"org/model","revision":"x","extra":1})"),
                                                     node.site.context))),
              "bad payload: unknown field `extra`, expected `hfRepo` or `revision`");
}

TEST(DescribeModelFiles, FailuresOfTheCacheAndTheSnapshot) {
    // Well formed at 40 hex digits, so the case that uses it gets past validation and fails on
    // what the cache holds.
    const std::string other_rev(40, 'b');
    struct Case {
        const char* name;
        std::function<void(Node&)> setup;
        std::string revision;
        std::string want;
    };
    // The early cases climb through the cache layout: no repository folder, a ref to another
    // revision, a snapshot without a ref, a ref without a snapshot. The later ones have both and
    // fail on the content or on where a link leads.
    const std::vector<Case> cases = {
        {"not cached", [](Node&) {}, kRev, "model org/model is not present in the primary cache: "},
        {"another revision cached",
         [&](Node& n) {
             n.site.local_model(kRepo, other_rev, {{"f", "x"}});
         },
         kRev, fmt::format("model org/model holds revision {}, not {}", other_rev, kRev)},
        {"no readable ref", [](Node& n) { fsys::create_directories(n.folder() / "snapshots" / kRev); }, kRev,
         "model org/model has no complete exact revision"},
        {"no snapshot for the ref", [](Node& n) { test::write_text(n.folder() / "refs" / "main", kRev); }, kRev,
         fmt::format("model org/model revision {} is incomplete", kRev)},
        {"only the worker's own files",
         [](Node& n) {
             n.site.local_model(kRepo, kRev, {});
             // Names that start with ".crvn." are left out both as a file and as a directory, the
             // latter together with the plain "f" inside it. Nothing else is in the snapshot, so
             // the description ends up empty.
             test::write_text(n.snapshot() / ".crvn.note", "x");
             test::write_text(n.snapshot() / "d" / ".crvn.x" / "f", "x");
         },
         kRev, "model snapshot contains no transferable files"},
        {"a link out of the repository",
         [](Node& n) {
             // A valid file sits beside the bad entry, which shows that one bad entry fails the
             // whole description instead of being skipped.
             n.site.local_model(kRepo, kRev, {{"ok", "x"}});
             test::write_text(n.site.dir.path() / "outside", "secret");
             fsys::create_symlink(n.site.dir.path() / "outside", n.snapshot() / "leak");
         },
         kRev, "model snapshot file \"leak\" resolves outside its repository"},
        {"a link to a directory",
         [](Node& n) {
             n.site.local_model(kRepo, kRev, {{"ok", "x"}});
             // The directory lies inside the repository, so containment is not the issue; a linked
             // directory is refused rather than walked.
             fsys::create_directories(n.folder() / "blobs" / "dir");
             fsys::create_symlink("../../blobs/dir", n.snapshot() / "linked");
         },
         kRev, "unsupported non-file model snapshot entry \"linked\""},
        {"a repository folder linked from outside the hub",
         [](Node& n) {
             const fsys::path elsewhere = n.site.dir.path() / "elsewhere";
             // A complete, valid repository, so the only thing wrong is that the hub reaches it
             // through a link out of the primary cache.
             test::write_hub_repo(elsewhere, kRepo, kRev, {{"f", "x"}});
             fsys::create_symlink(elsewhere / "hub" / cache::hf_repo_folder_name(kRepo), n.folder());
         },
         kRev, "model repository resolves outside the primary cache"},
        {"too deep",
         [](Node& n) {
             n.site.local_model(kRepo, kRev, {});
             fsys::path p = n.snapshot();
             // With a limit of 64 the loop runs for i = 0 to 64 and nests 65 directories, one more
             // than allowed.
             for (std::size_t i = 0; i <= kSnapshotMaxDepth; ++i) p /= "d";
             test::write_text(p / "f", "x");
         },
         kRev, "model snapshot exceeds the maximum depth of 64"},
    };
    for (const auto& c : cases) {
        Node node;
        c.setup(node);
        const std::string got = text_of(node.describe(kRepo, c.revision));
        // Only the start is compared, because some messages go on with details such as a path that
        // differs from run to run.
        EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    }
}

// Every shape a snapshot entry can take on its way to a file: what it
// resolves to decides, through any number of links and linked directories,
// and a second description (the marker's shortcut) answers exactly as the
// first.
TEST(DescribeModelFiles, EntriesAreJudgedByWhatTheyResolveTo) {
    struct Case {
        const char* name;
        std::function<void(Node&)> setup;  // adds the entry "x" (or "sub/x") beside "ok"
        // Digits mean success and give the entry's size in bytes. The sizes used, 2 to 7, all
        // differ from the 1 byte of "ok", so a mix-up of the two files would show.
        std::string want;                  // the size of the entry described, or the failure's start
        std::string entry = "x";
    };
    const auto blob = [](Node& n, const std::string& name, const std::string& content) {
        test::write_text(n.folder() / "blobs" / name, content);
    };
    const std::vector<Case> cases = {
        {"a relative link into blobs", [&](Node& n) {
             // A relative target is resolved from the link's own directory: from snapshots/<rev>,
             // two steps up reach the repository folder. The entry in "sub" below needs three.
             blob(n, "b1", "12345");
             fsys::create_symlink("../../blobs/b1", n.snapshot() / "x");
         }, "5"},
        {"a link one directory down", [&](Node& n) {
             blob(n, "b1", "1234567");
             fsys::create_directories(n.snapshot() / "sub");
             fsys::create_symlink("../../../blobs/b1", n.snapshot() / "sub" / "x");
         }, "7", "sub/x"},
        {"an absolute link into blobs", [&](Node& n) {
             blob(n, "b1", "123");
             // The folder is made canonical first, so the absolute target contains no link of its
             // own.
             fsys::create_symlink(fsys::canonical(n.folder()) / "blobs" / "b1", n.snapshot() / "x");
         }, "3"},
        {"a chain of links", [&](Node& n) {
             blob(n, "b1", "1234");
             fsys::create_symlink("b1", n.folder() / "blobs" / "alias");
             fsys::create_symlink("../../blobs/alias", n.snapshot() / "x");
         }, "4"},
        {"a link through a linked directory inside the repository", [&](Node& n) {
             blob(n, "b1", "12");
             // "store" leads to "blobs" beside it, so the path passes through a linked directory
             // but ends inside the repository. The same name linked elsewhere is refused further
             // down: the end point counts, not the route.
             fsys::create_directory_symlink("blobs", n.folder() / "store");
             fsys::create_symlink("../../store/b1", n.snapshot() / "x");
         }, "2"},
        {"a plain file", [&](Node& n) { test::write_text(n.snapshot() / "x", "123456"); }, "6"},
        {"a link through a directory linked outside the repository", [&](Node& n) {
             test::write_text(n.site.dir.path() / "outside" / "b1", "secret");
             fsys::create_directory_symlink(n.site.dir.path() / "outside", n.folder() / "store");
             fsys::create_symlink("../../store/b1", n.snapshot() / "x");
         }, "model snapshot file \"x\" resolves outside its repository"},
        {"a link up to the repository itself", [&](Node& n) {
             // blobs/.. is the repository folder itself. It is reported as outside and not as a
             // non-file entry, so the folder does not count as lying within itself, and
             // containment is judged before the kind of entry.
             fsys::create_symlink("../../blobs/..", n.snapshot() / "x");
         }, "model snapshot file \"x\" resolves outside its repository"},
        {"a dangling link", [&](Node& n) {
             fsys::create_symlink("../../blobs/missing", n.snapshot() / "x");
         }, "resolve model snapshot file x: "},
        {"a link into a missing directory", [&](Node& n) {
             fsys::create_symlink("../../nowhere/b1", n.snapshot() / "x");
         }, "resolve model snapshot file x: "},
        {"a link to a FIFO in blobs", [&](Node& n) {
             // Opening a FIFO for reading normally blocks until a writer appears, so the entry's
             // type has to be known before it is opened. The ASSERT leaves only this lambda, not
             // the test.
             ASSERT_EQ(::mkfifo((n.folder() / "blobs" / "pipe").c_str(), 0600), 0);
             fsys::create_symlink("../../blobs/pipe", n.snapshot() / "x");
         }, "unsupported non-file model snapshot entry \"x\""},
        {"a FIFO in the snapshot", [&](Node& n) {
             ASSERT_EQ(::mkfifo((n.snapshot() / "x").c_str(), 0600), 0);
         }, "unsupported non-file model snapshot entry \"x\""},
    };
    for (const auto& c : cases) {
        Node node;
        node.site.local_model(kRepo, kRev, {{"ok", "x"}});
        c.setup(node);
        const ModuleResult first = node.describe();
        // A failure in a case that expects a size is caught here as well, since no error text
        // starts with that number.
        if (!first) {
            EXPECT_TRUE(first.error().text().starts_with(c.want)) << c.name << ": " << first.error().text();
            continue;
        }
        // Stays empty if the entry is not listed, which matches no expected value; a success where
        // a refusal was due fails the same way.
        std::string size;
        for (const auto& f : first->at("files").as_array())
            if (f.at("path").as_string() == c.entry) size = std::to_string(f.at("size").to_number<std::uint64_t>());
        EXPECT_EQ(size, c.want) << c.name << ": " << text_of(first);
        EXPECT_EQ(text_of(node.describe()), text_of(first)) << c.name;
    }
}

// The marker vouches for the files the links lead to, by their stamps: a
// link moved to a blob of the same size and time keeps it, a link moved to
// a blob of the same size and another time does not.
TEST(DescribeModelFiles, TheMarkerFollowsTheLinksToTheirFiles) {
    Node node;
    node.site.local_model(kRepo, kRev, {{"model.bin", "weights!"}});
    const ModuleResult first = node.describe();
    ASSERT_TRUE(first) << first.error().text();
    const fsys::path link = node.snapshot() / "model.bin";
    // Taken before the link is replaced, since afterwards the old blob can no longer be reached
    // through it.
    const fsys::path old_blob = fsys::canonical(link);
    const timespec when = mtime_of(old_blob);

    // "WEIGHTS!" is 8 bytes like "weights!". With the time copied as well, the twin differs only
    // in content and in being another file.
    test::write_text(node.folder() / "blobs" / "twin", "WEIGHTS!");
    set_mtime(node.folder() / "blobs" / "twin", when);
    // create_symlink fails on an existing path, so the old link has to go first.
    fsys::remove(link);
    fsys::create_symlink("../../blobs/twin", link);
    // The old digest is returned for other content in another file, so neither the link's target
    // nor the file's identity is part of the stamp.
    EXPECT_EQ(text_of(node.describe()), text_of(first));

    test::write_text(node.folder() / "blobs" / "other", "WEIGHTS?");
    // One second is the only stamp difference from the recorded file, as the size is again 8
    // bytes.
    set_mtime(node.folder() / "blobs" / "other", timespec{when.tv_sec + 1, when.tv_nsec});
    fsys::remove(link);
    fsys::create_symlink("../../blobs/other", link);
    const ModuleResult moved = node.describe();
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->at("files").at(0).at("sha256").as_string(), sha256_hex("WEIGHTS?"));
}

TEST(DescribeModelFiles, AcceptsItsRevisionInUpperCaseAndTheDeepestAllowedDirectory) {
    Node node;
    node.site.local_model(kRepo, kRev, {});
    fsys::path p = node.snapshot();
    std::string rel;
    // Exactly 64 directories deep, one fewer than the "too deep" case above, so the two tests fix
    // the limit from both sides.
    for (std::size_t i = 0; i < kSnapshotMaxDepth; ++i) {
        p /= "d";
        rel += "d/";
    }
    test::write_text(p / "f", "deep");
    std::string upper = kRev;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The snapshot directory carries kRev as spelled there, so the upper-case form has to be
    // brought to that spelling before the lookup.
    const ModuleResult r = node.describe(kRepo, upper);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->at("files").at(0).at("path").as_string(), rel + "f");
}

// The describe job stops at its next read once told to.
TEST(DescribeModelFiles, AStoppedDescriptionEndsWithoutAMarker) {
    Node node;
    node.site.local_model(kRepo, kRev, {{"model.bin", "weights"}});
    // Set before the call, so the outcome does not depend on timing. The job works on this very
    // object, as an atomic cannot be copied, so it has to outlive the call.
    std::atomic<bool> stop{true};
    auto r = describe_model_snapshot(node.folder(), node.snapshot(), "node-7", stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDescribeStopped);
    // A marker left by an unfinished run would let later descriptions skip hashing files that were
    // not fully read.
    EXPECT_FALSE(weights::read_verification_marker(node.snapshot()).has_value());
}

// Runs a command and numbers its end.
boost::asio::awaitable<ModuleResult> numbered(boost::asio::awaitable<ModuleResult> body, std::atomic<int>* order,
                                              std::atomic<int>* ended) {
    // The number is taken after the body has ended, whether it succeeded or failed, so a lower
    // number means an earlier end. The body is moved because an awaitable cannot be copied, and
    // both counters must outlive this coroutine.
    ModuleResult r = co_await std::move(body);
    *ended = ++*order;
    co_return r;
}

// A stage of the repository queues behind a description that holds the
// target lock, and completes only after it.
TEST(DescribeModelFiles, AStageOfTheSameRepositoryWaitsForARunningDescription) {
    Node node;
    // The 1 GiB file keeps the hashing busy long enough for the polling below to catch the
    // description while it holds the lock.
    const auto repo =
        node.site.local_model(kRepo, kRev, {{"config.json", "{}"}, {"model.safetensors", "", std::uint64_t{1} << 30}});
    // Only used to observe: try_lock shows when the description has the lock, waiters shows when
    // the stage has joined the queue.
    auto lock = cache::model_target_lock_acquire({kRepo, false});
    ASSERT_TRUE(lock);
    std::atomic<int> order{0};
    // Zero means not ended yet. In the expected order the description gets 1 and the stage 2.
    std::atomic<int> describe_done{0}, stage_done{0};
    auto describing = rt::spawn(
        test::test_runtime().executor(),
        numbered(describe_model_files(bj::value(bj::object{{"hfRepo", kRepo}, {"revision", kRev}}), node.site.context),
                 &order, &describe_done));
    // One deadline of 60 seconds covers both polling loops together, so a lock that is never taken
    // or queued on cannot keep them spinning.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Until the description holds the lock (a free lock taken here is let go at once).
    while (!describing.is_finished() && (*lock)->try_lock() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Otherwise nothing below would show an order.
    ASSERT_FALSE(describing.is_finished()) << "the description ended before it was seen holding the lock";

    // The stage names the same repository and revision, which puts it on the same lock. Its
    // manifest is the fixture's own, so it agrees with the cached files.
    bj::object model{{"hfRepo", kRepo},
                     {"source", "huggingface"},
                     {"downloadable", false},
                     {"revision", kRev},
                     {"manifest", weights::weights_manifest_to_json(repo.manifest)}};
    bj::value stage{{"model", std::move(model)}, {"targetStorage", "primary"}, {"operationId", "op-describe"}};
    // Started only once the description has been seen holding the lock; started earlier, the stage
    // could take the lock first and turn the order round.
    auto staging = rt::spawn(test::test_runtime().executor(),
                             numbered(stage_resources(std::move(stage), node.site.context), &order, &stage_done));
    // The stage is queued on the lock the description still holds.
    bool queued = false;
    // The loop tests for the end of the description first, so queued becomes true only from a look
    // at the lock made after the description was seen still running.
    while (!describing.is_finished() && !(queued = (*lock)->waiters() == 1) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(queued);
    auto described = test::run(describing.join());
    auto staged = test::run(staging.join());
    // Two layers can fail: the outer value is the join of the task, the inner one the command's
    // own result. The error text is read only if the join succeeded.
    ASSERT_TRUE(described && *described) << (described ? described->error().text() : "");
    ASSERT_TRUE(staged && *staged) << (staged ? staged->error().text() : "");
    // Both tasks have been joined, so both numbers are set. A stage that had not waited would most
    // likely end first, ahead of the hashing, and get the lower one.
    EXPECT_LT(describe_done.load(), stage_done.load());
}

}  // namespace
}  // namespace corvane::staging
