/*
 * Builds one crash report from several sources in a fixed order: the GPU sweep, the filter by
 * requested index, then throttle states, health and Xid journal for the GPUs that remain. The
 * samples left after the filter decide what those later sources are asked for, through `kept` and
 * `kept_set`. Driver version and boot id are not tied to a GPU and are added when known.
 */
#include "modules/monitor/crash_diagnostic.h"

#include <algorithm>
#include <limits>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "gpu/gpu_backend.h"
#include "modules/monitor/gpu_stats.h"

namespace corvane::monitor {

namespace bj = boost::json;

std::vector<std::uint32_t> crash_diagnostic_gpu_ids(const bj::value& payload) {
    std::vector<std::uint32_t> ids;
    const auto* object = payload.if_object();
    const auto* list = object ? object->if_contains("gpuIds") : nullptr;
    if (!list || !list->is_array()) return ids;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    for (const auto& element : list->get_array()) {
        // Boost.JSON parses an integer as signed when it fits and as unsigned beyond that, but a
        // value built in code can hold a small unsigned one, so both kinds are tried. 4294967295
        // is kept and 4294967296 is skipped.
        if (const auto* i = element.if_int64(); i && *i >= 0 && static_cast<std::uint64_t>(*i) <= kMax)
            ids.push_back(static_cast<std::uint32_t>(*i));
        else if (const auto* u = element.if_uint64(); u && *u <= kMax)
            ids.push_back(static_cast<std::uint32_t>(*u));
    }
    return ids;
}

ModuleResult gpu_crash_diagnostic_blocking(const bj::value& payload, const gpu::GpuBackend& gpu, const rt::Clock& clock,
                                           const CrashDiagnosticSources& sources) {
    const std::vector<std::uint32_t> ids = crash_diagnostic_gpu_ids(payload);
    auto swept = gpu.sample();
    if (!swept) return std::unexpected(ModuleError::failed(std::move(swept.error())));
    std::vector<gpu::GpuSample> samples = std::move(*swept);
    if (!ids.empty()) {
        // A repeated index has no effect, and one that no sample carries is ignored. If none
        // matches, the report has no samples rather than failing.
        const std::set<std::uint32_t> wanted(ids.begin(), ids.end());
        std::erase_if(samples, [&](const gpu::GpuSample& s) { return !wanted.contains(s.index); });
    }
    std::vector<std::uint32_t> kept;
    for (auto& s : samples) {
        s.ours = false;
        kept.push_back(s.index);
    }
    const std::set<std::uint32_t> kept_set(kept.begin(), kept.end());

    // With no GPU left the backend is not asked; a failed read leaves the samples as the sweep
    // gave them.
    if (!kept.empty())
        if (auto states = gpu.throttle_states(kept)) merge_throttle_states(samples, *states);

    // A MIG instance's Xid events are recorded against its parent GPU.
    std::vector<std::string> uuids;
    if (auto inventory = gpu.gpu_inventory()) {
        for (const auto& entry : *inventory) {
            if (!kept_set.contains(entry.index)) continue;
            const auto& uuid = entry.gpu_uuid_kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
            if (uuid) uuids.push_back(*uuid);
        }
    }

    const std::int64_t sampled_at = clock.unix_millis();
    std::vector<gpu::GpuHealthSample> health;
    if (!kept.empty())
        if (auto read = gpu.health(kept)) health = std::move(*read);
    // With sampled_at at 1000000 the journal is asked for events since 700000.
    const XidJournalView journal = sources.journal(uuids, sampled_at - kCrashJournalWindowMs);
    const auto driver = gpu.gpu_driver_version();
    const auto boot_id = monitor_read_boot_id(sources.proc_root);

    bj::object answer;
    answer["sampledAt"] = sampled_at;
    gpu::serialize_gpu_sample(answer, samples);
    gpu::serialize_gpu_health(answer, health);
    answer["xidJournal"] = xid_journal_view_json(journal);
    if (driver) answer["driverVersion"] = *driver;
    if (boot_id) answer["bootId"] = *boot_id;
    return bj::value(std::move(answer));
}

}  // namespace corvane::monitor
