// Loading the CUDA driver at run time and turning its results into error
// texts. Two tables share the loader: the bandwidth probe's, opened and closed
// per run, and the validation table of the torture test and burn-in, loaded
// once per process and kept (with the library) until the process ends.
//
// A node without the driver library (a container without the "compute"
// capability) gets the open error from every user and runs everything else.
#pragma once

#include <cstring>
#include <expected>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/cuda_api.h"

namespace corvane::cuda {

inline constexpr std::string_view kDriverLibrary = "libcuda.so.1";

// One dlopen handle (RTLD_LAZY | RTLD_LOCAL), closed when destroyed.
class DriverLibrary {
public:
    // Error: "CUDA driver library (libcuda.so.1) not available: {} — ..." with
    // the loader's text.
    static std::expected<DriverLibrary, std::string> open(const std::string& path);

    DriverLibrary(DriverLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    DriverLibrary& operator=(DriverLibrary&& other) noexcept;
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;
    ~DriverLibrary();

    // The address of an exported entry point, or "libcuda missing {}: {}".
    // A symbol that resolves to a null address (an IFUNC whose resolver found
    // nothing) is missing too: calling it would crash the worker.
    std::expected<void*, std::string> resolve(const char* name) const;

    template <typename Fn>
    std::expected<void, std::string> bind(Fn& slot, const char* name) const {
        auto address = resolve(name);
        if (!address) return std::unexpected(std::move(address.error()));
        slot = reinterpret_cast<Fn>(*address);
        return {};
    }

private:
    explicit DriverLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// "{} failed (CUresult {})", or with the driver's text for the result when
// `error_string` is present and answers one: "{} failed (CUresult {}: {})".
std::expected<void, std::string> cu_check(std::string_view operation, CUresult result,
                                          cuGetErrorString_t error_string = nullptr);

// The probe's table: one run, one thread, closed at the end of the run.
struct CudaProbeApi {
    // Blocking: loads the driver library.
    static std::expected<CudaProbeApi, std::string> open(const std::string& path = std::string(kDriverLibrary));

    DriverLibrary library;
    cuInit_t init = nullptr;
    cuDeviceGetCount_t device_get_count = nullptr;
    cuDeviceGet_t device_get = nullptr;
    cuDeviceGetPCIBusId_t device_get_pci_bus_id = nullptr;
    cuDevicePrimaryCtxRetain_t primary_ctx_retain = nullptr;
    cuDevicePrimaryCtxRelease_t primary_ctx_release = nullptr;
    cuCtxSetCurrent_t ctx_set_current = nullptr;
    cuCtxSynchronize_t ctx_synchronize = nullptr;
    cuMemAlloc_t mem_alloc = nullptr;
    cuMemAllocHost_t mem_alloc_host = nullptr;
    cuMemFree_t mem_free = nullptr;
    cuMemFreeHost_t mem_free_host = nullptr;
    cuMemcpyHtoD_t memcpy_htod = nullptr;
    cuMemcpyDtoH_t memcpy_dtoh = nullptr;
};

// The validation sessions' table, shared read-only by every session.
struct CudaValidationApi {
    // Blocking: loads the driver and calls cuInit(0).
    static std::expected<CudaValidationApi, std::string> load(const std::string& path);

    std::expected<void, std::string> check(std::string_view operation, CUresult result) const {
        return cu_check(operation, result, get_error_string);
    }

    DriverLibrary library;
    cuDeviceGetUuid_t device_get_uuid = nullptr;
    cuInit_t init = nullptr;
    // Absent in drivers without it.
    cuGetErrorString_t get_error_string = nullptr;
    cuDeviceGetCount_t device_get_count = nullptr;
    cuDeviceGet_t device_get = nullptr;
    cuDeviceGetAttribute_t device_get_attribute = nullptr;
    cuDevicePrimaryCtxRetain_t primary_ctx_retain = nullptr;
    cuDevicePrimaryCtxRelease_t primary_ctx_release = nullptr;
    cuCtxSetCurrent_t ctx_set_current = nullptr;
    cuCtxSynchronize_t ctx_synchronize = nullptr;
    cuCtxSetLimit_t ctx_set_limit = nullptr;
    cuMemGetInfo_t mem_get_info = nullptr;
    cuMemAlloc_t mem_alloc = nullptr;
    cuMemFree_t mem_free = nullptr;
    cuMemsetD32_t memset_d32 = nullptr;
    cuMemcpyDtoH_t memcpy_dtoh = nullptr;
    cuModuleLoadDataEx_t module_load_data_ex = nullptr;
    cuModuleUnload_t module_unload = nullptr;
    cuModuleGetFunction_t module_get_function = nullptr;
    cuLaunchKernel_t launch_kernel = nullptr;
};

// Holds the outcome of the one load attempt for a library path: the table or
// the error text, neither ever replaced. Concurrent first callers wait for the
// one load. Production uses cuda_validation_api(); tests build one slot per
// fake driver.
class CudaValidationSlot {
public:
    explicit CudaValidationSlot(std::string path = std::string(kDriverLibrary)) : path_(std::move(path)) {}
    CudaValidationSlot(const CudaValidationSlot&) = delete;
    CudaValidationSlot& operator=(const CudaValidationSlot&) = delete;

    // Blocking on first use (loads the driver).
    std::expected<const CudaValidationApi*, std::string> get();

private:
    std::string path_;
    std::once_flag once_;
    std::optional<CudaValidationApi> api_;
    std::string error_;
};

// The process's slot for "libcuda.so.1", and its table. Blocking on first use.
CudaValidationSlot& cuda_validation_state();
std::expected<const CudaValidationApi*, std::string> cuda_validation_api();

}  // namespace corvane::cuda
