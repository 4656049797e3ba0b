/*
 * Frees cache space for an incoming model by deleting older ones. A survey on the blocking pool
 * lists and sizes the model folders and reads the policy and the free space; from it a deficit in
 * bytes is computed, and without one nothing is asked or removed. The folders that may go are
 * sorted by age and offered for approval, and the approved ones are deleted one by one. The
 * deficit stays as first computed, while `used` and `freed` move with each deletion and decide
 * when to stop.
 */
#include "modules/staging/make_room.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "base/io_error.h"
#include "fs/file_io.h"
#include "log.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/eviction_advice.h"
#include "modules/cache/hub.h"
#include "modules/cache/in_use.h"
#include "modules/cache/models_event.h"
#include "modules/cache/paths.h"
#include "modules/staging/nfs_repo_fetch.h"
#include "modules/weights/marker.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::make_room";
constexpr std::string_view kFolderPrefix = "models--";
// Doubles as the saturation ceiling and as the budget that stands for "no budget".
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kGib = 1024.0 * 1024.0 * 1024.0;

// The room left is compared instead of the sum, which could wrap: with a = kMax - 1 and b = 2, 2 >
// 1 yields kMax rather than 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Fractions of a byte are cut off, so 1.5 becomes 1610612736. The negated comparison sends NaN to
// 0 along with zero and negatives, and the upper bound is tested before the cast because
// converting an out-of-range double is undefined.
std::uint64_t gb_to_bytes(double gb) {
    const double bytes = std::trunc(gb * kGib);
    if (!(bytes > 0)) return 0;
    if (bytes >= 18446744073709551615.0) return kMax;
    return static_cast<std::uint64_t>(bytes);
}

double bytes_to_gb(std::uint64_t bytes) { return static_cast<double>(bytes) / kGib; }

struct Survey {
    manifest::EvictionPolicy policy;
    std::vector<CachedModel> models;
    std::optional<std::uint64_t> available;
};

// Unset, zero, negative and NaN all mean that the limit is off.
bool budget_applies(const std::optional<double>& gb) { return gb && *gb > 0; }

}  // namespace

std::vector<CachedModel> list_cached_models_blocking(const stdfs::path& hub) {
    std::vector<CachedModel> models;
    auto names = fs::directory_entry_names(hub).value_or(std::vector<std::string>{});
    for (auto& name : names) {
        if (!name.starts_with(kFolderPrefix)) continue;
        const stdfs::path path = hub / name;
        struct stat st {};
        // An entry that vanished since the listing fails the stat and is skipped too.
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        CachedModel model;
        // Read before `name` is moved into `folder` on the next line.
        model.repo_id = cache::hf_repo_id_from_hub_dir(name);
        model.folder = std::move(name);
        model.path = path;
        model.size = cache::dir_size_recursive(path);
        model.modified_secs = st.st_mtim.tv_sec;
        model.revision = cache::hf_repo_ref_revision(path);
        model.owned = cache::has_ownership_lock(path);
        models.push_back(std::move(model));
    }
    return models;
}

bool cache_folder_busy(const std::string& folder) {
    return cache::cache_in_use_registry().all_busy(std::span<const std::string>(&folder, 1));
}

// The suffix counts anywhere in the name, not just at its end.
bool is_staging_area(std::string_view folder) { return folder.find(kStagingTmpSuffix) != std::string_view::npos; }

std::optional<std::string> remove_cached_model_blocking(const stdfs::path& path) {
    std::error_code ec;
    // remove_all does not follow links: a linked folder loses only its link.
    stdfs::remove_all(path, ec);
    // Leaving here keeps the ownership lock, so a tree that was only partly removed can still be
    // listed as owned and offered again.
    if (ec) return IoError::from_errno(ec.value()).text();
    cache::remove_ownership_lock(path);
    weights::verification_marker_remove(path);
    return std::nullopt;
}

bool hub_dir_referenced_by_any(std::string_view folder_name, std::string_view repo_id,
                               std::span<const std::string> census) {
    for (const auto& text : census) {
        // Without the emptiness test an empty name would be found in every text and would block
        // all evictions. A plain substring match errs towards keeping: a text naming
        // "models--a--b-large" also protects "models--a--b".
        if (!folder_name.empty() && text.find(folder_name) != std::string::npos) return true;
        if (!repo_id.empty() && text.find(repo_id) != std::string::npos) return true;
    }
    return false;
}

boost::asio::awaitable<void> make_room_for_model(MakeRoomRequest request,
                                                 std::shared_ptr<const ModuleContext> context) {
    const bool budget_on = budget_applies(request.budget_gb);
    auto survey_job = [manifest_path = context->manifest_path, root = request.cache_root, budget_on] {
        Survey survey;
        survey.policy = cache::model_cache_paths_current(manifest_path, false).eviction;
        // With neither limit on, the costly sizing of every model tree is skipped.
        if (!budget_on && !budget_applies(survey.policy.free_space_floor_gb)) return survey;
        survey.models = list_cached_models_blocking(cache::hf_hub_dir(root));
        survey.available = cache::filesystem_available_bytes(root);
        return survey;
    };
    auto survey_op = rt::spawn_blocking(std::move(survey_job));
    auto surveyed = co_await std::move(survey_op);
    // A survey that ended abnormally means no eviction, not a failed staging.
    if (!surveyed) co_return;
    Survey survey = std::move(*surveyed);
    const bool floor_on = budget_applies(survey.policy.free_space_floor_gb);
    if (!budget_on && !floor_on) co_return;

    std::uint64_t used = 0;
    for (const auto& model : survey.models) used = saturating_add(used, model.size);
    const std::uint64_t needed = request.needed_bytes;
    const std::uint64_t budget_bytes = budget_on ? gb_to_bytes(*request.budget_gb) : kMax;
    std::uint64_t deficit = 0;
    // With a budget of 100, 90 in use and 20 needed, the deficit is 10; below the budget the
    // saturating subtraction gives 0.
    if (budget_on) deficit = saturating_sub(saturating_add(used, needed), budget_bytes);
    // When the free space could not be read, the floor is left out of the reckoning. Needing 20
    // above a floor of 50 with 60 available lacks 10. The larger of the two deficits is kept,
    // since each freed byte serves both limits.
    if (floor_on && survey.available) {
        const std::uint64_t wanted = saturating_add(needed, gb_to_bytes(*survey.policy.free_space_floor_gb));
        deficit = std::max(deficit, saturating_sub(wanted, *survey.available));
    }
    if (deficit == 0) co_return;

    std::vector<const CachedModel*> candidates;
    for (const auto& model : survey.models) {
        // A staging area holds a transfer under way (maybe this one's): its
        // space counts as used, but it is no cached model to remove.
        if (is_staging_area(model.folder)) continue;
        if (!model.owned && !survey.policy.allow_unmanaged) continue;
        if (hub_dir_referenced_by_any(model.folder, model.repo_id.value_or(""), request.census)) continue;
        if (cache_folder_busy(model.folder)) continue;
        candidates.push_back(&model);
    }
    // The pointers refer into `survey.models`, which must not change from here on. Folders of
    // equal age keep their listing order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CachedModel* a, const CachedModel* b) { return a->modified_secs < b->modified_secs; });

    std::vector<const CachedModel*> offered;
    std::vector<cache::EvictionCandidate> listed;
    for (const CachedModel* model : candidates) {
        if (offered.size() >= kEvictionMaxCandidates) break;
        // The answer names models by repository id, so a folder without one could not be matched.
        // It takes up no slot of the cap.
        if (!model->repo_id) continue;
        offered.push_back(model);
        listed.push_back(cache::EvictionCandidate{*model->repo_id, model->revision, bytes_to_gb(model->size),
                                                  static_cast<double>(model->modified_secs), model->owned});
    }

    // `listed` is given away here; `offered` holds the same models and is what the answer is
    // matched against.
    auto advice_op = cache::request_eviction_advice(context, request.cache_root.string(), bytes_to_gb(deficit),
                                                    std::move(listed), cache::kEvictionAdviceTimeout);
    const auto allowed = co_await std::move(advice_op);

    std::vector<bool> removed(offered.size(), false);
    std::uint64_t freed = 0;
    bool evicted = false;
    for (const auto& entry : allowed) {
        // With a deficit of 10 and allowed models of 6, 7 and 5, the first two free 13 and the
        // third stays.
        if (saturating_add(used, needed) <= budget_bytes && freed >= deficit) break;
        std::size_t index = offered.size();
        for (std::size_t i = 0; i < offered.size(); ++i) {
            // An entry without a revision takes the first remaining folder of its repository.
            // Repeated entries and names that were not offered find no match and are skipped, so
            // only offered folders can be deleted.
            if (removed[i] || *offered[i]->repo_id != entry.hf_repo) continue;
            if (entry.revision && offered[i]->revision != entry.revision) continue;
            index = i;
            break;
        }
        if (index == offered.size()) continue;
        const CachedModel& model = *offered[index];
        // The answer took a while; a folder taken into use meanwhile stays.
        if (cache_folder_busy(model.folder)) continue;

        // Held while it goes, so the cache watcher takes the removal for the
        // worker's own and the "evicted" event below reports it.
        auto mark = cache::cache_in_use_acquire(*model.repo_id);
        auto remove_job = [path = model.path] { return remove_cached_model_blocking(path); };
        auto remove_op = rt::spawn_blocking(std::move(remove_job));
        auto outcome = co_await std::move(remove_op);
        // Released before the outcome is looked at, so a failed removal does not keep the folder
        // marked as in use.
        cache::cache_in_use_release(std::move(mark));
        // An empty `outcome` is a job that ended abnormally; a filled one may still hold the text
        // of a failed removal.
        if (!outcome || *outcome) {
            const std::string error = outcome ? **outcome : std::string(outcome.error().message);
            CRVN_WARN(kLogTarget, kEvictFailedLog, {"model", *model.repo_id}, {"error", error});
            continue;
        }
        removed[index] = true;
        // The surveyed size is booked, not a fresh measurement. A failed removal books nothing,
        // even if part of the tree is gone.
        used = saturating_sub(used, model.size);
        freed = saturating_add(freed, model.size);
        evicted = true;
        CRVN_INFO(kLogTarget, kEvictedLog, {"model", *model.repo_id}, {"size_gb", bytes_to_gb(model.size)});
    }

    // One event covers the whole round, however many models went.
    if (evicted) {
        auto publish_op = cache::models_event_publish(std::string(cache::kModelsEventEvicted), context);
        co_await std::move(publish_op);
    }
    if (freed < deficit)
        CRVN_WARN(kLogTarget, kEvictionShortfallLog, {"deficit_gb", bytes_to_gb(deficit)},
                  {"freed_gb", bytes_to_gb(freed)});
}

}  // namespace corvane::staging
