/*
 * Covers the metadata file of privately imported models at four levels: the validity rules, the
 * comparison with a file listing, the JSON text, and reading it from a repository folder on disk.
 * The first tests start from valid_metadata() and change one thing at a time, calling reseal()
 * where the change would also upset the total or the root hash. The disk test builds a real
 * repository for each row, damages it, and expects the direct reader and the inventory to give the
 * same verdict.
 */
#include "modules/cache/private_metadata.h"

#include <cctype>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "fixtures/hub_builder.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/cache/inventory.h"
#include "modules/cache/origin/shared_origin.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;
using test::TempDir;
using test::write_text;

const std::string kId = "crvn/model-1.0";

// Digest and size both come from the content, so an entry cannot contradict itself.
weights::ManifestFile file_of(std::string path, std::string_view content) {
    return {std::move(path), sha256_hex(content), content.size()};
}

// Valid metadata for `id`, and the revision it names.
PrivateModelMetadata valid_metadata(std::string id = kId) {
    PrivateModelMetadata m;
    m.handle = std::move(id);
    m.manifest.files = {file_of("config.json", "{}"), file_of("weights/model.safetensors", "weights")};
    // The sum of the file sizes: "{}" is 2 bytes and "weights" is 7. The validity check compares
    // this total with the list.
    m.manifest.total_size = 9;
    // Computed from the finished file list. Later changes to a path, size or digest need reseal(),
    // or the root hash no longer matches.
    m.manifest.root_sha256 = weights::weights_root_sha256(m.manifest.files);
    m.architecture.num_attention_heads = 32;
    return m;
}

// Recomputes the totals a mutation of the file list changed, so each case
// shows exactly one fault.
void reseal(PrivateModelMetadata& m) {
    // Cleared before adding up, because the old total would otherwise be counted again.
    m.manifest.total_size = 0;
    for (const auto& f : m.manifest.files) m.manifest.total_size += f.size;
    m.manifest.root_sha256 = weights::weights_root_sha256(m.manifest.files);
}

TEST(PrivateMetadataValidity, RulesForIdsManifestsAndArchitecture) {
    struct Case {
        std::string name;
        // Takes the id as well, so that a row can rename the model in both places. Changing only
        // the handle would fail for the mismatch and prove nothing about the name rule.
        std::function<void(PrivateModelMetadata&, std::string& id)> mutate;
        bool valid;
        bool keep_revision = false;  // the revision stays the unmutated root hash
    };
    // Has the length of a SHA-256 digest and uses hexadecimal digits, so its letter case is the
    // one thing wrong with it.
    const std::string upper_hex(64, 'A');
    const std::vector<Case> cases{
        {"as written", [](auto&, auto&) {}, true},
        {"version 2", [](auto& m, auto&) { m.version = 2; }, false},
        {"handle of another id", [](auto& m, auto&) { m.handle = "crvn/other"; }, false},
        {"upper-case name", [](auto& m, auto& id) { id = m.handle = "crvn/Model"; }, false},
        {"public id", [](auto& m, auto& id) { id = m.handle = "org/model"; }, false},
        {"empty name", [](auto& m, auto& id) { id = m.handle = "crvn/"; }, false},
        {"64 characters", [](auto& m, auto& id) { id = m.handle = "crvn/" + std::string(64, 'a'); }, true},
        {"65 characters", [](auto& m, auto& id) { id = m.handle = "crvn/" + std::string(65, 'a'); }, false},
        {"leading dash", [](auto& m, auto& id) { id = m.handle = "crvn/-a"; }, false},
        {"trailing dot", [](auto& m, auto& id) { id = m.handle = "crvn/a."; }, false},
        {"double dash", [](auto& m, auto& id) { id = m.handle = "crvn/a--b"; }, false},
        {"double dot", [](auto& m, auto& id) { id = m.handle = "crvn/a..b"; }, false},
        {"slash in name", [](auto& m, auto& id) { id = m.handle = "crvn/a/b"; }, false},
        {"underscore and dot", [](auto& m, auto& id) { id = m.handle = "crvn/a_b.c-d"; }, true},
        {"manifest version 2", [](auto& m, auto&) { m.manifest.version = 2; }, false},
        {"no files",
         [](auto& m, auto&) {
             // The empty list is resealed to a total of 0 and a fresh root hash, so the row can
             // fail only because there are no files.
             m.manifest.files.clear();
             reseal(m);
         },
         false},
        {"total off by one", [](auto& m, auto&) { m.manifest.total_size += 1; }, false, true},
        {"root hash of other files", [](auto& m, auto&) { m.manifest.files[0].size += 1; }, false, true},
        {"file size 2^53",
         [](auto& m, auto&) {
             // This is 9007199254740992, one more than the largest integer up to which a double
             // holds every whole number exactly.
             m.manifest.files[0].size = std::uint64_t{1} << 53;
             reseal(m);
         },
         false},
        {"path leaving the folder",
         [](auto& m, auto&) {
             m.manifest.files[0].path = "../x";
             reseal(m);
         },
         false},
        {"reserved component",
         [](auto& m, auto&) {
             // The component starts with the reserved marker and is refused below a subfolder too.
             // The row after the next one puts an "x" in front and is accepted, so a plain
             // substring search would be too strict.
             m.manifest.files[0].path = "a/.crvn.lock";
             reseal(m);
         },
         false},
        {"component merely containing the marker",
         [](auto& m, auto&) {
             m.manifest.files[0].path = "a/x.crvn.lock";
             reseal(m);
         },
         true},
        {"upper-case file digest",
         [&](auto& m, auto&) {
             m.manifest.files[0].sha256 = upper_hex;
             reseal(m);
         },
         false},
        {"duplicate path",
         [](auto& m, auto&) {
             // Size and digest of the two entries still differ; the shared path alone makes the
             // manifest invalid.
             m.manifest.files[1].path = m.manifest.files[0].path;
             reseal(m);
         },
         false},
        {"architecture zero", [](auto& m, auto&) { m.architecture.hidden_size = 0; }, false},
        {"architecture at the bound", [](auto& m, auto&) { m.architecture.hidden_size = 2147483647; }, true},
        {"architecture past the bound", [](auto& m, auto&) { m.architecture.num_hidden_layers = 2147483648; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateModelMetadata m = valid_metadata();
        std::string id = kId;
        const std::string original_revision = m.manifest.root_sha256;
        c.mutate(m, id);
        // The revision normally follows the mutated manifest, so a resealed row is not refused
        // merely for naming the old root hash.
        const std::string revision = c.keep_revision ? original_revision : m.manifest.root_sha256;
        EXPECT_EQ(private_metadata_is_valid(m, id, revision), c.valid);
    }
    // The revision must be the root hash, in lower case.
    const PrivateModelMetadata m = valid_metadata();
    // Well-formed, but the hash of something else. The next check adds one character to the right
    // hash, which a prefix comparison would let through.
    EXPECT_FALSE(private_metadata_is_valid(m, kId, std::string(64, 'a')));
    EXPECT_FALSE(private_metadata_is_valid(m, kId, m.manifest.root_sha256 + "0"));
    PrivateModelMetadata upper = m;
    // Manifest and revision are changed together and still equal each other, so the refusal comes
    // from the letter case.
    for (char& c : upper.manifest.root_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(private_metadata_is_valid(upper, kId, upper.manifest.root_sha256));
}

// The listing may come in another order and may hold extra files such as "x". A missing file, a
// size of 8 instead of 7, or metadata that is not valid for the given id makes the match fail.
TEST(PrivateMetadataMatchesFiles, EveryManifestFileListedWithItsSize) {
    const PrivateModelMetadata m = valid_metadata();
    const std::string rev = m.manifest.root_sha256;
    using Files = std::vector<origin::OriginSnapshotFile>;
    EXPECT_TRUE(
        private_metadata_matches_files(m, kId, rev, Files{{"weights/model.safetensors", 7}, {"config.json", 2}}));
    EXPECT_TRUE(private_metadata_matches_files(m, kId, rev,
                                               Files{{"config.json", 2}, {"weights/model.safetensors", 7}, {"x", 1}}));
    EXPECT_FALSE(private_metadata_matches_files(m, kId, rev, Files{{"config.json", 2}}));
    EXPECT_FALSE(
        private_metadata_matches_files(m, kId, rev, Files{{"config.json", 2}, {"weights/model.safetensors", 8}}));
    EXPECT_FALSE(private_metadata_matches_files(m, "crvn/other", rev,
                                                Files{{"config.json", 2}, {"weights/model.safetensors", 7}}));
}

TEST(PrivateMetadataText, DecodesWhatItWritesAndRefusesWrongTypes) {
    const PrivateModelMetadata m = valid_metadata();
    const std::string text = json::to_compact(private_model_metadata_to_json(m));
    EXPECT_EQ(parse_private_model_metadata(text), m);
    // Unset architecture fields are written as null instead of being left out, in this fixed
    // order.
    EXPECT_TRUE(text.find(R"("architecture":{"numAttentionHeads":32,"numKeyValueHeads":null,)"
                          R"("maxPositionEmbeddings":null,"hiddenSize":null,"numHiddenLayers":null})") !=
                std::string::npos)
        << text;

    const std::string manifest = json::to_compact(weights::weights_manifest_to_json(m.manifest));
    // Reading is more lenient than writing: null or absent architecture fields and unknown keys
    // are accepted. The architecture object itself must be there, and a version in quotes, a
    // numeric handle or a negative size is refused.
    const std::vector<std::pair<std::string, bool>> cases{
        {R"({"version":1,"handle":"crvn/a","manifest":)" + manifest + R"(,"architecture":{"hiddenSize":null}})", true},
        {R"({"version":1,"handle":"crvn/a","manifest":)" + manifest + R"(,"architecture":{},"extra":1})", true},
        {R"({"version":1,"handle":"crvn/a","manifest":)" + manifest + "}", false},
        {R"({"version":"1","handle":"crvn/a","manifest":)" + manifest + R"(,"architecture":{}})", false},
        {R"({"version":1,"handle":"crvn/a","manifest":)" + manifest + R"(,"architecture":{"hiddenSize":-1}})", false},
        {R"({"version":1,"handle":7,"manifest":)" + manifest + R"(,"architecture":{}})", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& [input, decodes] : cases)
        EXPECT_EQ(parse_private_model_metadata(input).has_value(), decodes) << input;
}

// Trailing white space keeps the metadata valid JSON at any size.
void pad_with_spaces(const fsys::path& file, std::uint64_t size) {
    // The requested size must not be below the current one: the subtraction further down is
    // unsigned and would wrap round to a huge count.
    const std::uint64_t have = fsys::file_size(file);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    // Written in blocks of 1 MiB, so padding to 64 MiB does not need a buffer of that size.
    const std::string block(1 << 20, ' ');
    for (std::uint64_t left = size - have; left > 0;) {
        // The last block is cut to what is left. A 500-byte file padded to 67108864 gets 63 full
        // blocks and then 1048076 spaces.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// The repository folder as read from disk: what is listed, and what a
// planted or damaged metadata file turns into.
TEST(ReadPrivateModelMetadata, AcceptsOnlyARegularBoundedMatchingFile) {
    const std::vector<test::HubFile> files{{"config.json", "{}", {}}, {"weights/model.safetensors", "weights", {}}};
    struct Case {
        std::string name;
        // Receives the finished repository and a second folder outside it, which serves as the
        // target for links that leave the repository.
        std::function<void(const test::HubRepo&, const fsys::path& elsewhere)> damage;
        bool accepted;
    };
    // The size limit is inclusive: 64 * 1048576 = 67108864 bytes pass and one more does not. In
    // the row with another size, "{ }" is 3 bytes where the manifest records 2.
    const std::vector<Case> cases{
        {"as imported", [](auto&, auto&) {}, true},
        {"no metadata file", [](const auto& r, auto&) { fsys::remove(r.folder / ".crvn-private.json"); }, false},
        {"metadata is a link",
         [](const auto& r, const auto& elsewhere) {
             // The content stays intact and reachable through the link, so the refusal is about
             // the kind of file and not about what it says.
             fsys::rename(r.folder / ".crvn-private.json", elsewhere / "meta.json");
             fsys::create_symlink(elsewhere / "meta.json", r.folder / ".crvn-private.json");
         },
         false},
        {"metadata is a directory",
         [](const auto& r, auto&) {
             fsys::remove(r.folder / ".crvn-private.json");
             fsys::create_directory(r.folder / ".crvn-private.json");
         },
         false},
        {"64 MiB exactly", [](const auto& r, auto&) { pad_with_spaces(r.folder / ".crvn-private.json", 67108864); },
         true},
        {"over 64 MiB", [](const auto& r, auto&) { pad_with_spaces(r.folder / ".crvn-private.json", 67108865); },
         false},
        {"not JSON", [](const auto& r, auto&) { write_text(r.folder / ".crvn-private.json", "{"); }, false},
        {"a file of another size", [](const auto& r, auto&) { write_text(r.snapshot / "config.json", "{ }"); }, false},
        {"a file missing", [](const auto& r, auto&) { fsys::remove(r.snapshot / "config.json"); }, false},
        {"a file that is a directory",
         [](const auto& r, auto&) {
             // The name is still listed in the snapshot, but a directory must not stand in for the
             // file.
             fsys::remove(r.snapshot / "config.json");
             fsys::create_directory(r.snapshot / "config.json");
         },
         false},
        {"a file linking out of the repository",
         [](const auto& r, const auto& elsewhere) {
             // Same content and size as the original, which leaves the location outside the
             // repository as the only difference.
             write_text(elsewhere / "config.json", "{}");
             fsys::remove(r.snapshot / "config.json");
             fsys::create_symlink(elsewhere / "config.json", r.snapshot / "config.json");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders for each row, because the damage done by one row must not reach the next.
        TempDir root;
        TempDir elsewhere;
        const auto repo = test::write_private_hub_repo(root.path(), kId, files, R"({"hiddenSize":4096})");
        c.damage(repo, elsewhere.path());
        // Taken from the manifest the builder returned, which the damage to the disk cannot
        // change.
        const std::string rev = repo.manifest.root_sha256;
        const auto metadata = read_private_model_metadata(repo.folder, kId, rev);
        EXPECT_EQ(metadata.has_value(), c.accepted);
        // The inventory has to accept and refuse exactly the same folders as the direct reader.
        EXPECT_EQ(inventory_private_metadata(repo.folder, kId, rev).has_value(), c.accepted);
        if (metadata) {
            EXPECT_EQ(metadata->manifest, repo.manifest);
            EXPECT_EQ(metadata->architecture.hidden_size, 4096u);
            // Another revision than the one the manifest seals is refused.
            EXPECT_FALSE(read_private_model_metadata(repo.folder, kId, std::string(64, 'e')));
        }
    }
}

}  // namespace
}  // namespace corvane::cache
