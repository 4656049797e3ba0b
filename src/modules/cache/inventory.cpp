/*
 * Builds the list of models found under the local roots and, where room is left, in a shared
 * origin, and publishes it with a digest as one process-wide snapshot. A scan walks the local
 * roots in a blocking job, takes the origin's entries from a memo with an age limit or asks the
 * origin, then appends them and computes the digest in a second blocking job. The serialized entry
 * point holds an async mutex across the whole scan, while the snapshot and the memo each sit
 * behind a lock of their own. scan_hub_dir walks a single root with the same folder checks and
 * touches neither.
 */
#include "modules/cache/inventory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/json/array.hpp>

#include "base/digest.h"
#include "base/text.h"
#include "framework/module.h"
#include "fs/file_io.h"
#include "fs/path_within.h"
#include "json/write.h"
#include "log.h"
#include "modules/cache/hub.h"
#include "modules/cache/quant_groups.h"
#include "modules/cache/status.h"
#include "rt/blocking.h"

namespace corvane::cache {

namespace {

namespace fsys = std::filesystem;
using origin::OriginInventoryEntry;

constexpr std::string_view kLogTarget = "corvane_worker::cache::inventory";
constexpr std::string_view kFolderPrefix = "models--";
constexpr std::string_view kDiskPrimary = "primary";
constexpr std::string_view kDiskExtra = "extra";
constexpr std::string_view kDiskShared = "shared";

// The label is only a view and travels into a blocking job, so it must point at text that outlives
// the scan, as the disk constants above do.
struct LocalRoot {
    fsys::path path;
    std::string_view label;
};

// What one hub folder contributes, once it has a snapshot.
struct RepoFacts {
    std::string id;
    std::optional<std::string> revision;
    std::uint64_t size_bytes = 0;
    std::optional<PrivateModelMetadata> private_metadata;
};

// A private repository counts only with a known revision and metadata that
// read_private_model_metadata accepts; any other is kept even when its revision is unknown. The
// size is taken last, so a folder that is turned down is never measured.
std::optional<RepoFacts> repo_facts(const fsys::path& folder, std::string_view name) {
    auto id = hf_repo_id_from_hub_dir(name);
    if (!id) return std::nullopt;
    RepoFacts facts{std::move(*id), hf_repo_ref_revision(folder), 0, std::nullopt};
    if (facts.id.starts_with(kPrivateRepoPrefix)) {
        if (!facts.revision) return std::nullopt;
        facts.private_metadata = read_private_model_metadata(folder, facts.id, *facts.revision);
        if (!facts.private_metadata) return std::nullopt;
    }
    facts.size_bytes = cache_dir_size_bytes(folder);
    return facts;
}

// Counts in units of 2^30 bytes with two decimals: 1610612736 bytes give 1.5, while 1048576 bytes
// come out as 0. The exact figure stays in sizeBytes.
double size_gb(std::uint64_t bytes) {
    const double gb = static_cast<double>(bytes) / 1073741824.0;
    // std::round rounds halves away from zero.
    return std::round(gb * 100.0) / 100.0;
}

// An unknown revision is written as an explicit null, but absent private metadata leaves its key
// out altogether. Local and shared entries both pass through here, so their records have the same
// shape.
boost::json::object make_record(const std::string& id, const std::optional<std::string>& revision,
                                std::uint64_t size_bytes, std::string_view disk,
                                const std::optional<PrivateModelMetadata>& metadata) {
    boost::json::object record;
    record["hfRepo"] = id;
    if (revision)
        record["revision"] = *revision;
    else
        record["revision"] = nullptr;
    record["sizeGb"] = size_gb(size_bytes);
    record["sizeBytes"] = size_bytes;
    record["disk"] = disk;
    if (metadata) record["privateMetadata"] = private_model_metadata_to_json(*metadata);
    return record;
}

std::vector<std::string> sorted_model_folders(const fsys::path& hub) {
    auto names = list_hub_model_folders(hub);
    // The sort makes the choice repeatable: when the limit cuts the list, the same folders are
    // kept whatever order the directory returns them in.
    std::sort(names.begin(), names.end());
    return names;
}

// Roots are walked in the order given, so earlier ones use up the limit first. Nothing merges by
// id: a model present under two roots yields two records.
InventoryScan scan_local_roots_blocking(const std::vector<LocalRoot>& roots) {
    InventoryScan scan;
    for (const auto& root : roots) {
        // An unset root is no root, never the working directory's "hub".
        if (root.path.empty()) continue;
        const fsys::path hub = hf_hub_dir(root.path);
        for (const auto& name : sorted_model_folders(hub)) {
            const fsys::path folder = hub / name;
            if (!hf_repo_has_snapshot(folder)) continue;
            // Tested only once another folder with a snapshot has turned up, so a list that is
            // exactly full with nothing behind it is not marked truncated.
            if (scan.records.size() >= kInventoryLimit) {
                scan.truncated = true;
                return scan;
            }
            auto facts = repo_facts(folder, name);
            if (!facts) continue;
            auto record =
                make_record(facts->id, facts->revision, facts->size_bytes, root.label, facts->private_metadata);
            // A folder without quant groups gets neither key. Of the two, only the group keys in
            // "quants" enter the digest.
            const auto groups = group_gguf_quant_files(folder);
            if (!groups.empty()) {
                boost::json::array quants;
                for (const auto& g : groups) quants.emplace_back(g.group_key);
                record["quants"] = std::move(quants);
                record["quantSelections"] = quant_group_record_json(groups);
            }
            scan.records.push_back(std::move(record));
        }
    }
    return scan;
}

// Missing, null and non-string members all read as empty. The view points into the record, which
// must stay alive and unchanged while it is used.
std::string_view string_member(const boost::json::object& record, std::string_view key) {
    const auto* v = record.if_contains(key);
    if (v == nullptr || !v->is_string()) return {};
    return v->get_string();
}

// One model's identity for the digest: id, revision, disk, quants and private metadata. With id
// "org/m", revision "abc", disk "primary", quants "a" and "b" and no metadata the line is
// "org/m@abc@primary@a,b@". The separators are written even around empty fields, so each field
// keeps its place. Sizes are not part of it, so a change of size alone leaves the digest of a
// public model as it was.
std::string digest_line(const boost::json::object& record) {
    std::string line(string_member(record, "hfRepo"));
    line += '@';
    line += string_member(record, "revision");
    line += '@';
    line += record.contains("disk") ? string_member(record, "disk") : kDiskPrimary;
    line += '@';
    if (const auto* quants = record.if_contains("quants"); quants && quants->is_array()) {
        bool first = true;
        for (const auto& q : quants->get_array()) {
            if (!q.is_string()) continue;
            if (!first) line += ',';
            line += q.get_string();
            // Cleared only after a key was written, so skipped non-string elements leave no stray
            // comma.
            first = false;
        }
    }
    line += '@';
    if (const auto* metadata = record.if_contains("privateMetadata")) line += json::to_compact(*metadata);
    return line;
}

// The shared records after the local ones, as far as they fit, and the
// digest of the whole list. Private manifests can be large, so this runs on
// the blocking pool like the local walk.
struct FinishedScan {
    InventoryScan scan;
    std::string digest;
};

FinishedScan finish_scan_blocking(InventoryScan scan, const std::vector<OriginInventoryEntry>& shared) {
    for (const auto& entry : shared) {
        // The origin is asked for one entry more than fits. With room for 3 and 4 entries
        // delivered, three are appended and the fourth only sets truncated.
        if (scan.records.size() >= kInventoryLimit) {
            scan.truncated = true;
            break;
        }
        scan.records.push_back(
            make_record(entry.repo_id, entry.revision, entry.size_bytes, kDiskShared, entry.private_metadata));
    }
    std::string digest = models_inventory_digest(scan.records);
    return FinishedScan{std::move(scan), std::move(digest)};
}

std::string join_failure_text(const rt::JoinError& e) { return e.message; }

}  // namespace

rt::Guarded<CacheInventoryGlobal>& cache_inventory_state() {
    static rt::Guarded<CacheInventoryGlobal> snapshot;
    return snapshot;
}

std::expected<rt::Guarded<CacheInventoryGlobal>::Guard, rt::Poisoned> cache_inventory_global_lock() {
    return cache_inventory_state().lock();
}

// Returns a copy, so the caller holds no lock while using it. A poisoned lock gives an empty
// snapshot, which looks the same as one where no scan has finished yet.
CacheInventoryGlobal cache_inventory_global_snapshot() {
    if (auto guard = cache_inventory_global_lock()) return **guard;
    return {};
}

rt::AsyncMutex& inventory_lock() {
    static rt::AsyncMutex lock;
    return lock;
}

std::string models_inventory_digest(const std::vector<boost::json::object>& records) {
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const auto& record : records) lines.push_back(digest_line(record));
    // Sorting the lines makes the digest independent of record order, so the same models found in
    // another order do not count as a change.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return fnv1a64_hex(joined);
}

std::vector<std::string> list_hub_model_folders(const fsys::path& hub) {
    std::vector<std::string> names;
    // A hub that cannot be listed counts as one without models; the failure is not reported from
    // here.
    for (const auto& entry : fs::directory_entry_names(hub).value_or(std::vector<std::string>{})) {
        std::string name = text::utf8_lossy(entry);
        if (name.starts_with(kFolderPrefix)) names.push_back(std::move(name));
    }
    return names;
}

// Folders that are turned down do not use up the limit, so the result holds up to `limit` usable
// entries in name order.
std::vector<OriginInventoryEntry> scan_hub_dir(const fsys::path& root, std::size_t limit) {
    std::vector<OriginInventoryEntry> out;
    const fsys::path hub = hf_hub_dir(root);
    for (const auto& name : sorted_model_folders(hub)) {
        if (out.size() >= limit) break;
        const fsys::path folder = hub / name;
        if (!hf_repo_has_snapshot(folder)) continue;
        auto facts = repo_facts(folder, name);
        // An origin entry names its revision.
        if (!facts || !facts->revision) continue;
        out.push_back(OriginInventoryEntry{std::move(facts->id), std::move(*facts->revision), facts->size_bytes,
                                           std::move(facts->private_metadata)});
    }
    return out;
}

// Returns the metadata only when it fits what is on disk: it must parse, be valid for this id and
// revision, and each file of its manifest must exist with the listed size. A single mismatch
// rejects the whole. File contents are not hashed here, so equal sizes are enough.
std::optional<PrivateModelMetadata> read_private_model_metadata(const fsys::path& repo_folder, std::string_view repo_id,
                                                                std::string_view revision) {
    // Others may write the cache: a link planted under the metadata's name
    // is refused, and what is read is what the descriptor was checked for.
    auto text = fs::read_regular_file_no_follow_at_most(repo_folder / kPrivateMetadataName,
                                                        static_cast<std::size_t>(kPrivateMetadataMaxBytes));
    if (!text) return std::nullopt;
    auto metadata = parse_private_model_metadata(*text);
    if (!metadata || !private_metadata_is_valid(*metadata, repo_id, revision)) return std::nullopt;
    std::error_code ec;
    // Both sides of the containment test below must be free of links; otherwise a cache reached
    // through a linked directory would fail it for every file.
    const fsys::path folder = fsys::canonical(repo_folder, ec);
    if (ec) return std::nullopt;
    const fsys::path snapshot = repo_folder / "snapshots" / std::string(revision);
    if (!fsys::is_directory(snapshot, ec)) return std::nullopt;
    for (const auto& file : metadata->manifest.files) {
        // Resolving also proves existence, since canonical fails for a missing file or a dangling
        // link.
        const fsys::path resolved = fsys::canonical(snapshot / file.path, ec);
        if (ec) return std::nullopt;
        // In the Hugging Face cache layout a snapshot entry is usually a link into the
        // repository's blobs directory, so files are held to the repository folder and not to the
        // snapshot.
        if (!fs::is_within(resolved.native(), folder.native())) return std::nullopt;
        struct stat st {};
        if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        if (static_cast<std::uint64_t>(st.st_size) != file.size) return std::nullopt;
    }
    return metadata;
}

std::optional<boost::json::object> inventory_private_metadata(const fsys::path& repo_folder, std::string_view repo_id,
                                                              std::string_view revision) {
    auto metadata = read_private_model_metadata(repo_folder, repo_id, revision);
    if (!metadata) return std::nullopt;
    return private_model_metadata_to_json(*metadata);
}

rt::Guarded<InventoryMemo>& inventory_memo() {
    static rt::Guarded<InventoryMemo> memo;
    return memo;
}

// Answers from the one remembered listing, or with nothing when the caller has to ask the origin:
// another origin, too old, or too short for the request. An empty list is a real answer and
// differs from nothing.
std::optional<std::vector<OriginInventoryEntry>> inventory_cache_get(std::string_view origin, std::size_t limit,
                                                                     rt::Clock::duration max_age, rt::Clock& clock) {
    auto guard = inventory_memo().lock();
    if (!guard) return std::nullopt;
    const auto& entry = (*guard)->entry;
    if (!entry || entry->origin != origin) return std::nullopt;
    // An entry whose age equals max_age is still served.
    if (clock.now() - entry->taken > max_age) return std::nullopt;
    // Fewer entries than were asked for means the origin had no more. 3 entries stored under a
    // limit of 5 therefore answer a request for 10, while 5 stored under 5 do not, as there may be
    // a sixth.
    const bool complete = entry->entries.size() < entry->limit;
    if (entry->limit < limit && !complete) return std::nullopt;
    const std::size_t n = std::min(limit, entry->entries.size());
    return std::vector<OriginInventoryEntry>(entry->entries.begin(),
                                             entry->entries.begin() + static_cast<std::ptrdiff_t>(n));
}

void inventory_cache_put(std::string origin, std::vector<OriginInventoryEntry> entries, std::size_t limit,
                         rt::Clock& clock) {
    // The limit is stored with the entries because inventory_cache_get needs it to tell a complete
    // listing from a cut one. There is a single slot, so a listing of another origin replaces this
    // one.
    InventoryMemo::Entry next{std::move(origin), std::move(entries), clock.now(), limit};
    if (auto guard = inventory_memo().lock()) (*guard)->entry = std::move(next);
}

boost::asio::awaitable<InventoryScan> scan_model_inventory(ModelCachePaths paths) {
    auto scanned_op = scan_model_inventory(std::move(paths), InventoryScanOptions{});
    co_return co_await std::move(scanned_op);
}

// Does not guard against overlapping scans; inventory_scan_serialized adds that. If either
// blocking job fails, the caller gets an empty scan and the published snapshot is left alone.
boost::asio::awaitable<InventoryScan> scan_model_inventory(ModelCachePaths paths, InventoryScanOptions options) {
    // The primary root goes first, so its models are the last to be lost when the limit is
    // reached.
    std::vector<LocalRoot> roots{{paths.primary.host_path, kDiskPrimary}};
    for (const auto& extra : paths.extra_root_paths) roots.push_back({extra, kDiskExtra});
    auto job = [roots = std::move(roots)] { return scan_local_roots_blocking(roots); };
    auto local_op = rt::blocking(std::move(job), join_failure_text);
    auto local = co_await std::move(local_op);
    // A local walk that panicked completed no scan: the last snapshot stays.
    if (!local) co_return InventoryScan{};
    InventoryScan scan = std::move(*local);

    std::vector<OriginInventoryEntry> shared;
    // A truncated local list has no room left, so the origin is not asked at all.
    if (!scan.truncated && paths.shared_origin && paths.shared_origin_inventory) {
        // One more than fits tells an exactly full inventory from one with
        // more models available.
        const std::size_t limit = (kInventoryLimit - std::min(scan.records.size(), kInventoryLimit)) + 1;
        std::string key = origin::shared_origin_display(*paths.shared_origin);
        if (auto memoised = inventory_cache_get(key, limit, kOriginInventoryMaxAge, *options.clock)) {
            shared = std::move(*memoised);
        } else {
            auto listed_op = origin::shared_origin_inventory(*paths.shared_origin, limit);
            auto listed = co_await std::move(listed_op);
            if (listed) {
                inventory_cache_put(key, *listed, limit, *options.clock);
                shared = std::move(*listed);
            } else {
                // A failed listing is not memoised, so the next scan asks again. This one goes on
                // and publishes the local records alone.
                CRVN_WARN(kLogTarget, kOriginInventoryUnavailable, {"origin", key}, {"error", listed.error()});
            }
        }
    }

    // The lambda is mutable because it moves its captured scan onward, so it can run only once.
    auto finish = [scan = std::move(scan), shared = std::move(shared)]() mutable {
        return finish_scan_blocking(std::move(scan), shared);
    };
    auto finished_op = rt::blocking(std::move(finish), join_failure_text);
    auto finished = co_await std::move(finished_op);
    if (!finished) co_return InventoryScan{};
    // Built before the lock is taken: the lock is held only to replace.
    CacheInventoryGlobal next{finished->scan.records, std::move(finished->digest), finished->scan.truncated};
    // `next` holds a copy of the records because the scan itself is still returned. On a poisoned
    // lock the old snapshot stays, yet the caller gets the new scan.
    if (auto guard = cache_inventory_global_lock()) **guard = std::move(next);
    co_return std::move(finished->scan);
}

boost::asio::awaitable<InventoryScan> inventory_scan_serialized(ModelCachePaths paths) {
    auto scanned_op = inventory_scan_serialized(std::move(paths), InventoryScanOptions{});
    co_return co_await std::move(scanned_op);
}

boost::asio::awaitable<InventoryScan> inventory_scan_serialized(ModelCachePaths paths, InventoryScanOptions options) {
    // The guard lives in the coroutine's frame until the scan has published, so of two serialized
    // scans the earlier cannot overwrite the later one's snapshot.
    auto guard = co_await inventory_lock().lock();
    auto scanned_op = scan_model_inventory(std::move(paths), options);
    co_return co_await std::move(scanned_op);
}

// Drops the memos only. The published snapshot stays until a scan replaces it, and that scan then
// has to ask the origin afresh.
void cache_status_invalidate() {
    shared_probe_memo_clear();
    if (auto guard = inventory_memo().lock()) (*guard)->entry.reset();
}

boost::asio::awaitable<void> refresh_cache_inventory(const ModuleContext& context) {
    // Reading the manifest and the worker state blocks; a session cancelled
    // meanwhile has no use for the outcome.
    auto resolve_job = [manifest_path = context.manifest_path] {
        return model_cache_paths_current(manifest_path);
    };
    auto resolve_op = rt::spawn_blocking(std::move(resolve_job));
    auto resolved = co_await std::move(resolve_op);
    // Without resolved paths there is nothing to scan, and the last snapshot stays.
    if (!resolved) co_return;
    // The origin memo ages on the session's clock.
    auto scanned_op =
        inventory_scan_serialized(std::move(*resolved), InventoryScanOptions{context.clock});
    // The returned scan is dropped; the snapshot it published is what this call is for.
    co_await std::move(scanned_op);
}


}  // namespace corvane::cache
