/*
 * Builds hub directory trees under temporary roots, runs the serialized inventory scan over them
 * and checks the records that come back, their order, the cap of 512 and the snapshot and digest
 * the scan leaves behind. Records come from the primary root first, then the extra roots, then the
 * shared origin, whose listing is kept in a memo whose age is measured on a manual clock. The memo
 * and the snapshot are process-wide, so the fixture clears both around each of its tests. The
 * later tests call the directory scan, the memo and the digest directly, without a full inventory
 * scan.
 */
#include "modules/cache/inventory.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "fixtures/hub_builder.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/cache/hub.h"
#include "modules/cache/status.h"
#include "rt/clock.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using origin::OriginInventoryEntry;
using test::TempDir;
using test::write_text;

// Forty hex digits, the form of a commit id. Its length also matters: the size test below
// subtracts it to land on an exact total.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

// The primary root is filled in before it is copied into `roots`; setting its fields afterwards
// would leave the copy empty. Extra roots are handed over as path texts only and do not appear in
// `roots`.
ModelCachePaths paths_for(const fsys::path& primary, std::vector<std::string> extras = {},
                          std::optional<manifest::SharedOrigin> shared = std::nullopt) {
    ModelCachePaths p;
    p.primary.host_path = primary.string();
    p.primary.primary = true;
    p.roots = {p.primary};
    p.extra_root_paths = std::move(extras);
    p.shared_origin = std::move(shared);
    return p;
}

// Keeps the order of the records, so comparing the result checks the order as well as the content.
// `at` throws if a record has no hfRepo.
std::vector<std::string> repos_of(const std::vector<boost::json::object>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.emplace_back(r.at("hfRepo").as_string());
    return out;
}

// `n` small repositories org/m000, org/m001, ... under root.
void write_many(const fsys::path& root, int n, std::string_view prefix = "m") {
    // The number is padded to three digits so that name order equals numeric order for up to 1000
    // repositories. Without it m10 would sort before m2 and the checks on the first and last
    // listed names would fail.
    for (int i = 0; i < n; ++i)
        test::write_hub_repo(root, fmt::format("org/{}{:03}", prefix, i), kRev, {{"config.json", "{}", {}}});
}

class InventoryTest : public testing::Test {
protected:
    TempDir primary;
    rt::ManualClock clock;

    // Clearing before the test guards against what other tests in the process left behind, and
    // clearing after it keeps this test's paths and records from reaching the next one.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // Drops the memoised origin listing. The poison flags are cleared as well because one test
        // poisons the memo on purpose, and a poisoned memo neither answers nor stores anything.
        cache_status_invalidate();
        inventory_memo().clear_poison();
        cache_inventory_state().clear_poison();
        *cache_inventory_state().lock_ignoring_poison() = {};
    }
    // Runs the scan to its end before returning, so the pointer to the fixture's clock stays valid
    // throughout. Tests age the memo by advancing that clock, not by sleeping.
    InventoryScan scan(ModelCachePaths paths) {
        return test::run(inventory_scan_serialized(std::move(paths), InventoryScanOptions{&clock}));
    }
};

TEST_F(InventoryTest, EmptyCacheHasTheDigestOfTheEmptyText) {
    const auto result = scan(paths_for(primary.path() / "absent"));
    EXPECT_TRUE(result.records.empty());
    EXPECT_FALSE(result.truncated);
    const auto global = cache_inventory_global_snapshot();
    EXPECT_TRUE(global.records.empty());
    // FNV-1a starts from this offset basis and an empty input leaves it unchanged. An absent root
    // therefore gives a valid digest, not an error or an empty text.
    EXPECT_EQ(global.models_digest, "cbf29ce484222325");
}

TEST_F(InventoryTest, RecordsListPrimaryThenExtraRootsWithSizesQuantsAndPrivateMetadata) {
    TempDir extra;
    // 1.5 GiB in all: the sparse blob and the 40-byte ref.
    test::write_hub_repo(primary.path(), "org/big", kRev, {{"model.safetensors", "", 1610612736 - kRev.size()}});
    test::write_hub_repo(primary.path(), "org/gguf", kRev,
                         {{"m-Q4_K_M.gguf", std::string(30, 'q'), {}}, {"m-f16.gguf", std::string(20, 'f'), {}}});
    const auto priv = test::write_private_hub_repo(primary.path(), "crvn/mine", {{"config.json", "{}", {}}});
    test::write_hub_repo(extra.path(), "other/model", kRev, {{"config.json", "{}", {}}});

    const auto result = scan(paths_for(primary.path(), {extra.path().string()}));
    // The primary root's repositories come in name order although crvn/mine was written last; the
    // extra root follows.
    ASSERT_EQ(repos_of(result.records), (std::vector<std::string>{"crvn/mine", "org/big", "org/gguf", "other/model"}));
    EXPECT_FALSE(result.truncated);

    const auto& big = result.records[1];
    EXPECT_EQ(big.at("sizeBytes").as_uint64(), 1610612736u);
    // 1610612736 / 1073741824 is exactly 1.5, so sizeGb counts in units of 2^30 bytes and the
    // double can be compared without a tolerance.
    EXPECT_EQ(big.at("sizeGb").as_double(), 1.5);
    EXPECT_EQ(big.at("revision").as_string(), kRev);
    EXPECT_EQ(big.at("disk").as_string(), "primary");
    EXPECT_FALSE(big.contains("quants"));
    EXPECT_FALSE(big.contains("privateMetadata"));

    const auto& gguf = result.records[2];
    std::vector<std::string> keys;
    for (const auto& [key, value] : gguf) keys.emplace_back(key);
    // A Boost.JSON object iterates in insertion order, so this fixes the order of the fields on
    // output and also shows that no privateMetadata key is added to a public repository.
    EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk", "quants",
                                              "quantSelections"}));
    // The names are lower-cased and sorted: the Q4_K_M file was written first but comes second,
    // since "m-f" sorts before "m-q".
    EXPECT_EQ(json::to_compact(gguf.at("quants")), R"(["m-f16.gguf","m-q4_k_m.gguf"])");
    EXPECT_EQ(gguf.at("quantSelections").as_array().size(), 2u);

    const auto& mine = result.records[0];
    // A private repository takes its revision from the manifest's root hash, not from a 40-digit
    // commit id.
    EXPECT_EQ(mine.at("revision").as_string(), priv.manifest.root_sha256);
    EXPECT_EQ(json::to_compact(mine.at("privateMetadata")),
              json::to_compact(*inventory_private_metadata(priv.folder, "crvn/mine", priv.manifest.root_sha256)));

    EXPECT_EQ(result.records[3].at("disk").as_string(), "extra");

    const auto global = cache_inventory_global_snapshot();
    // The scan also publishes its result. The snapshot must hold the same records as the returned
    // value, and a digest computed from exactly those records.
    EXPECT_EQ(global.records, result.records);
    EXPECT_EQ(global.models_digest, models_inventory_digest(result.records));
}

TEST_F(InventoryTest, IncompleteRepositoriesAreNotListed) {
    const fsys::path hub = primary.path() / "hub";
    test::write_hub_repo(primary.path(), "org/good", kRev, {});
    // A ref that names no revision, a ref to a missing snapshot, a regular
    // file named like a folder, a folder name without an id.
    write_text(hub / "models--org--badref" / "refs" / "main", "not-a-revision");
    // The snapshot directory exists under the very name the ref holds, so the repository can only
    // be rejected for the form of that text.
    fsys::create_directories(hub / "models--org--badref" / "snapshots" / "not-a-revision");
    write_text(hub / "models--org--nosnap" / "refs" / "main", kRev);
    write_text(hub / "models--x", "a file");
    test::write_hub_repo(primary.path(), "org/plain", kRev, {});
    // Renaming a complete repository leaves the folder name as its only defect. The dataset folder
    // below is made the same way.
    fsys::rename(hub / "models--org--plain", hub / "models--");
    // Private repositories without metadata, or whose snapshot file has
    // another size than the manifest names.
    test::write_hub_repo(primary.path(), "crvn/bare", std::string(64, 'a'), {});
    // The manifest records 4 bytes for w.bin; the file put in its place has 5, so the sizes
    // disagree.
    const auto resized = test::write_private_hub_repo(primary.path(), "crvn/resized", {{"w.bin", "1234", {}}});
    fsys::remove(resized.snapshot / "w.bin");
    write_text(resized.snapshot / "w.bin", "12345");
    // Not a model folder at all.
    test::write_hub_repo(primary.path(), "org/lock", kRev, {});
    fsys::rename(hub / "models--org--lock", hub / "datasets--org--lock");

    const auto result = scan(paths_for(primary.path()));
    EXPECT_EQ(repos_of(result.records), std::vector<std::string>{"org/good"});
    // Seven names carry the models-- prefix: good, badref, nosnap, x, the one without an id, bare
    // and resized. The folder listing goes by name and leaves the rejection of six of them to the
    // scan; the datasets folder is not counted.
    EXPECT_EQ(list_hub_model_folders(hub).size(), 7u);
}

TEST_F(InventoryTest, SixHundredRepositoriesListTheFirst512AndLeaveTheOriginAlone) {
    TempDir origin_root;
    write_many(origin_root.path(), 1, "shared");
    write_many(primary.path(), 600);
    const manifest::SharedOrigin shared = manifest::PathOrigin{origin_root.path().string()};
    const auto result = scan(paths_for(primary.path(), {}, shared));
    ASSERT_EQ(result.records.size(), 512u);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(repos_of(result.records).front(), "org/m000");
    EXPECT_EQ(repos_of(result.records).back(), "org/m511");
    // A limit of one is the easiest request to satisfy and the clock has not moved, so a miss
    // means that no listing of this origin was stored: the local roots had already exceeded the
    // cap.
    EXPECT_FALSE(inventory_cache_get(origin_root.path().string(), 1, kOriginInventoryMaxAge, clock));
    EXPECT_TRUE(cache_inventory_global_snapshot().truncated);
}

TEST_F(InventoryTest, Exactly512AskTheOriginForOneAndDropItAsTruncated) {
    TempDir origin_root;
    write_many(origin_root.path(), 3, "shared");
    write_many(primary.path(), 512);
    const std::string key = origin_root.path().string();
    // With 512 local records the cap is reached but not exceeded, so the scan still has to learn
    // whether anything more exists. One origin entry makes 513, which is enough to set the flag,
    // and the extra record is cut off again.
    const auto result = scan(paths_for(primary.path(), {}, manifest::PathOrigin{key}));
    EXPECT_EQ(result.records.size(), 512u);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.records.back().at("disk").as_string(), "primary");
    // The listing asked for one entry: it covers a request for one, not two.
    const auto memo = inventory_cache_get(key, 1, kOriginInventoryMaxAge, clock);
    ASSERT_TRUE(memo);
    EXPECT_EQ(memo->size(), 1u);
    EXPECT_EQ(memo->front().repo_id, "org/shared000");
    // The stored listing holds one entry for a limit of one, so it was full and the origin may
    // have more. Answering a request for two from it could hide entries.
    EXPECT_FALSE(inventory_cache_get(key, 2, kOriginInventoryMaxAge, clock));
}

TEST_F(InventoryTest, SharedRecordsComeFromTheMemoForSixtySeconds) {
    TempDir origin_root;
    test::write_hub_repo(origin_root.path(), "org/shared", kRev, {{"m-Q8_0.gguf", "gguf", {}}});
    test::write_private_hub_repo(origin_root.path(), "crvn/shared", {{"config.json", "{}", {}}});
    test::write_hub_repo(primary.path(), "org/local", kRev, {});
    const manifest::SharedOrigin shared = manifest::PathOrigin{origin_root.path().string()};

    auto result = scan(paths_for(primary.path(), {}, shared));
    ASSERT_EQ(repos_of(result.records), (std::vector<std::string>{"org/local", "crvn/shared", "org/shared"}));
    EXPECT_EQ(result.records[1].at("disk").as_string(), "shared");
    EXPECT_TRUE(result.records[1].contains("privateMetadata"));
    // Shared records carry no quantisations.
    EXPECT_FALSE(result.records[2].contains("quants"));

    // Within 60 s the origin is not listed again; after that, or once
    // invalidated, it is.
    test::write_hub_repo(origin_root.path(), "org/later", kRev, {});
    // An age of exactly 60 s still counts as fresh, so org/later stays unseen. One more second
    // makes it 61 s, the origin is listed again and the count goes from 3 to 4.
    clock.advance(60s);
    EXPECT_EQ(scan(paths_for(primary.path(), {}, shared)).records.size(), 3u);
    clock.advance(1s);
    EXPECT_EQ(scan(paths_for(primary.path(), {}, shared)).records.size(), 4u);
    fsys::remove_all(origin_root.path() / "hub" / "models--org--later");
    // The listing stored by the previous scan has age zero, so the deleted repository is still
    // reported until the invalidation below.
    EXPECT_EQ(scan(paths_for(primary.path(), {}, shared)).records.size(), 4u);
    cache_status_invalidate();
    EXPECT_EQ(scan(paths_for(primary.path(), {}, shared)).records.size(), 3u);

    // Not wanted by the manifest: no shared records.
    auto without = paths_for(primary.path(), {}, shared);
    // The memo still holds a fresh listing with two shared entries, so this flag alone keeps them
    // out.
    without.shared_origin_inventory = false;
    EXPECT_EQ(repos_of(scan(without).records), std::vector<std::string>{"org/local"});
}

TEST_F(InventoryTest, ScanHubDirStopsAtItsLimit) {
    write_many(primary.path(), 3);
    const auto entries = scan_hub_dir(primary.path(), 2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].repo_id, "org/m000");
    EXPECT_EQ(entries[0].revision, kRev);
    // The size covers the whole repository folder, not just the snapshot.
    EXPECT_EQ(entries[0].size_bytes, cache_dir_size_bytes(primary.path() / "hub" / "models--org--m000"));
    EXPECT_FALSE(entries[0].private_metadata);
    // A missing root gives an empty list and does not throw.
    EXPECT_TRUE(scan_hub_dir(primary.path() / "absent", 5).empty());
}

TEST_F(InventoryTest, MemoHitsNeedTheKeyTheAgeAndCoverage) {
    const std::vector<OriginInventoryEntry> three{{"a/1", kRev, 1, {}}, {"a/2", kRev, 2, {}}, {"a/3", kRev, 3, {}}};
    struct Case {
        std::string name;
        std::size_t stored_limit;
        std::size_t stored_count;
        std::string key;
        std::size_t limit;
        rt::Clock::duration age;
        std::optional<std::size_t> hit;  // entries returned
    };
    // A listing with fewer entries than its limit saw the whole origin and can answer a larger
    // request: 3 entries stored under limit 5 serve a request for 9. With 3 stored under limit 3
    // there may be a fourth, so a request for 4 misses.
    const std::vector<Case> cases{
        {"same limit", 3, 3, "o", 3, 0s, 3},
        {"smaller limit is cut", 3, 3, "o", 2, 0s, 2},
        {"larger limit, listing was full", 3, 3, "o", 4, 0s, std::nullopt},
        {"larger limit, listing was complete", 5, 3, "o", 9, 0s, 3},
        {"other origin", 3, 3, "p", 3, 0s, std::nullopt},
        {"origin texts compare exactly", 3, 3, "o/", 3, 0s, std::nullopt},
        {"sixty seconds old", 3, 3, "o", 3, 60s, 3},
        {"older", 3, 3, "o", 3, 61s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each case makes the age at lookup exactly the case's own value, with
        // nothing carried over from earlier cases.
        rt::ManualClock memo_clock;
        inventory_cache_put("o", std::vector<OriginInventoryEntry>(three.begin(), three.begin() + c.stored_count),
                            c.stored_limit, memo_clock);
        memo_clock.advance(c.age);
        const auto got = inventory_cache_get(c.key, c.limit, kOriginInventoryMaxAge, memo_clock);
        ASSERT_EQ(got.has_value(), c.hit.has_value());
        if (got) {
            EXPECT_EQ(*got, std::vector<OriginInventoryEntry>(three.begin(), three.begin() + *c.hit));
        }
    }

    // A poisoned memo is a miss and takes no listing.
    try {
        // The exception leaves the block while the guard is held, and that is what poisons the
        // memo.
        auto guard = inventory_memo().lock();
        throw std::runtime_error("panic while the memo is held");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(inventory_cache_get("o", 1, kOriginInventoryMaxAge, clock));
    inventory_cache_put("q", three, 3, clock);
    inventory_memo().clear_poison();
    // The poison is gone by now, so this miss shows that the put above stored nothing, not merely
    // that reading was refused.
    EXPECT_FALSE(inventory_cache_get("q", 1, kOriginInventoryMaxAge, clock));
    // The listing from the last case survived the poisoning. It was 61 s old on that case's own
    // clock, but the fixture's clock was never advanced and sees it as fresh.
    EXPECT_TRUE(inventory_cache_get("o", 1, kOriginInventoryMaxAge, clock));
}

// Each record becomes one line, repository@revision@disk@quants@privateMetadata, and the sorted
// lines are joined by newlines with none at the end. Absent fields keep their separators, so org/c
// ends in "@@".
TEST(ModelsInventoryDigest, HashesSortedLinesOfFiveFields) {
    using boost::json::object;
    // The number among the quants is skipped and the rest keep their given order: "q4,f16", not
    // sorted.
    const object a{{"hfRepo", "org/a"}, {"revision", "r1"}, {"disk", "extra"}, {"quants", {"q4", 7, "f16"}}};
    const object b{
        {"hfRepo", "crvn/b"}, {"revision", nullptr}, {"privateMetadata", {{"version", 1}, {"handle", "crvn/b"}}}};
    const object c{{"hfRepo", "org/c"}, {"revision", "r3"}, {"disk", "shared"}};
    struct Case {
        std::string name;
        std::vector<object> records;
        std::string text;
    };
    const std::vector<Case> cases{
        {"empty", {}, ""},
        {"one record", {a}, "org/a@r1@extra@q4,f16@"},
        {"missing disk is primary, null revision empty", {b}, R"(crvn/b@@primary@@{"version":1,"handle":"crvn/b"})"},
        {"lines sorted bytewise",
         {c, a, b},
         "crvn/b@@primary@@{\"version\":1,\"handle\":\"crvn/b\"}\norg/a@r1@extra@q4,f16@\norg/c@r3@shared@@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(models_inventory_digest(c.records), fnv1a64_hex(c.text));
    }
    EXPECT_EQ(models_inventory_digest({}), "cbf29ce484222325");
    // Sorting the lines makes the digest independent of the order in which the records were found.
    EXPECT_EQ(models_inventory_digest({a, c}), models_inventory_digest({c, a}));
}

}  // namespace
}  // namespace corvane::cache
