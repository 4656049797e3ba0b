// The torture test and the burn-in, each the body of its own OS thread
// ("gpu-torture", "gpu-burn-in") that owns its GPU's device session.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "modules/gpu_reintegration/host.h"

namespace corvane::gpu_reintegration {

inline constexpr std::string_view kProgressEvent = "worker:gpu_torture_progress";
inline constexpr std::string_view kResultEvent = "worker:gpu_torture_result";
inline constexpr std::size_t kDetailLimit = 500;
inline constexpr std::size_t kXidCodesLimit = 32;

enum class FailureKind {
    PatternMismatch,
    Xid,
    EccUncorrected,
    RetirementPending,
    ThermalSlowdown,
    GpuBusy,
    Cancelled,
    CudaError
};
std::string_view failure_wire(FailureKind kind);

// Pushes an event without waiting (a full queue drops it). Any thread.
using EventSink = std::function<void(std::string_view type, boost::json::value payload)>;

// The running set's and the registries' key of a GPU: its UUID in lower
// case, as the driver and NVML ignore ASCII case when they match one.
std::string gpu_key(std::string_view uuid);

// Removes the UUID from the running set when destroyed, also from a
// poisoned set: a finished test must never keep the GPU registered.
class RunningRegistration {
public:
    RunningRegistration(std::shared_ptr<RunningSet> set, std::string uuid)
        : set_(std::move(set)), uuid_(std::move(uuid)) {}
    RunningRegistration(RunningRegistration&& other) noexcept = default;
    RunningRegistration& operator=(RunningRegistration&&) = delete;
    ~RunningRegistration() { release(); }
    void release() noexcept;

private:
    std::shared_ptr<RunningSet> set_;
    std::string uuid_;
};

struct TortureRequest {
    std::string uuid;
    std::string marker;
    std::uint64_t duration_sec = 60;
    std::shared_ptr<std::atomic<bool>> cancel;
    // Held until the result is about to be sent: the module's cancel answers
    // true only while it lives.
    std::shared_ptr<void> liveness;
    std::shared_ptr<ReintegrationHost> host;
    EventSink send;
    std::optional<RunningRegistration> registration;
};

// The detail cut to its first 499 characters and "…" when longer than 500.
std::string bounded_detail(std::string detail);

// Runs the test to its end and sends exactly one result event. Catches every
// exception. Blocking: the whole test.
void run_torture(TortureRequest request);

struct BurnInFlags {
    std::atomic<bool> stop{false};
    // Set while the worker holds the GPU's device.
    std::atomic<bool> held{false};
    // Set when the thread body has returned.
    std::atomic<bool> done{false};
};

// Loops until the stop flag is set, yielding the GPU to torture tests and
// workloads. Catches every exception. Blocking: until stopped.
void run_burn_in(std::string uuid, std::string marker, std::shared_ptr<ReintegrationHost> host,
                 std::shared_ptr<BurnInFlags> flags, std::shared_ptr<RunningSet> running);

}  // namespace corvane::gpu_reintegration
