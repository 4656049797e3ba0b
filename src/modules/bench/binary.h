// The harness program of one run: found on disk or fetched from the
// controller's release endpoint, read whole into memory, its minisign
// signature checked there against the built-in key (no older build than
// this worker), and exactly those bytes written to a new private executable
// file, created exclusively with its mode set on the descriptor. Nothing is
// cached between runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"

namespace corvane::bench {

inline constexpr std::string_view kHarnessArtifact = "corvane-bench";
inline constexpr std::string_view kHarnessBinVariable = "CRVN_BENCH_BIN";
inline constexpr std::string_view kHarnessDirVariable = "CRVN_BENCH_DIR";
inline constexpr std::string_view kHarnessSigVariable = "CRVN_BENCH_SIG";
inline constexpr std::string_view kHarnessExecDirVariable = "CRVN_BENCH_EXEC_DIR";
inline constexpr std::string_view kDefaultHarnessDir = "/usr/local/lib/corvane";
inline constexpr std::string_view kDefaultStageDir = "/var/lib/corvane";

// Entries named "corvane-bench-*" that do not end in ".minisig", whatever
// their type; unreadable entries and names not UTF-8 skipped, so is an
// unreadable directory. In no particular order.
// Blocking: lists the directory.
std::vector<std::string> versioned_harness_entries(const std::filesystem::path& dir);

// The signature text beside `harness` ("{}.minisig") or at `signature_file`
// when given, or the error text.
// Blocking: reads the file.
std::expected<std::string, std::string> read_harness_signature(const std::filesystem::path& harness,
                                                               const std::optional<std::string>& signature_file);

// The staging directories, in order: [the exec dir variable's value] when it
// is set and not empty (nothing else is tried), else the default directory
// and `runtime_dir`.
std::vector<std::filesystem::path> harness_stage_dirs(const std::optional<std::string>& exec_dir,
                                                      const std::filesystem::path& runtime_dir);

// Where the lookup and the staging happen; each unset member is read from
// the process (environment variables read as set only when not empty).
struct HarnessSeams {
    std::optional<std::optional<std::string>> bin{};
    std::optional<std::filesystem::path> harness_dir{};
    std::optional<std::optional<std::string>> signature_file{};
    // [CRVN_BENCH_EXEC_DIR] or the default and the context's runtime dir.
    std::optional<std::vector<std::filesystem::path>> stage_dirs{};
    std::function<std::optional<std::string>()> signing_key{};
    // This worker's build id; build_info() when empty.
    std::optional<std::string> running_build_id{};
    std::optional<std::optional<std::string>> release_endpoint{};
};

// The staged file's path, or the error text (a harness artifact failure).
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> stage_verified_harness(
    std::shared_ptr<const ModuleContext> context, HarnessSeams seams = {});

}  // namespace corvane::bench
