// Runs one model import outside the daemon, for the crash tests and the
// benchmark. The cache, manifest and state paths come from the environment
// (CRVN_CACHE_HOST_PATH, CRVN_MANIFEST_PATH, ...), as in the daemon.
//
//   import_driver probe <folder>                      prints the probe response
//   import_driver import <payload.json> [block-at]    runs the request
//   import_driver import-all <folder> <mode> [block-at]
//                                                     probes, then imports every unit
//   import_driver payload <folder> <mode>             prints the request import-all would run,
//                                                     so that the import can be timed alone
//                                                     (a raw folder under its suggested slug)
//   import_driver hash <folder>                       prints the content root of a raw folder
//
// Every checkpoint prints "checkpoint <name>" on standard error; at the first
// one named block-at the import stops there until the process is killed.
// The result goes to standard output as JSON, or "error: <text>" with
// status 1.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/parse.h"
#include "json/write.h"
#include "modules/manifest.h"
#include "modules/model_import/import_engine.h"
#include "modules/model_import/payloads.h"
#include "modules/model_import/preflight.h"
#include "modules/model_import/private_proof.h"
#include "rt/runtime.h"

using namespace corvane;
using namespace corvane::model_import;

namespace {

std::filesystem::path manifest_path() {
    const char* set = std::getenv("CRVN_MANIFEST_PATH");
    return set ? std::filesystem::path(set) : std::filesystem::path("/nonexistent/manifest.json");
}

std::optional<ProbeModelFolderResponse> probe(const std::string& folder) {
    std::optional<manifest::Manifest> manifest;
    if (auto loaded = manifest::manifest_load_or_message(manifest_path())) manifest = std::move(*loaded);
    auto result = import_preflight(folder, manifest, never_cancelled());
    if (!result) {
        std::cout << "error: " << result.error() << "\n";
        return std::nullopt;
    }
    return result->response;
}

int run_import(ImportModelFolderPayload payload, const std::string& block_at) {
    auto runtime = rt::Runtime::build(2);
    if (!runtime) {
        std::cout << "error: " << runtime.error() << "\n";
        return 1;
    }
    auto context = std::make_shared<ModuleContext>();
    context->worker_id = "node-driver";
    context->manifest_path = manifest_path();
    auto operation = std::make_shared<ImportOperation>();
    operation->operation_id = payload.operation_id;
    ImportEngineInputs inputs{std::move(payload), operation, context, {}};
    inputs.checkpoint = [block_at](std::string_view name) {
        std::fprintf(stderr, "checkpoint %.*s\n", static_cast<int>(name.size()), name.data());
        std::fflush(stderr);
        static bool blocked = false;
        if (!blocked && name == block_at) {
            blocked = true;
            for (;;) ::pause();
        }
    };
    auto result = (*runtime)->block_on(run_model_import(std::move(inputs)));
    if (!result) {
        std::cout << "error: " << result.error().text() << "\n";
        return 1;
    }
    std::cout << json::to_compact(import_run_result_to_json(*result)) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: import_driver probe <folder> | import <payload.json> [block-at] | "
                     "import-all <folder> <mode> [block-at] | payload <folder> <mode>\n";
        return 2;
    }
    const std::string command = argv[1];
    if (command == "probe") {
        auto response = probe(argv[2]);
        if (!response) return 1;
        std::cout << json::to_compact(probe_response_json(*response)) << "\n";
        return 0;
    }
    if (command == "import") {
        std::ifstream in(argv[2]);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = json::parse(text.str());
        if (!parsed) {
            std::cout << "error: the payload is not JSON\n";
            return 2;
        }
        auto payload = decode_import_payload(*parsed);
        if (!payload) {
            std::cout << "error: " << payload.error().text() << "\n";
            return 2;
        }
        return run_import(std::move(*payload), argc > 3 ? argv[3] : "");
    }
    if (command == "payload" && argc >= 4) {
        auto response = probe(argv[2]);
        if (!response) return 1;
        boost::json::array selected;
        for (const auto& unit : response->units) selected.emplace_back(unit.id);
        boost::json::object payload;
        payload["operationId"] = "driver";
        payload["path"] = response->canonical_path;
        payload["mode"] = argv[3];
        payload["expected"] = probe_response_json(*response);
        payload["selectedUnitIds"] = std::move(selected);
        if (response->kind == ImportSourceKind::RawWeights && response->suggested_slug) {
            payload["slug"] = *response->suggested_slug;
        }
        std::cout << json::to_compact(payload) << "\n";
        return 0;
    }
    if (command == "import-all" && argc >= 4) {
        auto response = probe(argv[2]);
        if (!response) return 1;
        ImportModelFolderPayload payload;
        payload.operation_id = "driver";
        payload.path = response->canonical_path;
        const std::string mode = argv[3];
        payload.mode = mode == "link" ? ImportMode::Link : mode == "move" ? ImportMode::Move : ImportMode::Copy;
        for (const auto& unit : response->units) payload.selected_unit_ids.push_back(unit.id);
        if (response->kind == ImportSourceKind::RawWeights) payload.slug = response->suggested_slug;
        payload.expected = std::move(*response);
        return run_import(std::move(payload), argc > 4 ? argv[4] : "");
    }
    if (command == "hash") {
        ImportModelFolderPayload request;
        request.slug = "driver";
        ImportOperation operation;
        std::error_code ec;
        const auto folder = std::filesystem::canonical(argv[2], ec);
        auto proof = hash_private_model(ec ? std::string(argv[2]) : folder.string(), request, operation, nullptr);
        if (!proof) {
            std::cout << "error: " << proof.error().text() << "\n";
            return 1;
        }
        std::cout << proof->manifest.root_sha256 << "\n";
        return 0;
    }
    std::cerr << "unknown command " << command << "\n";
    return 2;
}
