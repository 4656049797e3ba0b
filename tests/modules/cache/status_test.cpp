/*
 * Runs the cache probes, the GiB rounding and the two JSON status calls against real temporary
 * directories, and compares the results down to key order and message text. Two pieces of state
 * outlive a single call: the root job hook, which a scope guard installs and removes, and the memo
 * of origin probes, which the OriginStatus fixture empties before and after each test. Memo ages
 * are driven by a manual clock instead of waiting. Permission cases run in a child process,
 * because giving up root cannot be undone.
 */
#include "modules/cache/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"

namespace corvane::cache {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using test::TempDir;
using test::write_text;

// The reports show the host path; the container path is a fixed filler that appears in none of the
// expected output. Fields not set here keep their defaults, which the disk test relies on for
// enabled.
CacheRoot root_at(const fsys::path& path, bool primary, std::optional<std::string> label = std::nullopt) {
    CacheRoot root;
    root.host_path = path.string();
    root.container_path = "/c";
    root.label = std::move(label);
    root.primary = primary;
    return root;
}

// A Boost.JSON object iterates in insertion order, so comparing these vectors checks the order of
// the keys as well as their names.
std::vector<std::string> keys_of(const bj::object& o) {
    std::vector<std::string> keys;
    for (const auto& member : o) keys.emplace_back(member.key());
    return keys;
}

TEST(CacheWriteProbe, RemovesPlantedLinksInsteadOfTruncatingTheirTargets) {
    TempDir dir;
    const fsys::path target = dir.path() / "precious";
    write_text(target, "keep me");
    fsys::create_directories(dir.path() / "cache");
    // The link sits at the very name the probe writes to. Opening that name with truncation would
    // follow the link and empty precious.
    fsys::create_symlink(target, dir.path() / "cache" / kWriteProbeName);

    EXPECT_TRUE(cache_write_probe(dir.path() / "cache"));
    EXPECT_EQ(test::read_text(target), "keep me");
    // symlink_status looks at the link itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(dir.path() / "cache" / kWriteProbeName)));
    // A dangling link is no different.
    fsys::create_symlink(dir.path() / "nowhere", dir.path() / "cache" / kWriteProbeName);
    EXPECT_TRUE(cache_write_probe(dir.path() / "cache"));
    // Creating the probe file through the dangling link would have made this target appear.
    EXPECT_FALSE(fsys::exists(dir.path() / "nowhere"));
    // A hard link shares its target's content: it is removed, not truncated.
    fsys::create_hard_link(target, dir.path() / "cache" / kWriteProbeName);
    EXPECT_TRUE(cache_write_probe(dir.path() / "cache"));
    EXPECT_EQ(test::read_text(target), "keep me");
    // The count was 2 once the hard link was made; 1 means that the probe removed its own name and
    // left the target's.
    EXPECT_EQ(fsys::hard_link_count(target), 1u);

    // The three flags are exists, readable and writable, in that order.
    EXPECT_EQ(cache_dir_probe(dir.path() / "missing"), (DirProbe{false, false, false}));
    EXPECT_EQ(cache_dir_probe(dir.path() / "cache"), (DirProbe{true, true, true}));
    // A file is there but is no directory to list or write into.
    EXPECT_EQ(cache_dir_probe(target), (DirProbe{true, false, false}));
}

TEST(CacheStatus, GibRoundsToTwoDecimalsHalvesAwayFromZero) {
    // The division by 200 drops the fraction: 2^30 / 200 is 5368709.12, so 5368709 bytes stay just
    // under 0.005 GiB and round to 0, while one byte more gives 0.01. The value 0.375 is exact in
    // binary, so it is a true tie and goes up to 0.38.
    struct Case {
        std::uint64_t bytes;
        double gib;
    } cases[] = {
        {0, 0.0},
        {1610612736, 1.5},
        {(1ull << 30) / 200, 0.0},       // 0.004999…
        {(1ull << 30) / 200 + 1, 0.01},  // just past the half
        {(1ull << 30) * 3 / 8, 0.38},    // 0.375 exactly
        {50ull << 20, 0.05},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(gib_rounded(c.bytes), c.gib) << c.bytes;
}

TEST(CacheStatus, DiskListHasRootsInOrderThenThePathOrigin) {
    TempDir dir;
    const fsys::path primary = dir.path() / "primary";
    const fsys::path blob = primary / "hub" / "models--org--m" / "blobs" / "b";
    fsys::create_directories(blob.parent_path());
    write_text(blob, "");
    // Resizing sets the length to 1.5 GiB without writing that much data. The used figure expected
    // below is therefore the sum of file lengths, not of allocated blocks.
    fsys::resize_file(blob, 1610612736);  // sparse
    const fsys::path origin_dir = dir.path() / "origin";
    fsys::create_directories(origin_dir);

    CacheRoot extra = root_at(dir.path() / "missing", false, "disk-b");
    extra.budget_gb = 200.0;
    extra.read_only = true;
    // value() throws if the call failed, so a failure ends the test here instead of passing for a
    // short list.
    auto disks = test::run(cache_disk_status_json({root_at(primary, true, "models-local"), extra},
                                                  manifest::PathOrigin{origin_dir.string()}))
                     .value();
    ASSERT_EQ(disks.size(), 3u) << json::to_compact(disks);

    const auto& first = disks[0].as_object();
    // Consumers see these keys in this order; the origin entry is held to the same list further
    // down.
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"id", "path", "label", "shared", "read_only", "is_default_download", "enabled",
                                        "budget_gb", "exists", "readable", "writable", "total_gb", "free_gb",
                                        "available_gb", "used_by_models_gb", "critical"}));
    EXPECT_EQ(first.at("id"), 0);
    EXPECT_EQ(first.at("path"), bj::value(primary.string()));
    EXPECT_EQ(first.at("label"), "models-local");
    EXPECT_EQ(first.at("is_default_download"), true);
    // A root without a budget reports null, which keeps it apart from a budget of zero.
    EXPECT_EQ(first.at("budget_gb"), nullptr);
    for (const char* flag : {"exists", "readable", "writable"}) EXPECT_EQ(first.at(flag), true) << flag;
    // The sizes depend on the machine running the test, so only their type is checked.
    EXPECT_TRUE(first.at("total_gb").is_double());
    EXPECT_TRUE(first.at("free_gb").is_double());
    EXPECT_TRUE(first.at("available_gb").is_double());
    EXPECT_EQ(first.at("used_by_models_gb"), 1.5);
    // Finding out that the root is writable must leave no probe file in the cache.
    EXPECT_FALSE(fsys::exists(primary / kWriteProbeName));

    // Comparing the whole text pins every value for a missing root: the three flags are false and
    // the sizes null, not zero, and it is not reported as critical. Its configured label, budget
    // and read-only flag are still shown.
    EXPECT_EQ(json::to_compact(disks[1]),
              fmt::format(R"({{"id":1,"path":"{}","label":"disk-b","shared":false,"read_only":true,)"
                          R"("is_default_download":false,"enabled":true,"budget_gb":200.0,"exists":false,)"
                          R"("readable":false,"writable":false,"total_gb":null,"free_gb":null,)"
                          R"("available_gb":null,"used_by_models_gb":null,"critical":false}})",
                          (dir.path() / "missing").string()));

    const auto& shared = disks[2].as_object();
    EXPECT_EQ(keys_of(shared), keys_of(first));
    // Ids are positions in the list, so the origin follows the two roots as 2. In the call without
    // roots below it gets 0.
    EXPECT_EQ(shared.at("id"), 2);
    EXPECT_EQ(shared.at("path"), bj::value(origin_dir.string()));
    EXPECT_EQ(shared.at("label"), "models-shared");
    EXPECT_EQ(shared.at("shared"), true);
    EXPECT_EQ(shared.at("read_only"), false);
    EXPECT_EQ(shared.at("is_default_download"), false);
    for (const char* flag : {"exists", "readable", "writable"}) EXPECT_EQ(shared.at(flag), true) << flag;
    EXPECT_TRUE(shared.at("total_gb").is_double());
    EXPECT_TRUE(shared.at("free_gb").is_double());
    // Total and free space are measured for the origin too, but these three figures stay null.
    for (const char* none : {"budget_gb", "available_gb", "used_by_models_gb"})
        EXPECT_EQ(shared.at(none), nullptr) << none;
    EXPECT_EQ(shared.at("critical"), false);

    // A missing mounted origin is still listed.
    auto gone = test::run(cache_disk_status_json({}, manifest::PathOrigin{(dir.path() / "gone").string()})).value();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].at("id"), 0);
    for (const char* flag : {"exists", "readable", "writable"}) EXPECT_EQ(gone[0].at(flag), false) << flag;
    EXPECT_EQ(gone[0].at("total_gb"), nullptr);
}

std::string describe(const bj::array& disks) { return fmt::format("{} entries", disks.size()); }
// Text keeps a failure and an empty list apart: "failed: ..." against "0 entries". The array
// overload has to be declared first; otherwise the inner call would convert the array back to an
// expected and recurse forever.
std::string describe(const std::expected<bj::array, std::string>& disks) {
    return disks ? describe(*disks) : "failed: " + disks.error();
}

// The per-root job throws on the pool while the hook is installed.
struct ThrowingRootJob {
    ThrowingRootJob() {
        cache_disk_status_set_root_job_hook([] { throw std::runtime_error("root job failed"); });
    }
    // Clearing the hook in the destructor also covers a test that leaves the scope by an
    // exception.
    ~ThrowingRootJob() { cache_disk_status_set_root_job_hook(nullptr); }
    // A copy would clear the hook on its own destruction while the first guard is still in scope.
    ThrowingRootJob(const ThrowingRootJob&) = delete;
    ThrowingRootJob& operator=(const ThrowingRootJob&) = delete;
};

// Per-root work that failed on the pool: what the status call hands back
// must not read as a node that has no disks, with or without an origin.
TEST(CacheStatus, DiskWorkThatFailedIsAFailureNotAnEmptyList) {
    TempDir dir;
    fsys::create_directories(dir.path() / "primary");
    fsys::create_directories(dir.path() / "origin");
    const std::vector<std::optional<origin::SharedOriginBackend>> origins = {
        std::nullopt, manifest::PathOrigin{(dir.path() / "origin").string()}};
    for (const auto& origin : origins) {
        // Starts out as an empty array, which describe turns into "0 entries", so the check below
        // passes only if the call really stored its failure.
        std::expected<bj::array, std::string> disks;
        {
            // The inner scope ends the hook before the result is checked, so each round of the
            // loop installs it afresh.
            ThrowingRootJob failing;
            disks = test::run(cache_disk_status_json({root_at(dir.path() / "primary", true)}, origin));
        }
        EXPECT_EQ(describe(disks), "failed: cache disk status could not be read: panicked or was cancelled")
            << (origin ? "with" : "without") << " an origin";
    }
    // The hook gone, the same call lists the root again.
    auto listed = test::run(cache_disk_status_json({root_at(dir.path() / "primary", true)}, std::nullopt));
    EXPECT_EQ(describe(listed), "1 entries");
}

// The memo is shared by the whole process, so it is emptied on both sides: no test sees an earlier
// answer or leaves one for the next.
class OriginStatus : public testing::Test {
protected:
    OriginStatus() { shared_probe_memo_clear(); }
    ~OriginStatus() override { shared_probe_memo_clear(); }

    // Each call passes the fixture's clock, so advancing it between calls ages an answer memoised
    // earlier.
    bj::object status(const std::vector<CacheRoot>& roots, std::optional<manifest::SharedOrigin> origin) {
        return test::run(cache_origin_status_json(roots, std::move(origin), clock));
    }

    TempDir dir;
    rt::ManualClock clock;
};

TEST_F(OriginStatus, LocalReasonsAndNoOrigin) {
    const fsys::path primary = dir.path() / "primary";
    fsys::create_directories(primary);
    const fsys::path missing = dir.path() / "missing";
    // The primary is the flagged root, wherever it stands.
    EXPECT_EQ(json::to_compact(status({root_at(missing, false), root_at(primary, true)}, std::nullopt)),
              R"({"local_ok":true,"local_reason":null,"shared_required":false,"shared_ok":true,"shared_reason":null})");
    // A healthy root listed first does not stand in for a missing primary. Without an origin the
    // shared part is not required and counts as ok.
    EXPECT_EQ(json::to_compact(status({root_at(primary, false), root_at(missing, true)}, std::nullopt)),
              fmt::format(R"({{"local_ok":false,"local_reason":"local cache dir missing: {}",)"
                          R"("shared_required":false,"shared_ok":true,"shared_reason":null}})",
                          missing.string()));
}

TEST_F(OriginStatus, OneOriginProbePerTenSecondsForTheSameOrigin) {
    const fsys::path primary = dir.path() / "primary";
    const fsys::path origin_dir = dir.path() / "origin";
    fsys::create_directories(primary);
    fsys::create_directories(origin_dir);
    const std::vector<CacheRoot> roots{root_at(primary, true)};
    const manifest::SharedOrigin origin = manifest::PathOrigin{origin_dir.string()};
    const std::string unmounted = fmt::format("shared origin not mounted at {}", origin_dir.string());

    auto first = status(roots, origin);
    EXPECT_EQ(first.at("shared_required"), true);
    EXPECT_EQ(first.at("shared_ok"), true);
    EXPECT_EQ(first.at("shared_reason"), nullptr);

    // The origin goes away; within 10 s the first probe still answers.
    fsys::remove(origin_dir);
    // Exactly 10 s is still within the memo's life; the extra millisecond below is what makes the
    // answer expire.
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(status(roots, origin).at("shared_ok"), true);

    clock.advance(std::chrono::milliseconds(1));
    auto later = status(roots, origin);
    EXPECT_EQ(later.at("shared_ok"), false);
    EXPECT_EQ(later.at("shared_reason"), bj::value(unmounted));

    // The failure is memoised as well, until the memo is emptied.
    fsys::create_directories(origin_dir);
    // The clock has not moved since the failed probe, so the directory being back goes unnoticed.
    EXPECT_EQ(status(roots, origin).at("shared_ok"), false);
    shared_probe_memo_clear();
    EXPECT_EQ(status(roots, origin).at("shared_ok"), true);

    // Another origin is probed afresh.
    const manifest::SharedOrigin other = manifest::PathOrigin{(dir.path() / "other").string()};
    // The memo now holds a success for the first origin; a false here shows that it was not reused
    // for a different path.
    EXPECT_EQ(status(roots, other).at("shared_ok"), false);
}

// Root may list and write any directory, so the permission cases run in a
// child that has given up root.
void expect_reasons_as_nobody() {
    // Created while still root; the chmod then lets other users pass through it, as the child
    // later reaches both directories under another user id.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fsys::path unlistable = dir.path() / "unlistable";
    const fsys::path read_only = dir.path() / "read-only";
    fsys::create_directories(unlistable);
    fsys::create_directories(read_only);
    // Ownership and modes are set first because they need root, and the group ids go before the
    // user ids because a process without root can no longer change them. Mode 0300 lets the owner
    // create and remove files but not list, which is why unlistable is handed to 65534. The other
    // directory stays with root, and 0555 lets everyone list it but not write.
    if (::chown(unlistable.c_str(), 65534, 65534) != 0 || ::chmod(unlistable.c_str(), 0300) != 0 ||
        ::chmod(read_only.c_str(), 0555) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
        std::fprintf(stderr, "cannot drop to nobody\n");
        // Status 2 tells a failed setup from a mismatch, which exits with 1.
        std::exit(2);
    }
    // The runtime is built after the drop, so threads it starts run with the reduced ids.
    auto runtime = test::make_runtime(1);
    auto unlisted = runtime->block_on(cache_origin_status_json({root_at(unlistable, true)}, std::nullopt));
    auto unwritable = runtime->block_on(cache_origin_status_json({root_at(read_only, true)}, std::nullopt));
    // Not being listable gives a reason but leaves local_ok true, since files can still be
    // written; an unwritable directory below turns it false.
    const std::string want_unlisted = fmt::format(R"({{"local_ok":true,"local_reason":"local cache dir not )"
                                                  R"(readable: {}","shared_required":false,"shared_ok":true,)"
                                                  R"("shared_reason":null}})",
                                                  unlistable.string());
    const std::string want_unwritable = fmt::format(R"("local_ok":false,"local_reason":"local cache dir not )"
                                                    R"(writable: {}")",
                                                    read_only.string());
    if (json::to_compact(unlisted) != want_unlisted ||
        json::to_compact(unwritable).find(want_unwritable) == std::string::npos) {
        std::fprintf(stderr, "got %s and %s\n", json::to_compact(unlisted).c_str(),
                     json::to_compact(unwritable).c_str());
        std::exit(1);
    }
    // The child has to exit by itself, because a death test counts a plain return as a failure.
    std::exit(0);
}

TEST(OriginStatusAsNobody, UnlistablePrimaryIsStillUsableAndUnwritableIsNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The threadsafe style runs the test binary anew for the child, instead of forking a process
    // in which earlier tests may have left threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScopedTmpdir scratch;
    EXPECT_EXIT(expect_reasons_as_nobody(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::cache
