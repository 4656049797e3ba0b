// One "cmd:describe_model_files" through the staging module's dispatch, so
// bench/describe.sh can time it against openssl, sha256sum and find.
//
//   corvane-describe WORK CACHE_ROOT REPO_ID REVISION
//       describes REPO_ID at REVISION in the primary cache CACHE_ROOT; the
//       node manifest goes in WORK; prints the command's own wall seconds
//       (the daemon runs it without starting a process, its libraries
//       loaded) and, on standard error, the number of files described
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "base/digest.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "json/write.h"
#include "modules/staging/staging_module.h"
#include "rt/runtime.h"

namespace {

namespace fsys = std::filesystem;
namespace bj = boost::json;
using namespace corvane;

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: corvane-describe WORK CACHE_ROOT REPO_ID REVISION\n");
        return 2;
    }
    const fsys::path work = argv[1];
    const fsys::path manifest_path = work / "manifest.json";
    bj::object node{{"image", "corvane/worker:bench"},
                    {"dataRoot", (work / "data").string()},
                    {"cacheDisks", bj::array{bj::object{{"hostPath", argv[2]}}}}};
    std::ofstream(manifest_path) << json::to_compact(node);
    ::setenv("CRVN_MANIFEST_PATH", manifest_path.c_str(), 1);
    ::unsetenv("CRVN_CACHE_HOST_PATH");
    ::unsetenv("HF_HOME");
    ::unsetenv("CRVN_MODELS_SHARED_PATH");

    auto runtime = rt::Runtime::build(2);
    if (!runtime) return fail(runtime.error());
    auto context = std::make_shared<ModuleContext>();
    auto [outbound, received] = make_outbound_queue();
    context->worker_id = "bench-node";
    context->manifest_path = manifest_path;
    context->outbound = std::move(outbound);
    context->executor = (*runtime)->executor();
    const bj::value payload = bj::object{{"hfRepo", argv[3]}, {"revision", argv[4]}};
    // The daemon has its digest provider loaded long before any command (its
    // TLS link needs it); loading it here too keeps that one-time start-up
    // cost of a fresh process out of the command's time.
    (void)sha256_hex("");
    const auto start = std::chrono::steady_clock::now();
    auto described = (*runtime)->block_on(staging::staging_handle("cmd:describe_model_files", payload, context));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!described) return fail(described.error().text());
    std::printf("%.6f\n", took.count());
    std::fprintf(stderr, "%zu files\n", described->at("files").as_array().size());
    return 0;
}
