// Model staging from another cache disk of the node, one call per run, so
// bench/stage-local.sh can time it against cp and sha256sum.
//
//   corvane-stage-local manifest SNAPSHOT_DIR      prints the weights manifest of a snapshot
//   corvane-stage-local stage WORK REFERENCED PRIMARY REPO_ID REVISION MANIFEST_FILE
//       stages REPO_ID from the read-only cache disk REFERENCED into PRIMARY,
//       verifying it against MANIFEST_FILE; the node manifest goes in WORK
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "framework/module.h"
#include "framework/outbound.h"
#include "json/write.h"
#include "modules/staging/stage_model.h"
#include "modules/weights/hashing.h"
#include "modules/weights/weights_manifest.h"
#include "rt/runtime.h"

namespace {

namespace fsys = std::filesystem;
namespace bj = boost::json;
using namespace corvane;

// Returns 2, where fail returns 1, so a calling script can tell a wrong command line from a failed
// operation.
int usage() {
    std::fprintf(stderr,
                 "usage: corvane-stage-local manifest SNAPSHOT_DIR | "
                 "stage WORK REFERENCED PRIMARY REPO_ID REVISION MANIFEST_FILE\n");
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// the bytes as stored.
std::string read_all(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int print_manifest(const fsys::path& snapshot) {
    std::vector<weights::ManifestFile> files;
    std::uint64_t total = 0;
    for (auto it = fsys::recursive_directory_iterator(snapshot); it != fsys::recursive_directory_iterator(); ++it) {
        // The test follows symbolic links, so a link to a file is listed like a file. Directories
        // are skipped as entries, but the iterator still descends into them.
        if (!fsys::is_regular_file(it->path())) continue;
        // The callback ignores the byte count and returns success each time, as nothing here
        // displays progress or cancels.
        auto digest = weights::sha256_file_with_progress(
            it->path(), [](std::uint64_t) { return std::expected<void, weights::CopyError>(); });
        if (!digest) return fail(digest.error().display());
        weights::ManifestFile file;
        // The path is made relative by text alone, so a link is recorded under its own name and
        // not its target's. With snapshot "s", the entry "s/a/b.json" becomes "a/b.json".
        file.path = it->path().lexically_relative(snapshot).generic_string();
        file.sha256 = *digest;
        file.size = fsys::file_size(it->path());
        total += file.size;
        files.push_back(std::move(file));
    }
    weights::WeightsManifest manifest;
    manifest.version = 1;
    // The root hash must be taken before the next statement moves the list away, or it would cover
    // no files.
    manifest.root_sha256 = weights::weights_root_sha256(files);
    manifest.files = std::move(files);
    manifest.total_size = total;
    // Standard output carries nothing but the manifest, and errors go to stderr, so the output can
    // be saved as the MANIFEST_FILE of a stage run.
    std::printf("%s\n", json::to_compact(weights::weights_manifest_to_json(manifest)).c_str());
    return 0;
}

// Indexes argv up to 7 without checking, relying on main to call it only when argc is 8. The
// environment is changed before the runtime is built, because setenv must not race with other
// threads reading the environment.
int stage(char** argv) {
    const fsys::path work = argv[2];
    const std::string referenced = argv[3];
    const std::string primary = argv[4];
    const fsys::path manifest_path = work / "manifest.json";
    // The disk roles are set here: REFERENCED is marked readOnly, while PRIMARY carries no such
    // flag.
    bj::object node{{"image", "corvane/worker:bench"},
                    {"dataRoot", (work / "data").string()},
                    {"cacheDisks", bj::array{bj::object{{"hostPath", referenced}, {"readOnly", true}},
                                             bj::object{{"hostPath", primary}}}}};
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // staging can read the file. WORK must already exist, since opening a stream creates no
    // directories.
    std::ofstream(manifest_path) << json::to_compact(node);
    ::setenv("CRVN_MANIFEST_PATH", manifest_path.c_str(), 1);
    ::unsetenv("CRVN_CACHE_HOST_PATH");
    ::unsetenv("HF_HOME");
    ::unsetenv("CRVN_MODELS_SHARED_PATH");

    const std::string manifest_text = read_all(argv[7]);
    auto weights_manifest = weights::decode_weights_manifest(json::Input(bj::parse(manifest_text)));
    if (!weights_manifest) return fail("manifest: " + weights_manifest.error().to_string());

    auto runtime = rt::Runtime::build(2);
    if (!runtime) return fail(runtime.error());
    auto context = std::make_shared<ModuleContext>();
    // Nothing reads received, but the binding keeps the receiving end alive until staging returns.
    auto [outbound, received] = make_outbound_queue();
    context->worker_id = "bench-node";
    // The same path as CRVN_MANIFEST_PATH, so code using the context and code using the
    // environment find one node manifest.
    context->manifest_path = manifest_path;
    context->outbound = std::move(outbound);
    context->executor = (*runtime)->executor();
    context->engine_runtime = [] { return std::string_view("process"); };

    staging::StageModelRequest request;
    request.model.hf_repo = argv[5];
    request.model.source = "huggingface";
    request.model.revision = argv[6];
    request.model.manifest = std::move(*weights_manifest);
    request.context = context;
    // Blocks until staging ends. The request is moved in and must not be used afterwards, while
    // the runtime, declared before the context, outlives this function's reference to it.
    auto staged = (*runtime)->block_on(staging::stage_model(std::move(request)));
    if (!staged) return fail(staged.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "manifest") return print_manifest(argv[2]);
    // The count includes the program name and the mode: six operands after "stage" make 8. Any
    // other count falls through to the usage text.
    if (argc == 8 && std::string_view(argv[1]) == "stage") return stage(argv);
    return usage();
}
