/*
 * Builds real folder trees on disk, probes them as import sources, and checks the reply or the
 * exact refusal text. Most accepted folders go through the fixture's preflight(), which returns
 * the typed result with its file plans; the whole-record tests compare the JSON from probe() as
 * text, and refused folders go through probe_error(). The tests share the fixture's root, primary,
 * manifest path and environment, so a test that changes the primary or writes a cache manifest
 * does so before it probes. One test runs a separate driver process instead, because it needs its
 * own mount namespace.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"
#include "fixtures/subprocess.h"
#include "modules/model_import/import_plan.h"
#include "modules/model_import/import_support.h"
#include "modules/model_import/preflight.h"
#include "modules/model_import/probe_response.h"

namespace corvane::model_import {
namespace {

using namespace test_support;
namespace bj = boost::json;

// Expected link reason for a unit, for a repository and for a raw folder as a whole. The top level
// of a hub reply words the same condition differently.
constexpr std::string_view kOtherFs = "source files and primary cache are on different filesystems";

// An empty optional gives available with a null reason, and a text gives unavailable with that
// text. The order of the two keys matters, because whole records are compared as text.
bj::value availability(std::optional<std::string_view> reason) {
    if (!reason) return js(R"({"available":true,"reason":null})");
    return bj::object{{"available", false}, {"reason", *reason}};
}

// Expected modes in reply order: link, move, copy. With no arguments all three are available. The
// empty braces passed for copy are an empty optional, so copy stays available whatever the other
// two are.
bj::value modes(std::optional<std::string_view> link = std::nullopt,
                std::optional<std::string_view> move = std::nullopt) {
    return bj::object{{"link", availability(link)}, {"move", availability(move)}, {"copy", availability({})}};
}

// Bytes of every regular file below a folder, links not followed.
std::uint64_t regular_bytes(const stdfs::path& folder) {
    std::uint64_t total = 0;
    // is_regular_file() looks through a link, so the is_symlink() test is what stops a snapshot
    // entry that links to a blob from adding the blob's size a second time.
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
    return total;
}

class ModelImportProbeTest : public ImportModuleTest {
protected:
    // A hub folder holding one repository written by the shared builder.
    test::HubRepo hub_repo(const stdfs::path& under, std::string_view id, const std::vector<test::HubFile>& files) {
        // The revision is fixed, so tests can work out the expected unit ids from kRev themselves.
        return test::write_hub_repo(under, id, kRev, files);
    }

    // Runs the preflight in this process against the current manifest file. A manifest that fails
    // to load is passed on as no manifest rather than ending the test. A refusal becomes an
    // exception, which fails the test with the refusal text, so this helper suits only folders
    // that should be accepted.
    PreflightResult preflight(const stdfs::path& folder) {
        auto m = manifest::manifest_load_or_message(manifest_path);
        std::optional<manifest::Manifest> loaded;
        if (m) loaded = *m;
        auto result = import_preflight(folder.string(), loaded, never_cancelled());
        if (!result) throw std::runtime_error("preflight failed: " + result.error());
        // The value sits inside the local expected, so it would be copied without the explicit
        // move.
        return std::move(*result);
    }

    // The single repository's reason for not being movable, or "movable".
    std::string move_reason(const PreflightResult& r) {
        // at(0) throws when the reply lists no repository, as for a raw folder. Only the first
        // repository is looked at, so tests with several read the reason by index. An unavailable
        // move must carry a reason, since it is dereferenced without a check.
        const auto& m = r.response.repositories.at(0).modes.move;
        return m.available ? "movable" : *m.reason;
    }
};

TEST_F(ModelImportProbeTest, RawWeightsReplyIsTheWholeRecordInKeyOrder) {
    // The slug is derived from the last path component: "My Model (v2)" is expected as
    // "my-model-v2", in lower case, with the space and brackets reduced to single dashes and none
    // left at the end.
    const auto folder = root / "data" / "My Model (v2)";
    test::write_text(folder / "model.safetensors", "12345");
    test::write_text(folder / "sub" / "config.json", "{}\n");
    const std::string path = folder.string();
    // The size is 5 bytes for "12345" plus 3 for "{}" and its newline, which is 8. A raw folder
    // counts as one in repoCount although its repositories array is empty, and its single unit has
    // an id made from the canonical path with the last two parts empty.
    const bj::value want = bj::object{
        {"kind", "raw_weights"},
        {"canonicalPath", path},
        {"repoCount", 1},
        {"totalBytes", 8},
        {"sourceOwnership", "external"},
        {"suggestedSlug", "my-model-v2"},
        {"repositories", bj::array{}},
        {"units", bj::array{bj::object{{"kind", "raw_weights"},
                                       {"id", import_unit_id("raw_weights", path, "", "")},
                                       {"label", "my-model-v2"},
                                       {"size_bytes", 8},
                                       {"modes", modes()}}}},
        {"modes", modes()},
    };
    const bj::value got = probe(folder);
    // Boost.JSON objects compare equal whatever their key order, so the serialized text is
    // compared to hold the order as well.
    EXPECT_EQ(json::to_compact(got), json::to_compact(want));
}

TEST_F(ModelImportProbeTest, HubCacheThroughHubDirectlyAndASingleRepository) {
    const auto src = root / "src";
    const auto repo = hub_repo(src, "org/model", test::small_model_files());
    // Two different sizes are expected. The unit carries the total of the snapshot's files, while
    // the repository and the reply carry all regular bytes in the repository folder, so a file
    // under refs counts only in the second.
    const std::uint64_t snapshot_bytes = repo.manifest.total_size;
    const std::uint64_t repo_bytes = regular_bytes(repo.folder);
    const std::string unit_id = import_unit_id("repository", "org/model", kRev, "");

    // Builds the expected reply for one way of reaching the same repository. Only the kind, the
    // canonical path and the path relative to the probed folder vary; ids, sizes and modes must
    // not depend on where the probe started.
    auto reply = [&](std::string_view kind, const stdfs::path& probed, std::string_view relative) {
        bj::object repository{{"hfRepo", "org/model"},
                              {"revision", kRev},
                              {"sizeBytes", repo_bytes},
                              {"sourceRelativePath", relative},
                              {"unitIds", bj::array{unit_id}},
                              {"rootFullyListed", true},
                              {"modes", modes()}};
        bj::object unit{
            {"kind", "repository"}, {"id", unit_id},          {"label", "org/model"}, {"size_bytes", snapshot_bytes},
            {"modes", modes()},     {"hf_repo", "org/model"}, {"revision", kRev}};
        return json::to_compact(bj::object{{"kind", kind},
                                           {"canonicalPath", probed.string()},
                                           {"repoCount", 1},
                                           {"totalBytes", repo_bytes},
                                           {"sourceOwnership", "external"},
                                           {"suggestedSlug", nullptr},
                                           {"repositories", bj::array{repository}},
                                           {"units", bj::array{unit}},
                                           {"modes", modes()}});
    };
    // From the parent the relative path includes hub/, from the hub it is the repository folder's
    // name, and from the repository itself it is a single dot.
    EXPECT_EQ(json::to_compact(probe(src)), reply("hub_cache", src, "hub/models--org--model"));
    EXPECT_EQ(json::to_compact(probe(src / "hub")), reply("hub_cache", src / "hub", "models--org--model"));
    EXPECT_EQ(json::to_compact(probe(repo.folder)), reply("hub_repository", repo.folder, "."));
}

TEST_F(ModelImportProbeTest, HubListedThroughHubEvenWithRepositoriesBesideIt) {
    const auto src = root / "src";
    hub_repo(src, "a/inside", test::small_model_files());
    stdfs::create_directories(src / "models--b--beside");
    const auto r = preflight(src);
    ASSERT_EQ(r.response.repositories.size(), 1u);
    EXPECT_EQ(r.response.repositories[0].hf_repo, "a/inside");
    // The hub/ prefix shows that the entry was found through the hub folder and not at the level
    // of the probed folder.
    EXPECT_EQ(r.response.repositories[0].source_relative_path, "hub/models--a--inside");
}

TEST_F(ModelImportProbeTest, RepositoriesSortedByIdAndEchoedRecordDecodesEqual) {
    const auto src = root / "src";
    // Written in reverse order, so the sorted result cannot come from the order of creation.
    hub_repo(src, "zeta/m", {{"a.safetensors", "z", {}}});
    hub_repo(src, "alpha/m", {{"a.safetensors", "a", {}}});
    const auto r = preflight(src);
    ASSERT_EQ(r.response.repositories.size(), 2u);
    EXPECT_EQ(r.response.repositories[0].hf_repo, "alpha/m");
    // Units follow the order of their repositories, so the second unit belongs to the second id.
    EXPECT_EQ(r.response.units[1].hf_repo, "zeta/m");
    EXPECT_EQ(r.response.repo_count, 2u);

    // A client sends the record back, so encoding and decoding must lose nothing.
    const bj::value encoded = probe_response_json(r.response);
    auto decoded = decode_probe_response(encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, r.response);
    auto reordered = r.response;
    // The two units name different repositories, so swapping them must make the records unequal:
    // comparison depends on order.
    std::swap(reordered.units[0], reordered.units[1]);
    EXPECT_NE(reordered, r.response);
}

TEST_F(ModelImportProbeTest, GgufGroupsSharedFilesAndProjectors) {
    const auto src = root / "src";
    // Two weight files make two units. The config and the projector are shared and belong to both.
    const auto repo = hub_repo(src, "org/gguf",
                               {{"model-Q4_K_M.gguf", std::string(30, 'a'), {}},
                                {"model-Q8_0.gguf", std::string(50, 'b'), {}},
                                {"config.json", "{}{}", {}},
                                {"mmproj-model-f16.gguf", "pppppp", {}}});
    const auto r = preflight(src);
    const auto& units = r.response.units;
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].label, "Q4_K_M");
    EXPECT_EQ(units[1].label, "Q8_0");
    EXPECT_EQ(units[0].kind, UnitKind::GgufQuant);
    // The group key of a single file is its own name with its case kept, and it goes into the unit
    // id. A change to how keys are formed therefore changes ids.
    EXPECT_EQ(units[0].group_key, "model-Q4_K_M.gguf");
    EXPECT_EQ(units[0].id, import_unit_id("gguf_quant", "org/gguf", kRev, "model-Q4_K_M.gguf"));
    // Shared bytes are 4 for the config plus 6 for the projector, which is 10. They count in full
    // for each unit: 30 + 10 = 40 and 50 + 10 = 60. The unit sizes therefore add up to 100,
    // although the files hold only 90 bytes.
    EXPECT_EQ(units[0].weight_bytes, 30u);
    EXPECT_EQ(units[0].shared_bytes, 10u);
    EXPECT_EQ(units[0].size_bytes, 40u);
    EXPECT_EQ(units[1].size_bytes, 60u);
    EXPECT_EQ(units[0].shard_count, 1u);
    std::vector<std::string> files;
    // unit_files runs parallel to the units, so index 1 holds the files of Q8_0. They are ordered
    // by relative path and leave out the other quantization's weights.
    for (const auto& f : r.plans[0].unit_files[1]) files.push_back(f.relative_path);
    EXPECT_EQ(files, (std::vector<std::string>{"config.json", "mmproj-model-f16.gguf", "model-Q8_0.gguf"}));
    // The source path is the resolved blob, not the link in the snapshot. Index 2 is the weight
    // file in the sorted unit list, while index 1 is the same file in the order given to the
    // builder.
    EXPECT_EQ(r.plans[0].unit_files[1][2].source_path,
              stdfs::canonical(repo.folder / "blobs" / repo.manifest.files[1].sha256).string());
    EXPECT_TRUE(r.response.repositories[0].root_fully_listed);
    EXPECT_EQ(r.response.repositories[0].unit_ids, (std::vector<std::string>{units[0].id, units[1].id}));
}

TEST_F(ModelImportProbeTest, GgufLabellingCases) {
    // One repository layout with its expected outcome. Labels and shard counts are parallel lists
    // in the order of the units.
    struct Case {
        std::string name;
        std::vector<test::HubFile> files;
        std::vector<std::string> labels;
        std::vector<std::uint64_t> shards;
    };
    // With two matches, as in model-Q4_K_M-f16, the last one gives the label, f16. A match with no
    // separator before it does not count, so modelQ4_0 keeps its whole stem, while text after a
    // match stays, as in Q4_0x. Equal labels fall back to paths without the extension. In the
    // ordering case Q5_1 and Q6_K both have 2 bytes and are ordered by label, although the file
    // names would sort the other way; Q8_0 with 5 bytes comes last.
    const std::vector<Case> cases = {
        {"shards form one group",
         {{"m-Q4_K_M-00001-of-00002.gguf", "one", {}}, {"m-Q4_K_M-00002-of-00002.gguf", "two", {}}},
         {"Q4_K_M"},
         {2}},
        {"repeated labels become paths",
         {{"a/model-Q4_0.gguf", "aa", {}}, {"b/model-Q4_0.gguf", "bbb", {}}},
         {"a/model-Q4_0", "b/model-Q4_0"},
         {1, 1}},
        {"last counted match wins", {{"model-Q4_K_M-f16.gguf", "x", {}}}, {"f16"}, {1}},
        {"no separator before the match", {{"modelQ4_0.gguf", "x", {}}}, {"modelQ4_0"}, {1}},
        {"match ending the stem", {{"model-Q4_0x.gguf", "x", {}}}, {"Q4_0x"}, {1}},
        {"smaller groups first, then by label",
         {{"big-Q8_0.gguf", "12345", {}}, {"b-Q5_1.gguf", "12", {}}, {"a-Q6_K.gguf", "34", {}}},
         {"Q5_1", "Q6_K", "Q8_0"},
         {1, 1, 1}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each case has its own folder, so files of earlier cases cannot join its groups.
        const auto src = root / ("src" + std::to_string(i));
        hub_repo(src, "org/q", cases[i].files);
        const auto r = preflight(src);
        std::vector<std::string> labels;
        std::vector<std::uint64_t> shards;
        for (const auto& u : r.response.units) {
            labels.push_back(u.label);
            shards.push_back(u.shard_count);
        }
        EXPECT_EQ(labels, cases[i].labels);
        EXPECT_EQ(shards, cases[i].shards);
    }
    // Relies on the sharded case being first in the table, since the folder is named after its
    // index.
    const auto r = preflight(root / "src0");
    // The key of a sharded group drops the shard numbering and is in lower case, unlike the key of
    // a single file.
    EXPECT_EQ(r.response.units[0].group_key, "m-q4_k_m.gguf");
}

TEST_F(ModelImportProbeTest, OtherWeightFormatsBesideGgufAreNotListed) {
    // The GGUF file is listed and the safetensors file is left out. The unit's size of 1 byte
    // shows that those weights are not counted as shared content either.
    hub_repo(root / "mixed", "org/mixed", {{"m-Q4_0.gguf", "g", {}}, {"model.safetensors", "s", {}}});
    const auto mixed = preflight(root / "mixed");
    ASSERT_EQ(mixed.response.units.size(), 1u);
    EXPECT_EQ(mixed.response.units[0].size_bytes, 1u);
    EXPECT_FALSE(mixed.response.repositories[0].root_fully_listed);
    EXPECT_EQ(move_reason(mixed), "repository contains weights in another format that are not listed");

    // Without GGUF files the whole snapshot is one unit labelled with the repository id, and the
    // config is part of its two files.
    hub_repo(root / "st", "org/st", {{"model.safetensors", "s", {}}, {"config.json", "{}", {}}});
    const auto st = preflight(root / "st");
    ASSERT_EQ(st.response.units.size(), 1u);
    EXPECT_EQ(st.response.units[0].kind, UnitKind::Repository);
    EXPECT_EQ(st.response.units[0].label, "org/st");
    EXPECT_EQ(st.plans[0].unit_files[0].size(), 2u);
}

TEST_F(ModelImportProbeTest, UnlistedContentMakesTheRootNotFullyListed) {
    struct Case {
        std::string name;
        // Alters the finished repository on disk before it is probed.
        std::function<void(const test::HubRepo&)> change;
        std::string reason;
    };
    // A stray file at the root and an extra file in refs give the same reason; the other cases
    // have reasons of their own.
    const std::string unrepresented =
        "repository contains cache content that is not represented by the listed revision";
    const std::vector<Case> cases = {
        {"second snapshot revision",
         [](const test::HubRepo& r) { stdfs::create_directories(r.folder / "snapshots" / std::string(kRev2)); },
         "repository contains another snapshot revision that is not listed"},
        {"second file in refs", [](const test::HubRepo& r) { test::write_text(r.folder / "refs" / "pr", kRev); },
         unrepresented},
        {"stray root file", [](const test::HubRepo& r) { test::write_text(r.folder / "notes.txt", "x"); },
         unrepresented},
        {"unreferenced blob", [](const test::HubRepo& r) { test::write_text(r.folder / "blobs" / "orphan", "x"); },
         "repository contains cached model blobs that are not referenced by the listed snapshot"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto src = root / ("src" + std::to_string(i));
        const auto repo = hub_repo(src, "org/m", test::small_model_files());
        cases[i].change(repo);
        const auto r = preflight(src);
        EXPECT_FALSE(r.response.repositories[0].root_fully_listed);
        EXPECT_EQ(move_reason(r), cases[i].reason);
        // The top level only summarizes that some repository blocks the move; the specific reason
        // stays on the repository. Linking works on listed files, so unlisted content does not
        // affect it.
        EXPECT_EQ(r.response.modes.move.reason, "at least one repository cannot be moved safely");
        EXPECT_TRUE(r.response.modes.link.available);
    }
}

TEST_F(ModelImportProbeTest, SnapshotLinkIntoAnotherRepositoryIsOutsideItsRoot) {
    const auto src = root / "src";
    // Both repositories hold the same bytes, so their blobs have the same digest and b's link can
    // point at a's copy under the same name.
    const auto a = hub_repo(src, "org/a", {{"w.safetensors", "shared", {}}});
    const auto b = hub_repo(src, "org/b", {{"w.safetensors", "shared", {}}});
    const auto blob = a.manifest.files[0].sha256;
    stdfs::remove(b.snapshot / "w.safetensors");
    // With its own blob gone, b has no unreferenced blob, which would be a different reason for
    // blocking the move.
    stdfs::remove(b.folder / "blobs" / blob);
    // The target is relative to the snapshot folder: three steps up lead past the revision,
    // snapshots and the repository to the folder that holds both repositories.
    stdfs::create_symlink("../../../models--org--a/blobs/" + blob, b.snapshot / "w.safetensors");
    const auto r = preflight(src);
    ASSERT_EQ(r.response.repositories.size(), 2u);
    // Sorted by id, index 0 is a and index 1 is b. Being linked to from b leaves a itself fully
    // listed.
    EXPECT_TRUE(r.response.repositories[0].root_fully_listed);
    EXPECT_FALSE(r.response.repositories[1].root_fully_listed);
    EXPECT_EQ(*r.response.repositories[1].modes.move.reason, "repository links to model content outside its own root");
}

TEST_F(ModelImportProbeTest, AbsoluteLinkStopsMoveButNotLink) {
    const auto src = root / "src";
    const auto repo = hub_repo(src, "org/m", test::small_model_files());
    const auto link = repo.snapshot / "config.json";
    // Resolved before the link is removed, because afterwards the target could not be found. The
    // new link reaches the same file, so only the form of the link changes and the root stays
    // fully listed.
    const auto target = stdfs::canonical(link);
    stdfs::remove(link);
    stdfs::create_symlink(target, link);
    const auto r = preflight(src);
    EXPECT_TRUE(r.response.repositories[0].root_fully_listed);
    EXPECT_EQ(move_reason(r), "source cannot be renamed safely because it contains an absolute symlink");
    EXPECT_TRUE(r.response.units[0].modes.link.available);

    // A raw folder: an absolute link to a file inside it blocks only the move.
    const auto raw = root / "raw";
    test::write_text(raw / "w.bin", "1234");
    stdfs::create_symlink(raw / "w.bin", raw / "alias.bin");
    const auto rr = preflight(raw);
    EXPECT_TRUE(rr.response.modes.link.available);
    // A raw folder has one text for both causes, so the same reason is expected when the primary
    // is on another filesystem.
    EXPECT_EQ(rr.response.modes.move.reason,
              "source cannot be renamed safely (different filesystem or absolute symlink)");
    // Link targets count in a raw folder: the file twice.
    EXPECT_EQ(rr.response.total_bytes, 8u);
}

TEST_F(ModelImportProbeTest, RelativeLinkInARawFolderKeepsMoveAvailable) {
    const auto raw = root / "raw";
    test::write_text(raw / "w.bin", "1234");
    // The stored target is just the file name, looked up beside the link, so it still resolves
    // after the folder is renamed. That is the difference from the absolute link, which would keep
    // pointing at the old place.
    stdfs::create_symlink("w.bin", raw / "alias.bin");
    const auto r = preflight(raw);
    EXPECT_EQ(r.response.modes,
              (ProbeModes{mode_availability(true, ""), mode_availability(true, ""), mode_availability(true, "")}));
}

TEST_F(ModelImportProbeTest, PrimaryOnAnotherFilesystemBlocksLinkAndMove) {
    // mkdtemp() overwrites the six X characters in place, so the template must be a writable
    // string, and afterwards it holds the real path.
    std::string shm = "/dev/shm/corvane-k26-XXXXXX";
    if (::mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    struct Cleanup {
        std::string path;
        // The folder is outside the test's root and needs its own removal. A destructor also
        // covers the early returns of a skip or a failed assertion, and the error_code form keeps
        // it from throwing.
        ~Cleanup() {
            std::error_code ignored;
            stdfs::remove_all(path, ignored);
        }
    } cleanup{shm};
    struct stat a {
    }, b{};
    ::stat(shm.c_str(), &a);
    ::stat(root.c_str(), &b);
    // Hard links and renames work only within one filesystem. If both folders report the same
    // device, the condition under test cannot be produced.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm shares the temporary directory's file system";
    set_primary(shm);

    const auto src = root / "src";
    hub_repo(src, "org/m", test::small_model_files());
    const auto r = preflight(src);
    // The same condition is worded by level: the unit and the repository give the exact cause, and
    // the reply as a whole speaks of at least one file or repository.
    EXPECT_EQ(r.response.units[0].modes.link.reason, kOtherFs);
    EXPECT_EQ(r.response.repositories[0].modes.link.reason, kOtherFs);
    EXPECT_EQ(move_reason(r), "source repository and primary cache are on different filesystems");
    EXPECT_EQ(r.response.modes.link.reason, "at least one selected source file is on another filesystem");
    EXPECT_EQ(r.response.modes.move.reason, "at least one repository cannot be moved safely");
    // Whether everything is listed does not depend on where the primary is.
    EXPECT_TRUE(r.response.repositories[0].root_fully_listed);

    const auto raw = root / "raw";
    test::write_text(raw / "w.bin", "1234");
    const auto rr = preflight(raw);
    EXPECT_EQ(rr.response.modes.link.reason, kOtherFs);
    EXPECT_EQ(rr.response.modes.move.reason,
              "source cannot be renamed safely (different filesystem or absolute symlink)");
    // A raw folder has a single unit, so its modes and those of the reply must agree.
    EXPECT_EQ(rr.response.units[0].modes, rr.response.modes);
}

TEST_F(ModelImportProbeTest, FolderUnderAReadOnlyCacheDiskIsReferenced) {
    const auto ro = root / "ro";
    hub_repo(ro, "org/m", test::small_model_files());
    test::write_text(ro / "raw" / "w.bin", "1234");
    // Names the folder in the manifest as a cache disk, which is what makes the sources below it
    // referenced. It has to be written before preflight() loads the manifest.
    write_cache_manifest({ro});

    const auto hub = preflight(ro);
    EXPECT_EQ(hub.response.source_ownership, SourceOwnership::Referenced);
    // Everything is listed, so ownership alone blocks the move here.
    EXPECT_TRUE(hub.response.repositories[0].root_fully_listed);
    EXPECT_EQ(move_reason(hub), "referenced cache sources are read-only");
    EXPECT_TRUE(hub.response.units[0].modes.link.available);

    const auto raw = preflight(ro / "raw");
    EXPECT_EQ(raw.response.modes.move.reason, "referenced cache sources are read-only");
    EXPECT_TRUE(raw.response.modes.link.available);
    EXPECT_TRUE(raw.response.modes.copy.available);
}

TEST_F(ModelImportProbeTest, FolderInsideThePrimaryButOutsideItsHubIsManaged) {
    // Being inside the primary is accepted as long as the folder is outside its hub; folders
    // within the hub are refused.
    test::write_text(primary / "imports" / "m" / "w.bin", "12");
    const auto r = preflight(primary / "imports" / "m");
    EXPECT_EQ(r.response.source_ownership, SourceOwnership::Managed);
}

TEST_F(ModelImportProbeTest, DepthSixteenPassesSeventeenIsRefused) {
    // Creates a chain of nested folders d1, d2 and so on, with one file in the last. The levels
    // count folders below the base, not the file, so a file inside d16 is still within the limit.
    auto deep = [&](const stdfs::path& base, int levels) {
        stdfs::path p = base;
        for (int i = 1; i <= levels; ++i) p /= "d" + std::to_string(i);
        test::write_text(p / "w.bin", "x");
    };
    deep(root / "ok", 16);
    deep(root / "deep", 17);
    EXPECT_EQ(preflight(root / "ok").response.total_bytes, 1u);
    EXPECT_EQ(probe_error((root / "deep").string()), "source tree exceeds the maximum depth of 16");
}

TEST_F(ModelImportProbeTest, RefusedFolders) {
    const auto shown = [](const stdfs::path& p) { return p.string(); };
    // Folders set up once; each case names its probed path and refusal.
    stdfs::create_directories(primary / "hub" / "models--a--b" / "x");
    // An empty repository folder chosen directly is reported as incomplete. A similar one found
    // while scanning a parent, as under "none", is passed over, and the refusal then says that no
    // complete repository was found.
    stdfs::create_directories(root / "incomplete" / "models--a--b");
    // One more than the limit of 512, numbered 000 to 512.
    for (int i = 0; i < 513; ++i)
        stdfs::create_directories(root / "many" / "hub" / fmt::format("models--o--m{:03}", i));
    stdfs::create_directories(root / "none" / "models--a--b" / "refs");
    stdfs::create_directories(root / "elsewhere" / "models--c--d");
    // A good repository stands beside the linked one, so the refusal shows that a single linked
    // repository folder rejects the whole source.
    hub_repo(root / "linked", "org/good", test::small_model_files());
    stdfs::create_symlink(root / "elsewhere" / "models--c--d", root / "linked" / "hub" / "models--x");
    stdfs::create_directories(root / "hublink");
    stdfs::create_symlink(root / "elsewhere", root / "hublink" / "hub");
    stdfs::create_directories(root / "empty" / "only" / "dirs");
    test::write_text(root / "outside" / "secret.bin", "s");
    test::write_text(root / "escape" / "w.bin", "w");
    stdfs::create_symlink(root / "outside" / "secret.bin", root / "escape" / "link.bin");
    test::write_text(root / "dirlink" / "sub" / "w.bin", "w");
    // The target lies inside the source, so this link is refused for leading to a folder and not
    // for escaping.
    stdfs::create_symlink(root / "dirlink" / "sub", root / "dirlink" / "sub-link");
    test::write_text(root / "pipe" / "w.bin", "w");
    ASSERT_EQ(::mkfifo((root / "pipe" / "fifo").c_str(), 0600), 0);
    // The byte 0xff cannot occur in UTF-8, though Linux filesystems commonly accept it in names.
    test::write_text(root / "nonutf8" / "w\xff.bin", "w");
    test::write_text(root / "file.bin", "f");

    // Texts are compared in full, including the path of the offending entry. The last case adds
    // the NUL as a one-character string, because a NUL within a literal would end it during the
    // conversion.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "source folder cannot be the primary cache or contain it"},
        {shown(root), "source folder cannot be the primary cache or contain it"},
        {shown(primary), "source folder cannot be the primary cache or contain it"},
        {shown(primary / "hub"), "source folder is already inside the managed primary hub"},
        {shown(primary / "hub" / "models--a--b" / "x"), "source folder is already inside the managed primary hub"},
        {"/usr/share", "source folder is outside the fixed browse scope and cache roots"},
        {shown(root / "missing"), "cannot resolve source folder: No such file or directory (os error 2)"},
        {shown(root / "file.bin"), "source path is not a directory"},
        {shown(root / "incomplete" / "models--a--b"), "selected Hugging Face repository is incomplete"},
        {shown(root / "many"), "source contains more than 512 Hugging Face repositories"},
        {shown(root / "none"), "Hugging Face cache contains no complete repositories"},
        {shown(root / "linked"),
         fmt::format("repository directory {} cannot be a symlink", shown(root / "linked" / "hub" / "models--x"))},
        {shown(root / "hublink"),
         fmt::format("symlinked directory {} is not allowed in an import source", shown(root / "hublink" / "hub"))},
        {shown(root / "empty"), "raw model folder contains no regular files"},
        {shown(root / "escape"),
         fmt::format("symlink {} escapes the selected source folder", shown(root / "escape" / "link.bin"))},
        {shown(root / "dirlink"),
         fmt::format("symlink {} does not target a regular file", shown(root / "dirlink" / "sub-link"))},
        {shown(root / "pipe"), fmt::format("unsupported source entry {}", shown(root / "pipe" / "fifo"))},
        {shown(root / "nonutf8"), "source contains a non-UTF-8 path"},
        {shown(root / "a") + std::string(1, '\0') + "b", "cannot resolve source folder: path contains a NUL byte"},
    };
    for (const auto& [path, refusal] : cases) EXPECT_EQ(probe_error(path), refusal) << path;

    // The managed hub as a link into a folder elsewhere: that folder is the
    // hub, and the folders holding it hold the cache.
    const auto store = root / "data" / "store";
    hub_repo(store, "org/kept", test::small_model_files());
    // Switches the primary before the link is made, since the next line uses the new value of
    // primary.
    set_primary(root / "linked-primary");
    stdfs::create_directory_symlink(store / "hub", primary / "hub");
    const std::vector<std::pair<stdfs::path, std::string>> linked_hub = {
        {root / "data", "source folder cannot be the primary cache or contain it"},
        {store, "source folder cannot be the primary cache or contain it"},
        {store / "hub", "source folder is already inside the managed primary hub"},
        {store / "hub" / "models--org--kept", "source folder is already inside the managed primary hub"},
    };
    for (const auto& [path, refusal] : linked_hub) EXPECT_EQ(probe_error(path.string()), refusal) << path;
}

TEST_F(ModelImportProbeTest, FoldersHoldingTheCacheThroughABindMountAreRefused) {
    // Creating a mount namespace and bind mounts takes privileges that ordinary users lack.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // The primary is the real folder data/store seen at another path, and
    // "alias" shows data itself at a third one.
    const auto store = root / "bm" / "data" / "store";
    hub_repo(store, "org/kept", test::small_model_files());
    set_primary(root / "bm" / "primary");
    stdfs::create_directories(root / "bm" / "alias");
    // The loop runs only if both mounts succeed. Its probes are separated by line rather than
    // chained, so a refusal does not stop the next one, and four folders give four lines of
    // output.
    const auto script = fmt::format(
        "mount --bind {0}/data/store {0}/primary && mount --bind {0}/data {0}/alias && "
        "for f in data data/store alias alias/store/hub; do {1} probe {0}/$f; done",
        (root / "bm").string(), CORVANE_IMPORT_DRIVER);
    test::ProcessOptions options;
    // The driver is a process of its own, so it gets the primary and manifest paths through its
    // environment.
    options.env["CRVN_CACHE_HOST_PATH"] = primary.string();
    options.env["CRVN_MANIFEST_PATH"] = manifest_path.string();
    options.env["HF_HOME"] = std::nullopt;
    options.env["CRVN_MODELS_SHARED_PATH"] = std::nullopt;
    // The mounts exist only in the child's namespace and disappear with it, so nothing has to be
    // unmounted afterwards.
    const auto result =
        test::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, options);
    // Resolving symlinks does not reveal a bind mount, so these paths look unrelated to the
    // primary. The refusals require recognizing the same folder under another path, including one
    // seen through a second mount.
    EXPECT_EQ(result.out,
              "error: source folder cannot be the primary cache or contain it\n"
              "error: source folder cannot be the primary cache or contain it\n"
              "error: source folder cannot be the primary cache or contain it\n"
              "error: source folder is already inside the managed primary hub\n")
        << result.err;
}

TEST_F(ModelImportProbeTest, BlanksAtTheEndOfAPathNameAnotherFolder) {
    test::write_text(root / "m" / "w.bin", "1");
    // The two folders differ only by the trailing blank, and the sizes of 1 and 4 bytes tell which
    // one was read.
    test::write_text(root / "m " / "w.bin", "1234");
    const std::string spaced = (root / "m ").string();
    const auto r = preflight(spaced);
    EXPECT_EQ(r.response.canonical_path, spaced);
    EXPECT_EQ(r.response.total_bytes, 4u);
    // A leading blank is not trimmed either, so the path no longer begins with a slash.
    EXPECT_EQ(probe_error(" " + (root / "m").string()), "path must be absolute");
}

TEST_F(ModelImportProbeTest, PrimaryCacheThatCannotServeIsRefused) {
    // The source itself is acceptable, so both refusals come from the primary.
    test::write_text(root / "raw" / "w.bin", "w");
    const auto missing = root / "gone";
    env.set("CRVN_CACHE_HOST_PATH", missing.string());
    EXPECT_EQ(probe_error((root / "raw").string()),
              fmt::format("cannot resolve primary cache folder {}: No such file or directory (os error 2)",
                          missing.string()));
    test::write_text(root / "plain-file", "x");
    env.set("CRVN_CACHE_HOST_PATH", (root / "plain-file").string());
    EXPECT_EQ(probe_error((root / "raw").string()), "primary cache path is not a directory");
}

TEST_F(ModelImportProbeTest, NonUtf8NameInARepositoryIsRefused) {
    const auto repo = hub_repo(root / "src", "org/m", test::small_model_files());
    // No snapshot refers to this blob, yet its name still refuses the source: the check covers the
    // repository's folder and not just the listed files.
    test::write_text(repo.folder / "blobs" / "b\xfe", "x");
    EXPECT_EQ(probe_error((root / "src").string()), "source contains a non-UTF-8 path");
}

TEST_F(ModelImportProbeTest, MoreThan2048UnitsInAFolderAreRefused) {
    // Each name has its own number and thus forms a group of its own, so the number of files
    // equals the number of units.
    auto gguf_files = [](int count, std::string_view prefix) {
        std::vector<test::HubFile> files;
        for (int i = 0; i < count; ++i)
            files.push_back({fmt::format("{}{:04}-Q4_0.gguf", prefix, i), fmt::format("{}{}", prefix, i), {}});
        return files;
    };
    // 1025 + 1024 = 2049 is one over the limit while each repository alone is below it, so the
    // limit applies to the sum.
    hub_repo(root / "src", "org/a", gguf_files(1025, "a"));
    hub_repo(root / "src", "org/b", gguf_files(1024, "b"));
    EXPECT_EQ(probe_error((root / "src").string()), "source contains more than 2048 importable units");
}

TEST_F(ModelImportProbeTest, SourceHoldingAReferencedCacheOrTheSharedOriginIsRefused) {
    const auto ro = root / "outer" / "ro";
    const auto origin = root / "outer2" / "origin";
    stdfs::create_directories(ro);
    stdfs::create_directories(origin);
    // Gives the outer folders a regular file, so they would not be refused for being empty.
    test::write_text(root / "outer" / "w.bin", "w");
    test::write_text(root / "outer2" / "w.bin", "w");
    test::write_text(origin / "m" / "w.bin", "w");
    write_cache_manifest({ro}, origin);
    const std::string refusal = "source folder cannot contain a referenced cache or the shared origin";
    EXPECT_EQ(probe_error((root / "outer").string()), refusal);
    EXPECT_EQ(probe_error((root / "outer2").string()), refusal);
    // The folders themselves and folders inside them stay importable.
    EXPECT_EQ(preflight(origin / "m").response.source_ownership, SourceOwnership::Referenced);
}

TEST_F(ModelImportProbeTest, BlobsFolderThatIsALinkIsUnreferencedWithoutBeingListed) {
    stdfs::create_directories(root / "outside" / "dir");
    test::write_text(root / "outside" / "dir" / "blob", "x");
    const auto repo = root / "repo";
    stdfs::create_directories(repo);
    stdfs::create_symlink(root / "outside" / "dir", repo / "blobs");
    // Names the file behind the link as referenced. If the link were followed, nothing would be
    // unreferenced and the answer would be false, so a true answer shows that it is not followed.
    const std::set<std::string> targets{(root / "outside" / "dir" / "blob").string()};
    auto answer = blobs_have_unreferenced((repo / "blobs").string(), targets, never_cancelled());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(*answer);
    // A missing blobs folder holds nothing, so nothing in it is unreferenced.
    EXPECT_FALSE(blobs_have_unreferenced((repo / "none").string(), targets, never_cancelled()).value());
    // A plain file where the folder belongs is content no snapshot uses.
    test::write_text(repo / "blobs-file", "x");
    EXPECT_TRUE(blobs_have_unreferenced((repo / "blobs-file").string(), targets, never_cancelled()).value());
}

TEST_F(ModelImportProbeTest, CancellationEndsTheWalkWithTheCallersText) {
    test::write_text(root / "raw" / "w.bin", "w");
    int calls = 0;
    const CancelCheck cancel = [&calls]() -> std::expected<void, std::string> {
        // The first check passes and the second fails, which places the cancellation after the
        // work has begun.
        if (++calls > 1) return std::unexpected("cancelled by test");
        return {};
    };
    // Called directly, because the fixture's helper passes a check that does not cancel and turns
    // errors into exceptions. The caller's text must come back without anything added.
    auto r = import_preflight((root / "raw").string(), std::nullopt, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled by test");
}

}  // namespace
}  // namespace corvane::model_import
