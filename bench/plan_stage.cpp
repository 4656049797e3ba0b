// Staging one model from a per-file source plan, one call per run, so
// bench/plan.sh can time it against aria2c and cp with sha256sum.
//
//   corvane-stage-plan WORK PLAN_FILE [ORIGIN_DIR]
//       PLAN_FILE: {"repo": ..., "revision": ..., "files": [ModelSourcePlanFile...]}
//       stages into WORK/cache (3 files at a time, 8 connections), with
//       ORIGIN_DIR as the node's mounted shared origin when given, and
//       prints the dominant source
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>

#include "framework/module.h"
#include "framework/outbound.h"
#include "json/write.h"
#include "modules/cache/hub.h"
#include "modules/staging/source_plan.h"
#include "rt/runtime.h"

namespace {

namespace fsys = std::filesystem;
namespace bj = boost::json;
using namespace corvane;

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

// A file that cannot be opened reads as an empty string; main then meets it as a JSON parse error,
// since an empty text is not a JSON value.
std::string read_all(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: corvane-stage-plan WORK PLAN_FILE [ORIGIN_DIR]\n");
        return 2;
    }
    const fsys::path work = argv[1];
    const fsys::path cache = work / "cache";
    // This also creates WORK itself when it is missing, and the manifest written below needs that
    // directory. Directories left by an earlier run are not an error.
    fsys::create_directories(cache);
    const fsys::path manifest_path = work / "manifest.json";
    bj::object node{{"image", "corvane/worker:bench"},
                    {"dataRoot", (work / "data").string()},
                    {"cacheDisks", bj::array{bj::object{{"hostPath", cache.string()}}}}};
    if (argc == 4) node["sharedOrigin"] = bj::object{{"kind", "path"}, {"hostPath", argv[3]}};
    // The unnamed stream is flushed and closed at the end of this statement, so the manifest is
    // complete on disk before the environment names it and staging begins.
    std::ofstream(manifest_path) << json::to_compact(node);
    ::setenv("CRVN_MANIFEST_PATH", manifest_path.c_str(), 1);
    ::unsetenv("CRVN_CACHE_HOST_PATH");
    ::unsetenv("HF_HOME");
    ::unsetenv("CRVN_MODELS_SHARED_PATH");

    const bj::value plan_json = bj::parse(read_all(argv[2]));
    // The decoder gets a new object holding only "files". The plan file's "repo" and "revision"
    // are read from plan_json further down, and at() throws if any of the three is absent.
    auto plan =
        args_map::decode_model_source_plan(json::Input(bj::value(bj::object{{"files", plan_json.at("files")}})));
    if (!plan) return fail("plan: " + plan.error().to_string());

    auto runtime = rt::Runtime::build(4);
    if (!runtime) return fail(runtime.error());
    auto context = std::make_shared<ModuleContext>();
    // Both ends of the queue are locals of main, so the receiving end lives until the program
    // returns although nothing here reads from it.
    auto [outbound, received] = make_outbound_queue();
    context->worker_id = "bench-node";
    context->manifest_path = manifest_path;
    context->outbound = std::move(outbound);
    context->executor = (*runtime)->executor();

    staging::StageModelRequest request;
    request.model.hf_repo = std::string(plan_json.at("repo").as_string());
    request.model.source = "huggingface";
    request.model.downloadable = true;
    request.model.revision = std::string(plan_json.at("revision").as_string());
    request.source_plan = std::move(*plan);
    request.operation =
        staging::stage_operation_new(request.model.hf_repo, staging::TargetStorage::Primary, std::nullopt, 8);
    request.context = context;
    const fsys::path hub = cache / "hub";
    const fsys::path repo_dir = hub / cache::hf_repo_folder_name(request.model.hf_repo);
    // The main thread waits here until staging has ended. The request, hub and repo_dir are locals
    // of main and so outlive the whole operation.
    auto staged = (*runtime)->block_on(staging::stage_from_source_plan(request, hub, repo_dir));
    if (!staged) return fail(staged.error());
    std::printf("%s\n", staged->c_str());
    return 0;
}
