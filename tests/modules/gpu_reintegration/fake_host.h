// A scripted ReintegrationHost and ValidationDevice for the run and module
// tests: time moves only when the run sleeps, passes or burns, so a 60 s test
// runs in milliseconds and every step happens at a known time.
#pragma once

#include <chrono>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/gpu_reintegration/host.h"
#include "rt/clock.h"

namespace corvane::test {

// What one fake device answers. The defaults give error-free 3 s passes over 512 MiB, which result
// texts show as 0.5 GiB.
struct FakeDeviceScript {
    std::chrono::nanoseconds pass_cost = std::chrono::seconds(3);
    std::uint64_t tested_bytes = 512ull << 20;
    // Mismatches per pass, by pass number; missing passes are clean.
    std::map<std::size_t, std::uint64_t> mismatches;
    // Returned by each memory pass, after the pass has been recorded and its time spent.
    std::optional<std::string> pass_error;
    // Returned by each burn before any time is spent, so after a failed burn only the caller's own
    // sleep moves the clock.
    std::optional<std::string> burn_error;
};

// Declared ahead because the device keeps a reference to the host. The device members that touch
// the host are defined below, once the host type is complete.
class FakeReintegrationHost;

// The destructor lowers devices_alive but the constructor does not raise it: whoever opens a
// device must add one first, or the count goes negative.
class FakeValidationDevice final : public gpu::ValidationDevice {
public:
    FakeValidationDevice(FakeReintegrationHost& host, FakeDeviceScript script)
        : host_(host), script_(std::move(script)) {}
    ~FakeValidationDevice() override;
    std::uint64_t tested_bytes() const override { return script_.tested_bytes; }
    std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode, std::uint32_t pattern) override;
    std::expected<void, std::string> burn(rt::Clock::duration duration) override;

private:
    // Not owned: the host must outlive the device, whose destructor still writes to it.
    FakeReintegrationHost& host_;
    FakeDeviceScript script_;
    // Passes of this device that ended without pass_error, and the key into mismatches. A reopened
    // device starts again at zero.
    std::size_t passes_ = 0;
};

class FakeReintegrationHost final : public gpu_reintegration::ReintegrationHost {
public:
    using Seconds = std::chrono::duration<double>;

    rt::ManualClock clock;
    // Start of the test's time. It is initialised from clock, so it must stay declared after it.
    const rt::Clock::time_point anchor = clock.now();
    // Guards markers, opens and opened_uuids where the host appends to them; the scripts and
    // passes are used without it.
    std::mutex mutex;

    // Scripts, read at each call.
    std::function<std::expected<std::vector<std::uint32_t>, std::string>(double now_s)> pids = [](double) {
        return std::vector<std::uint32_t>{};
    };
    std::function<std::expected<gpu_reintegration::ThermalReading, std::string>(double now_s)> thermal = [](double) {
        return std::expected<gpu_reintegration::ThermalReading, std::string>(std::unexpected(std::string("no sensor")));
    };
    std::vector<std::optional<gpu::EccCounters>> ecc;          // answers in order, the last one repeated
    std::vector<std::pair<std::uint64_t, std::int64_t>> xids;  // code, at (Unix ms)
    std::function<bool(double now_s)> in_use = [](double) { return false; };
    std::function<std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string>(FakeReintegrationHost&, bool)>
        open = [](FakeReintegrationHost& host,
                  bool) -> std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> {
        // The opener counts the device, to match the decrement in its destructor. A replacement
        // script that returns a device has to do the same.
        ++host.devices_alive;
        return std::make_unique<FakeValidationDevice>(host, FakeDeviceScript{});
    };
    // Called after every sleep, pass and burn, with the time reached.
    std::function<void(double now_s)> on_time = [](double) {};

    // What the run did.
    std::vector<std::pair<std::string, bool>> markers;
    std::vector<double> opens;  // times of open_device calls
    std::vector<std::string> opened_uuids;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> passes;
    // Atomic because the module tests open and close devices on a test thread.
    std::atomic<int> devices_alive{0};

    double now_s() { return std::chrono::duration<double>(clock.now() - anchor).count(); }
    // The one place where the fake moves time. The clock advances before on_time runs, so the
    // callback sees the time reached and can change a script or raise a flag before the run looks
    // again.
    void spend(std::chrono::nanoseconds d) {
        clock.advance(d);
        on_time(now_s());
    }

    std::expected<std::vector<std::uint32_t>, std::string> compute_processes(std::string_view) override {
        return pids(now_s());
    }
    std::expected<gpu_reintegration::ThermalReading, std::string> thermal_sample(std::string_view) override {
        return thermal(now_s());
    }
    std::optional<gpu::EccCounters> ecc_counters(std::string_view) override {
        // With two readings scripted, the first call gets the first and later calls get the
        // second. That is how a test sets a before and an after value.
        if (ecc.empty()) return std::nullopt;
        auto first = ecc.front();
        if (ecc.size() > 1) ecc.erase(ecc.begin());
        return first;
    }
    std::optional<std::string> driver_version() override { return "550.54.15"; }
    std::optional<std::string> boot_id() override { return "boot-1"; }
    // Both ends of the window count. Codes come back in script order with duplicates kept, so
    // removing repeats is left to the caller.
    std::vector<std::uint64_t> xid_codes(std::string_view, std::int64_t from, std::int64_t to) override {
        std::vector<std::uint64_t> out;
        for (const auto& [code, at] : xids)
            if (at >= from && at <= to) out.push_back(code);
        return out;
    }
    bool gpu_in_use(std::string_view) override { return in_use(now_s()); }
    void set_test_marker(std::string_view, std::string_view marker, bool on) override {
        std::lock_guard lock(mutex);
        markers.emplace_back(std::string(marker), on);
    }
    std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> open_device(std::string_view uuid,
                                                                                   bool compute_only) override {
        {
            // The call is recorded before the script answers, so failed opens count too. The lock
            // is dropped before open runs because a script may block there, and a held mutex would
            // then stall set_test_marker.
            std::lock_guard lock(mutex);
            opens.push_back(now_s());
            opened_uuids.emplace_back(uuid);
        }
        return open(*this, compute_only);
    }
    // The process lists in the tests include 100 to stand for the run itself, which must not count
    // as a foreign process.
    std::uint32_t own_pid() override { return 100; }
    std::int64_t wall_clock_ms() override { return clock.unix_millis(); }
    std::chrono::nanoseconds monotonic_now() override { return clock.now() - anchor; }
    void sleep(std::chrono::nanoseconds d) override { spend(d); }
};

inline FakeValidationDevice::~FakeValidationDevice() { --host_.devices_alive; }

inline std::expected<std::uint64_t, std::string> FakeValidationDevice::memory_pass(std::uint32_t mode,
                                                                                   std::uint32_t pattern) {
    // Recorded before the time is spent, so a pass that fails still shows up in passes.
    host_.passes.emplace_back(mode, pattern);
    host_.spend(script_.pass_cost);
    if (script_.pass_error) return std::unexpected(*script_.pass_error);
    // Pass numbers start at zero: with mismatches[1] = 7 the first pass returns 0 and the second
    // returns 7.
    auto it = script_.mismatches.find(passes_++);
    return it == script_.mismatches.end() ? 0 : it->second;
}

inline std::expected<void, std::string> FakeValidationDevice::burn(rt::Clock::duration duration) {
    if (script_.burn_error) return std::unexpected(*script_.burn_error);
    host_.spend(duration);
    return {};
}

// A device open that counts live devices.
inline auto open_with(FakeDeviceScript script) {
    // The script is held by value and copied into each device, so one opener can serve several
    // opens.
    return [script](FakeReintegrationHost& host,
                    bool) -> std::expected<std::unique_ptr<gpu::ValidationDevice>, std::string> {
        ++host.devices_alive;
        return std::make_unique<FakeValidationDevice>(host, script);
    };
}

}  // namespace corvane::test
