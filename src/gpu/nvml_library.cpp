/*
 * Loads the NVIDIA Management Library while the program runs and puts its failures into words.
 * open_library_blocking creates the Library object, stores the loaded handle in it and then has it
 * look up its entry points, in that order. loader_error supplies the dynamic loader's message for
 * both the load and the lookups, while return_text words the codes that calls through those
 * entries give back.
 */
#include "gpu/nvml_library.h"

#include <dlfcn.h>

namespace corvane::nvml {

// The one table from return code to text.
std::string return_text(Return code) {
    switch (code) {
        case NVML_SUCCESS: return "the operation was successful";
        case NVML_ERROR_UNINITIALIZED: return "NVML was not first initialized with nvmlInit()";
        case NVML_ERROR_INVALID_ARGUMENT: return "a supplied argument is invalid";
        case NVML_ERROR_NOT_SUPPORTED: return "the requested operation is not available on the target device";
        case NVML_ERROR_NO_PERMISSION: return "the current user does not have permission to perform this operation";
        case NVML_ERROR_ALREADY_INITIALIZED: return "NVML was already initialized";
        case NVML_ERROR_NOT_FOUND: return "a query to find an object was unsuccessful";
        case NVML_ERROR_INSUFFICIENT_SIZE: return "an input argument is not large enough";
        case NVML_ERROR_INSUFFICIENT_POWER: return "a device's external power cables are not properly attached";
        case NVML_ERROR_DRIVER_NOT_LOADED: return "the NVIDIA driver is not loaded";
        case NVML_ERROR_TIMEOUT: return "the provided timeout has passed";
        case NVML_ERROR_IRQ_ISSUE: return "the NVIDIA kernel detected an interrupt issue with a GPU";
        case NVML_ERROR_LIBRARY_NOT_FOUND: return "the NVML shared library could not be found or loaded";
        case NVML_ERROR_FUNCTION_NOT_FOUND: return "a function is not implemented in the local NVML library";
        case NVML_ERROR_CORRUPTED_INFOROM: return "the infoROM is corrupted";
        case NVML_ERROR_GPU_IS_LOST: return "the GPU has fallen off the bus or has otherwise become inaccessible";
        case NVML_ERROR_RESET_REQUIRED: return "the GPU requires a reset before it can be used again";
        case NVML_ERROR_OPERATING_SYSTEM: return "the GPU control device has been blocked by the operating system";
        case NVML_ERROR_LIB_RM_VERSION_MISMATCH: return "the NVML library and the NVIDIA kernel driver versions differ";
        case NVML_ERROR_IN_USE: return "the operation cannot be performed because the GPU is in use";
        case NVML_ERROR_MEMORY: return "NVML ran out of memory";
        case NVML_ERROR_NO_DATA: return "no data";
        case NVML_ERROR_VGPU_ECC_NOT_ENABLED: return "the operation is not available because ECC is enabled";
        case NVML_ERROR_INSUFFICIENT_RESOURCES: return "insufficient resources for the request";
        case NVML_ERROR_FREQ_NOT_SUPPORTED: return "the requested frequency is not supported";
        case NVML_ERROR_ARGUMENT_VERSION_MISMATCH: return "the structure version passed is not supported";
        case NVML_ERROR_DEPRECATED: return "the requested functionality has been deprecated";
        case NVML_ERROR_NOT_READY: return "the system is not ready for the request";
        case NVML_ERROR_GPU_NOT_FOUND: return "no GPUs were found";
        case NVML_ERROR_INVALID_STATE: return "the resource is in an invalid state";
        case NVML_ERROR_UNKNOWN: return "an internal driver error occurred";
        // The codes come from whatever library is installed, so one without a case above can
        // arrive; its number stays in the text, as in "unknown NVML error 500".
        default: return fmt::format("unknown NVML error {}", code);
    }
}

std::string loader_error(std::string_view fallback) {
    // dlerror hands out its message once and then clears it, so it is read a single time and
    // copied at once, before a later loader call can overwrite it.
    const char* e = ::dlerror();
    return e ? std::string(e) : std::string(fallback);
}

std::expected<std::unique_ptr<Library>, std::string> open_library_blocking(const std::string& name) {
    // The object owns the handle as soon as it is stored. Its destructor skips a null handle, so
    // the failure return below needs no cleanup. Clearing dlerror first keeps an older message
    // from being reported for this load.
    auto library = std::make_unique<Library>();
    ::dlerror();
    // RTLD_NOW makes an unresolved function of the library fail here instead of at its first call.
    // RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded later.
    library->handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library->handle) return std::unexpected(loader_error("could not open " + name));
    // This must follow the null check, because glibc's dlsym takes a null handle as the default
    // search scope. A missing symbol does not fail the open: raw_call reports it when that entry
    // is used.
    library->resolve();
    return library;
}

}  // namespace corvane::nvml
