// The import plan of one hub repository found in a probed folder: its active
// snapshot's files, how they form import units (one per GGUF quantisation
// group, else one for the whole repository), each unit's stable identity and
// size, and which import modes the units and the repository can use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "modules/model_import/probe_response.h"
#include "modules/model_import/source_walk.h"

namespace corvane::model_import {

inline constexpr std::size_t kMaxUnitsPerRepository = 2048;

// The SHA-256, as 64 lower-case hex digits, of "corvane-model-import-unit-v1",
// a 0x00 byte and the four fields, each as its byte length (64-bit
// big-endian) then its bytes.
std::string import_unit_id(std::string_view kind, std::string_view field2, std::string_view field3,
                           std::string_view field4);

// File-name tests, ASCII case-insensitive.
bool is_gguf_file(std::string_view name);
bool is_mmproj_file(std::string_view name);
bool has_weight_extension(std::string_view name);
// Without a final ".gguf"; unchanged otherwise.
std::string_view strip_gguf_extension(std::string_view name);

// The quantisation group of a GGUF weight file: shards "<base>-NNNNN-of-NNNNN.gguf"
// share the lower-cased "<base>.gguf"; any other path is its own key, case
// kept (the key feeds the unit identity, so it must not change with casing
// rules elsewhere).
std::string import_group_key(std::string_view relative_path);

// The last quantisation name in a file stem that starts at a separator and
// ends at one or at the end; the whole stem without one.
std::string gguf_quant_label(std::string_view stem);

struct ImportPlan {
    std::string repository_folder;
    // What the walk saw at repository_folder, so an import can refuse a
    // folder swapped in since.
    dev_t repository_device = 0;
    ino_t repository_inode = 0;
    ProbeRepository repository;
    // In relative-path order.
    std::vector<SnapshotFile> files;
    std::vector<ProbeImportUnit> units;
    // Per unit, its files in relative-path order.
    std::vector<std::vector<SnapshotFile>> unit_files;
};

struct PlanRequest {
    std::string hf_repo;
    std::string revision;
    // Canonical paths.
    std::string repository_folder;
    std::string probed_folder;
    dev_t primary_device = 0;
    SourceOwnership ownership = SourceOwnership::External;
    // From the walk of the whole repository folder.
    std::uint64_t repository_size = 0;
    bool repository_has_absolute_symlink = false;
};

// Blocking: walks the repository's snapshot, blobs, refs and root.
std::expected<ImportPlan, std::string> build_import_plan(const PlanRequest& request, const CancelCheck& cancel);

}  // namespace corvane::model_import
