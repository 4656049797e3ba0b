#include "modules/model_import/import_engine.h"

namespace corvane::model_import {

boost::json::object import_run_result_to_json(const ImportRunResult& result) {
    boost::json::object out;
    out["operationId"] = result.operation_id;
    return out;
}

boost::asio::awaitable<std::expected<ImportRunResult, ModelImportError>> run_model_import(ImportEngineInputs) {
    co_return std::unexpected(ModelImportError::invalid("model import engine is not available yet"));
}

}  // namespace corvane::model_import
