/*
 * Answers the run logic's questions from the node's real services. Most reads pass the UUID
 * straight to the GPU backend or the Xid journal, while ECC counters and the container registry
 * work by GPU index, so those calls first go through a lookup that turns the UUID into an index
 * and remembers it. That table is the only member changed after construction, and it has its own
 * mutex. Monotonic times are offsets from the moment the host was built.
 */
#include "modules/gpu_reintegration/real_host.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/text.h"
#include "xid_journal.h"

namespace corvane::gpu_reintegration {

namespace {

class RealHost final : public ReintegrationHost {
public:
    explicit RealHost(RealHostEnv env) : env_(std::move(env)), anchor_(env_.clock->now()) {}

    std::expected<std::vector<std::uint32_t>, std::string> compute_processes(std::string_view uuid) override {
        return env_.gpu->compute_pids(uuid);
    }

    std::expected<ThermalReading, std::string> thermal_sample(std::string_view uuid) override {
        auto sample = env_.gpu->thermal_sample(uuid);
        if (!sample) return std::unexpected(std::move(sample.error()));
        ThermalReading r;
        r.core_c = sample->gpu_temp_c;
        if (sample->memory_temp_known) r.memory_c = sample->memory_temp_c;
        r.power_w = sample->power_w;
        // Without a throttle mask the reasons become 0, which the run logic reads as no thermal
        // slowdown.
        r.reasons = sample->throttle_mask.value_or(0);
        return r;
    }

    std::optional<gpu::EccCounters> ecc_counters(std::string_view uuid) override {
        auto index = resolve(uuid);
        if (!index) return std::nullopt;
        const std::uint32_t indices[] = {*index};
        gpu::EccCounters counts;
        // A failed or empty health read still returns a record, just without counters filled in;
        // nullopt is kept for a GPU whose index cannot be found.
        if (auto health = env_.gpu->health(indices); health && !health->empty()) {
            const auto& h = health->front();
            counts.corrected = h.ecc_corrected_aggregate;
            counts.uncorrected = h.ecc_uncorrected_aggregate;
            counts.retired_pending = h.retired_pages_pending;
        }
        return counts;
    }

    std::optional<std::string> driver_version() override { return env_.gpu->gpu_driver_version(); }

    std::optional<std::string> boot_id() override { return xid_journal_snapshot({}, 0).boot_id; }

    std::vector<std::uint64_t> xid_codes(std::string_view uuid, std::int64_t from, std::int64_t to) override {
        const std::string uuids[] = {std::string(uuid)};
        const auto view = xid_journal_snapshot(uuids, from);
        std::vector<std::uint64_t> codes;
        // The journal is asked only for a start time, so the upper bound is applied here. Repeated
        // codes stay in the list.
        for (const auto& gpu : view.gpus)
            for (const auto& event : gpu.events)
                if (event.at >= from && event.at <= to) codes.push_back(event.code);
        return codes;
    }

    bool gpu_in_use(std::string_view uuid) override {
        auto index = resolve(uuid);
        if (!index) return false;
        auto registry = env_.registry->lock();
        if (!registry) return false;
        const auto now = env_.clock->now();
        for (const auto& [name, entry] : **registry) {
            // Markers stand for the runs themselves. Counting them would make the burn-in take its
            // own entry for a workload and give up the GPU on its next round.
            if (name.starts_with(kMarkerPrefix)) continue;
            if (std::find(entry.gpu_indices.begin(), entry.gpu_indices.end(), *index) == entry.gpu_indices.end())
                continue;
            // An entry without an end time is still running; one that has ended keeps the GPU in
            // use until the grace period has passed.
            if (!entry.end_time || now - *entry.end_time <= engines::kContainerRegistryEndedGrace) return true;
        }
        return false;
    }

    void set_test_marker(std::string_view uuid, std::string_view marker, bool on) override {
        // Only switching on needs the index. Switching off erases by marker name, so it works even
        // when the inventory cannot be read.
        if (on) {
            auto index = resolve(uuid);
            if (!index) return;
            if (auto registry = env_.registry->lock())
                (**registry)[std::string(marker)] = engines::ContainerRegistryEntry{{*index}, std::nullopt, false};
        } else if (auto registry = env_.registry->lock()) {
            (*registry)->erase(std::string(marker));
        }
    }

    std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> open_device(std::string_view uuid,
                                                                                   bool compute_only) override {
        auto device = gpu::open_cuda_device_blocking(*env_.cuda, uuid, compute_only, *env_.clock);
        if (!device) return std::unexpected(std::move(device.error()));
        return std::unique_ptr<gpu::ValidationDevice>(std::move(*device));
    }

    std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }
    std::int64_t wall_clock_ms() override { return std::max<std::int64_t>(0, env_.clock->unix_millis()); }
    // Comparable only with other values from the same host object.
    std::chrono::nanoseconds monotonic_now() override { return env_.clock->now() - anchor_; }
    void sleep(std::chrono::nanoseconds duration) override { env_.clock->sleep_for_blocking(duration); }

private:
    // The first non-MIG inventory entry with this UUID (ASCII case ignored),
    // remembered once found.
    std::optional<std::uint32_t> resolve(std::string_view uuid) {
        const std::string key = text::to_lower_ascii(uuid);
        {
            // The lock is dropped before the inventory is queried, so a slow query does not hold
            // up other threads. Two threads may both look up the same UUID; the later one then
            // overwrites the entry.
            std::lock_guard lock(mutex_);
            if (auto it = indices_.find(key); it != indices_.end()) return it->second;
        }
        auto inventory = env_.gpu->gpu_inventory();
        if (!inventory) return std::nullopt;
        for (const auto& entry : *inventory) {
            if (entry.parent_gpu_uuid || (entry.gpu_uuid_kind && *entry.gpu_uuid_kind == "mig")) continue;
            if (entry.gpu_uuid && text::iequals_ascii(*entry.gpu_uuid, uuid)) {
                std::lock_guard lock(mutex_);
                // Only a hit is stored, so a GPU that was not found is looked up again on the next
                // call.
                indices_[key] = entry.index;
                return entry.index;
            }
        }
        return std::nullopt;
    }

    RealHostEnv env_;
    // Must stay declared after env_: members are initialised in declaration order, and this one
    // reads env_.clock.
    rt::Clock::time_point anchor_;
    std::mutex mutex_;
    std::map<std::string, std::uint32_t> indices_;
};

}  // namespace

std::shared_ptr<ReintegrationHost> make_real_host(RealHostEnv env) {
    return std::make_shared<RealHost>(std::move(env));
}

}  // namespace corvane::gpu_reintegration
