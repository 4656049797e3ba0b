// The retry of a move import whose source still exists: an earlier attempt
// may have moved some of the selected repositories out of the probed folder
// already. This decides, from the probe the controller echoed and the
// selection, which selected repositories are gone and which are still there
// unchanged, and refuses the retry when anything else changed (a new
// repository, an unselected one gone, a remaining one different). It only
// reads the file system.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/manifest.h"
#include "modules/model_import/import_plan.h"
#include "modules/model_import/probe_response.h"
#include "modules/model_import/source_walk.h"

namespace corvane::model_import {

// One selected repository of the probe: moved already (no plan; `repository`
// is its probed record) or still in the source unchanged (a fresh plan).
struct ResidualRepository {
    ProbeRepository repository;
    std::optional<ImportPlan> plan;
    bool present() const { return plan.has_value(); }
};

// In the order of expected.repositories, one entry per repository with a
// selected unit; the other repositories are checked and left out.
// Blocking: resolves the source and walks the remaining repositories.
std::expected<std::vector<ResidualRepository>, std::string> reconcile_move_source(
    std::string_view path, const ProbeModelFolderResponse& expected, const std::vector<std::string>& selected,
    const std::optional<manifest::Manifest>& manifest, const CancelCheck& cancel);

}  // namespace corvane::model_import
