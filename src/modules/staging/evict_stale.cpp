/*
 * Deletes cached models and Docker images that have gone unused for longer than the day counts in
 * a command's payload, and replies with how many went and how many bytes that freed. evict_stale
 * turns each day count into a cutoff time and runs the model sweep first, then the image sweep,
 * adding up their results. The model sweep surveys the disk, offers the stale models to the
 * controller and removes those its answer matches; the image sweep decides locally from container
 * use and use markers. File work runs as jobs on the blocking pool while the coroutines wait, and
 * each sweep announces its own removals once at its end.
 */
#include "modules/staging/evict_stale.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "fs/file_io.h"
#include "gateway/images_event.h"
#include "log.h"
#include "modules/cache/eviction_advice.h"
#include "modules/cache/hub.h"
#include "modules/cache/in_use.h"
#include "modules/cache/models_event.h"
#include "modules/cache/paths.h"
#include "modules/docker_api/client.h"
#include "modules/docker_api/image_use.h"
#include "modules/staging/cached_delete.h"
#include "modules/staging/make_room.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::evict_stale";
constexpr std::string_view kUnnamedTag = "<none>:<none>";
constexpr double kGib = 1024.0 * 1024.0 * 1024.0;
constexpr std::size_t kAliasMaxBytes = 64 * 1024;

// The room left above a is compared first, so the sum cannot wrap: with a at the maximum minus 5
// and b at 10, 10 exceeds 5 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What one sweep did, or the sum of both in evict_stale. A sweep that ends early returns it with
// zeros.
struct Sweep {
    std::uint64_t removed = 0;
    std::uint64_t freed = 0;
};

// The stale models the controller may be asked about, oldest first.
// Blocking: file I/O.
std::vector<CachedModel> stale_models_blocking(const fsys::path& manifest_path, std::int64_t cutoff,
                                               const std::vector<std::string>& census, std::string& disk_id) {
    const cache::ModelCachePaths paths = cache::model_cache_paths_current(manifest_path, false);
    // Set before the listing, so the caller has the disk's id even when no model qualifies.
    disk_id = paths.primary.host_path;
    std::vector<CachedModel> kept;
    for (CachedModel& model : list_cached_models_blocking(cache::hf_hub_dir(paths.primary.host_path))) {
        if (is_staging_area(model.folder)) continue;
        // Models not marked as owned are candidates only when the eviction settings allow
        // unmanaged ones.
        if (!model.owned && !paths.eviction.allow_unmanaged) continue;
        // A model without a repository id is checked against the census with an empty id, so its
        // folder still counts.
        if (hub_dir_referenced_by_any(model.folder, model.repo_id.value_or(""), census)) continue;
        // A model being staged or imported may keep an old time while its
        // writer works in it.
        if (cache_folder_busy(model.folder)) continue;
        // Strictly older: a model modified exactly at the cutoff is kept.
        if (!(model.modified_secs < cutoff)) continue;
        kept.push_back(std::move(model));
    }
    // The order matters to sweep_models, which offers only the first kEvictionMaxCandidates and
    // matches answers from the front. Equal times keep their listing order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const CachedModel& a, const CachedModel& b) { return a.modified_secs < b.modified_secs; });
    return kept;
}

asio::awaitable<Sweep> sweep_models(std::uint64_t days, std::int64_t cutoff, std::vector<std::string> census,
                                    std::shared_ptr<const ModuleContext> context) {
    Sweep sweep;
    auto survey = [manifest_path = context->manifest_path, cutoff, census = std::move(census)] {
        std::string disk_id;
        auto models = stale_models_blocking(manifest_path, cutoff, census, disk_id);
        return std::make_pair(std::move(disk_id), std::move(models));
    };
    auto surveying = rt::spawn_blocking(std::move(survey));
    auto surveyed = co_await std::move(surveying);
    // A failed survey job and an empty survey end alike, with nothing removed and the controller
    // not asked.
    if (!surveyed || surveyed->second.empty()) co_return sweep;
    const std::string disk_id = std::move(surveyed->first);
    std::vector<CachedModel> kept = std::move(surveyed->second);

    std::uint64_t total = 0;
    std::vector<cache::EvictionCandidate> offered;
    for (const CachedModel& model : kept) {
        // The total is taken before the skip below, so it also covers models beyond the candidate
        // limit and those without a repository id.
        total = saturating_add(total, model.size);
        if (offered.size() >= kEvictionMaxCandidates || !model.repo_id) continue;
        offered.push_back(cache::EvictionCandidate{*model.repo_id, model.revision,
                                                   static_cast<double>(model.size) / kGib,
                                                   static_cast<double>(model.modified_secs), model.owned});
    }
    // DBL_MIN keeps the request above zero when every stale model has size 0. Otherwise it is
    // plain GiB: 3221225472 bytes become 3.0.
    const double needed_gb = std::max(static_cast<double>(total) / kGib, DBL_MIN);
    auto asking =
        cache::request_eviction_advice(context, disk_id, needed_gb, std::move(offered), cache::kEvictionAdviceTimeout);
    const cache::EvictionAdviceReply allowed = co_await std::move(asking);

    // One flag per surveyed model, so that each answer entry claims at most one model and a
    // repeated entry moves on to the next match instead of removing the same path twice.
    std::vector<bool> taken(kept.size(), false);
    for (const auto& entry : allowed) {
        std::size_t index = kept.size();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // A model without a repository id never matches, which is what lets the code below
            // dereference repo_id unchecked.
            if (taken[i] || !kept[i].repo_id || !text::iequals_ascii(*kept[i].repo_id, entry.hf_repo)) continue;
            // An entry without a revision takes the first unclaimed model of that repository,
            // which is the oldest because kept is sorted by time.
            if (entry.revision && kept[i].revision != entry.revision) continue;
            index = i;
            break;
        }
        if (index == kept.size()) continue;
        // Claimed before the busy check, so a busy model is not tried again for a later entry.
        taken[index] = true;
        const CachedModel& model = kept[index];
        // The answer took a while; a folder taken into use meanwhile stays.
        if (cache_folder_busy(model.folder)) continue;
        // The in-use mark is acquired here, as the closure is built and before the job is queued,
        // and is held until the removal has returned. It comes after the busy check above, which
        // would otherwise run with this sweep's own mark already in place. The closure is mutable
        // because releasing moves the mark out.
        auto remove = [path = model.path, mark = cache::cache_in_use_acquire(*model.repo_id)]() mutable {
            auto outcome = remove_cached_model_blocking(path);
            cache::cache_in_use_release(std::move(mark));
            return outcome;
        };
        auto removing = rt::spawn_blocking(std::move(remove));
        auto outcome = co_await std::move(removing);
        // Two layers of failure: the outer one means the job itself failed, the inner optional
        // holds the removal's error text. An empty optional is success. Either failure skips this
        // model and the loop goes on.
        if (!outcome || *outcome) {
            const std::string error = outcome ? **outcome : std::string(outcome.error().message);
            CRVN_WARN(kLogTarget, kEvictFailedLog, {"model", *model.repo_id}, {"error", error});
            continue;
        }
        ++sweep.removed;
        // Counts the size found by the survey; nothing is measured again at removal.
        sweep.freed = saturating_add(sweep.freed, model.size);
        CRVN_INFO(kLogTarget, kEvictedModelLog, {"model", *model.repo_id}, {"days", days});
    }
    if (sweep.removed > 0) {
        auto publishing = cache::models_event_publish(std::string(cache::kModelsEventEvicted), context);
        co_await std::move(publishing);
    }
    co_return sweep;
}

std::vector<std::string> named_tags(const docker_api::ImageSummary& image) {
    std::vector<std::string> tags;
    for (const auto& tag : image.repo_tags)
        if (tag != kUnnamedTag) tags.push_back(tag);
    return tags;
}

// The canonical references that alias files record for each image id.
// Blocking: file I/O.
std::multimap<std::string, std::string> alias_references_blocking(const fsys::path& runtime_dir) {
    // A multimap, since several alias files may record the same image id and each of their
    // references can have its own use marker.
    std::multimap<std::string, std::string> by_id;
    const fsys::path dir = runtime_dir / "image-aliases";
    // A directory that cannot be listed counts as empty, so images are then judged without
    // aliases.
    for (const std::string& name : fs::directory_entry_names(dir).value_or(std::vector<std::string>{})) {
        if (!name.ends_with(".json")) continue;
        const auto text = fs::read_regular_file_no_follow_at_most(dir / name, kAliasMaxBytes);
        if (!text) continue;
        // With an error code, malformed JSON is reported rather than thrown, and one bad file
        // costs only its own alias.
        boost::system::error_code ec;
        const bj::value v = bj::parse(*text, ec);
        if (ec || !v.is_object()) continue;
        const auto* canonical = v.as_object().if_contains("canonical");
        const auto* id = v.as_object().if_contains("image_id");
        if (canonical == nullptr || id == nullptr || !canonical->is_string() || !id->is_string()) continue;
        by_id.emplace(std::string(id->as_string()), std::string(canonical->as_string()));
    }
    return by_id;
}

// When each image was last used: the newest use marker over its tags, its
// digests and the references aliased to its id; none without a marker.
// Staging marks the reference it was asked for, which for a digest or a LAN
// pull is none of the image's tags.
// Blocking: file I/O.
std::vector<std::optional<std::int64_t>> last_marks_blocking(const fsys::path& runtime_dir,
                                                             const std::vector<docker_api::ImageSummary>& images) {
    const auto aliases = alias_references_blocking(runtime_dir);
    // One result per image in the same order; sweep_images reads it by index.
    std::vector<std::optional<std::int64_t>> marks;
    for (const auto& image : images) {
        std::vector<std::string> references = named_tags(image);
        references.insert(references.end(), image.repo_digests.begin(), image.repo_digests.end());
        for (auto [it, end] = aliases.equal_range(image.id); it != end; ++it) references.push_back(it->second);
        std::optional<std::int64_t> newest;
        for (const auto& reference : references) {
            struct stat st {};
            if (::stat(docker_api::image_use_marker_path(runtime_dir, reference).c_str(), &st) != 0) continue;
            // The lowest value stands in for "none yet", so the first marker always wins: markers
            // at 100 and then 250 give 100, then 250.
            newest = std::max(newest.value_or(std::numeric_limits<std::int64_t>::min()),
                              static_cast<std::int64_t>(st.st_mtim.tv_sec));
        }
        marks.push_back(newest);
    }
    return marks;
}

asio::awaitable<Sweep> sweep_images(std::int64_t cutoff, docker_api::SharedDockerClient client,
                                    std::shared_ptr<const ModuleContext> context) {
    Sweep sweep;
    auto listing_containers = client->list_containers(true);
    auto containers = co_await std::move(listing_containers);
    // Without the container list there is no telling which images are in use, so nothing is
    // removed.
    if (!containers) {
        CRVN_WARN(kLogTarget, kContainersUnlistedLog, {"error", containers.error().text});
        co_return sweep;
    }
    // Holds both the image id and the reference each container reports, because either may be the
    // only one that matches an image below.
    std::set<std::string> protected_refs;
    for (const auto& c : *containers) {
        if (!c.image_id.empty()) protected_refs.insert(c.image_id);
        if (!c.image.empty()) protected_refs.insert(c.image);
    }
    auto listing_images = client->list_images();
    auto images = co_await std::move(listing_images);
    if (!images) {
        CRVN_WARN(kLogTarget, kImagesUnlistedLog, {"error", images.error().text});
        co_return sweep;
    }
    // The job gets its own copy of the list; the original stays here for the loop, in the order
    // the marks follow.
    auto read_marks = [runtime_dir = context->runtime_dir, images = *images] {
        return last_marks_blocking(runtime_dir, images);
    };
    auto reading = rt::spawn_blocking(std::move(read_marks));
    auto marks = co_await std::move(reading);
    if (!marks) co_return sweep;

    for (std::size_t i = 0; i < images->size(); ++i) {
        const docker_api::ImageSummary& image = (*images)[i];
        const std::vector<std::string> tags = named_tags(image);
        const auto is_protected = [&](const std::string& ref) { return protected_refs.contains(ref); };
        if (is_protected(image.id) || std::any_of(image.repo_tags.begin(), image.repo_tags.end(), is_protected) ||
            std::any_of(image.repo_digests.begin(), image.repo_digests.end(), is_protected))
            continue;
        // Removal goes by tag, so an image with no named tag is left alone.
        if (tags.empty()) continue;
        // An image without a use marker is dated by its creation time.
        const std::int64_t last_use = (*marks)[i].value_or(image.created);
        // An image last used exactly at the cutoff is swept, unlike a model of that age.
        if (last_use > cutoff) continue;

        // Removing a tag of an image that has others only untags it: each
        // named tag in turn, until Docker reports the image deleted.
        bool deleted = false;
        // With tags a:1 and b:1, removing a:1 reports nothing deleted and the loop goes on;
        // removing b:1 then reports the deletion. A failed removal stops the loop, and the image
        // is not counted.
        for (const std::string& tag : tags) {
            auto removing = client->remove_image(tag);
            auto removed = co_await std::move(removing);
            if (!removed) {
                CRVN_WARN(kLogTarget, kImageRemoveFailedLog, {"image", tag}, {"error", removed.error().text});
                break;
            }
            if (!removed->deleted.empty()) {
                deleted = true;
                break;
            }
        }
        if (!deleted) continue;
        ++sweep.removed;
        // A negative size would become a huge number in the unsigned cast, so it counts as 0.
        sweep.freed = saturating_add(sweep.freed, image.size > 0 ? static_cast<std::uint64_t>(image.size) : 0);
        CRVN_INFO(kLogTarget, kRemovedImageLog, {"image", tags.front()}, {"size_bytes", image.size});
    }
    if (sweep.removed > 0) {
        auto sending = gateway::send_images_event(*context);
        co_await std::move(sending);
    }
    co_return sweep;
}

}  // namespace

// Yields a day count only for a positive JSON integer. A missing key, zero, a negative number, a
// fraction such as 7.5 or a string all give nullopt, and evict_stale then leaves out that sweep
// without an error.
std::optional<std::uint64_t> sweep_days(const bj::value& payload, std::string_view key) {
    if (!payload.is_object()) return std::nullopt;
    const auto* value = payload.as_object().if_contains(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_int64() && value->as_int64() > 0) return static_cast<std::uint64_t>(value->as_int64());
    if (value->is_uint64() && value->as_uint64() > 0) return value->as_uint64();
    return std::nullopt;
}

// Any overflow gives the lowest time, before which no model can have been modified, so an absurdly
// large day count removes no models rather than wrapping into a cutoff that matches everything.
std::int64_t sweep_cutoff(std::int64_t now_secs, std::uint64_t days) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t span = 0;
    // The range check must come first: a count above the signed maximum would turn negative in the
    // cast.
    if (days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(days), kSecondsPerDay, &span))
        return kMin;
    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now_secs, span, &cutoff)) return kMin;
    return cutoff;
}

asio::awaitable<ModuleResult> evict_stale(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    const auto model_days = sweep_days(payload, "modelsOlderThanDays");
    const auto image_days = sweep_days(payload, "imagesOlderThanDays");
    // Read once, so both cutoffs are measured from the same moment.
    const std::int64_t now_secs = context->clock->unix_millis() / 1000;
    Sweep total;

    if (model_days) {
        auto taking = deletion_workload_census(*context);
        auto census = co_await std::move(taking);
        // The census is what keeps referenced models out of the sweep, so failing to take it fails
        // the command before any deletion.
        if (!census) co_return std::unexpected(ModuleError::failed(std::move(census.error())));
        auto sweeping = sweep_models(*model_days, sweep_cutoff(now_secs, *model_days), std::move(*census), context);
        const Sweep models = co_await std::move(sweeping);
        total.removed += models.removed;
        total.freed = saturating_add(total.freed, models.freed);
    }

    if (image_days && context->engine_runtime() != "process") {
        auto connecting = docker_api::docker_client_connect();
        auto client = co_await std::move(connecting);
        if (!client) co_return std::unexpected(ModuleError::failed(std::move(client.error().text)));
        auto sweeping = sweep_images(sweep_cutoff(now_secs, *image_days), std::move(*client), context);
        const Sweep images = co_await std::move(sweeping);
        total.removed += images.removed;
        total.freed = saturating_add(total.freed, images.freed);
    }

    if (total.removed > 0) {
        auto storing = storage_changed(context);
        co_await std::move(storing);
    }
    co_return bj::value(bj::object{{"removed", total.removed}, {"freedBytes", total.freed}});
}

}  // namespace corvane::staging
