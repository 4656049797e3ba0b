// The CUDA driver API entry points the worker calls, declared from NVIDIA's
// published driver API reference. The worker never links the driver: these
// types describe what dlsym hands back from "libcuda.so.1".
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::cuda {

using CUresult = std::uint32_t;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
// Declared but not defined: contexts, like the modules, functions and streams below, are opaque
// handles that the driver creates and callers only pass back. The separate struct tags make each
// handle its own pointer type, so passing a module where a context is expected does not compile.
struct CUctx_st;
using CUcontext = CUctx_st*;
struct CUmod_st;
using CUmodule = CUmod_st*;
// Belongs to the module it was looked up in and must not be launched after that module is
// unloaded.
struct CUfunc_st;
using CUfunction = CUfunc_st*;
// A null stream selects the driver's default stream.
struct CUstream_st;
using CUstream = CUstream_st*;
using CUjit_option = int;
using CUlimit = int;
using CUdevice_attribute = int;

// Raw bytes, not text: there is no terminating NUL, so it must be formatted before it is printed.
// The driver writes all 16 bytes through the pointer, so the size must not shrink.
struct CUuuid {
    char bytes[16];
};

// These values are compared with what the driver returns, so they must keep the driver's
// numbering. Only zero means success.
inline constexpr CUresult kCudaSuccess = 0;
inline constexpr CUresult kCudaErrorInvalidValue = 1;
inline constexpr CUresult kCudaErrorOutOfMemory = 2;
// Typical when no context is current on the calling thread, which is why cuCtxSetCurrent comes
// before memory and module calls.
inline constexpr CUresult kCudaErrorInvalidContext = 201;
// The JIT could not compile the PTX; the error log buffer below can hold the reason.
inline constexpr CUresult kCudaErrorInvalidPtx = 218;
// For example, cuModuleGetFunction was given a name the module does not contain.
inline constexpr CUresult kCudaErrorNotFound = 500;

// cuModuleLoadDataEx options: a buffer for the JIT's error log and its size.
// The size travels as the pointer-sized value itself, not behind a pointer.
inline constexpr CUjit_option kJitErrorLogBuffer = 5;
// For a buffer of 8192 bytes the matching option_values entry is the number 8192 cast to void*,
// not the address of a variable holding it.
inline constexpr CUjit_option kJitErrorLogBufferSizeBytes = 6;

// Limits for cuCtxSetLimit, which acts on the calling thread's current context. Values are in
// bytes, and the stack size is per GPU thread.
inline constexpr CUlimit kLimitStackSize = 0;
inline constexpr CUlimit kLimitPrintfFifoSize = 1;
inline constexpr CUlimit kLimitMallocHeapSize = 2;

inline constexpr CUdevice_attribute kAttributeMultiprocessorCount = 16;

extern "C" {
using cuInit_t = CUresult (*)(unsigned int flags);
using cuDeviceGetCount_t = CUresult (*)(int* count);
using cuDeviceGet_t = CUresult (*)(CUdevice* device, int ordinal);
using cuDeviceGetPCIBusId_t = CUresult (*)(char* bus_id, int len, CUdevice dev);
using cuDeviceGetUuid_t = CUresult (*)(CUuuid* uuid, CUdevice dev);
using cuDeviceGetAttribute_t = CUresult (*)(int* value, CUdevice_attribute attribute, CUdevice dev);
using cuGetErrorString_t = CUresult (*)(CUresult error, const char** text);
using cuDevicePrimaryCtxRetain_t = CUresult (*)(CUcontext* ctx, CUdevice dev);
using cuDevicePrimaryCtxRelease_t = CUresult (*)(CUdevice dev);
using cuCtxSetCurrent_t = CUresult (*)(CUcontext ctx);
using cuCtxSynchronize_t = CUresult (*)();
using cuCtxSetLimit_t = CUresult (*)(CUlimit limit, std::size_t value);
using cuMemGetInfo_t = CUresult (*)(std::size_t* free_bytes, std::size_t* total_bytes);
using cuMemAlloc_t = CUresult (*)(CUdeviceptr* dptr, std::size_t bytes);
using cuMemAllocHost_t = CUresult (*)(void** host, std::size_t bytes);
using cuMemFree_t = CUresult (*)(CUdeviceptr dptr);
using cuMemFreeHost_t = CUresult (*)(void* host);
using cuMemsetD32_t = CUresult (*)(CUdeviceptr dst, unsigned int value, std::size_t words);
using cuMemcpyHtoD_t = CUresult (*)(CUdeviceptr dst, const void* src, std::size_t bytes);
using cuMemcpyDtoH_t = CUresult (*)(void* dst, CUdeviceptr src, std::size_t bytes);
using cuModuleLoadDataEx_t = CUresult (*)(CUmodule* module, const void* image, unsigned int option_count,
                                          CUjit_option* options, void** option_values);
using cuModuleUnload_t = CUresult (*)(CUmodule module);
using cuModuleGetFunction_t = CUresult (*)(CUfunction* function, CUmodule module, const char* name);
using cuLaunchKernel_t = CUresult (*)(CUfunction f, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                                      unsigned int block_x, unsigned int block_y, unsigned int block_z,
                                      unsigned int shared_bytes, CUstream stream, void** params, void** extra);
}

}  // namespace corvane::cuda
