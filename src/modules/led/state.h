// The process-wide LED state shared by the LED module of every controller
// session and by the replay at daemon start: the environment it reaches the
// hardware through, the session lock, the active-locate and last-applied
// tables, and the capability report's reported tags, cache and refresh flag.
//
// Lock order: session lock, then the report state, then the tables; the
// worker-state lock is never taken while the tables are held. A poisoned LED
// lock is taken over: the tables hold no invariant a half-finished session can
// break beyond what the next clear or effect repairs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "rgb/catalog.h"
#include "rgb/controller.h"
#include "rgb/i2c.h"
#include "rgb/probe.h"
#include "rt/guarded.h"

namespace corvane::led {

// Opens adapter "i2c-N" as a bus. Blocking.
using AdapterOpener = std::function<rgb::RgbResult<std::unique_ptr<rgb::I2cBus>>(std::uint32_t number)>;

// Where the LED layer meets the hardware, fixed when the state is built.
struct LedEnv {
    std::filesystem::path i2c_devices_dir = rgb::kI2cDevicesDir;
    std::filesystem::path pci_devices_dir = rgb::kPciDevicesDir;
    AdapterOpener open_adapter;
    rgb::PauseFn pause = rgb::sleep_pause_blocking;
};

// The product's environment: the kernel's sysfs and /dev/i2c-N devices.
LedEnv product_led_env();

// A controller together with the bus it sits on; the controller goes first.
struct OpenController {
    std::unique_ptr<rgb::I2cBus> bus;
    std::unique_ptr<rgb::RgbController> controller;

    OpenController() = default;
    OpenController(std::unique_ptr<rgb::I2cBus> b, std::unique_ptr<rgb::RgbController> c)
        : bus(std::move(b)), controller(std::move(c)) {}
    OpenController(OpenController&&) = default;
    OpenController& operator=(OpenController&& other) noexcept {
        controller = std::move(other.controller);
        bus = std::move(other.bus);
        return *this;
    }
    ~OpenController() { controller.reset(); }
    rgb::RgbController* operator->() const { return controller.get(); }
};

// --- capability report records ----------------------------------------------

enum class LedStatus : std::uint8_t {
    Controllable = 0,
    NoPciBusId = 1,
    NoI2cAdapter = 2,
    DeviceNodeUnavailable = 3,
    BoardNotCatalogued = 4,
    ControllerNoAck = 5,
};
std::string_view led_status_text(LedStatus s);  // "controllable", ...
std::string_view led_status_name(LedStatus s);  // "Controllable", ...

struct AnsweringAddress {
    std::uint32_t i2c_bus = 0;
    std::uint8_t address = 0;
    bool expected_here = false;
};

struct LedDebug {
    rgb::PciIds ids;
    std::vector<std::uint32_t> i2c_buses;
    std::vector<std::pair<std::uint32_t, std::string>> unopenable_buses;
    std::vector<AnsweringAddress> answering_addresses;
    std::vector<std::string> catalog_candidates;
};

struct LedCardReport {
    std::string pci_bdf;
    LedStatus status = LedStatus::NoI2cAdapter;
    std::string detail;
    std::optional<std::uint32_t> i2c_bus;
    std::optional<std::string> vendor;
    std::optional<std::string> chip;
    std::optional<rgb::RestoreCapability> restore_capability;
    std::vector<rgb::RgbMode> modes;
    std::optional<rgb::MatchKind> matched_by;
    std::optional<rgb::IdentifiedBy> identified_by;
    std::optional<bool> validated;
    std::optional<LedDebug> debug;
};

// Per-card results in ascending PCI address order.
struct LedReport {
    std::vector<LedCardReport> cards;
};

// --- sessions' tables --------------------------------------------------------

struct ActiveLocate {
    std::optional<rgb::EffectRequest> restore_effect;
    rgb::RgbSnapshot snapshot;
    OpenController controller;
};

struct LedTables {
    std::map<std::uint32_t, ActiveLocate> active_locates;
    std::map<std::uint32_t, rgb::EffectRequest> last_applied;
};

class LedState {
public:
    explicit LedState(LedEnv env) : env_(std::move(env)) {}
    LedState(const LedState&) = delete;
    LedState& operator=(const LedState&) = delete;

    const LedEnv& env() const { return env_; }

    // Held for the whole of every session and every report run.
    rt::Guarded<std::monostate>::Guard lock_session() { return session_.lock_ignoring_poison(); }
    // None while a session or a report run holds the hardware.
    std::optional<rt::Guarded<std::monostate>::Guard> try_lock_session() {
        auto g = session_.try_lock();
        if (g) return std::move(*g);
        if (g.error() == rt::TryLockError::Poisoned) return session_.lock_ignoring_poison();
        return std::nullopt;
    }
    rt::Guarded<LedTables>::Guard lock_tables() { return tables_.lock_ignoring_poison(); }
    // The tags of unsupported cards already filed as error reports.
    rt::Guarded<std::set<std::string>>::Guard lock_report_state() { return reported_.lock_ignoring_poison(); }

    std::optional<LedReport> cached_report() {
        auto g = report_cache_.lock_ignoring_poison();
        return *g;
    }
    void store_report(LedReport report) {
        auto g = report_cache_.lock_ignoring_poison();
        *g = std::move(report);
    }
    // Sets the flag; false when it was already set.
    bool begin_refresh() { return !refreshing_.exchange(true); }
    void end_refresh() { refreshing_.store(false); }
    bool refreshing() const { return refreshing_.load(); }

private:
    LedEnv env_;
    rt::Guarded<std::monostate> session_;
    rt::Guarded<std::set<std::string>> reported_;
    rt::Guarded<LedTables> tables_;
    rt::Guarded<std::optional<LedReport>> report_cache_;
    std::atomic<bool> refreshing_{false};
};

// The process's one LedState over the product environment, created on first
// use and never destroyed.
LedState& led_state();

}  // namespace corvane::led
