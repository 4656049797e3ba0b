// The quantisations a cached GGUF repository offers side by side (Q4_K_M,
// Q8_0, F16, ...), each possibly split into shards, as the inventory reports
// them so a launch can pick one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

namespace corvane::cache {

inline constexpr std::size_t kQuantGroupLimit = 32;
inline constexpr std::string_view kGgufNameNotUtf8 = "skipping a GGUF file whose path is not valid UTF-8";
// Case-insensitive by its own flag; group 1 is the label.
inline constexpr std::string_view kQuantPattern =
    R"((?i)(?:^|[-_.])((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$))";

struct QuantGroup {
    // gguf_shard_base_name of the first file's path.
    std::string group_key;
    // The quantisation as the file name writes it, else the file stem.
    std::string label;
    // Relative to the snapshot folder, in discovery order, no duplicates.
    std::vector<std::string> files;
    // Saturating sum of the files' sizes.
    std::uint64_t weight_bytes = 0;
    // Name of the snapshot folder the group was found in.
    std::string revision;
    friend bool operator==(const QuantGroup&, const QuantGroup&) = default;
};

// The path lower-cased (ASCII letters only); a shard name
// "<base>-NNNNN-of-NNNNN.gguf" (five digits each) loses the 15-character
// shard suffix, so every shard of one quantisation has the same key.
std::string gguf_shard_base_name(std::string_view relative_path);

// Group 1 of the first match of kQuantPattern in `stem`, else the stem.
std::string gguf_quant_label(std::string_view stem);

// The GGUF groups of a repository folder: the snapshot of the current
// revision first, then the others by name; a key already seen in an earlier
// snapshot ignores later ones. A file whose relative path is not valid UTF-8
// is skipped with a warning. Sorted by weight, then label; at most
// kQuantGroupLimit. Empty when the folder has no readable snapshots.
// Blocking: walks the snapshots.
std::vector<QuantGroup> group_gguf_quant_files(const std::filesystem::path& repo_folder);

// [{groupKey, label, files, weightBytes, revision}, ...]
boost::json::array quant_group_record_json(const std::vector<QuantGroup>& groups);

}  // namespace corvane::cache
