/*
 * Implements the GPU interface on NVML, loaded at run time. The factory at the end opens and
 * initialises the library and returns a backend either way: with the library, or with only the
 * failure text that later queries report or turn into nullopt. A query goes through library(),
 * gets a device handle from by_index or by_uuid, then reads NVML entry points through call.
 * Required readings end a sweep at the first error, while optional ones stay unset or at a
 * default. The state that changes after construction is the guarded map of locked clocks and the
 * process-wide secondary handle used for memory queries.
 */
#include "gpu/nvidia_backend.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "gpu/nvml_api.h"
#include "gpu/nvml_library.h"
#include "rt/guarded.h"

namespace corvane::gpu {

namespace {

using namespace corvane::nvml;
using nvml::Library;
using nvml::call;
using nvml::raw_call;
using nvml::return_text;
using nvml::loader_error;
using nvml::c_text;
using nvml::read_text;

// Ceiling for the milliwatt value in set_power_limit, which NVML takes as a 32-bit number.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Copies the fixed-size array into the buffer type c_text takes. Local ids in pci_map and remote
// ids in nvlink_peers both pass through here, so the two are compared in the same form.
std::optional<std::string> bus_id_text(const PciInfo& info) {
    std::array<char, sizeof(info.busId)> buffer{};
    std::memcpy(buffer.data(), info.busId, buffer.size());
    return c_text(buffer);
}

// Unix time, so it can jump when the system clock is adjusted. A clock set before 1970 gives 0
// instead of a negative time.
std::int64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Watts to one decimal: round(milliwatts / 100) / 10, halves away from zero.
double watts_one_decimal(unsigned int milliwatts) { return std::round(milliwatts / 100.0) / 10.0; }

// The marketed memory size nearest to the reported total; a tie keeps the
// smaller size.
double nominal_memory_gb(std::uint64_t total_bytes) {
    // Must stay ascending: together with the strict < below, that is what settles ties downwards.
    // 9.0 is 1 away from both 8 and 10 and stays 8. A card reporting 24,564 MiB gives 24564 / 1024
    // = 23.99 and comes out as 24.
    static constexpr std::array<double, 20> kSizes = {2,  3,  4,  6,  8,  10, 11, 12,  16,  20,
                                                      24, 32, 40, 48, 64, 80, 96, 128, 192, 256};
    const double gib = static_cast<double>(total_bytes >> 20) / 1024.0;
    // Starting from the first size means a total of 0 gives 2; at the other end, totals above 256
    // GiB give 256.
    double best = kSizes.front();
    for (double size : kSizes)
        if (std::abs(size - gib) < std::abs(best - gib)) best = size;
    return best;
}

// The reverse of throttle_reason_bits. It walks the table and not the mask, so names come out in
// table order: 0x18 gives "sync_boost" (0x10) before "hw_slowdown" (0x8). Bits without a table
// entry are dropped.
std::vector<std::string> throttle_names(unsigned long long mask) {
    std::vector<std::string> names;
    for (const auto& entry : kThrottleReasons)
        if (mask & entry.bit) names.emplace_back(entry.name);
    return names;
}

// A process reporting more compute processes than this is not believed: the
// retry buffer would otherwise be sized by whatever count the driver wrote.
constexpr unsigned int kMaxComputeProcesses = 1u << 16;

// The process-wide second view of the library used for memory queries.
struct SecondaryHandle {
    // Once stored, this handle is not passed to dlclose, so the function pointer next to it stays
    // valid until the process ends.
    void* handle = nullptr;
    fn::nvmlDeviceGetMemoryInfo_v2* memory = nullptr;
};

// Searches once per process; concurrent first callers wait in call_once and then read the same
// result. The names given on the first call decide for good, so a backend built later with other
// names still gets that result. Null means there is no usable second library and memory() must use
// the main one. The caller does not own the pointer.
const SecondaryHandle* secondary_handle(const std::vector<std::string>& names) {
    static std::once_flag once;
    static std::optional<SecondaryHandle> secondary;
    std::call_once(once, [&names] {
        for (const auto& name : names) {
            // RTLD_NOW resolves symbols while opening, so a library with an unresolved one fails
            // here and the next name gets its turn. RTLD_LOCAL keeps its symbols from being used
            // to resolve those of libraries loaded later.
            void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) continue;
            // The first library that opens decides, usable or not.
            auto* init = reinterpret_cast<fn::nvmlInit_v2*>(::dlsym(handle, "nvmlInit_v2"));
            auto* memory =
                reinterpret_cast<fn::nvmlDeviceGetMemoryInfo_v2*>(::dlsym(handle, "nvmlDeviceGetMemoryInfo_v2"));
            // The null tests must come before init is called. With init last, the branch that
            // closes the library is reached only when init did not run or did not succeed, so no
            // shutdown is owed there.
            if (init && memory && init() == NVML_SUCCESS) {
                secondary = SecondaryHandle{handle, memory};
            } else {
                ::dlclose(handle);
            }
            return;
        }
    });
    return secondary ? &*secondary : nullptr;
}

using LockedClocks = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;
using PciMap = std::map<std::string, std::uint32_t>;

// Byte counts as NVML gives them. sample() and details() turn them into MiB, gpu_inventory() into
// GiB.
struct Memory {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
};

// The library pointer, the failure text and the secondary names are const after construction, so
// methods read them without a lock. The setters are const as well, as the interface demands, which
// is why the map they update is mutable and guarded.
class NvidiaGpuBackend final : public GpuBackend {
public:
    // Expects either a library on which nvmlInit_v2 has already succeeded, or null together with
    // the failure text. The destructor depends on this, because it shuts down whatever library it
    // holds.
    NvidiaGpuBackend(std::unique_ptr<Library> library, std::optional<std::string> init_failure,
                     std::vector<std::string> secondary_names)
        : init_failure_(std::move(init_failure)),
          library_(std::move(library)),
          secondary_names_(std::move(secondary_names)) {}

    ~NvidiaGpuBackend() override {
        // Balances the factory's nvmlInit_v2. The Library object is a member and is destroyed only
        // after this body, so it still exists during the call. The secondary handle belongs to the
        // process and is left alone.
        if (library_ && library_->nvmlShutdown.fn) library_->nvmlShutdown.fn();
    }

    std::string_view name() const override { return "nvidia"; }

    std::expected<std::uint32_t, std::string> gpu_count() const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        return count(**lib);
    }

    std::optional<std::string> gpu_driver_version() const override {
        auto lib = library();
        if (!lib) return std::nullopt;
        return driver_version(**lib);
    }

    // A device whose handle or memory size cannot be read fails the whole inventory. The other
    // readings are optional and leave their field unset, or at a fallback text for the name.
    std::expected<std::vector<GpuInventoryEntry>, std::string> gpu_inventory() const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        const Library& l = **lib;
        auto n = count(l);
        if (!n) return std::unexpected(n.error());
        // Built before the loop because a peer may have a higher index than the device being read:
        // if GPU 0 links to GPU 3, the bus id of 3 is needed on the first pass.
        const PciMap pci = pci_map(l, *n);
        std::vector<GpuInventoryEntry> out;
        for (std::uint32_t i = 0; i < *n; ++i) {
            auto device = by_index(l, i);
            if (!device) return std::unexpected(device.error());
            auto mem = memory(l, *device);
            if (!mem) return std::unexpected(mem.error());
            GpuInventoryEntry e;
            e.index = i;
            e.pci_bus_id = bus_id(l, *device);
            unsigned int max_sm = 0;
            if (call(l.nvmlDeviceGetMaxClockInfo, *device, NVML_CLOCK_SM, &max_sm)) e.clock_max_mhz = max_sm;
            e.compute_capability = compute_capability(l, *device);
            unsigned int min_mw = 0, max_mw = 0;
            if (call(l.nvmlDeviceGetPowerManagementLimitConstraints, *device, &min_mw, &max_mw))
                e.power_max_limit_w = watts_one_decimal(max_mw);
            e.gpu_uuid = read_text<NVML_DEVICE_UUID_V2_BUFFER_SIZE>(l.nvmlDeviceGetUUID, *device);
            unsigned int is_mig = 0;
            // A failed query counts as not MIG, so gpu_uuid_kind is filled in either way.
            const bool mig = call(l.nvmlDeviceIsMigDeviceHandle, *device, &is_mig).has_value() && is_mig != 0;
            e.gpu_uuid_kind = mig ? "mig" : "physical";
            if (mig) {
                Device parent = nullptr;
                // If the parent handle or its UUID cannot be read, the instance is still listed,
                // just without a parent.
                if (call(l.nvmlDeviceGetDeviceHandleFromMigDeviceHandle, *device, &parent))
                    e.parent_gpu_uuid = read_text<NVML_DEVICE_UUID_V2_BUFFER_SIZE>(l.nvmlDeviceGetUUID, parent);
            }
            e.name = name_of(l, *device);
            // Bytes to GiB with one decimal: 25,757,220,864 / 2^30 = 23.988, times 10 rounds to
            // 240, which gives 24.0. nominal_memory_gb is not used here, so this is the reported
            // size and not the marketed one.
            e.vram_gb = std::round(static_cast<double>(mem->total) / 1073741824.0 * 10.0) / 10.0;
            e.nvlink_peers = nvlink_peers(l, *device, i, pci);
            e.vendor = "nvidia";
            out.push_back(std::move(e));
        }
        return out;
    }

    // Stricter than details(): utilization, temperature and power are required too, so one
    // unreadable value on one GPU fails the sweep instead of showing up as 0. Only the SM clock
    // and the name may be missing. The ours flag and the throttle fields are not set here and keep
    // their defaults.
    std::expected<std::vector<GpuSample>, std::string> sample() const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        const Library& l = **lib;
        auto n = count(l);
        if (!n) return std::unexpected(n.error());
        std::vector<GpuSample> out;
        for (std::uint32_t i = 0; i < *n; ++i) {
            auto device = by_index(l, i);
            if (!device) return std::unexpected(device.error());
            auto mem = memory(l, *device);
            if (!mem) return std::unexpected(mem.error());
            Utilization util{};
            if (auto r = call(l.nvmlDeviceGetUtilizationRates, *device, &util); !r) return std::unexpected(r.error());
            unsigned int temperature = 0;
            if (auto r = call(l.nvmlDeviceGetTemperature, *device, NVML_TEMPERATURE_GPU, &temperature); !r)
                return std::unexpected(r.error());
            unsigned int usage = 0;
            if (auto r = call(l.nvmlDeviceGetPowerUsage, *device, &usage); !r) return std::unexpected(r.error());
            auto limit = power_limit(l, *device);
            if (!limit) return std::unexpected(limit.error());
            GpuSample s;
            s.index = i;
            // Whole MiB. Each field drops its own remainder, so used plus free need not add up to
            // total.
            s.vram_total = mem->total >> 20;
            s.vram_used = mem->used >> 20;
            s.vram_free = mem->free >> 20;
            s.utilization = util.gpu;
            s.utilization_memory = util.memory;
            s.temperature = temperature;
            // Keeps the full milliwatt resolution, where details() rounds: 123,456 mW is 123.456
            // here and 123.5 there.
            s.power_draw = usage / 1000.0;
            s.power_limit = *limit / 1000.0;
            unsigned int sm = 0;
            if (call(l.nvmlDeviceGetClockInfo, *device, NVML_CLOCK_SM, &sm)) s.clock_sm_mhz = sm;
            s.name = name_of(l, *device);
            out.push_back(std::move(s));
        }
        return out;
    }

    std::expected<std::vector<GpuThrottleState>, std::string> throttle_states(
        std::span<const std::uint32_t> indices) const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        const Library& l = **lib;
        // Read once, so that all entries of one sweep carry the same time however long the driver
        // calls take.
        const std::int64_t now = wall_clock_ms();
        std::vector<GpuThrottleState> out;
        for (std::uint32_t index : indices) {
            // One index without a device fails the whole request. A successful result therefore
            // has exactly one entry for each requested index, repeated ones included.
            auto device = by_index(l, index);
            if (!device) return std::unexpected(device.error());
            GpuThrottleState state;
            state.index = index;
            state.sampled_at_ms = now;
            unsigned long long mask = 0;
            // An empty list can mean no named reason or an unreadable mask. thermal_sample()
            // returns the mask as an optional, where the two can be told apart.
            if (call(l.nvmlDeviceGetCurrentClocksThrottleReasons, *device, &mask)) state.reasons = throttle_names(mask);
            unsigned int sm = 0;
            if (call(l.nvmlDeviceGetClockInfo, *device, NVML_CLOCK_SM, &sm)) state.clock_sm_mhz = sm;
            out.push_back(std::move(state));
        }
        return out;
    }

    std::expected<std::vector<GpuHealthSample>, std::string> health(
        std::span<const std::uint32_t> indices) const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        const Library& l = **lib;
        const std::int64_t now = wall_clock_ms();
        std::vector<GpuHealthSample> out;
        for (std::uint32_t index : indices) {
            auto device = by_index(l, index);
            if (!device) return std::unexpected(device.error());
            GpuHealthSample h;
            h.gpu_index = index;
            h.sampled_at = now;
            // Shared by both ECC queries but copied only after a call succeeds, so a failed second
            // query does not pass on the first one's count.
            unsigned long long count = 0;
            if (call(l.nvmlDeviceGetTotalEccErrors, *device, NVML_MEMORY_ERROR_TYPE_CORRECTED, NVML_AGGREGATE_ECC,
                     &count))
                h.ecc_corrected_aggregate = count;
            if (call(l.nvmlDeviceGetTotalEccErrors, *device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_AGGREGATE_ECC,
                     &count))
                h.ecc_uncorrected_aggregate = count;
            h.retired_pages_single_bit =
                retired_pages(l, *device, NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS);
            h.retired_pages_double_bit = retired_pages(l, *device, NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR);
            // Starts at a value that is neither disabled (0) nor enabled (1). If the driver leaves
            // it alone or writes some other state, the field stays unknown.
            EnableState pending = 2;
            if (call(l.nvmlDeviceGetRetiredPagesPendingStatus, *device, &pending) && pending <= 1)
                h.retired_pages_pending = pending == 1;
            unsigned int replay = 0;
            if (call(l.nvmlDeviceGetPcieReplayCounter, *device, &replay)) h.pcie_replay_counter = replay;
            out.push_back(h);
        }
        return out;
    }

    // Asks NVML twice: first without a buffer to learn how many processes there are, then with a
    // buffer that has room to spare.
    std::expected<std::vector<std::uint32_t>, std::string> compute_pids(std::string_view gpu_uuid) const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        const Library& l = **lib;
        auto device = by_uuid(l, gpu_uuid);
        if (!device) return std::unexpected(device.error());

        unsigned int count = 0;
        // raw_call hands back the return code itself, which is needed because INSUFFICIENT_SIZE is
        // the normal answer when processes exist. SUCCESS with no buffer means there is nothing to
        // list.
        auto first =
            raw_call(l.nvmlDeviceGetComputeRunningProcesses_v3, *device, &count, static_cast<ProcessInfo*>(nullptr));
        if (!first) return std::unexpected(first.error());
        if (*first == NVML_SUCCESS) return std::vector<std::uint32_t>{};
        if (*first != NVML_ERROR_INSUFFICIENT_SIZE) return std::unexpected(return_text(*first));
        if (count == 0) return std::vector<std::uint32_t>{};
        if (count > kMaxComputeProcesses)
            return std::unexpected(fmt::format("NVML reported an implausible {} compute processes", count));

        // Room for the widest entry any driver release writes, read in the
        // documented 24-byte layout: see nvml_api.h.
        const unsigned int offered = count + 5;
        // The 64-bit element type gives the storage the 8-byte alignment that entries with 64-bit
        // fields need.
        std::vector<std::uint64_t> buffer(offered * kProcessInfoMaxStride / sizeof(std::uint64_t));
        // Goes in as the capacity in entries and comes back as the number written, so it has to be
        // set again after the first call used its own counter.
        unsigned int filled = offered;
        if (auto r = call(l.nvmlDeviceGetComputeRunningProcesses_v3, *device, &filled,
                          reinterpret_cast<ProcessInfo*>(buffer.data()));
            !r)
            return std::unexpected(r.error());
        // Limits the driver's number to what was offered, so the loop below stays inside the
        // buffer.
        filled = std::min(filled, offered);
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        std::vector<std::uint32_t> pids;
        pids.reserve(filled);
        for (unsigned int i = 0; i < filled; ++i) {
            ProcessInfo entry;
            // Copying the bytes avoids reading the 64-bit storage through a ProcessInfo pointer.
            // With 24-byte entries the third one (i = 2) starts at byte 48.
            std::memcpy(&entry, bytes + static_cast<std::size_t>(i) * sizeof(ProcessInfo), sizeof(entry));
            pids.push_back(entry.pid);
        }
        return pids;
    }

    // GPU temperature and power are required and fail the call. Memory temperature and the
    // throttle mask are optional: memory_temp_known says whether memory_temp_c is a reading or
    // just its default of 0.
    std::expected<GpuThermalSample, std::string> thermal_sample(std::string_view gpu_uuid) const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        const Library& l = **lib;
        auto device = by_uuid(l, gpu_uuid);
        if (!device) return std::unexpected(device.error());
        GpuThermalSample t;
        unsigned int temperature = 0;
        if (auto r = call(l.nvmlDeviceGetTemperature, *device, NVML_TEMPERATURE_GPU, &temperature); !r)
            return std::unexpected(r.error());
        t.gpu_temp_c = temperature;
        if (auto memory_temp = memory_temperature(l, *device)) {
            t.memory_temp_known = true;
            t.memory_temp_c = *memory_temp;
        }
        unsigned int usage = 0;
        if (auto r = call(l.nvmlDeviceGetPowerUsage, *device, &usage); !r) return std::unexpected(r.error());
        t.power_w = usage / 1000.0;
        unsigned long long mask = 0;
        if (call(l.nvmlDeviceGetCurrentClocksThrottleReasons, *device, &mask)) t.throttle_mask = mask;
        return t;
    }

    // The device count, each handle and each memory reading have no fallback, so a failure in one
    // of them still ends the sweep without a partial list.
    std::expected<std::vector<GpuDetail>, std::string> details() const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        const Library& l = **lib;
        auto n = count(l);
        if (!n) return std::unexpected(n.error());
        const PciMap pci = pci_map(l, *n);
        std::vector<GpuDetail> out;
        for (std::uint32_t i = 0; i < *n; ++i) {
            auto device = by_index(l, i);
            if (!device) return std::unexpected(device.error());
            auto mem = memory(l, *device);
            if (!mem) return std::unexpected(mem.error());
            GpuDetail d;
            d.index = i;
            d.name = name_of(l, *device);
            d.pci_bus_id = bus_id(l, *device).value_or("");
            d.serial = read_text<NVML_DEVICE_SERIAL_BUFFER_SIZE>(l.nvmlDeviceGetSerial, *device).value_or("");
            d.vram_total = mem->total >> 20;
            d.vram_used = mem->used >> 20;
            d.vram_free = mem->free >> 20;
            d.vram_physical_gb = nominal_memory_gb(mem->total);
            Utilization util{};
            if (call(l.nvmlDeviceGetUtilizationRates, *device, &util)) d.utilization = util.gpu;
            // Used for temperature and then for power; each is copied only after its own call
            // succeeded, so a failure leaves the default 0 and not the previous reading.
            unsigned int value = 0;
            if (call(l.nvmlDeviceGetTemperature, *device, NVML_TEMPERATURE_GPU, &value)) d.temperature = value;
            if (call(l.nvmlDeviceGetPowerUsage, *device, &value)) d.power_draw = watts_one_decimal(value);
            if (auto limit = power_limit(l, *device)) d.power_limit = watts_one_decimal(*limit);
            unsigned int min_mw = 0, max_mw = 0;
            if (call(l.nvmlDeviceGetPowerManagementLimitConstraints, *device, &min_mw, &max_mw)) {
                d.power_max_limit = watts_one_decimal(max_mw);
                d.power_min_limit = watts_one_decimal(min_mw);
            }
            d.clock_graphics_mhz = clock(l.nvmlDeviceGetClockInfo, *device, NVML_CLOCK_GRAPHICS);
            d.clock_graphics_max_mhz = clock(l.nvmlDeviceGetMaxClockInfo, *device, NVML_CLOCK_GRAPHICS);
            d.clock_memory_mhz = clock(l.nvmlDeviceGetClockInfo, *device, NVML_CLOCK_MEM);
            d.clock_memory_max_mhz = clock(l.nvmlDeviceGetMaxClockInfo, *device, NVML_CLOCK_MEM);
            d.compute_capability = compute_capability(l, *device).value_or("");
            d.pcie_gen = decimal(l.nvmlDeviceGetCurrPcieLinkGeneration, *device);
            d.pcie_gen_max = decimal(l.nvmlDeviceGetMaxPcieLinkGeneration, *device);
            d.pcie_width = decimal(l.nvmlDeviceGetCurrPcieLinkWidth, *device);
            d.pcie_width_max = decimal(l.nvmlDeviceGetMaxPcieLinkWidth, *device);
            unsigned int fan = 0;
            // Fan 0 stands for the whole card. Where NVML has no fan to report, as with passive
            // cooling, the speed stays unset.
            if (call(l.nvmlDeviceGetFanSpeed_v2, *device, 0u, &fan)) d.fan_speed = fan;
            d.interconnect_peers = nvlink_peers(l, *device, i, pci);
            out.push_back(std::move(d));
        }
        return out;
    }

    // Only a missing library or device gives nullopt. A later failure leaves that one field at 0,
    // empty or unset and the rest is still returned.
    std::optional<GpuPowerInfo> power_info(std::uint32_t index) const override {
        auto lib = library();
        if (!lib) return std::nullopt;
        const Library& l = **lib;
        auto device = by_index(l, index);
        if (!device) return std::nullopt;
        GpuPowerInfo info;
        if (auto limit = power_limit(l, *device)) info.power_limit_w = watts_one_decimal(*limit);
        unsigned int min_mw = 0, max_mw = 0;
        if (call(l.nvmlDeviceGetPowerManagementLimitConstraints, *device, &min_mw, &max_mw))
            info.power_max_limit_w = watts_one_decimal(max_mw);
        info.driver_version = driver_version(l).value_or("");
        unsigned int app = 0;
        // An application clock reported by the driver wins. Otherwise the range last locked
        // through this backend is used, but only if it pins a single nonzero clock: {1500, 1500}
        // gives 1500, while {600, 1500} leaves the field unset. Locks set by other programs are
        // not in the map. If the map cannot be locked, the field stays unset too.
        if (call(l.nvmlDeviceGetApplicationsClock, *device, NVML_CLOCK_GRAPHICS, &app)) {
            info.pinned_clock_mhz = app;
        } else if (auto map = locked_clocks_.lock()) {
            auto it = (*map)->find(index);
            if (it != (*map)->end() && it->second.first != 0 && it->second.first == it->second.second)
                info.pinned_clock_mhz = it->second.first;
        }
        if (call(l.nvmlDeviceGetApplicationsClock, *device, NVML_CLOCK_MEM, &app)) info.memory_app_clock_mhz = app;
        info.graphics_max_clock_mhz = clock(l.nvmlDeviceGetMaxClockInfo, *device, NVML_CLOCK_GRAPHICS);
        const auto n = count(l);
        // Without a count the map is empty, nvlink_peers finds nobody and has_nvlink is false. A
        // link counts only if its far end is another GPU that NVML lists on this node.
        const PciMap pci = n ? pci_map(l, *n) : PciMap{};
        info.has_nvlink = !nvlink_peers(l, *device, index, pci).empty();
        return info;
    }

    std::optional<PcieLink> pcie_link(std::uint32_t index) const override {
        auto lib = library();
        if (!lib) return std::nullopt;
        const Library& l = **lib;
        auto device = by_index(l, index);
        if (!device) return std::nullopt;
        PcieLink link;
        // Both numbers or nothing: if either read fails, no half-filled link is returned.
        if (!call(l.nvmlDeviceGetCurrPcieLinkGeneration, *device, &link.generation)) return std::nullopt;
        if (!call(l.nvmlDeviceGetCurrPcieLinkWidth, *device, &link.width)) return std::nullopt;
        return link;
    }

    std::expected<void, std::string> set_persistence_mode(std::uint32_t index, std::uint32_t mode) const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        auto device = by_index(**lib, index);
        if (!device) return std::unexpected(device.error());
        // The driver's answer is the result; the mode is neither remembered nor read back, unlike
        // the power limit.
        return call((*lib)->nvmlDeviceSetPersistenceMode, *device, mode);
    }

    std::expected<void, std::string> set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                       std::uint32_t max_mhz) const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        auto device = by_index(**lib, index);
        if (!device) return std::unexpected(device.error());
        // The driver call comes first, so a refused write leaves the map with the earlier range,
        // which power_info() may still report.
        if (auto r = call((*lib)->nvmlDeviceSetGpuLockedClocks, *device, min_mhz, max_mhz); !r) return r;
        // The write took; a poisoned map only loses the record of it.
        if (auto map = locked_clocks_.lock()) (**map)[index] = {min_mhz, max_mhz};
        return {};
    }

    std::expected<void, std::string> reset_locked_clocks(std::uint32_t index) const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        auto device = by_index(**lib, index);
        if (!device) return std::unexpected(device.error());
        if (auto r = call((*lib)->nvmlDeviceResetGpuLockedClocks, *device); !r) return r;
        // Removed only after the driver accepted the reset; otherwise power_info() would forget a
        // lock that is still in force. Erasing an index that was never locked does nothing.
        if (auto map = locked_clocks_.lock()) (*map)->erase(index);
        return {};
    }

    std::expected<void, std::string> set_power_limit(std::uint32_t index, std::uint32_t watts) const override {
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        const Library& l = **lib;
        auto device = by_index(l, index);
        if (!device) return std::unexpected(device.error());
        // Widened to 64 bits before multiplying: in 32 bits, 4,294,968 W would wrap around to a
        // limit of 704 mW. Products that do not fit are clamped to the 32-bit maximum and left to
        // the driver to accept or refuse.
        const std::uint64_t product = static_cast<std::uint64_t>(watts) * 1000u;
        const auto milliwatts = static_cast<unsigned int>(std::min<std::uint64_t>(product, kU32Max));
        if (auto r = call(l.nvmlDeviceSetPowerManagementLimit, *device, milliwatts); !r) return r;
        unsigned int read_back = 0;
        // The enforced limit is asked first because it is what the card really applies. The
        // configured limit is the fallback, and if neither can be read the caller gets an error
        // although the write went through.
        if (!call(l.nvmlDeviceGetEnforcedPowerLimit, *device, &read_back)) {
            if (auto r = call(l.nvmlDeviceGetPowerManagementLimit, *device, &read_back); !r)
                return std::unexpected(
                    fmt::format("write accepted but the limit could not be read back: {}", r.error()));
        }
        // Compared in whole watts, and a difference of up to 2 passes. For a request of 300 W, a
        // read-back of 297,600 mW rounds to 298 and is accepted; 297,400 mW rounds to 297, is 3
        // off and is reported. Signed types keep the subtraction from wrapping when the card
        // enforces less than requested.
        const auto enforced = static_cast<std::int64_t>(std::round(read_back / 1000.0));
        const std::int64_t requested = watts;
        if (std::abs(enforced - requested) >= 3)
            return std::unexpected(
                fmt::format("write accepted but the card enforces {} W, not {} W", enforced, requested));
        return {};
    }

private:
    // Every public method except name() starts here. The pointer stays owned by the backend, so it
    // must not outlive it. The generic text appears only if the backend was built with neither a
    // library nor a failure text.
    std::expected<const Library*, std::string> library() const {
        if (library_) return library_.get();
        return std::unexpected(init_failure_.value_or("NVML unavailable"));
    }

    static std::expected<std::uint32_t, std::string> count(const Library& l) {
        unsigned int n = 0;
        // The prefix shows that a sweep stopped at the count and not at one of the devices.
        if (auto r = call(l.nvmlDeviceGetCount_v2, &n); !r)
            return std::unexpected(fmt::format("NVML device_count failed: {}", r.error()));
        return n;
    }

    // Handles are looked up again for each query and not kept in the backend, so an index is
    // resolved by the driver at the time of the call.
    static std::expected<Device, std::string> by_index(const Library& l, std::uint32_t index) {
        Device device = nullptr;
        if (auto r = call(l.nvmlDeviceGetHandleByIndex_v2, index, &device); !r) return std::unexpected(r.error());
        return device;
    }

    static std::expected<Device, std::string> by_uuid(const Library& l, std::string_view uuid) {
        // The library reads up to the first NUL, which would name another GPU.
        if (uuid.find('\0') != std::string_view::npos) return std::unexpected("GPU UUID contains a NUL character");
        // NVML wants a NUL-terminated string, which a string_view does not promise; the copy adds
        // the terminator.
        const std::string text(uuid);
        Device device = nullptr;
        if (auto r = call(l.nvmlDeviceGetHandleByUUID, text.c_str(), &device); !r) return std::unexpected(r.error());
        return device;
    }

    static std::optional<std::string> driver_version(const Library& l) {
        std::array<char, NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE> buffer{};
        if (!call(l.nvmlSystemGetDriverVersion, buffer.data(), static_cast<unsigned int>(buffer.size())))
            return std::nullopt;
        return c_text(buffer);
    }

    static std::string name_of(const Library& l, Device device) {
        return read_text<NVML_DEVICE_NAME_V2_BUFFER_SIZE>(l.nvmlDeviceGetName, device).value_or("NVIDIA GPU");
    }

    static std::optional<std::string> bus_id(const Library& l, Device device) {
        PciInfo info{};
        if (!call(l.nvmlDeviceGetPciInfo_v3, device, &info)) return std::nullopt;
        return bus_id_text(info);
    }

    static std::optional<std::string> compute_capability(const Library& l, Device device) {
        int major = 0, minor = 0;
        if (!call(l.nvmlDeviceGetCudaComputeCapability, device, &major, &minor)) return std::nullopt;
        return fmt::format("{}.{}", major, minor);
    }

    // Enforced limit, else the management limit, in milliwatts.
    static std::expected<unsigned int, std::string> power_limit(const Library& l, Device device) {
        unsigned int limit = 0;
        if (call(l.nvmlDeviceGetEnforcedPowerLimit, device, &limit)) return limit;
        // When both queries fail, the error of this second one is returned and the first is
        // dropped.
        if (auto r = call(l.nvmlDeviceGetPowerManagementLimit, device, &limit); !r) return std::unexpected(r.error());
        return limit;
    }

    // The entry point selects the current or the maximum clock, since both take the same
    // arguments, and type selects the clock domain. A failed read gives 0 MHz.
    template <class F>
    static std::uint32_t clock(const Entry<F>& entry, Device device, ClockType type) {
        unsigned int mhz = 0;
        return call(entry, device, type, &mhz) ? mhz : 0;
    }

    // Text instead of a number, so that a failed read can be empty and differ from a real "0".
    template <class F>
    static std::string decimal(const Entry<F>& entry, Device device) {
        unsigned int value = 0;
        return call(entry, device, &value) ? std::to_string(value) : std::string();
    }

    static std::optional<std::uint64_t> retired_pages(const Library& l, Device device, PageRetirementCause cause) {
        // A count of 0 asks for the number of pages only; a driver that has
        // pages to report says so with INSUFFICIENT_SIZE and the count.
        unsigned int pages = 0;
        auto r = raw_call(l.nvmlDeviceGetRetiredPages_v2, device, cause, &pages,
                          static_cast<unsigned long long*>(nullptr), static_cast<unsigned long long*>(nullptr));
        // Both accepted codes leave the count in pages. Another code, or an error from raw_call
        // itself, gives unknown instead of 0, so a failed read does not look like a card with no
        // retired pages.
        if (!r || (*r != NVML_SUCCESS && *r != NVML_ERROR_INSUFFICIENT_SIZE)) return std::nullopt;
        return pages;
    }

    static std::optional<double> memory_temperature(const Library& l, Device device) {
        FieldValue field{};
        field.fieldId = NVML_FI_DEV_MEMORY_TEMP;
        if (!call(l.nvmlDeviceGetFieldValues, device, 1, &field)) return std::nullopt;
        // Success of the call covers the request as a whole; each field has its own status, and
        // the value may be read only if that one is good too.
        if (field.nvmlReturn != NVML_SUCCESS) return std::nullopt;
        double value = 0.0;
        // valueType names the union member the driver filled in. Reading a different one would
        // misinterpret the bytes, so a type not listed here counts as unknown.
        switch (field.valueType) {
            case NVML_VALUE_TYPE_DOUBLE: value = field.value.dVal; break;
            case NVML_VALUE_TYPE_UNSIGNED_INT: value = field.value.uiVal; break;
            case NVML_VALUE_TYPE_UNSIGNED_LONG: value = static_cast<double>(field.value.ulVal); break;
            case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG: value = static_cast<double>(field.value.ullVal); break;
            case NVML_VALUE_TYPE_SIGNED_LONG_LONG: value = static_cast<double>(field.value.sllVal); break;
            default: return std::nullopt;
        }
        // Zero and negative values count as no reading. Writing the test as a negated > makes it
        // catch NaN as well.
        if (!(value > 0.0)) return std::nullopt;
        return value;
    }

    // Prefers the secondary library and falls back to the main one when there is none or its query
    // fails. Only a failure of the main library reaches the caller as an error.
    std::expected<Memory, std::string> memory(const Library& l, Device device) const {
        Memory_v2 raw{};
        // NVML reads this field to learn which struct layout the caller uses, so it must be set
        // before the call.
        raw.version = nvmlMemory_v2;
        if (const auto* secondary = secondary_handle(secondary_names_)) {
            if (secondary->memory(device, &raw) == NVML_SUCCESS) return Memory{raw.total, raw.used, raw.free};
            // The failed call may have written part of the struct. Clearing it also clears the
            // version, which therefore has to be set again.
            raw = Memory_v2{};
            raw.version = nvmlMemory_v2;
        }
        if (auto r = call(l.nvmlDeviceGetMemoryInfo_v2, device, &raw); !r) return std::unexpected(r.error());
        return Memory{raw.total, raw.used, raw.free};
    }

    // Links bus-id text to device index. Devices without a handle or a readable id are skipped, so
    // links to them find no peer. If two devices report the same id, emplace keeps the lower
    // index.
    static PciMap pci_map(const Library& l, std::uint32_t count) {
        PciMap map;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto device = by_index(l, i);
            if (!device) continue;
            if (auto id = bus_id(l, *device)) map.emplace(std::move(*id), i);
        }
        return map;
    }

    // Finds the GPUs at the far end of this device's links by looking up their PCI ids in the map.
    // The result is sorted, holds no duplicates and leaves out the device itself: links to 3, 1
    // and 3 give {1, 3}.
    static std::vector<std::uint32_t> nvlink_peers(const Library& l, Device device, std::uint32_t self,
                                                   const PciMap& pci) {
        std::vector<std::uint32_t> peers;
        for (unsigned int link = 0; link < NVML_NVLINK_MAX_LINKS; ++link) {
            EnableState state = 0;
            // A failed state read is taken as the end of the links and stops the walk. A disabled
            // link is only skipped, because a later one may still be up.
            if (!call(l.nvmlDeviceGetNvLinkState, device, link, &state)) break;
            if (state == NVML_FEATURE_DISABLED) continue;
            if (state != NVML_FEATURE_ENABLED) break;
            PciInfo remote{};
            if (!call(l.nvmlDeviceGetNvLinkRemotePciInfo_v2, device, link, &remote)) continue;
            auto id = bus_id_text(remote);
            if (!id) continue;
            auto it = pci.find(*id);
            // A far end that is not in the map, such as a switch, has no GPU index to report.
            if (it == pci.end() || it->second == self) continue;
            if (std::find(peers.begin(), peers.end(), it->second) != peers.end()) continue;
            peers.push_back(it->second);
        }
        std::sort(peers.begin(), peers.end());
        return peers;
    }

    const std::optional<std::string> init_failure_;
    // Stays null for the backend's whole life if loading failed; no query tries to load it again.
    const std::unique_ptr<Library> library_;
    // GPU index → (minimum MHz, maximum MHz) last locked through this backend.
    mutable rt::Guarded<LockedClocks> locked_clocks_;
    // Candidates for secondary_handle(), tried in this order.
    const std::vector<std::string> secondary_names_;
};

}  // namespace

// Returns a backend even when NVML cannot be loaded or initialised, so callers need no null check
// and learn the reason from the queries themselves.
std::shared_ptr<const GpuBackend> make_nvidia_gpu_backend_blocking(const NvidiaLibraryNames& names) {
    auto opened = nvml::open_library_blocking(names.library);
    if (!opened) {
        auto failure = fmt::format("NVML init failed: {}", opened.error());
        return std::make_shared<NvidiaGpuBackend>(nullptr, std::move(failure), names.secondary);
    }
    auto library = std::move(*opened);
    // Has to succeed before other NVML calls can work. On failure the library goes out of scope
    // here and the backend gets null, so its destructor sends no nvmlShutdown for an init that
    // failed.
    if (auto r = call(library->nvmlInit_v2); !r) {
        auto failure = fmt::format("NVML init failed: {}", r.error());
        return std::make_shared<NvidiaGpuBackend>(nullptr, std::move(failure), names.secondary);
    }
    return std::make_shared<NvidiaGpuBackend>(std::move(library), std::nullopt, names.secondary);
}

}  // namespace corvane::gpu
