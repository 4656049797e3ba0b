// Raw-weights folders imported as private models: the content proof and its
// refusals, config.json, copy/link/move end to end, files changed between
// the proof and their placement, the publish rules, moves that cannot be
// undone, the recovery pass over arranged states and imports killed at
// every checkpoint.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/digest.h"
#include "fixtures/subprocess.h"
#include "fixtures/tree_listing.h"
#include "framework/outbound.h"
#include "import_support.h"
#include "modules/cache/hub.h"
#include "modules/cache/import_copy.h"
#include "modules/cache/inventory.h"
#include "modules/cache/models_event.h"
#include "modules/model_import/hub_import.h"
#include "modules/model_import/import_engine.h"
#include "modules/model_import/preflight.h"
#include "modules/model_import/private_import.h"
#include "modules/model_import/private_proof.h"
#include "modules/weights/marker.h"

namespace corvane::model_import {
namespace {

using namespace test_support;
namespace bj = boost::json;

// The repository name is the slug behind a fixed owner. The same name is spelled out in
// destination(), published(), failed() and the expected metadata, so these have to change
// together.
constexpr std::string_view kSlug = "my-model";
constexpr std::string_view kHfRepo = "crvn/my-model";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing parent folders are created. Tests rely on this to occupy a source path again after its
// folder was moved away: writing one file below it brings the folder back.
void write_text(const stdfs::path& path, std::string_view text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a link gives its own inode and not its target's. A missing path gives 0; compare
// with an inode read while the path existed, as two missing paths would look equal. An unchanged
// inode shows that a folder was renamed and not copied.
ino_t inode_of(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A small raw folder: config, a weight, a tokenizer and a relative link.
const std::map<std::string, std::string> kFiles = {
    {"config.json", R"({"text_config":{"num_attention_heads":32},"num_key_value_heads":"8","hidden_size":4096})"},
    {"tokenizer.json", "{\"tok\":1}"},
    {"weights/model.safetensors", std::string(3 * 1024 * 1024 + 5, 'w')},
};

// The folder need not exist, but it must not hold alias.json already, because create_symlink
// throws then; tests that build it again remove the old tree first. The canonical path is returned
// since refusals and the moved mark are compared with resolved paths.
stdfs::path make_raw(const stdfs::path& folder) {
    for (const auto& [rel, content] : kFiles) write_text(folder / rel, content);
    stdfs::create_symlink("tokenizer.json", folder / "alias.json");
    return stdfs::canonical(folder);
}

// The manifest the test expects for make_raw, computed here.
weights::WeightsManifest expected_manifest() {
    // The link counts as a file with its target's content, so the 9 bytes of tokenizer.json enter
    // total_size twice. The map keeps the paths sorted, which puts alias.json first; the root is
    // computed over the list in that order.
    std::map<std::string, std::string> all = kFiles;
    all["alias.json"] = kFiles.at("tokenizer.json");
    weights::WeightsManifest m;
    for (const auto& [rel, content] : all) {
        m.files.push_back({rel, sha256_hex(content), content.size()});
        m.total_size += content.size();
    }
    m.root_sha256 = weights::weights_root_sha256(m.files);
    return m;
}

// Spells out the metadata file byte for byte, with two-space indents, a comma after each file but
// the last and no newline at the end. The architecture values follow from config.json in kFiles:
// 32 from text_config, 8 from a digit string, 4096 as a number, and null for the two that are
// absent. Doubled braces are format escapes for single ones.
std::string expected_metadata_text(const weights::WeightsManifest& m) {
    std::string files;
    for (std::size_t i = 0; i < m.files.size(); ++i)
        files += fmt::format(
            "      {{\n        \"path\": \"{}\",\n        \"sha256\": \"{}\",\n        \"size\": {}\n      }}{}\n",
            m.files[i].path, m.files[i].sha256, m.files[i].size, i + 1 < m.files.size() ? "," : "");
    return fmt::format(
        "{{\n  \"version\": 1,\n  \"handle\": \"crvn/my-model\",\n  \"manifest\": {{\n    \"version\": 1,\n"
        "    \"files\": [\n{}    ],\n    \"total_size\": {},\n    \"root_sha256\": \"{}\"\n  }},\n"
        "  \"architecture\": {{\n    \"numAttentionHeads\": 32,\n    \"numKeyValueHeads\": 8,\n"
        "    \"maxPositionEmbeddings\": null,\n    \"hiddenSize\": 4096,\n    \"numHiddenLayers\": null\n  }}\n}}",
        files, m.total_size, m.root_sha256);
}

// Runs private imports in the test process against a temporary hub and reads back the reply, the
// files and the queued events. The expected values come from expected_manifest(), so the helpers
// that use it fit folders built by make_raw() and no other content.
class PrivateImportTest : public ImportModuleTest {
protected:
    PrivateImportTest() {
        context->worker_id = "node-a";
        // The sender goes into the context the import reports through, the receiver stays here for
        // models_events() to drain.
        auto [sender, receiver] = make_outbound_queue(4096);
        context->outbound = sender;
        outbound.emplace(std::move(receiver));
    }

    ImportModelFolderPayload payload(const stdfs::path& folder, ImportMode mode) {
        // The real preflight supplies the unit ids and the expected reply, so the payload agrees
        // with the folder as it is now. A test that wants a mismatch changes the folder, or the
        // payload, afterwards.
        auto fresh = import_preflight(folder.string(), std::nullopt, never_cancelled());
        // Thrown because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        if (!fresh) throw std::runtime_error("preflight failed: " + fresh.error());
        ImportModelFolderPayload p;
        p.operation_id = "op-1";
        p.mode = mode;
        p.slug = std::string(kSlug);
        p.path = fresh->response.canonical_path;
        for (const auto& unit : fresh->response.units) p.selected_unit_ids.push_back(unit.id);
        // Moved last: the path and the unit ids above are still read from the response.
        p.expected = std::move(fresh->response);
        return p;
    }

    // Calls the engine directly with a fresh operation, so a cancel or outcome does not carry over
    // between calls. A refusal of the whole import reads "error: ..."; a failure of the repository
    // is a normal reply, as built by failed(). The hook receives checkpoint names and lets a test
    // change files at a chosen moment.
    std::string answer(ImportModelFolderPayload p, CheckpointHook hook = {}) {
        auto op = std::make_shared<ImportOperation>();
        op->operation_id = p.operation_id;
        auto result = test::run(run_model_import({std::move(p), op, context, std::move(hook)}));
        if (!result) return "error: " + result.error().text();
        return json::to_compact(import_run_result_to_json(*result));
    }

    // The revision of a private model is the root hash of its manifest, so it appears both as the
    // revision and in the summary. The outcome is spelled with an underscore in the field and as
    // words in the summary.
    std::string published(std::string_view outcome = "published") {
        const auto m = expected_manifest();
        return fmt::format(
            R"({{"operationId":"op-1","status":"completed","published":[{{"hfRepo":"crvn/my-model","revision":"{}","sizeBytes":{},"outcome":"{}"}}],"failed":[],"summary":"crvn/my-model@{} — {}"}})",
            m.root_sha256, m.total_size, outcome, m.root_sha256,
            outcome == "published" ? "published" : "already present");
    }

    // The reason is inserted as it is, without JSON escaping, so it fits texts that hold no quotes
    // or backslashes. It must appear twice, in the failed entry and in the summary.
    static std::string failed(std::string_view reason) {
        return fmt::format(
            R"({{"operationId":"op-1","status":"failed","published":[],"failed":[{{"hfRepo":"crvn/my-model","reason":"{}"}}],"summary":"crvn/my-model — failed: {}"}})",
            reason, reason);
    }

    stdfs::path destination() const { return primary / "hub" / "models--crvn--my-model"; }
    // Worked out from the destination and the content root, which lets a test look for the staging
    // folder after an import without being told its name.
    stdfs::path staging() const { return *import_staging_path(destination(), expected_manifest().root_sha256); }

    DestinationState verify() const {
        const auto m = expected_manifest();
        return verify_imported_destination(destination(), {std::string(kHfRepo), m.root_sha256, m.total_size, true});
    }

    // Counts the inventory events that mention an import and empties the queue on the way, so a
    // call with its result dropped serves to discard earlier events. The size is checked before
    // each receive; otherwise the call could wait on an empty queue.
    std::size_t models_events() {
        std::size_t n = 0;
        while (outbound->size() > 0) {
            auto message = test::run(outbound->recv());
            if (!message) break;
            if (message->type == "worker:models_event" &&
                json::to_compact(message->payload).find("\"imported\"") != std::string::npos)
                ++n;
        }
        return n;
    }

    // The hub folder must exist, because canonical() throws on a missing path. A failed ASSERT in
    // here ends this helper but not the test that called it.
    void recover() {
        auto op = std::make_shared<ImportOperation>();
        auto done = test::run(recover_moved_private_models(stdfs::canonical(primary / "hub"), "node-a", op));
        ASSERT_TRUE(done) << done.error().text();
    }

    std::optional<OutboundReceiver> outbound;
};

// --- the proof ------------------------------------------------------------

class PrivateProofTest : public testing::Test {
protected:
    // Hashes a folder without a preflight before it, so the refusals tested are those of the proof
    // itself. It uses the fixture's own operation, which lets a hook cancel the proof while it
    // runs.
    std::expected<PrivateContentProof, ModelImportError> prove(const stdfs::path& folder, CheckpointHook hook = {}) {
        ImportModelFolderPayload request;
        request.slug = std::string(kSlug);
        return hash_private_model(stdfs::canonical(folder).string(), request, operation, nullptr, hook);
    }
    // A folder that was accepted gives "proved", so a missing refusal fails as a readable text
    // comparison.
    std::string refusal(const stdfs::path& folder) {
        auto proof = prove(folder);
        return proof ? "proved" : proof.error().text();
    }

    // Must stay declared before root: members are initialised in declaration order, and root is
    // taken from this folder's path.
    test::TempDir dir;
    stdfs::path root = stdfs::canonical(dir.path());
    ImportOperation operation;
};

TEST_F(PrivateProofTest, TheManifestIsTheHashOfEveryFileAndTheArchitectureComesFromConfig) {
    const auto folder = make_raw(root / "m");
    auto proof = prove(folder);
    ASSERT_TRUE(proof) << proof.error().text();
    // One comparison covers paths, hashes, sizes, total and root, including the link hashed as its
    // target.
    EXPECT_EQ(proof->manifest, expected_manifest());
    EXPECT_EQ(proof->handle, "crvn/my-model");
    EXPECT_FALSE(proof->has_absolute_symlink);
    EXPECT_EQ(proof->architecture.num_attention_heads, 32u);
    EXPECT_EQ(proof->architecture.num_key_value_heads, 8u);
    EXPECT_EQ(proof->architecture.hidden_size, 4096u);
    EXPECT_EQ(proof->architecture.num_hidden_layers, std::nullopt);
    // The link reads its target; an absolute link inside is accepted and
    // flagged.
    EXPECT_EQ(proof->entries[0].relative_path, "alias.json");
    EXPECT_TRUE(proof->entries[0].is_link);
    // The manifest gains an entry here, so only the flag is checked afterwards and not the
    // manifest as a whole.
    stdfs::create_symlink(folder / "tokenizer.json", folder / "absolute.json");
    proof = prove(folder);
    ASSERT_TRUE(proof) << proof.error().text();
    EXPECT_TRUE(proof->has_absolute_symlink);
}

TEST_F(PrivateProofTest, HostileFoldersAreRefusedWithTheirTexts) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path&)> plant;
        std::string text;
    };
    // Each row plants one obstacle in a folder of its own, named after the row, and the whole
    // refusal text is compared, including the path relative to the folder. The reserved names are
    // tried both as a folder deep in the tree and as a file at its top.
    const std::vector<Case> cases = {
        {"only folders", [](const stdfs::path& f) { stdfs::create_directories(f / "a/b"); },
         "raw model folder contains no files to import"},
        {"link out",
         [&](const stdfs::path& f) {
             // Written beside the model folder and not in it, so the link really leaves the
             // source.
             write_text(root / "secret", "s");
             write_text(f / "a.bin", "a");
             stdfs::create_symlink(root / "secret", f / "out.bin");
         },
         "private model symlink out.bin escapes its source"},
        {"link to a folder",
         [](const stdfs::path& f) {
             // The target lies inside the source, so this refusal is about the kind of target and
             // not about an escape.
             stdfs::create_directories(f / "sub");
             write_text(f / "sub/x", "x");
             stdfs::create_symlink("sub", f / "to-sub");
         },
         "private model symlink to-sub does not target a regular file"},
        {"reserved name deep down", [](const stdfs::path& f) { write_text(f / "a/.crvn.manifest.ok/y", "y"); },
         "private model source contains reserved Corvane entry a/.crvn.manifest.ok"},
        {"reserved lock suffix", [](const stdfs::path& f) { write_text(f / ".crvn.lock", "y"); },
         "private model source contains reserved Corvane entry .crvn.lock"},
        {"pipe",
         [](const stdfs::path& f) {
             stdfs::create_directories(f);
             ::mkfifo((f / "fifo").c_str(), 0600);
         },
         "unsupported private model entry fifo"},
        {"too deep",
         [](const stdfs::path& f) {
             // Eighteen nested folders, which is beyond the 16 allowed, with a file at the bottom.
             stdfs::path deep = f;
             for (int i = 0; i < 18; ++i) deep /= "d";
             write_text(deep / "x", "x");
         },
         "source tree exceeds the maximum depth of 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = root / c.name;
        stdfs::create_directories(folder);
        c.plant(folder);
        EXPECT_EQ(refusal(folder), c.text);
    }
}

TEST_F(PrivateProofTest, MoreFilesThanAPrivateRepositoryMayHoldAreRefusedBeforeHashing) {
    const auto folder = root / "many";
    stdfs::create_directories(folder);
    // The loop includes the limit itself, so it creates one file too many: 100001 for a limit of
    // 100000. The files are empty, as the count alone has to bring the refusal.
    for (std::size_t i = 0; i <= kPrivateMaxFiles; ++i)
        ::close(::open((folder / fmt::format("f{:06}", i)).c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(refusal(folder), "private model source exceeds the limit of 100000 files");
}

TEST_F(PrivateProofTest, AFileChangedWhileHashedIsRefused) {
    const auto folder = make_raw(root / "m");
    // Two blocks (data, end) for each small file, then the weight's blocks:
    // the eighth is the weight's second.
    int blocks = 0;
    auto proof = prove(folder, [&](std::string_view name) {
        // The counter moves on hash-block alone, since && skips it for other checkpoints.
        // alias.json, config.json and tokenizer.json take two blocks each, so 7 and 8 belong to
        // the weight, whose 3 MiB and 5 bytes are then partly read when the file grows.
        if (name == "hash-block" && ++blocks == 8)
            std::ofstream(folder / "weights/model.safetensors", std::ios::app) << "more";
    });
    ASSERT_FALSE(proof);
    // The kind matters besides the text: it tells a source that changed from a folder that is
    // refused for what it holds.
    EXPECT_EQ(proof.error().kind(), ModelImportError::Kind::SourceChanged);
    EXPECT_EQ(proof.error().text(), (folder / "weights/model.safetensors").string() +
                                        ": changed while it was being hashed; probe the folder again");
}

TEST_F(PrivateProofTest, TheSizeLimitIsTwoToTheFiftyThreeMinusOne) {
    // Sparse files on tmpfs: ext4 cannot hold a file this large.
    if (!stdfs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/dev/shm/corvane-proof-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    // The destructor clears the folder on each way out of the test, including a failed ASSERT,
    // which returns early. It lies outside the fixture's temporary folder, so nothing else here
    // removes it.
    struct Remove {
        stdfs::path path;
        ~Remove() { stdfs::remove_all(path); }
    } shm{name};
    const auto folder = shm.path / "m";
    stdfs::create_directories(folder);
    // ftruncate sets the length without writing data, so the file takes almost no memory. The
    // ASSERTs return from the lambda only; the test itself goes on.
    const auto sparse = [&](std::uint64_t size) {
        int fd = ::open((folder / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
        ::close(fd);
    };
    // Exactly at the limit the size is accepted and hashing begins. The hook cancels at the first
    // block, as reading about 8 PiB of zeros would not end; the cancel text thus shows that the
    // size check was passed.
    sparse(kPrivateMaxTotalBytes);
    auto proof = prove(folder, [&](std::string_view name) {
        if (name == "hash-block") operation.request_cancel();
    });
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().text(), kImportCancelled);
    // The fixture's operation is used again, and a cancel left standing could answer the next
    // proof in place of the size refusal.
    operation.cancel_requested = false;
    sparse(kPrivateMaxTotalBytes + 1);
    EXPECT_EQ(refusal(folder), "private model size exceeds the protocol limit");
}

TEST(PrivateArchitecture, ValuesCountOnlyAsIntegersOrDigitStringsInRange) {
    struct Case {
        std::string config;
        std::optional<std::uint64_t> heads;
        std::optional<std::uint64_t> kv_heads;
    };
    // A value that does not count is passed over and the next name is tried: 32.0 is no integer,
    // so "+16" gives 16; 0 and -3 are out of range, so "12" gives 12. The top of the range is
    // 2147483647. A nested config wins over the outer one, 4 before 8, and without a key-value
    // count the number of heads is used for it.
    const std::vector<Case> cases = {
        {R"({"num_attention_heads":32})", 32, 32},
        {R"({"text_config":{"num_attention_heads":32},"num_key_value_heads":"8"})", 32, 8},
        {R"({"llm_config":{"n_head":4},"num_attention_heads":8})", 4, 4},
        {R"({"text_config":"not an object","llm_config":{"num_heads":6}})", 6, 6},
        {R"({"num_attention_heads":32.0,"n_head":"+16"})", 16, 16},
        {R"({"num_attention_heads":0,"n_head":-3,"num_heads":"12"})", 12, 12},
        {R"({"num_attention_heads":2147483648,"n_head":"2147483647"})", 2147483647, 2147483647},
        {R"({"num_attention_heads":"2147483648","n_head":" 7","num_heads":"7x"})", std::nullopt, std::nullopt},
        {R"({"num_attention_heads":true,"n_head":null,"num_heads":"+"})", std::nullopt, std::nullopt},
        {R"([1,2])", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const auto a = private_architecture_from_config(c.config);
        EXPECT_EQ(a.num_attention_heads, c.heads);
        EXPECT_EQ(a.num_key_value_heads, c.kv_heads);
    }
    // Other spellings of the remaining values. max_position_embeddings wins over n_positions
    // although it comes later in the text, so 4096 is expected and not 2048.
    const auto all = private_architecture_from_config(
        R"({"n_positions":2048,"n_embd":"768","num_layers":12,"max_position_embeddings":"+4096"})");
    EXPECT_EQ(all.max_position_embeddings, 4096u);
    EXPECT_EQ(all.hidden_size, 768u);
    EXPECT_EQ(all.num_hidden_layers, 12u);
}

TEST_F(PrivateProofTest, AConfigOverFourMebibytesGivesNoArchitecture) {
    const auto folder = root / "m";
    const std::string head = R"({"num_attention_heads":32,"pad":")";
    for (std::size_t size : {kPrivateConfigMaxBytes, kPrivateConfigMaxBytes + 1}) {
        SCOPED_TRACE(size);
        // The padding fills the file to the exact size: the 2 taken off stand for the closing
        // quote and brace. Both files are valid JSON, so the size alone decides.
        write_text(folder / "config.json", head + std::string(size - head.size() - 2, 'x') + "\"}");
        ASSERT_EQ(stdfs::file_size(folder / "config.json"), size);
        auto proof = prove(folder);
        // Too large a config does not fail the proof; the architecture values are just left out.
        ASSERT_TRUE(proof) << proof.error().text();
        EXPECT_EQ(proof->architecture.num_attention_heads,
                  size == kPrivateConfigMaxBytes ? std::optional<std::uint64_t>(32) : std::nullopt);
    }
}

// --- end to end -------------------------------------------------------------

TEST_F(PrivateImportTest, EachModePublishesAVerifiedPrivateRepository) {
    const auto m = expected_manifest();
    for (ImportMode mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
        SCOPED_TRACE(std::string(mode_wire_text(mode)));
        // Each mode starts without source or hub, or the copy's result would make the following
        // link and move answer already_present.
        stdfs::remove_all(root / "raw");
        stdfs::remove_all(primary / "hub");
        const auto source = make_raw(root / "raw" / "m");
        const auto inode = inode_of(source);
        const auto p = payload(source, mode);
        // The inventory as it is without the model, so the import changes it.
        test::run(cache::models_event_publish("test", context));
        (void)models_events();
        EXPECT_EQ(answer(p), published());
        // One event for the import: the earlier ones were drained above.
        EXPECT_EQ(models_events(), 1u);
        EXPECT_EQ(read_text(destination() / ".crvn-private.json"), expected_metadata_text(m));
        EXPECT_EQ(read_text(destination() / "refs" / "main"), m.root_sha256);
        const auto snapshot = destination() / "snapshots" / m.root_sha256;
        EXPECT_TRUE(weights::verification_marker_matches(snapshot, m));
        EXPECT_TRUE(cache::read_private_model_metadata(destination(), kHfRepo, m.root_sha256));
        EXPECT_EQ(verify().kind, DestinationState::Kind::Verified) << verify().failure;
        auto lock = json::parse(read_text(cache::ownership_lock_path(destination())));
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->as_object().at("source").as_string(), "import");
        EXPECT_EQ(read_text(snapshot / "weights/model.safetensors"), kFiles.at("weights/model.safetensors"));
        if (mode == ImportMode::Move) {
            // The source folder itself became the snapshot: it is gone from its old path and the
            // snapshot has its inode.
            EXPECT_FALSE(stdfs::exists(source));
            EXPECT_EQ(inode_of(snapshot), inode);
        } else {
            EXPECT_TRUE(stdfs::exists(source));
            // A link shares the file's inode with the source and a copy must not, so a link that
            // quietly fell back to copying would fail here.
            EXPECT_EQ(inode_of(snapshot / "config.json") == inode_of(source / "config.json"), mode == ImportMode::Link);
        }
        // After a success no name in the hub may carry the staging infix, which covers the staging
        // folder and whatever is named after it.
        for (const auto& entry : stdfs::directory_iterator(primary / "hub")) {
            const auto name = entry.path().filename().string();
            EXPECT_EQ(name.find(".crvn-import-"), std::string::npos) << name;
        }
        // Again: in place. A move whose source is gone proves it by the
        // persisted root.
        auto again = p;
        if (mode == ImportMode::Move) again.expected_root_sha256 = m.root_sha256;
        EXPECT_EQ(answer(again), published("already_present"));
    }
}

TEST_F(PrivateImportTest, SecondImportsAndRetriesOfTheSameSlug) {
    const auto m = expected_manifest();
    const auto source = make_raw(root / "raw" / "m");
    ASSERT_EQ(answer(payload(source, ImportMode::Copy)), published());
    // A move of content already in place removes the source.
    EXPECT_EQ(answer(payload(source, ImportMode::Move)), published("already_present"));
    EXPECT_FALSE(stdfs::exists(source));

    // The same slug for other content: the revision text with the advice.
    write_text(root / "raw" / "o" / "w.bin", "other");
    const auto other = stdfs::canonical(root / "raw" / "o");
    auto p = payload(other, ImportMode::Copy);
    // The root of the second folder, worked out from its single file: the name, the hash of
    // "other" and its 5 bytes.
    const std::string other_root =
        weights::weights_root_sha256(std::vector<weights::ManifestFile>{{"w.bin", sha256_hex("other"), 5}});
    EXPECT_EQ(answer(p),
              failed(fmt::format("crvn/my-model holds revision {}, expected {}. Choose a new slug, or delete "
                                 "the existing model and import it again",
                                 m.root_sha256, other_root)));
    // A retry whose persisted root no longer matches writes nothing.
    p.expected_root_sha256 = m.root_sha256;
    // The listing is taken after the earlier imports, so the comparison shows that this refusal
    // leaves the hub exactly as it was. The reply begins with "error:" because the whole import is
    // refused, not one repository in it.
    const auto hub_before = test::tree_listing(primary / "hub");
    EXPECT_EQ(answer(p), fmt::format("error: private model content root is {}, expected persisted proof {}", other_root,
                                     m.root_sha256));
    EXPECT_EQ(test::tree_listing(primary / "hub"), hub_before);
}

TEST_F(PrivateImportTest, MovesRetriedAfterTheSourceWasConsumed) {
    const auto source = make_raw(root / "raw" / "m");
    auto p = payload(source, ImportMode::Move);
    // The payload is built before the folder is removed, as the preflight needs it. This is the
    // state a client retries in when the first move took the source and the reply was lost.
    stdfs::remove_all(source);
    // Puts another model into the inventory, publishes it and removes it again. The failing import
    // below then finds a changed inventory, so the one event expected shows that a failed import
    // publishes it as well.
    stdfs::create_directories(primary / "hub" / "models--org--other" / "snapshots" / kRev);
    write_text(primary / "hub" / "models--org--other" / "refs" / "main", kRev);
    test::run(cache::models_event_publish("test", context));
    stdfs::remove_all(primary / "hub" / "models--org--other");
    (void)models_events();
    EXPECT_EQ(answer(p), failed("source was consumed but the expected rootSha256 proof was not persisted; verify the "
                                "destination manually before retrying"));
    EXPECT_EQ(models_events(), 1u);
    // With the root known the destination can be checked, so the answer changes from "verify
    // manually" to the real state: nothing is there.
    p.expected_root_sha256 = expected_manifest().root_sha256;
    EXPECT_EQ(answer(p), failed("destination is absent after the source was consumed"));
    // The folder can no longer suggest a name, so without a slug the destination is unknown and
    // the whole request is refused.
    p.slug.reset();
    EXPECT_EQ(answer(p), "error: raw move retry has no slug");
}

TEST_F(PrivateImportTest, AbsoluteLinksRefuseOnlyTheMove) {
    const auto source = make_raw(root / "raw" / "m");
    stdfs::create_symlink(source / "tokenizer.json", source / "abs.json");
    auto p = payload(source, ImportMode::Move);
    // The probe already offers no move; the import refuses it all the same.
    EXPECT_EQ(answer(p), "error: source cannot be renamed safely (different filesystem or absolute symlink)");
    p = payload(source, ImportMode::Link);
    // Compared by status only: abs.json adds a file to the manifest, so the root and size from
    // published() do not fit.
    EXPECT_NE(answer(p).find(R"("status":"completed")"), std::string::npos);
}

TEST_F(PrivateImportTest, AFileChangedBetweenTheProofAndItsPlacementIsRefused) {
    for (ImportMode mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
        SCOPED_TRACE(std::string(mode_wire_text(mode)));
        stdfs::remove_all(root / "raw");
        stdfs::remove_all(primary / "hub");
        const auto source = make_raw(root / "raw" / "m");
        const auto inode = inode_of(source);
        const auto p = payload(source, mode);
        const auto reply = answer(p, [&](std::string_view name) {
            // This checkpoint lies between the proof and the placement of the files, the gap in
            // which a change has to be noticed.
            if (name != "private-proof") return;
            // Same size, another modification time.
            struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
            ::utimensat(AT_FDCWD, (source / "weights/model.safetensors").c_str(), times, 0);
        });
        EXPECT_EQ(reply, failed("weights/model.safetensors: changed since it was hashed; probe the folder again"));
        EXPECT_FALSE(stdfs::exists(destination()));
        // A refused move must leave the original folder at its path, known by its inode, with
        // neither staging nor mark behind, or the next recovery pass would find work to do.
        if (mode == ImportMode::Move) {
            EXPECT_EQ(inode_of(source), inode);
            EXPECT_FALSE(stdfs::exists(staging()));
            EXPECT_FALSE(stdfs::exists(moved_mark_path(staging())));
        }
    }
}

TEST_F(PrivateImportTest, ALinkPointedElsewhereBeforeTheMoveIsRefusedAndPutBack) {
    const auto source = make_raw(root / "raw" / "m");
    const auto inode = inode_of(source);
    const auto p = payload(source, ImportMode::Move);
    const auto reply = answer(p, [&](std::string_view name) {
        // The mark is written while the folder is still at its source path, so the link is swapped
        // inside the folder that is about to be moved.
        if (name != "moved-mark-written") return;
        // To a file of the same size as the one it named, so sizes show nothing.
        write_text(source / "weights" / "other.json", "{\"tok\":2}");
        stdfs::remove(source / "alias.json");
        stdfs::create_symlink("weights/other.json", source / "alias.json");
    });
    EXPECT_EQ(reply, failed("alias.json: changed since it was hashed; probe the folder again"));
    EXPECT_FALSE(stdfs::exists(destination()));
    // The same folder is back with the changed link still in it: undoing the move restores the
    // place and not the earlier content.
    EXPECT_EQ(inode_of(source), inode);
    EXPECT_EQ(stdfs::read_symlink(source / "alias.json"), "weights/other.json");
    EXPECT_FALSE(stdfs::exists(staging()));
}

TEST_F(PrivateImportTest, AMoveWhosePublishFailsIsPutBack) {
    const auto source = make_raw(root / "raw" / "m");
    const auto before = test::tree_listing(source);
    const auto inode = inode_of(source);
    // A folder stands where the lock file belongs, so the rename of the finished .tmp file onto it
    // fails with EISDIR. This makes the publish fail after the source was moved.
    stdfs::create_directories(cache::ownership_lock_path(destination()));
    const auto lock = cache::ownership_lock_path(destination()).string();
    const std::string write_failure = fmt::format("write import ownership marker: rename {0}.tmp to {0}: {1}", lock,
                                                  IoError::from_errno(EISDIR).text());
    EXPECT_EQ(answer(payload(source, ImportMode::Move)), failed(write_failure));
    // Inode and listing together show that the very folder came back with its content unchanged,
    // and the checks below that the undo cleared staging and mark.
    EXPECT_EQ(inode_of(source), inode);
    EXPECT_EQ(test::tree_listing(source), before);
    EXPECT_FALSE(stdfs::exists(staging()));
    EXPECT_FALSE(stdfs::exists(moved_mark_path(staging())));
}

TEST_F(PrivateImportTest, AMoveThatCannotBePutBackIsKeptUntilTheRecoveryPublishesIt) {
    const auto m = expected_manifest();
    const auto source = make_raw(root / "raw" / "m");
    const auto inode = inode_of(source);
    const auto lock = cache::ownership_lock_path(destination());
    stdfs::create_directories(lock);
    const auto kept = staging() / "snapshots" / m.root_sha256;
    const std::string write_failure = fmt::format("write import ownership marker: rename {0}.tmp to {0}: {1}",
                                                  lock.string(), IoError::from_errno(EISDIR).text());
    const auto reply = answer(payload(source, ImportMode::Move), [&](std::string_view name) {
        // Once the folder has moved, its old path is occupied by a new folder holding one file, so
        // the move cannot be undone when the publish fails.
        if (name == "private-moved") write_text(source / "squatter", "x");
    });
    EXPECT_EQ(reply, failed(fmt::format("{}; the moved files are kept in {}", write_failure, kept.string())));
    EXPECT_EQ(inode_of(kept), inode);
    // The mark has to survive here: it records where the kept folder came from, and the recovery
    // pass below works from it.
    ASSERT_TRUE(stdfs::exists(moved_mark_path(staging())));

    // The same content from elsewhere meets the kept staging and leaves it.
    const auto copy = make_raw(root / "raw" / "copy");
    const auto staged_before = test::tree_listing(kept);
    EXPECT_EQ(answer(payload(copy, ImportMode::Copy)),
              failed(fmt::format("moved model folder kept in {}; it belongs at {}", kept.string(), source.string())));
    EXPECT_EQ(test::tree_listing(kept), staged_before);
    EXPECT_TRUE(stdfs::exists(moved_mark_path(staging())));

    // With the lock path cleared, the recovery publishes it.
    stdfs::remove(lock);
    recover();
    EXPECT_EQ(verify().kind, DestinationState::Kind::Verified) << verify().failure;
    EXPECT_EQ(inode_of(destination() / "snapshots" / m.root_sha256), inode);
    EXPECT_FALSE(stdfs::exists(moved_mark_path(staging())));
    // The file that took the source path is not touched by the recovery.
    EXPECT_TRUE(stdfs::exists(source / "squatter"));
}

TEST_F(PrivateImportTest, TheRecoveryPassOverEachArrangedState) {
    const auto m = expected_manifest();
    // One state a broken move can leave and what the recovery must make of it. arrange runs after
    // the mark was written and check after the pass; mark_dropped says whether the mark may go,
    // which holds unless the folder can be neither put back nor published.
    struct Case {
        std::string name;
        // Arranges the hub after a move left its mark; returns nothing.
        std::function<void(const stdfs::path& source)> arrange;
        // What must hold afterwards.
        std::function<void(const stdfs::path& source, ino_t inode)> check;
        bool mark_dropped = true;
    };
    // Does what the move's rename does: the source folder itself becomes the snapshot, named by
    // its content root, inside the staging folder.
    const auto moved_out = [&](const stdfs::path& source) {
        stdfs::create_directories(staging() / "snapshots");
        stdfs::rename(source, staging() / "snapshots" / m.root_sha256);
    };
    const std::vector<Case> cases = {
        {"staging gone", [](const stdfs::path&) {},
         [&](const stdfs::path& source, ino_t inode) { EXPECT_EQ(inode_of(source), inode); }},
        {"staging without the moved folder",
         [&](const stdfs::path&) { write_text(staging() / "refs" / "main", m.root_sha256); },
         [&](const stdfs::path& source, ino_t inode) {
             // The source never left its path, so the staging is a leftover and goes.
             EXPECT_EQ(inode_of(source), inode);
             EXPECT_FALSE(stdfs::exists(staging()));
         }},
        {"source path free",
         [&](const stdfs::path& source) {
             moved_out(source);
             // An ownership lock without a repository, as if the move stopped between the two. It
             // has to go as well when the folder returns to its source.
             write_text(cache::ownership_lock_path(destination()), "{}");
         },
         [&](const stdfs::path& source, ino_t inode) {
             EXPECT_EQ(inode_of(source), inode);
             EXPECT_FALSE(stdfs::exists(staging()));
             EXPECT_FALSE(stdfs::exists(cache::ownership_lock_path(destination())));
         }},
        {"source path taken, repository absent",
         [&](const stdfs::path& source) {
             // What the move had written before its rename.
             PrivateContentProof proof;
             // The manifest and the handle are set, and the architecture keeps its default; this
             // is enough for the repository to verify later.
             proof.manifest = m;
             proof.handle = std::string(kHfRepo);
             ASSERT_TRUE(write_private_repository_metadata(staging(), proof));
             moved_out(source);
             // Brings the source folder back with a stranger's file in it, so the way back is
             // closed and the recovery has to publish.
             write_text(source / "squatter", "x");
         },
         [&](const stdfs::path&, ino_t inode) {
             EXPECT_EQ(verify().kind, DestinationState::Kind::Verified) << verify().failure;
             EXPECT_EQ(inode_of(destination() / "snapshots" / m.root_sha256), inode);
         }},
        {"source parent removed",
         [&](const stdfs::path& source) {
             PrivateContentProof proof;
             proof.manifest = m;
             proof.handle = std::string(kHfRepo);
             ASSERT_TRUE(write_private_repository_metadata(staging(), proof));
             moved_out(source);
             // With the parent gone there is no place to put the folder back, so it is published
             // instead of rebuilding the path.
             stdfs::remove_all(source.parent_path());
         },
         [&](const stdfs::path&, ino_t inode) {
             EXPECT_EQ(verify().kind, DestinationState::Kind::Verified) << verify().failure;
             EXPECT_EQ(inode_of(destination() / "snapshots" / m.root_sha256), inode);
         }},
        {"source parent replaced by a link",
         [&](const stdfs::path& source) {
             PrivateContentProof proof;
             proof.manifest = m;
             proof.handle = std::string(kHfRepo);
             ASSERT_TRUE(write_private_repository_metadata(staging(), proof));
             moved_out(source);
             // The old path would still resolve through the link, to a folder that is no longer
             // the one the mark meant. The recovery must publish and leave raw-real empty of the
             // model.
             stdfs::rename(source.parent_path(), root / "raw-real");
             stdfs::create_directory_symlink(root / "raw-real", source.parent_path());
         },
         [&](const stdfs::path& source, ino_t inode) {
             EXPECT_EQ(verify().kind, DestinationState::Kind::Verified) << verify().failure;
             EXPECT_EQ(inode_of(destination() / "snapshots" / m.root_sha256), inode);
             EXPECT_FALSE(stdfs::exists(root / "raw-real" / source.filename()));
         }},
        {"source path and repository both taken",
         [&](const stdfs::path& source) {
             // Neither way is open, and even an empty folder counts as taken at the destination.
             // The moved files and the mark both stay for a later pass.
             moved_out(source);
             write_text(source / "squatter", "x");
             stdfs::create_directories(destination());
         },
         [&](const stdfs::path&, ino_t inode) { EXPECT_EQ(inode_of(staging() / "snapshots" / m.root_sha256), inode); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One row turns raw into a link, and remove_all deletes a link without following it, so
        // raw-real needs a removal of its own. The hub is created again because recover() resolves
        // its path.
        stdfs::remove_all(root / "raw");
        stdfs::remove_all(root / "raw-real");
        stdfs::remove_all(primary / "hub");
        stdfs::create_directories(primary / "hub");
        const auto source = make_raw(root / "raw" / "m");
        const auto inode = inode_of(source);
        // The mark is written by hand with the source path, the repository and the revision. It
        // comes before arrange() because that may move the folder away.
        write_text(moved_mark_path(staging()), fmt::format(R"({{"source":"{}","repo":"{}","revision":"{}"}})",
                                                           source.string(), kHfRepo, m.root_sha256));
        c.arrange(source);
        recover();
        c.check(source, inode);
        EXPECT_EQ(stdfs::exists(moved_mark_path(staging())), !c.mark_dropped);
    }
}

TEST_F(PrivateImportTest, PublishReplacesOnlyWhatIsItsOwnToReplace) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;  // empty: published
        bool staging_kept = false;
    };
    const auto dest = primary / "hub" / "models--crvn--p";
    const auto stage = primary / "hub" / ".models--crvn--p.crvn-import-x";
    // The least that makes a folder a repository with a revision: refs/main naming it and a
    // snapshot folder of that name.
    const auto complete = [&](const stdfs::path& folder, std::string_view revision) {
        write_text(folder / "refs" / "main", revision);
        stdfs::create_directories(folder / "snapshots" / revision);
    };
    const std::string rev(64, 'a');
    const std::string other(64, 'b');
    // An incomplete destination may be replaced if it is empty or has an ownership lock beside it;
    // a file without such a lock belongs to someone else. The same revision in place counts as
    // success, another one is a conflict.
    const std::vector<Case> cases = {
        {"absent", [] {}, ""},
        {"same revision in place", [&] { complete(dest, rev); }, ""},
        {"another revision", [&] { complete(dest, other); },
         fmt::format("publish conflict: destination already holds revision {}", other), true},
        {"only refs, with its lock",
         [&] {
             write_text(dest / "refs" / "main", "garbage");
             write_text(cache::ownership_lock_path(dest), "{}");
         },
         ""},
        {"empty folder", [&] { stdfs::create_directories(dest); }, ""},
        {"foreign leftover", [&] { write_text(dest / "theirs.bin", "x"); },
         "refusing to write into a model cache not owned by Corvane", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(primary / "hub");
        // The staging is built before arrange() adds the destination, and both live in the hub
        // cleared above, so the rows do not affect each other.
        complete(stage, rev);
        write_text(stage / "snapshots" / rev / "f", "new");
        c.arrange();
        const ImportOperation operation;
        auto result = publish_staged_repository(stage, dest, "crvn/p", rev, "node-a", true, operation);
        EXPECT_EQ(result ? std::string() : result.error().text(), c.error);
        // On success the staging is used up or dropped; on a refusal it is left in place for the
        // caller to deal with.
        EXPECT_EQ(stdfs::exists(stage), c.staging_kept);
        if (c.error.empty()) {
            EXPECT_EQ(cache::hf_repo_ref_revision(dest), rev);
        }
    }
}

// --- the import in a process of its own ------------------------------------

class PrivateImportDriverTest : public PrivateImportTest {
protected:
    // The child works on the fixture's own cache and manifest paths, so recover() and verify() in
    // the test process see what the killed import left there.
    test::ProcessOptions options() const {
        test::ProcessOptions o;
        o.env["CRVN_CACHE_HOST_PATH"] = primary.string();
        o.env["CRVN_MANIFEST_PATH"] = manifest_path.string();
        o.env["HF_HOME"] = std::nullopt;
        o.env["CRVN_MODELS_SHARED_PATH"] = std::nullopt;
        o.timeout = std::chrono::milliseconds(60000);
        return o;
    }

    // Writes the payload in its wire form for the driver. The slug must be set. The expected root
    // goes in from the start, because a rerun after the move consumed its source has nothing else
    // to prove the content by. The file lies outside raw and hub, so clearing them keeps it.
    stdfs::path write_payload(const ImportModelFolderPayload& p) {
        bj::object out;
        out["operationId"] = p.operation_id;
        out["path"] = p.path;
        out["mode"] = mode_wire_text(p.mode);
        out["slug"] = *p.slug;
        out["expectedRootSha256"] = expected_manifest().root_sha256;
        out["expected"] = probe_response_json(p.expected);
        bj::array ids;
        for (const auto& id : p.selected_unit_ids) ids.emplace_back(id);
        out["selectedUnitIds"] = std::move(ids);
        const auto file = root / "payload.json";
        std::ofstream(file) << json::to_compact(out);
        return file;
    }

    // Collects the distinct checkpoint names in the order they first appear. The 11 is the length
    // of "checkpoint " with its blank.
    static std::vector<std::string> checkpoints(const std::string& err) {
        std::vector<std::string> names;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("checkpoint ") &&
                std::find(names.begin(), names.end(), line.substr(11)) == names.end())
                names.push_back(line.substr(11));
        return names;
    }
};

TEST_F(PrivateImportDriverTest, AKillAtAnyCheckpointLeavesTheFolderOrAVerifiedRepository) {
    for (ImportMode mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
        SCOPED_TRACE(std::string(mode_wire_text(mode)));
        // Restores the same content at the same path, so the payload written once from the first
        // folder serves the later runs too.
        const auto reset = [&] {
            stdfs::remove_all(root / "raw");
            stdfs::remove_all(primary / "hub");
            return make_raw(root / "raw" / "m");
        };
        auto source = reset();
        const auto file = write_payload(payload(source, mode));
        const std::vector<std::string> argv = {CORVANE_IMPORT_DRIVER, "import", file.string()};
        // An undisturbed run first, to learn which checkpoints this mode passes; the kills below
        // follow that list, so a new checkpoint is covered without a change here.
        auto clean = test::run_process(argv, options());
        ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
        const auto names = checkpoints(clean.err);
        // Guards against an empty or nearly empty list, with which the loop below would pass
        // without testing much.
        ASSERT_GE(names.size(), 5u) << clean.err;
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            source = reset();
            const auto before = test::tree_listing(source);
            const auto inode = inode_of(source);
            std::string killed_err;
            {
                // The extra argument names the checkpoint at which the driver is to stop. The kill
                // is sent once that name has shown up on stderr, so the import is known to have
                // got that far.
                auto with_block = argv;
                with_block.push_back(name);
                test::Child child(with_block, options());
                ASSERT_TRUE(child.wait_for_stderr("checkpoint " + name + "\n", std::chrono::milliseconds(30000)));
                // SIGKILL cannot be caught, so no destructor or handler of the child runs and the
                // disk stays as it was at the checkpoint.
                child.signal(SIGKILL);
                killed_err = child.wait(std::chrono::milliseconds(30000)).err;
            }
            recover();
            const auto after = test::tree_listing(source);
            // Untouched means the same entries in the same folder, so a copy put in the source's
            // place would not pass.
            const bool intact = stdfs::exists(source) && after == before && inode_of(source) == inode;
            const bool verified = verify().kind == DestinationState::Kind::Verified;
            // Gathered for the failure message alone: entries missing or changed by name, new ones
            // with a plus sign.
            std::string differences;
            for (const auto& [rel, what] : before)
                if (!after.contains(rel) || after.at(rel) != what) differences += " " + rel;
            for (const auto& [rel, what] : after)
                if (!before.contains(rel)) differences += " +" + rel;
            EXPECT_TRUE(intact || verified)
                << "source present: " << stdfs::exists(source) << ", same inode: " << (inode_of(source) == inode)
                << ", entries changed:" << differences << ", destination: " << verify().failure
                << "\nkilled import's output:\n"
                << killed_err.substr(killed_err.size() > 4000 ? killed_err.size() - 4000 : 0);
            EXPECT_FALSE(stdfs::exists(moved_mark_path(staging())));
            // The same request must succeed from whatever state the kill and the recovery left:
            // from the restored folder, or, if a move was already published, by the expected root
            // in the payload.
            auto rerun = test::run_process(argv, options());
            EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
            EXPECT_NE(rerun.out.find(R"("status":"completed")"), std::string::npos) << rerun.out;
            EXPECT_EQ(verify().kind, DestinationState::Kind::Verified) << verify().failure;
        }
    }
}

}  // namespace
}  // namespace corvane::model_import
