/*
 * Collects the GGUF weight files of a repository folder's snapshots into groups, one for each
 * shard set, and turns them into JSON records. Snapshots are visited with the current revision
 * first, then by name, and the first one that holds a group key owns that group. A file's key
 * comes from its lower-cased path without the shard numbering, while its label is searched for in
 * the file name with its case kept. Groups are sorted by total size before the list is cut to its
 * limit, so the largest are the ones dropped.
 */
#include "modules/cache/quant_groups.h"

#include "fs/file_io.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <boost/json/object.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "base/utf8.h"
#include "fatal_hook.h"
#include "log.h"
#include "modules/cache/hub.h"
#include "modules/weights/gguf_walk.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kLogTarget = "corvane_worker::cache::quant_groups";
constexpr std::string_view kGgufSuffix = ".gguf";
constexpr std::size_t kShardSuffixLength = 15;  // "-00001-of-00003"

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length test comes first because the fixed offsets rely on it: "-" at 0, five digits at 1 to
// 5, "-of-" at 6 to 9, five digits at 10 to 14.
bool is_shard_suffix(std::string_view s) {
    if (s.size() != kShardSuffixLength || s[0] != '-' || s.substr(6, 4) != "-of-") return false;
    for (std::size_t i : {1, 2, 3, 4, 5, 10, 11, 12, 13, 14})
        if (!is_digit(s[i])) return false;
    return true;
}

// Compiled on first use and kept for the life of the process, so no destructor runs at exit while
// another thread may still be matching.
const re2::RE2& quant_regex() {
    static const re2::RE2* compiled = [] {
        auto* re = new re2::RE2(re2::StringPiece(kQuantPattern.data(), kQuantPattern.size()), re2::RE2::Quiet);
        if (!re->ok()) panic("static GGUF quantisation regex");
        return re;
    }();
    return *compiled;
}

// Comparing b with the room left above a avoids the wrap that testing a + b itself would suffer.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Removes the suffix only when it is wholly lower or wholly upper case; "x.Gguf" keeps it,
// although the group key treats every case alike.
std::string file_stem(std::string_view relative_path) {
    const auto slash = relative_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    if (name.ends_with(".gguf") || name.ends_with(".GGUF")) name.remove_suffix(kGgufSuffix.size());
    return std::string(name);
}

// Snapshot folder names that are text, the current revision first.
std::optional<std::vector<std::string>> ordered_snapshots(const fsys::path& snapshots,
                                                          const std::optional<std::string>& current) {
    auto listed = fs::directory_entry_names(snapshots);
    if (!listed) return std::nullopt;
    std::vector<std::string> names;
    for (auto& name : *listed)
        if (text::is_valid_utf8(name)) names.push_back(std::move(name));
    // With "b" current, the folders a, b, c come out as b, a, c; without a current revision the
    // order is plain byte order.
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const bool a_current = current && a == *current;
        const bool b_current = current && b == *current;
        if (a_current != b_current) return a_current;
        return a < b;
    });
    return names;
}

}  // namespace

// "Q4/Model-00002-of-00003.GGUF" becomes "q4/model.gguf", the key its sibling shards also get. The
// folder stays in the key, so equal names in different folders form separate groups. A path
// without shard numbering is returned whole, in lower case.
std::string gguf_shard_base_name(std::string_view relative_path) {
    std::string lower = text::to_lower_ascii(relative_path);
    if (!lower.ends_with(kGgufSuffix)) return lower;
    const std::string_view before = std::string_view(lower).substr(0, lower.size() - kGgufSuffix.size());
    if (before.size() < kShardSuffixLength || !is_shard_suffix(before.substr(before.size() - kShardSuffixLength)))
        return lower;
    std::string base(before.substr(0, before.size() - kShardSuffixLength));
    base += kGgufSuffix;
    return base;
}

// The label is the pattern's first capture, found anywhere in the stem; without a match the whole
// stem serves, shard numbering included.
std::string gguf_quant_label(std::string_view stem) {
    std::string label;
    if (re2::RE2::PartialMatch(re2::StringPiece(stem.data(), stem.size()), quant_regex(), &label)) return label;
    return std::string(stem);
}

std::vector<QuantGroup> group_gguf_quant_files(const fsys::path& repo_folder) {
    const auto current = hf_repo_ref_revision(repo_folder);
    const fsys::path snapshots = repo_folder / "snapshots";
    auto names = ordered_snapshots(snapshots, current);
    if (!names) return {};
    std::vector<QuantGroup> groups;
    for (const auto& snapshot : *names) {
        const fsys::path snapshot_dir = snapshots / snapshot;
        for (auto& path : weights::gguf_files_walk(snapshot_dir)) {
            // The groups travel as JSON text in every inventory frame: one name
            // that is not UTF-8 would make the whole frame unserialisable.
            if (!text::is_valid_utf8(path)) {
                CRVN_WARN(kLogTarget, kGgufNameNotUtf8, {"repo", text::utf8_lossy(repo_folder.string())},
                          {"revision", snapshot}, {"path", text::utf8_lossy(path)});
                continue;
            }
            std::string key = gguf_shard_base_name(path);
            struct stat st {};
            // stat follows links, so a linked file counts with its target's size. A file that
            // cannot be examined counts as 0 bytes but is still listed.
            const std::uint64_t size =
                ::stat((snapshot_dir / path).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            auto found =
                std::find_if(groups.begin(), groups.end(), [&](const QuantGroup& g) { return g.group_key == key; });
            if (found != groups.end()) {
                // The current revision's files win; older snapshots add nothing.
                if (found->revision != snapshot) continue;
                // A path already in the group is skipped so that its size is not added twice.
                if (std::find(found->files.begin(), found->files.end(), path) != found->files.end()) continue;
                found->files.push_back(std::move(path));
                found->weight_bytes = saturating_add(found->weight_bytes, size);
                continue;
            }
            // Taken before the path is moved into the new group below. The group keeps the label
            // of its first file; later shards do not change it.
            std::string label = gguf_quant_label(file_stem(path));
            groups.push_back(QuantGroup{std::move(key), std::move(label), {std::move(path)}, size, snapshot});
        }
    }
    // Smallest first, ties by label; groups equal in both keep the order in which they were found.
    std::stable_sort(groups.begin(), groups.end(), [](const QuantGroup& a, const QuantGroup& b) {
        if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
        return a.label < b.label;
    });
    if (groups.size() > kQuantGroupLimit) groups.resize(kQuantGroupLimit);
    return groups;
}

boost::json::array quant_group_record_json(const std::vector<QuantGroup>& groups) {
    boost::json::array out;
    for (const auto& g : groups) {
        boost::json::array files;
        for (const auto& f : g.files) files.emplace_back(f);
        boost::json::object item;
        item["groupKey"] = g.group_key;
        item["label"] = g.label;
        item["files"] = std::move(files);
        item["weightBytes"] = g.weight_bytes;
        item["revision"] = g.revision;
        out.emplace_back(std::move(item));
    }
    return out;
}

}  // namespace corvane::cache
