/*
 * Turns one repository folder into an import plan. The active snapshot is walked and its files are
 * sorted by path, then split into GGUF weight groups, weights in other formats and shared files.
 * Each group plus the shared files becomes one unit; without a group, the whole snapshot is one
 * unit. A separate look at the folder decides whether the listing covers everything in it, which
 * in turn limits the move mode. Sorting has to come before grouping, because groups hold indices
 * into the sorted list and take their label from their first file.
 */
#include "modules/model_import/import_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/digest.h"
#include "base/text.h"
#include "fatal_hook.h"
#include "fs/path_within.h"

namespace corvane::model_import {

namespace {

// 2^53: every integer below it has an exact double, so a size under this limit survives a reader
// that stores numbers as doubles.
constexpr std::uint64_t kSafeIntegerLimit = std::uint64_t{1} << 53;
constexpr std::string_view kUnitDomain = "corvane-model-import-unit-v1";
// Matches names such as "Q4_K_M", "IQ2_XS", "bf16" or "mxfp4" at the start of the text, in either
// case. Group 1 spans the same characters as the whole match.
constexpr std::string_view kQuantPattern = R"((?i)^((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4))";
constexpr std::string_view kOtherFilesystem = "source files and primary cache are on different filesystems";
// Each 'd' stands for one digit and every other character for itself, 15 characters in all.
constexpr std::string_view kShardSuffixShape = "-ddddd-of-ddddd";

// Compiled on first use and kept for the life of the process, so the returned reference never
// dangles. A pattern that does not compile panics on that first call.
const re2::RE2& quant_pattern() {
    static const re2::RE2* compiled = [] {
        auto* re = new re2::RE2(re2::StringPiece(kQuantPattern.data(), kQuantPattern.size()), re2::RE2::Quiet);
        if (!re->ok()) panic("the static GGUF quantization pattern is valid");
        return re;
    }();
    return *compiled;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && text::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

std::string_view file_name(std::string_view relative_path) {
    const auto slash = relative_path.rfind('/');
    return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

// The tail must have at least as many characters as the shape, since it is indexed without a
// length check. The "of" is compared in lower case, so callers lower the text first.
bool is_shard_suffix(std::string_view tail) {
    for (std::size_t i = 0; i < kShardSuffixShape.size(); ++i) {
        const char want = kShardSuffixShape[i];
        const char got = tail[i];
        if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(got)) : got != want) return false;
    }
    return true;
}

// The length prefix keeps field borders distinct: "ab" then "c" gives other bytes than "a" then
// "bc", although the joined text is the same.
void append_field(std::string& out, std::string_view field) {
    const std::uint64_t n = field.size();
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(field);
}

struct Group {
    std::string key;
    std::string label;
    // Indices into the plan's sorted file list; they go stale if that list is reordered.
    std::vector<std::size_t> files;
    std::uint64_t weight_bytes = 0;
};

// Why the repository folder holds more than its units describe, if it does.
std::expected<std::optional<std::string>, std::string> listing_reason(const ImportPlan& plan, bool has_groups,
                                                                      bool has_other_weights, const SnapshotWalk& walk,
                                                                      const CancelCheck& cancel) {
    // Two results must be kept apart: an error ends the whole plan, while a returned text only
    // blocks moving and marks the root as not fully listed. The checks run in order and the first
    // reason found is the one shown.
    const std::string& folder = plan.repository_folder;
    auto snapshots = cache::list_directory_names(folder + "/snapshots");
    if (!snapshots)
        return std::unexpected(fmt::format("cannot read repository snapshots: {}", snapshots.error().error.text()));
    std::size_t revisions = 0;
    for (const auto& name : *snapshots) {
        struct stat st {};
        // Follows links, so a link to a directory counts as a revision. Plain files and entries
        // that cannot be examined do not count.
        if (::stat((folder + "/snapshots/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++revisions;
    }
    if (revisions != 1) return std::string("repository contains another snapshot revision that is not listed");
    // Matters only beside GGUF groups. Without a group, the single repository unit takes in these
    // weights and nothing is left unlisted.
    if (has_groups && has_other_weights)
        return std::string("repository contains weights in another format that are not listed");
    // Compares the blobs folder with the link targets that the snapshot walk collected, so that
    // walk must have finished first.
    auto unreferenced = blobs_have_unreferenced(folder + "/blobs", walk.symlink_targets, cancel);
    if (!unreferenced) return std::unexpected(std::move(unreferenced.error()));
    if (*unreferenced)
        return std::string("repository contains cached model blobs that are not referenced by the listed snapshot");

    constexpr std::string_view kUnlisted =
        "repository contains cache content that is not represented by the listed revision";
    auto root = cache::list_directory_names(folder);
    if (!root) {
        const auto& failure = root.error();
        return std::unexpected(fmt::format(fmt::runtime(failure.reading_entry ? "cannot inspect repository root: {}"
                                                                              : "cannot read repository root: {}"),
                                           failure.error.text()));
    }
    for (const auto& name : *root) {
        if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));
        struct stat st {};
        // Does not follow links, so a "blobs", "refs" or "snapshots" that is itself a symlink
        // counts as unlisted content.
        if (::lstat((folder + "/" + name).c_str(), &st) != 0)
            return std::unexpected(fmt::format("cannot inspect repository root: {}", IoError::last_os_error().text()));
        const bool known = name == "blobs" || name == "refs" || name == "snapshots";
        if (!S_ISDIR(st.st_mode) || !known) return std::string(kUnlisted);
    }
    auto refs = cache::list_directory_names(folder + "/refs");
    if (!refs) {
        const auto& failure = refs.error();
        return std::unexpected(fmt::format(fmt::runtime(failure.reading_entry ? "cannot inspect repository refs: {}"
                                                                              : "cannot read repository refs: {}"),
                                           failure.error.text()));
    }
    for (const auto& name : *refs) {
        if (auto c = cancel(); !c) return std::unexpected(std::move(c.error()));
        struct stat st {};
        if (::lstat((folder + "/refs/" + name).c_str(), &st) != 0)
            return std::unexpected(fmt::format("cannot inspect repository refs: {}", IoError::last_os_error().text()));
        // Only a regular file called "main" is accepted. A subfolder or a second ref gives the
        // unlisted reason.
        if (!S_ISREG(st.st_mode) || name != "main") return std::string(kUnlisted);
    }
    if (walk.links_outside_root) return std::string("repository links to model content outside its own root");
    // Success with an empty optional: nothing lies outside the listing.
    return std::optional<std::string>();
}

// The order of the tests picks the text the operator sees: ownership first, then the listing
// reason, then links, then the file system.
ModeAvailability move_availability(const PlanRequest& request, const std::optional<std::string>& listing,
                                   bool snapshot_has_absolute_symlink) {
    if (request.ownership == SourceOwnership::Referenced)
        return mode_availability(false, "referenced cache sources are read-only");
    if (listing) return mode_availability(false, *listing);
    // An absolute link keeps its old target after a rename, so it would still point into the
    // folder's former place. Links found by the walk of the whole repository and by the snapshot
    // walk both count.
    if (request.repository_has_absolute_symlink || snapshot_has_absolute_symlink)
        return mode_availability(false, "source cannot be renamed safely because it contains an absolute symlink");
    struct stat st {};
    // A rename cannot cross file systems. A folder that cannot be examined is reported the same
    // way.
    if (::stat(request.repository_folder.c_str(), &st) != 0 || st.st_dev != request.primary_device)
        return mode_availability(false, "source repository and primary cache are on different filesystems");
    return mode_availability(true, "");
}

bool all_on_primary(const std::vector<SnapshotFile>& files) {
    return std::all_of(files.begin(), files.end(), [](const SnapshotFile& f) { return f.on_primary_filesystem; });
}

// Linking needs every file of the unit on the primary file system, and copying is always offered.
// Moving concerns the whole repository folder, so its answer is worked out once and shared by all
// units.
ProbeModes unit_modes(const std::vector<SnapshotFile>& files, const ModeAvailability& move) {
    return {mode_availability(all_on_primary(files), kOtherFilesystem), move, mode_availability(true, "")};
}

}  // namespace

// The identity depends on the domain text, the order of the fields and their exact bytes; changing
// one of them gives every unit a new id. An empty field still adds its eight length bytes.
std::string import_unit_id(std::string_view kind, std::string_view field2, std::string_view field3,
                           std::string_view field4) {
    std::string bytes(kUnitDomain);
    bytes.push_back('\0');
    for (auto field : {kind, field2, field3, field4}) append_field(bytes, field);
    return sha256_hex(bytes);
}

bool is_mmproj_file(std::string_view name) { return starts_with_ascii_ci(name, "mmproj"); }

// Expects a bare file name, because the mmproj test looks at the start of the text.
// "mmproj-model.gguf" is refused here and ends up among the shared files.
bool is_gguf_file(std::string_view name) { return ends_with_ascii_ci(name, ".gguf") && !is_mmproj_file(name); }

bool has_weight_extension(std::string_view name) {
    for (std::string_view ext : {".safetensors", ".bin", ".pt", ".pth"})
        if (ends_with_ascii_ci(name, ext)) return true;
    return false;
}

std::string_view strip_gguf_extension(std::string_view name) {
    return ends_with_ascii_ci(name, ".gguf") ? name.substr(0, name.size() - 5) : name;
}

// For example "sub/Model-Q8_0-00001-of-00003.gguf" and its sibling shards give
// "sub/model-q8_0.gguf". The folder is part of the key, so equal names in two folders form two
// groups.
std::string import_group_key(std::string_view relative_path) {
    if (!ends_with_ascii_ci(relative_path, ".gguf")) return std::string(relative_path);
    const std::string lower = text::to_lower_ascii(relative_path.substr(0, relative_path.size() - 5));
    const std::size_t n = kShardSuffixShape.size();
    // The length test must come first, as is_shard_suffix reads 15 characters unchecked.
    if (lower.size() >= n && is_shard_suffix(std::string_view(lower).substr(lower.size() - n)))
        return lower.substr(0, lower.size() - n) + ".gguf";
    return std::string(relative_path);
}

// Tries each position after a separator and lets a later match replace an earlier one.
// "model-f16-Q4_K_M" first gives "f16", then "Q4_K_M", which is returned with the stem's own
// casing.
std::string gguf_quant_label(std::string_view stem) {
    std::string label(stem);
    const re2::RE2& pattern = quant_pattern();
    std::array<re2::StringPiece, 2> groups;
    for (std::size_t p = 0; p < stem.size(); ++p) {
        if (p != 0 && !is_separator(stem[p - 1])) continue;
        // The pattern is anchored with "^", which RE2 honours only at the
        // start of the text, so match the tail rather than pass an offset.
        const std::string_view tail = stem.substr(p);
        if (!pattern.Match(re2::StringPiece(tail.data(), tail.size()), 0, tail.size(), re2::RE2::UNANCHORED,
                           groups.data(), static_cast<int>(groups.size())))
            continue;
        // The match starts at the tail's first character, so its size is also the offset where it
        // ends.
        const std::size_t end = groups[0].size();
        // Refuses a name that runs on into other characters: "f160" matches "f16" but is followed
        // by '0', so it does not count.
        if (end != tail.size() && !is_separator(tail[end])) continue;
        label.assign(groups[1].data(), groups[1].size());
    }
    return label;
}

std::expected<ImportPlan, std::string> build_import_plan(const PlanRequest& request, const CancelCheck& cancel) {
    ImportPlan plan;
    plan.repository_folder = request.repository_folder;
    struct stat folder_st {};
    // Taken before the walk and without following a final link, so the stored device and inode
    // belong to the entry at this very path.
    if (::lstat(request.repository_folder.c_str(), &folder_st) != 0)
        return std::unexpected(fmt::format("cannot inspect repository folder {}: {}",
                                           text::utf8_lossy(request.repository_folder),
                                           IoError::last_os_error().text()));
    plan.repository_device = folder_st.st_dev;
    plan.repository_inode = folder_st.st_ino;
    const std::string snapshot = request.repository_folder + "/snapshots/" + request.revision;
    const std::string shown_snapshot = text::utf8_lossy(snapshot);
    struct stat st {};
    if (::lstat(snapshot.c_str(), &st) != 0)
        return std::unexpected(
            fmt::format("cannot inspect active snapshot {}: {}", shown_snapshot, IoError::last_os_error().text()));
    // The lstat above does not follow links, so a snapshot that is a symlink to a directory is
    // refused too.
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("active snapshot {} is not a real directory", shown_snapshot));

    auto walk =
        walk_snapshot(snapshot, request.probed_folder, request.repository_folder, request.primary_device, cancel);
    if (!walk) return std::unexpected(std::move(walk.error()));
    // Only the file list is moved out. The walk's link findings are still read further down.
    plan.files = std::move(walk->files);
    // Grouping keeps this order, which puts shard 00001 first in its group and makes the plan
    // independent of the order in which the directory was read.
    std::sort(plan.files.begin(), plan.files.end(),
              [](const SnapshotFile& a, const SnapshotFile& b) { return a.relative_path < b.relative_path; });
    if (plan.files.empty())
        return std::unexpected(fmt::format("repository {} active snapshot contains no regular files", request.hf_repo));

    std::map<std::string, Group> by_key;
    std::vector<std::size_t> shared;
    std::uint64_t shared_bytes = 0;
    bool has_other_weights = false;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const auto& file = plan.files[i];
        const std::string_view name = file_name(file.relative_path);
        // An mmproj file fails this test and also the next one, which excludes ".gguf", so it is
        // shared like a configuration file.
        if (is_gguf_file(name)) {
            const std::string key = import_group_key(file.relative_path);
            Group& group = by_key[key];
            group.key = key;
            group.files.push_back(i);
            auto sum = add_source_size(group.weight_bytes, file.size);
            if (!sum) return std::unexpected(std::move(sum.error()));
            group.weight_bytes = *sum;
        } else if (!ends_with_ascii_ci(name, ".gguf") && has_weight_extension(name)) {
            // Only noted here: beside GGUF groups these files belong to no unit, and without
            // groups the repository unit takes every file anyway.
            has_other_weights = true;
        } else {
            shared.push_back(i);
            auto sum = add_source_size(shared_bytes, file.size);
            if (!sum) return std::unexpected(std::move(sum.error()));
            shared_bytes = *sum;
        }
    }

    std::vector<Group> groups;
    for (auto& [key, group] : by_key) {
        // Files were added in relative-path order already.
        group.label = gguf_quant_label(strip_gguf_extension(file_name(plan.files[group.files.front()].relative_path)));
        groups.push_back(std::move(group));
    }
    std::map<std::string, std::size_t> label_uses;
    // The uses are counted before a label is changed, so every holder of a repeated label is
    // renamed. "a/m-Q8_0.gguf" and "b/m-Q8_0.gguf" both start as "Q8_0" and become "a/m-Q8_0" and
    // "b/m-Q8_0".
    for (const auto& g : groups) ++label_uses[g.label];
    for (auto& g : groups)
        if (label_uses[g.label] > 1)
            g.label = std::string(strip_gguf_extension(plan.files[g.files.front()].relative_path));
    // Smallest weights first, then by label; what is still equal keeps the key order of the map.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
        return a.label < b.label;
    });

    // Runs after grouping, because it needs to know whether groups and other weights exist
    // together.
    auto listing = listing_reason(plan, !groups.empty(), has_other_weights, *walk, cancel);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const ModeAvailability move = move_availability(request, *listing, walk->has_absolute_symlink);

    if (!groups.empty()) {
        for (const auto& g : groups) {
            std::vector<SnapshotFile> files;
            for (std::size_t i : g.files) files.push_back(plan.files[i]);
            // Every unit carries all shared files, so one quantisation can be imported alone. The
            // unit sizes therefore add up to more than the files on disk when there are several
            // groups and shared bytes.
            for (std::size_t i : shared) files.push_back(plan.files[i]);
            std::sort(files.begin(), files.end(),
                      [](const SnapshotFile& a, const SnapshotFile& b) { return a.relative_path < b.relative_path; });
            // The first test keeps the sum in the second from wrapping around 64 bits, which would
            // let a huge size pass as a small one.
            if (shared_bytes > std::numeric_limits<std::uint64_t>::max() - g.weight_bytes ||
                g.weight_bytes + shared_bytes >= kSafeIntegerLimit)
                return std::unexpected("import unit size overflow");
            ProbeImportUnit unit;
            unit.kind = UnitKind::GgufQuant;
            unit.id = import_unit_id("gguf_quant", request.hf_repo, request.revision, g.key);
            unit.label = g.label;
            unit.size_bytes = g.weight_bytes + shared_bytes;
            unit.modes = unit_modes(files, move);
            unit.hf_repo = request.hf_repo;
            unit.revision = request.revision;
            unit.group_key = g.key;
            unit.weight_bytes = g.weight_bytes;
            unit.shared_bytes = shared_bytes;
            unit.shard_count = g.files.size();
            plan.units.push_back(std::move(unit));
            // Added in step with the unit above: the same index must name a unit and its files.
            plan.unit_files.push_back(std::move(files));
        }
    } else {
        std::uint64_t size = 0;
        for (const auto& f : plan.files) {
            auto sum = add_source_size(size, f.size);
            if (!sum) return std::unexpected(std::move(sum.error()));
            size = *sum;
        }
        ProbeImportUnit unit;
        unit.kind = UnitKind::Repository;
        // The last field is empty because there is no group; the different kind also keeps this id
        // apart from those of GGUF units.
        unit.id = import_unit_id("repository", request.hf_repo, request.revision, "");
        unit.label = request.hf_repo;
        unit.size_bytes = size;
        unit.modes = unit_modes(plan.files, move);
        unit.hf_repo = request.hf_repo;
        unit.revision = request.revision;
        plan.units.push_back(std::move(unit));
        plan.unit_files.push_back(plan.files);
    }
    if (plan.units.size() > kMaxUnitsPerRepository)
        return std::unexpected(fmt::format("repository {} contains more than {} importable units", request.hf_repo,
                                           kMaxUnitsPerRepository));

    ProbeRepository& repo = plan.repository;
    repo.hf_repo = request.hf_repo;
    repo.revision = request.revision;
    repo.size_bytes = request.repository_size;
    if (request.repository_folder == request.probed_folder) {
        repo.source_relative_path = ".";
    } else if (fs::is_within(request.repository_folder, request.probed_folder)) {
        // Skips the probed folder and its slash: with "/models" (7 characters), "/models/hub/x" is
        // cut at 8 and gives "hub/x". The root folder already ends in its slash, so only 1 is
        // skipped.
        const std::size_t skip = request.probed_folder == "/" ? 1 : request.probed_folder.size() + 1;
        repo.source_relative_path = request.repository_folder.substr(skip);
        if (!text::is_valid_utf8(repo.source_relative_path))
            return std::unexpected("repository path is not valid UTF-8");
    } else {
        return std::unexpected("repository escaped the selected source folder");
    }
    bool every_file_on_primary = true;
    // Looks at files that belong to a unit. Weights in another format beside GGUF groups do not
    // influence the repository's link mode.
    for (const auto& files : plan.unit_files) every_file_on_primary = every_file_on_primary && all_on_primary(files);
    for (const auto& u : plan.units) repo.unit_ids.push_back(u.id);
    // The outer value was checked above; an empty inner one means no reason was found against a
    // full listing.
    repo.root_fully_listed = !listing->has_value();
    repo.modes = {mode_availability(every_file_on_primary, kOtherFilesystem), move, mode_availability(true, "")};
    return plan;
}

}  // namespace corvane::model_import
