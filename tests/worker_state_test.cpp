#include "worker_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "json/parse.h"
#include "modules/manifest.h"

namespace corvane {
namespace {

namespace fsys = std::filesystem;
using test::TempDir;

std::string slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fsys::path& p, const std::string& text, mode_t mode = 0600) {
    { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

struct stat status_of(const fsys::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(WorkerState, FileLivesBesideTheManifest) {
    EXPECT_EQ(worker_state_path("/srv/node/manifest.json"), fsys::path("/srv/node/worker-state.json"));
    EXPECT_EQ(worker_state_path("manifest.json"), fsys::path("/etc/corvane/worker-state.json"));

    test::ScopedEnv env;
    TempDir dir;
    env.set("CRVN_MANIFEST_PATH", (dir.path() / "manifest.json").string());
    put(dir.path() / "worker-state.json", R"({"version":1,"localModelsPath":"/m"})");
    auto s = manifest::load_worker_state_default();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->local_models_path, "/m");
}

TEST(WorkerState, NoFileReadsAsTheDefaultState) {
    TempDir dir;
    auto s = load_worker_state_for(dir.path() / "manifest.json");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, WorkerLocalState{});
    EXPECT_EQ(s->version, 1u);
    EXPECT_FALSE(s->local_models_path);
    EXPECT_TRUE(s->led_effects.empty());
    EXPECT_FALSE(fsys::exists(dir.path() / "worker-state.json")) << "reading must not create the file";
}

TEST(WorkerState, LoadRefusesBrokenOrForeignFiles) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"version":2})", "unsupported worker state version 2"},
        {R"({"version":0,"localModelsPath":"/m"})", "unsupported worker state version 0"},
        {R"({"localModelsPath":"/m"})", "missing field `version` at line 1 column 24"},
        {R"({"version":1)", "EOF while parsing an object at line 1 column 12"},
        {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
    };
    TempDir dir;
    const auto path = dir.path() / "worker-state.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        put(path, c.text);
        auto s = load_worker_state(path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), c.error);
    }
}

TEST(WorkerState, LoadKeepsLedEffectsAndIgnoresUnknownMembers) {
    TempDir dir;
    const auto path = dir.path() / "worker-state.json";
    const std::string effect =
        R"({"gpuUuid":"GPU-1","pciBdf":"0000:01:00.0","gpuName":"X","vendor":"v","effect":"static",)"
        R"("colors":["#ff0000"],"speed":1,"brightness":50,"direction":null})";
    put(path, R"({"version":1,"future":true,"ledEffects":[)" + effect + "]}");
    auto s = load_worker_state(path);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->led_effects.size(), 1u);
    EXPECT_EQ(s->led_effects[0], *json::parse(effect));

    // The models path is added; the effects go back unchanged.
    ASSERT_TRUE(save_local_models_path(dir.path() / "manifest.json", "/models"));
    auto again = load_worker_state(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->led_effects, s->led_effects);
    EXPECT_EQ(again->local_models_path, "/models");
}

TEST(WorkerState, SavedFileIsPrettyWithANewlineAndMode0600) {
    TempDir dir;
    const auto manifest = dir.path() / "etc" / "corvane" / "manifest.json";
    // Missing directories are made for the state file.
    ASSERT_TRUE(save_local_models_path(manifest, " \t/srv/models \n"));
    const auto path = dir.path() / "etc" / "corvane" / "worker-state.json";
    // A temporary file left by a crash is replaced by the next write.
    put(path.string() + ".tmp", "partial", 0644);
    ASSERT_TRUE(save_local_models_path(manifest, "/srv/models/"));
    ASSERT_TRUE(save_local_models_path(manifest, "/srv/models"));
    EXPECT_EQ(slurp(path), "{\n  \"version\": 1,\n  \"localModelsPath\": \"/srv/models\"\n}\n");
    EXPECT_EQ(status_of(path).st_mode & 07777, 0600u);
    EXPECT_FALSE(fsys::exists(path.string() + ".tmp"));

    WorkerLocalState with_effect;
    with_effect.led_effects.push_back(*json::parse(R"({"effect":"off"})"));
    ASSERT_TRUE(save_worker_state(path, with_effect));
    EXPECT_EQ(slurp(path),
              "{\n  \"version\": 1,\n  \"ledEffects\": [\n    {\n      \"effect\": \"off\"\n    }\n  ]\n}\n");
}

TEST(WorkerState, SamePathIsNotRewrittenWhileTheModeIs0600) {
    TempDir dir;
    const auto manifest = dir.path() / "manifest.json";
    const auto path = dir.path() / "worker-state.json";
    ASSERT_TRUE(save_local_models_path(manifest, "/models"));
    const auto first = status_of(path);

    // Each write replaces the file, so an unchanged inode means no write.
    ASSERT_TRUE(save_local_models_path(manifest, "  /models  "));
    EXPECT_EQ(status_of(path).st_ino, first.st_ino);

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(save_local_models_path(manifest, "/models"));
    const auto rewritten = status_of(path);
    EXPECT_NE(rewritten.st_ino, first.st_ino);
    EXPECT_EQ(rewritten.st_mode & 07777, 0600u);

    ASSERT_TRUE(save_local_models_path(manifest, "/other"));
    EXPECT_NE(status_of(path).st_ino, rewritten.st_ino);
    EXPECT_EQ(load_worker_state(path)->local_models_path, "/other");
}

TEST(WorkerState, RefusalsLeaveTheFileAsItWas) {
    TempDir dir;
    const auto manifest = dir.path() / "manifest.json";
    const auto path = dir.path() / "worker-state.json";
    for (const char* blank : {"", "   ", "\t\n"}) {
        auto r = save_local_models_path(manifest, blank);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "local models path is empty");
    }
    EXPECT_FALSE(fsys::exists(path));

    put(path, R"({"version":2,"localModelsPath":"/old"})", 0644);
    auto r = save_local_models_path(manifest, "/models");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unsupported worker state version 2");
    EXPECT_EQ(slurp(path), R"({"version":2,"localModelsPath":"/old"})");

    auto no_parent = save_worker_state("worker-state.json", WorkerLocalState{});
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().text(), "worker state path has no parent");
}

TEST(WorkerState, PoisonedLockFailsEveryLockedOperation) {
    TempDir dir;
    const auto manifest = dir.path() / "manifest.json";
    try {
        auto guard = worker_state_lock().lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("writer panicked");
    } catch (const std::runtime_error&) {
    }
    auto load = load_worker_state_for(manifest);
    auto save = save_local_models_path(manifest, "/models");
    worker_state_lock().clear_poison();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().text(), "worker state lock poisoned");
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().text(), "worker state lock poisoned");
    EXPECT_FALSE(fsys::exists(dir.path() / "worker-state.json"));
}

}  // namespace
}  // namespace corvane
