/*
 * Puts load on a GPU in two ways and watches it meanwhile. The torture test opens the device,
 * cycles memory patterns, then burns compute; between these steps it samples telemetry into one
 * state object, from which a verdict and a single result event are built at the end. The burn-in
 * loops until stopped, and gives the device back when a torture test, a workload or a foreign
 * process appears. Both note which processes arrived with their own device session, so that these
 * are not mistaken for foreign ones, and both hold a registry marker while the device is open.
 */
#include "modules/gpu_reintegration/runs.h"

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "base/utf8.h"
#include "framework/error_report.h"
#include "log.h"

namespace corvane::gpu_reintegration {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::gpu_reintegration";
// Pairs of mode and pattern handed to memory_pass in this order, starting over after the sixth.
// Under mode 0 the patterns form two complementary pairs, so each bit of the word is tested both
// as 0 and as 1.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 6> kPasses{
    {{0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA}, {0, 0x55555555}, {1, 0x00000000}, {1, 0xFFFFFFFF}}};
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The run's marker entry in the container registry, switched off on every
// way out of the run.
class Marker {
public:
    Marker(ReintegrationHost& host, std::string_view uuid, std::string_view name)
        : host_(host), uuid_(uuid), name_(name) {}
    ~Marker() { off(); }
    void on() {
        // The flag is set only after the host call returns, so if that call throws, the destructor
        // does not try to remove the entry.
        host_.set_test_marker(uuid_, name_, true);
        on_ = true;
    }
    void off() noexcept {
        if (!on_) return;
        // Cleared before the call, so removal is tried once even if it throws. The exception is
        // swallowed because this also runs from the destructor, possibly during unwinding.
        on_ = false;
        try {
            host_.set_test_marker(uuid_, name_, false);
        } catch (...) {
        }
    }

private:
    ReintegrationHost& host_;
    // Views, not copies: the strings passed in must outlive the marker. Both runs pass strings
    // that they own for their whole length.
    std::string_view uuid_;
    std::string_view name_;
    bool on_ = false;
};

// Keeps the PIDs that are neither our own nor in the baseline. With pids {10, 20, 30}, own 10 and
// baseline {20}, the result is {30}.
std::vector<std::uint32_t> foreign_of(const std::vector<std::uint32_t>& pids, std::uint32_t own,
                                      const std::set<std::uint32_t>& baseline) {
    std::vector<std::uint32_t> out;
    for (auto pid : pids)
        if (pid != own && !baseline.contains(pid)) out.push_back(pid);
    return out;
}

// Processes listed now but not before the device was opened are put down to our own session. With
// before {70} and now {70, 5012}, the baseline is our PID plus 5012, and 70 still counts as
// foreign. If the list cannot be read, the baseline is our PID alone.
std::set<std::uint32_t> baseline_after_open(ReintegrationHost& host, std::string_view uuid,
                                            const std::vector<std::uint32_t>& before) {
    std::set<std::uint32_t> baseline{host.own_pid()};
    if (auto now = host.compute_processes(uuid))
        for (auto pid : *now)
            if (std::find(before.begin(), before.end(), pid) == before.end()) baseline.insert(pid);
    return baseline;
}

// A null for the whole record means that no counters were obtained; a null field means that this
// one counter is unknown.
bj::value ecc_json(const std::optional<gpu::EccCounters>& ecc) {
    if (!ecc) return nullptr;
    bj::object o;
    o["corrected"] = ecc->corrected ? bj::value(*ecc->corrected) : bj::value(nullptr);
    o["uncorrected"] = ecc->uncorrected ? bj::value(*ecc->uncorrected) : bj::value(nullptr);
    o["retiredPending"] = ecc->retired_pending ? bj::value(*ecc->retired_pending) : bj::value(nullptr);
    return o;
}

// State of one torture test, used by a single thread. exercise() and tick() gather the evidence,
// verdict() judges it without changing it, and result() adds the closing readings and builds the
// event. It refers to the request and the host, so both must outlive it.
struct Torture {
    Torture(TortureRequest& r, ReintegrationHost& h) : request(r), host(h) {}

    TortureRequest& request;
    ReintegrationHost& host;
    // Unix milliseconds, used for the Xid window and the event. Phase timing uses the monotonic
    // start below, which a change of the wall clock does not disturb.
    std::int64_t started_at = 0;
    std::chrono::nanoseconds start{};
    std::optional<gpu::EccCounters> ecc_before, ecc_after;
    // The size the device reports, read once after opening. It is not multiplied by the number of
    // passes.
    std::uint64_t tested_bytes = 0;
    std::uint64_t passes = 0;
    std::uint64_t pattern_errors = 0;
    double max_core = 0, max_power = 0;
    std::optional<double> max_memory;
    // Core temperature at the first sample that showed the slowdown bit. Having a value is itself
    // the sign that a slowdown was seen.
    std::optional<double> slowdown_core;
    std::set<std::uint32_t> baseline;
    std::vector<std::uint32_t> foreign;
    std::vector<std::uint64_t> xids;
    // Also takes the text of an exception that ended the test, which is then reported under the
    // same failure kind.
    std::optional<std::string> cuda_error;
    bool cancelled = false;
    std::optional<std::chrono::nanoseconds> last_sample, last_progress;

    std::chrono::nanoseconds elapsed() { return host.monotonic_now() - start; }
    std::chrono::nanoseconds duration() const { return std::chrono::seconds(request.duration_sec); }

    void merge_xids(std::int64_t to) {
        // Each call reads the whole window from the start of the test again, so codes already held
        // must be skipped. The list keeps the order of first sight and stops growing at
        // kXidCodesLimit.
        for (auto code : host.xid_codes(request.uuid, started_at, to))
            if (xids.size() < kXidCodesLimit && std::find(xids.begin(), xids.end(), code) == xids.end())
                xids.push_back(code);
    }

    void progress(std::string_view phase) {
        const auto now = elapsed();
        // Set on the phase change too, so the five second interval in tick() starts again from
        // there.
        last_progress = now;
        // With a duration of 60 s, 15 s elapsed gives 0.25. The cap matters because a step may
        // overrun the end.
        const double fraction =
            std::min(1.0, std::chrono::duration<double>(now) / std::chrono::duration<double>(duration()));
        bj::object o;
        o["gpuUuid"] = request.uuid;
        o["phase"] = phase;
        o["progress"] = fraction;
        o["elapsedSec"] = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        o["at"] = host.wall_clock_ms();
        request.send(kProgressEvent, std::move(o));
    }

    // The first failure found, with its detail.
    std::optional<std::pair<FailureKind, std::string>> verdict(bool at_end) const {
        // The order of the checks is the order of precedence. Cancellation and a foreign process
        // come first, so a disturbed test is reported as such even when errors were seen as well.
        if (cancelled) return {{FailureKind::Cancelled, "cancelled"}};
        if (!foreign.empty())
            return {{FailureKind::GpuBusy,
                     fmt::format("another process started computing on the GPU (PID {})", fmt::join(foreign, ", "))}};
        if (cuda_error) return {{FailureKind::CudaError, *cuda_error}};
        if (!xids.empty())
            return {{FailureKind::Xid, fmt::format("Xid {} reported during the test", fmt::join(xids, ", "))}};
        if (pattern_errors > 0)
            return {
                {FailureKind::PatternMismatch, fmt::format("{} memory word(s) read back wrong over {:.1f} GiB",
                                                           pattern_errors, static_cast<double>(tested_bytes) / kGiB)}};
        if (at_end) {
            // Needs both readings: a rise from 2 to 5 fails, while 2 and 2, or a missing counter
            // on either side, does not. It waits for the end because the second reading is taken
            // only in result().
            if (ecc_before && ecc_after && ecc_before->uncorrected && ecc_after->uncorrected &&
                *ecc_after->uncorrected > *ecc_before->uncorrected)
                return {{FailureKind::EccUncorrected, fmt::format("uncorrectable ECC errors rose from {} to {}",
                                                                  *ecc_before->uncorrected, *ecc_after->uncorrected)}};
            if (ecc_after && ecc_after->retired_pending.value_or(false))
                return {{FailureKind::RetirementPending,
                         "memory pages are pending retirement: reboot the node before retrying"}};
        }
        if (slowdown_core)
            return {{FailureKind::ThermalSlowdown,
                     fmt::format("HW thermal slowdown asserted at {:.0f} °C", *slowdown_core)}};
        return std::nullopt;
    }

    // False: stop the phase.
    bool tick(std::string_view phase) {
        if (request.cancel->load()) {
            cancelled = true;
            return false;
        }
        const auto now = elapsed();
        // An empty last_sample makes the first tick sample at once. Later ticks within the same
        // second skip the telemetry calls but still check for cancellation.
        if (!last_sample || std::chrono::duration_cast<std::chrono::seconds>(now - *last_sample) >= 1s) {
            last_sample = now;
            if (auto t = host.thermal_sample(request.uuid)) {
                max_core = std::max({max_core, t->core_c, 0.0});
                max_power = std::max({max_power, t->power_w, 0.0});
                if (t->memory_c) max_memory = std::max(max_memory.value_or(0.0), *t->memory_c);
                if ((t->reasons & kHwThermalSlowdown) && !slowdown_core) slowdown_core = t->core_c;
            }
            if (auto pids = host.compute_processes(request.uuid)) {
                auto seen = foreign_of(*pids, host.own_pid(), baseline);
                // Overwritten only by a non-empty list, so a foreign process that has already
                // exited still fails the test.
                if (!seen.empty()) foreign = std::move(seen);
            }
            merge_xids(host.wall_clock_ms());
        }
        if (!last_progress || now - *last_progress >= 5s) progress(phase);
        // Evidence of a failure ends the phase at once, a thermal slowdown included.
        return !verdict(false);
    }

    void exercise() {
        auto before = host.compute_processes(request.uuid);
        const std::vector<std::uint32_t> listed = before ? *before : std::vector<std::uint32_t>{};
        foreign = foreign_of(listed, host.own_pid(), {});
        // A GPU that is already busy is never opened; verdict() turns the PIDs into the failure.
        if (!foreign.empty()) return;

        auto device = host.open_device(request.uuid, false);
        if (!device) {
            cuda_error = std::move(device.error());
            return;
        }
        Marker marker(host, request.uuid, request.marker);
        marker.on();
        // Must follow the opening of the device, since it compares the current processes with the
        // list taken before it.
        baseline = baseline_after_open(host, request.uuid, listed);
        tested_bytes = (*device)->tested_bytes();

        bool go = tick("memory");
        // Two fifths of the test: 24 s out of 60 s. The limit is checked between passes, so a pass
        // begun just before it still runs to its end.
        const auto memory_end = duration() * 2 / 5;
        for (std::size_t next = 0; go && elapsed() < memory_end; ++next) {
            const auto [mode, pattern] = kPasses[next % kPasses.size()];
            auto bad = (*device)->memory_pass(mode, pattern);
            if (!bad) {
                cuda_error = std::move(bad.error());
                go = false;
                break;
            }
            pattern_errors += *bad;
            ++passes;
            go = tick("memory");
        }
        if (go) {
            // Sent without waiting for the interval, so the phase change shows immediately.
            progress("compute");
            while (elapsed() < duration()) {
                // Slices of at most one second let tick() notice a cancel and sample in between.
                // With 0.6 s left, the last slice is 0.6 s.
                auto burned = (*device)->burn(std::min<std::chrono::nanoseconds>(duration() - elapsed(), 1s));
                if (!burned) {
                    cuda_error = std::move(burned.error());
                    break;
                }
                if (!tick("compute")) break;
            }
        }
        // The session is closed before the marker goes, so on this path the registry shows the GPU
        // as taken until it has been given back.
        device->reset();
        marker.off();
    }

    bj::object result() {
        // Keeps the end from lying before the start if the wall clock was set back during the
        // test.
        const std::int64_t ended_at = std::max(started_at, host.wall_clock_ms());
        ecc_after = host.ecc_counters(request.uuid);
        merge_xids(ended_at);
        // Must come after the closing ECC read and the last Xid merge, as it judges both.
        auto found = verdict(true);
        std::string detail = found ? found->second
                                   : fmt::format("{:.1f} GiB tested over {} memory pass(es), then sustained compute",
                                                 static_cast<double>(tested_bytes) / kGiB, passes);
        bj::object o;
        o["gpuUuid"] = request.uuid;
        o["passed"] = !found.has_value();
        o["failure"] = found ? bj::value(failure_wire(found->first)) : bj::value(nullptr);
        o["detail"] = bounded_detail(std::move(detail));
        o["startedAt"] = started_at;
        auto boot = host.boot_id();
        o["bootId"] = boot ? bj::value(*boot) : bj::value(nullptr);
        o["endedAt"] = ended_at;
        auto driver = host.driver_version();
        o["driverVersion"] = driver ? bj::value(*driver) : bj::value(nullptr);
        o["eccBefore"] = ecc_json(ecc_before);
        o["eccAfter"] = ecc_json(ecc_after);
        bj::object thermal;
        thermal["maxCoreC"] = max_core;
        thermal["maxMemoryC"] = max_memory ? bj::value(*max_memory) : bj::value(nullptr);
        thermal["maxPowerW"] = max_power;
        thermal["hwThermalSlowdown"] = slowdown_core.has_value();
        o["thermal"] = std::move(thermal);
        bj::array codes;
        for (auto c : xids) codes.push_back(c);
        o["xidCodes"] = std::move(codes);
        o["patternErrors"] = pattern_errors;
        return o;
    }
};

}  // namespace

std::string_view failure_wire(FailureKind kind) {
    switch (kind) {
        case FailureKind::PatternMismatch: return "pattern_mismatch";
        case FailureKind::Xid: return "xid";
        case FailureKind::EccUncorrected: return "ecc_uncorrected";
        case FailureKind::RetirementPending: return "retirement_pending";
        case FailureKind::ThermalSlowdown: return "thermal_slowdown";
        case FailureKind::GpuBusy: return "gpu_busy";
        case FailureKind::Cancelled: return "cancelled";
        case FailureKind::CudaError: return "cuda_error";
    }
    // Reached only by a value that is none of the enumerators.
    return "cuda_error";
}

std::string gpu_key(std::string_view uuid) { return text::to_lower_ascii(uuid); }

void RunningRegistration::release() noexcept {
    // A second call, or one on a moved-from object, finds no set and does nothing. That lets the
    // test release early and the destructor run later.
    if (!set_) return;
    auto guard = set_->lock_ignoring_poison();
    guard->erase(uuid_);
    set_.reset();
}

std::string bounded_detail(std::string detail) {
    std::size_t chars = 0, at = 0, cut = 0;
    while (at < detail.size()) {
        // Here 499 characters lie before `at`, so `cut` is the byte offset where the ellipsis
        // would go. A text of 500 characters is returned whole; one of 501 keeps 499 and gains the
        // ellipsis. The limit counts characters, so the byte length can be larger.
        if (chars == kDetailLimit - 1) cut = at;
        at += text::utf8_sequence(std::string_view(detail).substr(at)).length;
        ++chars;
    }
    if (chars <= kDetailLimit) return detail;
    detail.resize(cut);
    detail += "\u2026";
    return detail;
}

void run_torture(TortureRequest request) {
    ReintegrationHost& host = *request.host;
    Torture t(request, host);
    try {
        t.started_at = host.wall_clock_ms();
        t.start = host.monotonic_now();
        // Taken before the device is loaded, as the base for the comparison at the end.
        t.ecc_before = host.ecc_counters(request.uuid);
        t.exercise();
    } catch (const std::exception& e) {
        error_report_capture_plain(ErrorCategory::Unhandled, "gpu_torture", e.what());
        // An error recorded before the exception is kept, as it lies closer to the cause.
        if (!t.cuda_error) t.cuda_error = fmt::format("the test failed unexpectedly: {}", e.what());
    } catch (...) {
        error_report_capture_plain(ErrorCategory::Unhandled, "gpu_torture", "unknown exception");
        if (!t.cuda_error) t.cuda_error = "the test failed unexpectedly";
    }
    bj::object result;
    try {
        result = t.result();
    } catch (const std::exception& e) {
        error_report_capture_plain(ErrorCategory::Unhandled, "gpu_torture", e.what());
        // Building the full result failed, so a short one with the four basic fields is sent in
        // its place and the receiver still learns the outcome.
        result = {{"gpuUuid", request.uuid},
                  {"passed", false},
                  {"failure", failure_wire(FailureKind::CudaError)},
                  {"detail", bounded_detail(e.what())}};
    }
    // Both are given up before the event goes out, so whoever reacts to the result finds the GPU
    // unregistered and can start the next test.
    if (request.registration) request.registration->release();
    request.liveness.reset();
    try {
        request.send(kResultEvent, std::move(result));
    } catch (...) {
    }
}

void run_burn_in(std::string uuid, std::string marker_name, std::shared_ptr<ReintegrationHost> host_handle,
                 std::shared_ptr<BurnInFlags> flags, std::shared_ptr<RunningSet> running) {
    ReintegrationHost& host = *host_handle;
    std::unique_ptr<gpu::ValidationDevice> device;
    Marker marker(host, uuid, marker_name);
    const std::string key = gpu_key(uuid);
    std::set<std::uint32_t> baseline;
    // Monotonic time before which a failed GPU is not tried again.
    bool retry_set = false;
    std::chrono::nanoseconds retry_at{};
    // The flag is cleared last: once `held` reads false, the device has been closed and the marker
    // removed. Calling it with nothing held does no harm.
    auto release = [&] {
        device.reset();
        marker.off();
        flags->held.store(false);
    };
    try {
        while (!flags->stop.load()) {
            // Starts as true so that a set whose lock is not granted counts as occupied, and the
            // burn-in stays off the GPU.
            bool torture_registered = true;
            if (auto set = running->lock()) torture_registered = (*set)->contains(key);
            if (torture_registered || host.gpu_in_use(uuid)) {
                release();
                host.sleep(250ms);
                continue;
            }
            auto pids = host.compute_processes(uuid);
            // Without a process list, foreign work cannot be ruled out, so the GPU is given back
            // until the list can be read again.
            if (!pids) {
                release();
                host.sleep(1s);
                continue;
            }
            if (device) {
                if (!foreign_of(*pids, host.own_pid(), baseline).empty()) {
                    release();
                    // No sleep is needed here: the next round has no device and waits in the
                    // branch below for as long as the foreign process stays.
                    continue;
                }
            } else {
                // No session is open at this point, so the baseline is empty and only our own PID
                // is excused. While a retry is pending, the loop keeps polling every 250 ms, so a
                // stop is still noticed soon.
                if (!foreign_of(*pids, host.own_pid(), {}).empty() || (retry_set && host.monotonic_now() < retry_at)) {
                    host.sleep(250ms);
                    continue;
                }
                auto opened = host.open_device(uuid, true);
                if (!opened) {
                    CRVN_WARN(kLogTarget, "burn-in could not open the GPU", {"gpu", uuid}, {"error", opened.error()});
                    retry_set = true;
                    // A failure at 100 s bars another attempt until 130 s. The check above does
                    // the waiting, not a long sleep here.
                    retry_at = host.monotonic_now() + 30s;
                    continue;
                }
                device = std::move(*opened);
                marker.on();
                flags->held.store(true);
                baseline = baseline_after_open(host, uuid, *pids);
                retry_set = false;
            }
            // The slice length bounds how long a stop request or a newly registered torture test
            // waits for the burn to end.
            if (auto burned = device->burn(500ms); !burned) {
                CRVN_WARN(kLogTarget, "burn-in kernel failed", {"gpu", uuid}, {"error", burned.error()});
                release();
                retry_set = true;
                retry_at = host.monotonic_now() + 30s;
            }
        }
    } catch (const std::exception& e) {
        error_report_capture_plain(ErrorCategory::Unhandled, "gpu_burn_in", e.what());
    } catch (...) {
        error_report_capture_plain(ErrorCategory::Unhandled, "gpu_burn_in", "unknown exception");
    }
    // Also reached after an exception, which ends the burn-in for good. `done` is set after the
    // release, so a thread that sees it finds the GPU already given back.
    release();
    flags->done.store(true);
}

}  // namespace corvane::gpu_reintegration
