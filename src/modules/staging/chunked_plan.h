// How a download splits a file into byte ranges, and the small record next
// to the partial file that says how far each range got, so that a later
// attempt (a failure, a renewed grant, a restarted worker) resumes instead of
// starting over.
//
//   auto parts = chunked_part_count(size, connections);   // 1 = one stream
//   auto ranges = plan_ranges(size, parts);
//   auto saved = load_sidecar(destination, size);          // none unless usable
//
// The record ("." + file name + ".crvn-parts" beside the destination) is
// compact JSON: {"size":100,"parts":[{"start":0,"end":50,"done":50},...]}. It
// is rewritten through a ".tmp" sibling and a rename, without fsync: after a
// power loss the file's digest, not the record, decides whether the content
// is right, so a stale record costs at most a refetch.
//
// A record is only trusted when it describes a plan this code could have
// made: its size is the planned size, its ranges are non-empty, follow each
// other from byte 0 to the end, number at most kMaxParts, and no part claims
// more bytes done than it holds. Anything else counts as no record.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::staging {

struct ChunkPlanSettings {
    // Smaller files are never split.
    static constexpr std::uint64_t min_parallel_size = 64ull << 20;
    // No part is planned smaller than this.
    static constexpr std::uint64_t min_part_size = 16ull << 20;
    static constexpr std::uint64_t target_part_size = 64ull << 20;
    // Bytes fetched again at the end of each unfinished part on resume: the
    // tail of a part may not have reached the disk when the record was saved.
    static constexpr std::uint64_t resume_rewind = 8ull << 20;
};

inline constexpr std::size_t kMaxParts = 4096;

// The number of parts for a size and a number of connections (1 = no split).
std::uint64_t chunked_part_count(std::uint64_t size, std::uint64_t connections);

// Half-open [start, end).
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t length() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

// `parts` ranges from byte 0, the remainder spread one byte each over the
// first ones. `parts` must be at least 1.
std::vector<ByteRange> plan_ranges(std::uint64_t size, std::uint64_t parts);

struct PartState {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t done = 0;
    bool operator==(const PartState&) const = default;
};

struct SidecarState {
    std::uint64_t size = 0;
    std::vector<PartState> parts;
    bool operator==(const SidecarState&) const = default;
};

// The ranges and their shared `done` counters (bytes of each part written,
// counted from its start). Each counter is written by its own part worker
// only; everyone else reads it.
struct PartPlan {
    PartPlan(std::uint64_t size, std::vector<ByteRange> ranges);
    std::uint64_t size;
    std::vector<ByteRange> ranges;
    std::unique_ptr<std::atomic<std::uint64_t>[]> done;

    std::size_t count() const { return ranges.size(); }
    std::uint64_t done_total() const;
    // The end of the contiguous finished prefix of the file.
    std::uint64_t completed_prefix() const;
    SidecarState snapshot() const;
};

std::string sidecar_encode(const SidecarState& state);
// The record when `text` is one that may be resumed for `planned_size`.
std::optional<SidecarState> sidecar_decode(std::string_view text, std::uint64_t planned_size);

// Whether a component of a relative path is the name of some file's record
// (".x.crvn-parts") or of its ".tmp" sibling: a planned file of that name
// would be read as, and overwritten by, the record of its neighbour "x".
bool names_download_record(std::string_view rel_path);

// "." + the destination's file name + ".crvn-parts" in its directory.
std::filesystem::path sidecar_path(const std::filesystem::path& destination);
std::filesystem::path sidecar_tmp_path(const std::filesystem::path& destination);

// Blocking: reads the record beside `destination` (a link is not followed).
std::optional<SidecarState> load_sidecar(const std::filesystem::path& destination, std::uint64_t planned_size);
// Blocking: whether anything lies at the record's path, usable or not.
bool sidecar_file_present(const std::filesystem::path& destination);
// Blocking: writes the record through its ".tmp" sibling, which is removed
// again when the write or the rename fails. The caller decides whether a
// failure matters; during a download it does not.
std::expected<void, std::string> save_sidecar(const std::filesystem::path& destination, const SidecarState& state);
// Blocking: removes the record and its ".tmp" sibling, errors ignored.
void remove_sidecar_files(const std::filesystem::path& destination);
// Blocking: removes the record, its sibling and the destination; a missing
// destination is fine, any other failure is "reset partial file: {}".
std::expected<void, std::string> reset_partial_file(const std::filesystem::path& destination);

}  // namespace corvane::staging
