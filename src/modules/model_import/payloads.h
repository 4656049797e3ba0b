// The payloads of the four model-import commands, their decoders and every
// check made before anything is locked, registered or touched on disk. Each
// check returns the text of its bad-payload refusal.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/model_import/probe_response.h"

namespace corvane::model_import {

inline constexpr std::size_t kMaxOperationIdBytes = 128;

struct ProbeModelFolderPayload {
    std::string path;
};

struct ImportModelFolderPayload {
    std::string operation_id;
    std::string path;
    ImportMode mode = ImportMode::Copy;
    std::optional<std::string> slug;
    std::optional<std::string> expected_root_sha256;
    ProbeModelFolderResponse expected;
    std::vector<std::string> selected_unit_ids;
    // Field by field, `expected` deeply, the selection in its order.
    friend bool operator==(const ImportModelFolderPayload&, const ImportModelFolderPayload&) = default;
};

struct DeleteModelFolderUnitsPayload {
    std::string path;
    ProbeModelFolderResponse expected;
    std::vector<std::string> selected_unit_ids;
};

struct CancelModelImportPayload {
    std::string operation_id;
};

// Unknown keys are refused; the array form in declaration order is accepted.
std::expected<ProbeModelFolderPayload, ModuleError> decode_probe_payload(const boost::json::value& payload);
std::expected<ImportModelFolderPayload, ModuleError> decode_import_payload(const boost::json::value& payload);
std::expected<DeleteModelFolderUnitsPayload, ModuleError> decode_delete_payload(const boost::json::value& payload);
std::expected<CancelModelImportPayload, ModuleError> decode_cancel_payload(const boost::json::value& payload);

// 1 to 128 bytes, not only white space.
std::expected<void, std::string> validate_operation_id(std::string_view operation_id);
// The echoed probe response describes what a probe could have produced.
std::expected<void, std::string> validate_expected_consistency(const ProbeModelFolderResponse& expected);
// The units and the selection; `mode` only for an import.
std::expected<void, std::string> validate_units_and_selection(const ProbeModelFolderResponse& expected,
                                                              const std::vector<std::string>& selected,
                                                              std::optional<ImportMode> mode);

// Every check of the command, in order, as a bad payload.
std::expected<void, ModuleError> validate_import(const ImportModelFolderPayload& payload);
std::expected<void, ModuleError> validate_delete(const DeleteModelFolderUnitsPayload& payload);

}  // namespace corvane::model_import
