// The content proof of a raw-weights folder: every file hashed once, the
// weights manifest with its root hash (the private model's revision), the
// architecture found in config.json and the handle. Files are opened through
// the import source-access layer, so nothing swapped in after the walk is
// read, and each file's reading after its hash is kept so the placement can
// tell whether it changed since.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "framework/activity.h"
#include "modules/cache/private_metadata.h"
#include "modules/model_import/hub_import.h"
#include "modules/model_import/import_error.h"
#include "modules/model_import/operation_registry.h"
#include "modules/model_import/payloads.h"
#include "modules/weights/weights_manifest.h"

namespace corvane::model_import {

inline constexpr std::string_view kHashingPrivatePhase = "hashing private model files";
inline constexpr std::uint64_t kPrivateMaxTotalBytes = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kPrivateMaxFiles = 100000;
inline constexpr std::size_t kPrivateConfigMaxBytes = 4194304;
inline constexpr std::size_t kPrivateReadBufferBytes = 1048576;
inline constexpr int kPrivateMaxDepth = 16;
inline constexpr std::uint64_t kArchitectureMax = 2147483647;

// What a file looked like: compared field by field to tell whether it
// changed (times to the nanosecond).
struct SourceReading {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::uint32_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::uint32_t ctime_nsec = 0;
    friend bool operator==(const SourceReading&, const SourceReading&) = default;
};

// statx on an open descriptor. Blocking: file metadata.
std::expected<SourceReading, IoError> source_reading_of_fd_blocking(int fd);
// statx of a path, links not followed. Blocking: file metadata.
std::expected<SourceReading, IoError> source_reading_of_path_blocking(const std::string& path);

struct PrivateSourceEntry {
    std::string relative_path;
    // The entry itself, or for a link the canonical path of its target.
    std::string data_path;
    std::uint64_t size = 0;
    std::string sha256;
    bool is_link = false;
    // A link's own text as the walk read it, so a link pointed elsewhere
    // since (the target it names is what is published) is refused.
    std::string link_text;
    // What the walk saw at data_path; the open must find the same file.
    dev_t device = 0;
    ino_t inode = 0;
    // Taken on the descriptor just after hashing.
    SourceReading reading;
};

struct PrivateContentProof {
    std::vector<PrivateSourceEntry> entries;
    weights::WeightsManifest manifest;
    std::string handle;
    cache::PrivateModelArchitecture architecture;
    bool has_absolute_symlink = false;
    std::uint32_t metadata_version = 1;
};

// "{relative}: changed since it was hashed; probe the folder again".
std::string changed_since_hashed_text(std::string_view relative);

// Appends the files below `folder` (depth counted from `root`) and sets the
// flag when a link holds an absolute target text.
// Blocking: walks the folder.
std::expected<void, ModelImportError> walk_private_source(const std::string& root, const std::string& folder, int depth,
                                                          const ImportOperation& operation,
                                                          std::vector<PrivateSourceEntry>& entries,
                                                          bool& has_absolute_symlink);

// The first alias value that counts, looked up in `nested` first, then in
// `top`: a JSON integer or a string of ASCII digits with an optional "+",
// within 1..2147483647.
std::optional<std::uint64_t> private_architecture_lookup(const boost::json::object* nested,
                                                         const boost::json::object& top,
                                                         std::span<const std::string_view> aliases);

// The architecture of a config.json text; every value absent when it is
// not a JSON object.
cache::PrivateModelArchitecture private_architecture_from_config(std::string_view text);

// The proof of `source_folder` (canonical). `hook` runs by name before each
// hashed block ("hash-block"); `reporter` may be null.
// Blocking: hashes every file.
std::expected<PrivateContentProof, ModelImportError> hash_private_model(const std::string& source_folder,
                                                                        const ImportModelFolderPayload& request,
                                                                        const ImportOperation& operation,
                                                                        const ActivityReporter* reporter,
                                                                        const CheckpointHook& hook = {});

}  // namespace corvane::model_import
