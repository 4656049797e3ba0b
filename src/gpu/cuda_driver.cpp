/*
 * Loads the CUDA driver at run time and fills two tables of function pointers, one for probing and
 * one for validation. Each table owns its library handle, so its pointers hold only while the
 * table, or the one it was moved into, lives. Opening or binding stops at the first required piece
 * that fails and returns its text as the error. The validation table also initializes the driver
 * while loading, and a slot keeps the outcome for later callers.
 */
#include "gpu/cuda_driver.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "base/text.h"

namespace corvane::cuda {

DriverLibrary& DriverLibrary::operator=(DriverLibrary&& other) noexcept {
    // Without this test, self-assignment would close the handle and then keep it.
    if (this != &other) {
        // Function pointers resolved through the old handle must not be called after this.
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DriverLibrary::~DriverLibrary() {
    // A moved-from library holds null and closes nothing.
    if (handle_) ::dlclose(handle_);
}

std::expected<DriverLibrary, std::string> DriverLibrary::open(const std::string& path) {
    ::dlerror();
    // RTLD_LOCAL keeps the driver's symbols out of the lookup of libraries loaded later; dlsym on
    // this handle still finds them.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        // Reading dlerror also clears it, so it is read once and kept. It may be null, hence the
        // fallback text.
        const char* why = ::dlerror();
        return std::unexpected(
            fmt::format("CUDA driver library (libcuda.so.1) not available: {} — the worker needs "
                        "NVIDIA_DRIVER_CAPABILITIES to include 'compute'",
                        why ? why : "unknown loader error"));
    }
    return DriverLibrary(handle);
}

// Clears any older loader error first, so the text reported belongs to this lookup. A symbol whose
// address is null counts as missing, because the tables are there to be called through.
std::expected<void*, std::string> DriverLibrary::resolve(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address) return address;
    const char* why = ::dlerror();
    return std::unexpected(
        fmt::format("libcuda missing {}: {}", name, why ? why : "symbol resolved to a null address"));
}

// The operation is used only for the message: "cuMemAlloc" with result 2 gives "cuMemAlloc failed
// (CUresult 2: ...)" with the driver's text, or "cuMemAlloc failed (CUresult 2)" when error_string
// is null or yields no text.
std::expected<void, std::string> cu_check(std::string_view operation, CUresult result,
                                          cuGetErrorString_t error_string) {
    if (result == kCudaSuccess) return {};
    if (error_string) {
        const char* text = nullptr;
        if (error_string(result, &text) == kCudaSuccess && text) {
            // The driver's own text, bounded: a string without its NUL would
            // otherwise run on through memory.
            const std::string_view raw(text, ::strnlen(text, 4096));
            return std::unexpected(
                fmt::format("{} failed (CUresult {}: {})", operation, result, text::utf8_lossy(raw)));
        }
    }
    return std::unexpected(fmt::format("{} failed (CUresult {})", operation, result));
}

std::expected<CudaProbeApi, std::string> CudaProbeApi::open(const std::string& path) {
    auto library = DriverLibrary::open(path);
    if (!library) return std::unexpected(std::move(library.error()));
    // The table owns the library from here on, so a later failed return also closes it.
    CudaProbeApi api{.library = std::move(*library)};
    const DriverLibrary& lib = api.library;
    // Each step of the chain overwrites this, and && stops at the first failure. If cuDeviceGet is
    // missing, later names are not looked up and the error left here names cuDeviceGet. In the
    // memory calls the _v2 exports are the ones that match the 64-bit sizes and addresses declared
    // in cuda_api.h, so the suffix must stay.
    std::expected<void, std::string> bound;
    (bound = lib.bind(api.init, "cuInit")) && (bound = lib.bind(api.device_get_count, "cuDeviceGetCount")) &&
        (bound = lib.bind(api.device_get, "cuDeviceGet")) &&
        (bound = lib.bind(api.device_get_pci_bus_id, "cuDeviceGetPCIBusId")) &&
        (bound = lib.bind(api.primary_ctx_retain, "cuDevicePrimaryCtxRetain")) &&
        (bound = lib.bind(api.primary_ctx_release, "cuDevicePrimaryCtxRelease_v2")) &&
        (bound = lib.bind(api.ctx_set_current, "cuCtxSetCurrent")) &&
        (bound = lib.bind(api.ctx_synchronize, "cuCtxSynchronize")) &&
        (bound = lib.bind(api.mem_alloc, "cuMemAlloc_v2")) &&
        (bound = lib.bind(api.mem_alloc_host, "cuMemAllocHost_v2")) &&
        (bound = lib.bind(api.mem_free, "cuMemFree_v2")) && (bound = lib.bind(api.mem_free_host, "cuMemFreeHost")) &&
        (bound = lib.bind(api.memcpy_htod, "cuMemcpyHtoD_v2")) &&
        (bound = lib.bind(api.memcpy_dtoh, "cuMemcpyDtoH_v2"));
    // A failed build returns without the table, whose library closes here.
    if (!bound) return std::unexpected(std::move(bound.error()));
    return api;
}

std::expected<CudaValidationApi, std::string> CudaValidationApi::load(const std::string& path) {
    auto library = DriverLibrary::open(path);
    if (!library) return std::unexpected(std::move(library.error()));
    CudaValidationApi api{.library = std::move(*library)};
    const DriverLibrary& lib = api.library;

    // On a GPU split by MIG the _v2 call reports the instance's own UUID. Drivers without it fall
    // back to the older call, which has the same signature and fits the same pointer.
    if (auto v2 = lib.resolve("cuDeviceGetUuid_v2")) {
        api.device_get_uuid = reinterpret_cast<cuDeviceGetUuid_t>(*v2);
    } else if (auto bound = lib.bind(api.device_get_uuid, "cuDeviceGetUuid"); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    if (auto bound = lib.bind(api.init, "cuInit"); !bound) return std::unexpected(std::move(bound.error()));
    // The driver must be initialized before the other calls in the table are used, so whoever
    // receives a loaded table need not call cuInit. The error text function is not bound yet, so
    // this message carries only the number.
    if (const CUresult r = api.init(0); r != kCudaSuccess)
        return std::unexpected(fmt::format("cuInit failed (CUresult {})", r));
    // Optional: a driver without this symbol still loads, and cu_check then reports numbers only.
    if (auto text = lib.resolve("cuGetErrorString")) api.get_error_string = reinterpret_cast<cuGetErrorString_t>(*text);

    std::expected<void, std::string> bound;
    (bound = lib.bind(api.device_get_count, "cuDeviceGetCount")) && (bound = lib.bind(api.device_get, "cuDeviceGet")) &&
        (bound = lib.bind(api.device_get_attribute, "cuDeviceGetAttribute")) &&
        (bound = lib.bind(api.primary_ctx_retain, "cuDevicePrimaryCtxRetain")) &&
        (bound = lib.bind(api.primary_ctx_release, "cuDevicePrimaryCtxRelease_v2")) &&
        (bound = lib.bind(api.ctx_set_current, "cuCtxSetCurrent")) &&
        (bound = lib.bind(api.ctx_synchronize, "cuCtxSynchronize")) &&
        (bound = lib.bind(api.ctx_set_limit, "cuCtxSetLimit")) &&
        (bound = lib.bind(api.mem_get_info, "cuMemGetInfo_v2")) && (bound = lib.bind(api.mem_alloc, "cuMemAlloc_v2")) &&
        (bound = lib.bind(api.mem_free, "cuMemFree_v2")) && (bound = lib.bind(api.memset_d32, "cuMemsetD32_v2")) &&
        (bound = lib.bind(api.memcpy_dtoh, "cuMemcpyDtoH_v2")) &&
        (bound = lib.bind(api.module_load_data_ex, "cuModuleLoadDataEx")) &&
        (bound = lib.bind(api.module_unload, "cuModuleUnload")) &&
        (bound = lib.bind(api.module_get_function, "cuModuleGetFunction")) &&
        (bound = lib.bind(api.launch_kernel, "cuLaunchKernel"));
    if (!bound) return std::unexpected(std::move(bound.error()));
    return api;
}

std::expected<const CudaValidationApi*, std::string> CudaValidationSlot::get() {
    // Concurrent first callers wait here until one load has finished. A load that returns an error
    // still counts as done, so it is not retried and later callers get the stored error.
    std::call_once(once_, [this] {
        auto loaded = CudaValidationApi::load(path_);
        if (loaded)
            api_.emplace(std::move(*loaded));
        else
            error_ = std::move(loaded.error());
    });
    if (api_) return &*api_;
    // Copied, not moved, so the text is still there for the next caller.
    return std::unexpected(error_);
}

CudaValidationSlot& cuda_validation_state() {
    // Never destroyed: torture and burn-in threads may still be inside driver
    // calls while the process exits, so the library must stay mapped.
    static auto* slot = new CudaValidationSlot;
    return *slot;
}

// The returned pointer stays valid until the process ends, because the slot behind it is not
// destroyed.
std::expected<const CudaValidationApi*, std::string> cuda_validation_api() { return cuda_validation_state().get(); }

}  // namespace corvane::cuda
