/*
 * Turns the JSON payloads of two write commands into action plans and runs those plans against the
 * GPU driver. One command handles a single GPU: it reads the request, looks the GPU up in the
 * driver's sweep for its name and power limits, builds a plan, carries it out and reports it. The
 * other walks a list of clock caps and gives each usable entry a small plan of its own, collecting
 * failures instead of stopping. Both share the payload readers, the rounding rule and
 * carry_out_plan_blocking, and no state is kept between calls.
 */
#include "modules/hwctl/plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "framework/host_status.h"

namespace corvane::hwctl {

namespace bj = boost::json;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Lower-cased name fragments of the GPU families with a known bench clock.
constexpr std::array<std::string_view, 19> kBenchModels{
    "a100", "rtx 30", "rtx30",  "a40",   "a5000", "a6000",  "a4000", "rtx 40", "rtx40", "l40",
    "h100", "h200",   "rtx 20", "rtx20", "t4",    "rtx 50", "rtx50", "b200",   "b100",
};

// The pointer leads into the object itself, so it is good only while the object lives unchanged. A
// member holding JSON null gives a non-null pointer, unlike a missing one.
const bj::value* member(const bj::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

// Fails with the step's label, the driver's text and the reason writes are
// blocked here, if any; the blocker is asked only once a step has failed.
std::expected<void, std::string> step(const std::expected<void, std::string>& done, std::string_view label,
                                      const gpu::GpuBackend& gpu, const std::filesystem::path& status_file) {
    // The driver call has already run as the caller's argument; this only judges its result.
    if (done) return {};
    const auto blocker = nvml_write_blocker(gpu, status_file);
    return std::unexpected(fmt::format("could not {}: {}{}", label, done.error(),
                                       blocker ? fmt::format(" — {}", *blocker) : std::string()));
}

// A cap either locks or resets, never both: maxMhz 1500.4 gives a lock of 0 to 1500, while a
// missing or non-numeric maxMhz lifts the existing lock.
ActionPlan throttle_plan(const bj::object& cap) {
    ActionPlan plan;
    if (auto max_mhz = payload_number(cap, "maxMhz"))
        plan.lock = ClockLock{0, round_to_u32(*max_mhz)};
    else
        plan.reset = true;
    return plan;
}

}  // namespace

std::optional<std::uint32_t> payload_gpu_index(const bj::object& payload) {
    const bj::value* v = member(payload, "gpuIndex");
    if (v == nullptr) return std::nullopt;
    // Boost.JSON parses an integer as int64 when it fits, so parsed indexes are accepted here; the
    // uint64 test below serves values stored as unsigned. 4294967295 passes, 4294967296 gives
    // none.
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= kU32Max)
        return static_cast<std::uint32_t>(v->get_int64());
    if (v->is_uint64() && v->get_uint64() <= kU32Max) return static_cast<std::uint32_t>(v->get_uint64());
    return std::nullopt;
}

std::optional<double> payload_number(const bj::object& payload, std::string_view key) {
    const bj::value* v = member(payload, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

std::uint32_t round_to_u32(double value) {
    const double rounded = std::round(value);
    if (!(rounded > 0.0)) return 0;  // negatives, and NaN
    // The range must be settled before the cast, because converting a double that does not fit in
    // the integer type is undefined. Infinity ends here as well.
    if (rounded >= static_cast<double>(kU32Max)) return kU32Max;
    return static_cast<std::uint32_t>(rounded);
}

bool bench_clock_known(std::string_view gpu_name) {
    const std::string lower = text::to_lower_ascii(gpu_name);
    // A fragment may sit anywhere in the lower-cased name: "NVIDIA RTX 3090" matches through "rtx
    // 30".
    return std::any_of(kBenchModels.begin(), kBenchModels.end(),
                       [&](std::string_view model) { return lower.find(model) != std::string::npos; });
}

std::optional<std::uint32_t> clamp_watts(double watts, const gpu::GpuDetail* gpu) {
    if (!std::isfinite(watts) || watts <= 0.0) return std::nullopt;
    std::uint32_t w = round_to_u32(watts);
    if (gpu != nullptr) {
        // The maximum is applied before the minimum, so the minimum wins if the two ever conflict.
        // With limits of 100 and 350 W, a request for 500 gives 350 and one for 50 gives 100. A
        // limit of 0 or less counts as unknown and is passed over.
        if (gpu->power_max_limit > 0.0) w = std::min(w, round_to_u32(gpu->power_max_limit));
        if (gpu->power_min_limit > 0.0) w = std::max(w, round_to_u32(gpu->power_min_limit));
    }
    return w;
}

std::expected<HostNvidiaRequest, std::string> host_nvidia_request(const bj::value& payload) {
    static const bj::object empty;
    // A payload that is not an object is read as an empty one, so it is refused for its missing
    // gpuIndex. The static object keeps the reference valid.
    const bj::object& fields = payload.is_object() ? payload.get_object() : empty;
    auto index = payload_gpu_index(fields);
    if (!index) return std::unexpected(std::string(kGpuIndexRequired));
    HostNvidiaRequest request;
    request.gpu_index = *index;
    // A target that is not a string counts as absent, and the request then goes by its numbers; an
    // unlisted string is refused.
    if (const bj::value* target = member(fields, "target"); target != nullptr && target->is_string()) {
        const std::string_view text = target->get_string();
        if (text != "bench" && text != "max" && text != "unlock")
            return std::unexpected(fmt::format("unknown target: {}", text));
        request.target = std::string(text);
    }
    request.mhz = payload_number(fields, "mhz");
    request.max_mhz = payload_number(fields, "maxMhz");
    request.watts = payload_number(fields, "watts");
    return request;
}

std::expected<ActionPlan, std::string> host_nvidia_plan(const HostNvidiaRequest& request, const gpu::GpuDetail* gpu) {
    ActionPlan plan;
    // "max" and "unlock" return early, so any mhz, maxMhz or watts sent along has no effect.
    // Without a known power limit, "max" only resets the clocks.
    if (request.target == "max") {
        plan.reset = true;
        if (gpu != nullptr && gpu->power_max_limit > 0.0) plan.power_w = round_to_u32(gpu->power_max_limit);
        return plan;
    }
    if (request.target == "unlock") {
        plan.reset = true;
        return plan;
    }
    if (request.target == "bench") {
        // An explicit mhz wins over the model default and works for any GPU name. maxMhz is not
        // looked at for "bench".
        if (request.mhz) {
            const auto clock = round_to_u32(*request.mhz);
            plan.lock = ClockLock{clock, clock};
        } else if (gpu != nullptr && bench_clock_known(gpu->name)) {
            plan.lock = ClockLock{kBenchClockMhz, kBenchClockMhz};
        }
    } else if (request.mhz) {
        // mhz pins the clock by using one value for both ends and takes precedence over maxMhz,
        // which sets only the ceiling: 1500 gives 1500 to 1500 here and 0 to 1500 there.
        const auto clock = round_to_u32(*request.mhz);
        plan.lock = ClockLock{clock, clock};
    } else if (request.max_mhz) {
        plan.lock = ClockLock{0, round_to_u32(*request.max_mhz)};
    }
    if (request.watts) plan.power_w = clamp_watts(*request.watts, gpu);
    // One step is enough: "bench" on an unlisted model with 200 watts still gives a power-only
    // plan. Watts of 0 or less add no step, so with no clock either the request fails here.
    if (!plan.lock && !plan.power_w) return std::unexpected(std::string(kUnknownModel));
    return plan;
}

bj::object applied_json(const ActionPlan& plan) {
    bj::object o;
    o["reset"] = plan.reset;
    o["lockMinMhz"] = plan.lock ? bj::value(plan.lock->min_mhz) : bj::value(nullptr);
    o["lockMaxMhz"] = plan.lock ? bj::value(plan.lock->max_mhz) : bj::value(nullptr);
    // value_from turns an empty optional into JSON null, matching the two lock members above.
    o["powerW"] = bj::value_from(plan.power_w);
    return o;
}

std::expected<void, std::string> carry_out_plan_blocking(const gpu::GpuBackend& gpu, std::uint32_t index,
                                                         const ActionPlan& plan,
                                                         const std::filesystem::path& status_file) {
    if (plan.reset) {
        auto done = step(gpu.reset_locked_clocks(index), "reset locked clocks", gpu, status_file);
        if (!done) return done;
    }
    if (plan.lock) {
        // Persistence mode keeps the driver's state loaded when no client is attached; without it
        // the lock could be lost once the last client closes. It therefore comes first, and its
        // failure means no lock is tried.
        auto persistent = step(gpu.set_persistence_mode(index, 1), "enable persistence mode", gpu, status_file);
        if (!persistent) return persistent;
        auto locked =
            step(gpu.set_locked_clocks(index, plan.lock->min_mhz, plan.lock->max_mhz),
                 fmt::format("lock clocks to {}–{} MHz", plan.lock->min_mhz, plan.lock->max_mhz), gpu, status_file);
        if (!locked) return locked;
    }
    // Power comes last, so a failure here leaves the new clock setting in force.
    if (plan.power_w) {
        auto limited = step(gpu.set_power_limit(index, *plan.power_w),
                            fmt::format("set power limit to {} W", *plan.power_w), gpu, status_file);
        if (!limited) return limited;
    }
    return {};
}

std::expected<bj::value, std::string> host_nvidia_blocking(const gpu::GpuBackend& gpu, const bj::value& payload,
                                                           const std::filesystem::path& status_file) {
    auto request = host_nvidia_request(payload);
    if (!request) return std::unexpected(std::move(request.error()));
    // Without the sweep the GPU is simply unknown: no model default, no clamp.
    auto details = gpu.details();
    // entry points into details, which therefore has to stay alive and unchanged until the plan is
    // built. It stays null when the sweep failed or does not list the index.
    const gpu::GpuDetail* entry = nullptr;
    if (details) {
        auto it = std::find_if(details->begin(), details->end(),
                               [&](const gpu::GpuDetail& d) { return d.index == request->gpu_index; });
        if (it != details->end()) entry = &*it;
    }
    auto plan = host_nvidia_plan(*request, entry);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // An index missing from the sweep is not refused here; the driver call gets it as sent and its
    // result decides.
    auto done = carry_out_plan_blocking(gpu, request->gpu_index, *plan, status_file);
    if (!done) return std::unexpected(std::move(done.error()));
    bj::object reply;
    reply["ok"] = true;
    reply["gpuIndex"] = request->gpu_index;
    // The reply shows the plan rather than the request, so the caller sees rounded and clamped
    // values: 500 W on a GPU limited to 350 is reported as 350.
    reply["applied"] = applied_json(*plan);
    return reply;
}

std::expected<bj::value, std::string> apply_throttles_blocking(const gpu::GpuBackend& gpu, const bj::value& payload,
                                                               const std::filesystem::path& status_file) {
    const bj::value* caps = payload.is_object() ? member(payload.get_object(), "caps") : nullptr;
    // This is the only error that fails the whole command; an empty array succeeds with 0 applied.
    if (caps == nullptr || !caps->is_array()) return std::unexpected(std::string(kCapsNotArray));
    std::uint64_t applied = 0;
    bj::array failed;
    for (const bj::value& element : caps->get_array()) {
        // Entries that are not objects, or lack a usable gpuIndex, are skipped and appear in
        // neither applied nor failed.
        if (!element.is_object()) continue;
        const bj::object& cap = element.get_object();
        auto index = payload_gpu_index(cap);
        if (!index) continue;
        // Each entry runs on its own, so a failure on one GPU does not hold back the next. Entries
        // naming the same GPU run in array order, each is counted, and the last successful one
        // stands.
        auto done = carry_out_plan_blocking(gpu, *index, throttle_plan(cap), status_file);
        if (done) {
            ++applied;
            continue;
        }
        bj::object failure;
        failure["gpuIndex"] = *index;
        failure["error"] = std::move(done.error());
        failed.push_back(std::move(failure));
    }
    bj::object reply;
    // This counts entries, not GPUs. If the driver accepts every write, caps of {gpuIndex 0,
    // maxMhz 1500}, {gpuIndex 1} and {gpuIndex -1} give applied 2 and an empty failed list: one
    // lock, one reset, one skipped.
    reply["applied"] = applied;
    reply["failed"] = std::move(failed);
    return reply;
}

}  // namespace corvane::hwctl
