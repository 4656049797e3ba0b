// A run's prompt corpus on local disk: found in a candidate directory by its
// digest, or downloaded from the controller's release endpoint, checked
// against the digest in memory, and only then written (exclusively created
// temporary, synced, renamed into place). A stored corpus is reused by every
// later run with the same digest.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/module.h"
#include "modules/bench/wire.h"

namespace corvane::bench {

inline constexpr std::string_view kCorpusDirVariable = "CRVN_BENCH_CORPUS_DIR";
inline constexpr std::string_view kDefaultCorpusDir = "/var/lib/corvane/prompt-corpus";
inline constexpr std::size_t kDefaultCorpusCap = 64u * 1024 * 1024;

// Trimmed, lower case, exactly 64 hex digits; else none.
std::optional<std::string> normalised_corpus_digest(std::string_view sha256);
// "{profile}.jsonl" for a non-empty profile of a-z, 0-9 and '_'; else none.
std::optional<std::string> corpus_file_name(std::string_view load_profile);

// [the variable's value] when set and not empty, else the default directory
// and "{runtime_dir}/prompt-corpus".
std::vector<std::filesystem::path> corpus_candidate_dirs(const std::optional<std::string>& variable,
                                                         const std::filesystem::path& runtime_dir);

struct CorpusSeams {
    // corpus_candidate_dirs of the environment and the context when empty.
    std::vector<std::filesystem::path> candidates{};
    // release_endpoint_url(context) when unset.
    std::optional<std::optional<std::string>> release_endpoint{};
};

// The run's corpus directory (candidate/short digest), or the error text
// before its "corpus staging: " prefix.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_corpus(
    BenchRun run, CorpusSpec spec, std::shared_ptr<const ModuleContext> context, CorpusSeams seams = {});

}  // namespace corvane::bench
