// The model_import command module: probes a folder on the host, runs and
// cancels imports of a probed folder, and deletes selected units of one.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "framework/module.h"
#include "modules/model_import/import_task.h"

namespace corvane::model_import {

inline constexpr std::string_view kModuleName = "model_import";
inline constexpr std::string_view kCmdProbe = "cmd:probe_model_folder";
inline constexpr std::string_view kCmdImport = "cmd:import_model_folder";
inline constexpr std::string_view kCmdDelete = "cmd:delete_model_folder_units";
inline constexpr std::string_view kCmdCancel = "cmd:cancel_model_import";
inline constexpr std::array<std::string_view, 4> kCommands{kCmdProbe, kCmdImport, kCmdDelete, kCmdCancel};
inline constexpr std::string_view kProcessRuntimeDetail = "local model import unavailable in process runtime";
inline constexpr std::string_view kAvailableDetail = "local model-folder import available";

// A fresh module with an empty operation registry and clean-up lock.
std::shared_ptr<const CommandModule> make_model_import_module();
// The same, running its imports with these hooks.
std::shared_ptr<const CommandModule> make_model_import_module_with(ImportTaskHooks hooks);

}  // namespace corvane::model_import
