// The import engine: carries out one "cmd:import_model_folder" request once
// the module has validated and registered it. It checks the source folder
// again, brings the selected repositories into the primary cache's hub by
// link, move or copy, proves what it placed, and lists what was published,
// what was already in place and what failed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "framework/module.h"
#include "modules/model_import/import_error.h"
#include "modules/model_import/operation_registry.h"
#include "modules/model_import/payloads.h"

namespace corvane::model_import {

enum class ImportOutcome : std::uint8_t { Published, AlreadyPresent };
enum class ImportStatus : std::uint8_t { Completed, Partial, Failed };

struct PublishedRepository {
    std::string hf_repo;
    std::string revision;
    std::uint64_t size_bytes = 0;
    ImportOutcome outcome = ImportOutcome::Published;
    friend bool operator==(const PublishedRepository&, const PublishedRepository&) = default;
};

struct FailedRepository {
    std::string hf_repo;
    std::string reason;
    friend bool operator==(const FailedRepository&, const FailedRepository&) = default;
};

struct ImportRunResult {
    std::string operation_id;
    std::vector<PublishedRepository> published;
    std::vector<FailedRepository> failed;
    std::string summary;
    ImportStatus status = ImportStatus::Completed;
};

// The reply data {operationId, status, published, failed, summary}.
boost::json::object import_run_result_to_json(const ImportRunResult& result);

// The summary, one line per entry joined with "; ", and the status.
ImportRunResult build_import_outcome(std::string operation_id, std::vector<PublishedRepository> published,
                                     std::vector<FailedRepository> failed);

struct ImportEngineInputs {
    ImportModelFolderPayload request;
    // Only its cancel flag is read.
    std::shared_ptr<ImportOperation> operation;
    std::shared_ptr<const ModuleContext> context;
    // Called by name after each disk-changing step and before each rename;
    // empty in the daemon.
    std::function<void(std::string_view)> checkpoint;
};

// The only entry point. Awaits the "imported" models event after every
// outcome, and after an error once something was published.
boost::asio::awaitable<std::expected<ImportRunResult, ModelImportError>> run_model_import(ImportEngineInputs inputs);

}  // namespace corvane::model_import
