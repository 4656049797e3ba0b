// The part of the NVIDIA Management Library's C interface that the worker
// uses: the GPU backend, the Xid listener and the test double of the library
// all take their types, constants and entry-point signatures from here.
//
// Debian ships no NVML header, so this is written from NVIDIA's published API
// reference. Only what the worker calls is declared. The library is opened with
// dlopen and every entry point is resolved by name, so nothing here is linked.
//
// Layouts are those of the x86-64 / aarch64 Linux ABI the driver is built for;
// the static_asserts below pin every size and offset the driver writes into.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::nvml {

// C enums of the library; all are 32 bits wide in its ABI.
using Return = std::int32_t;
using EnableState = std::uint32_t;
using ClockType = std::uint32_t;
using TemperatureSensor = std::uint32_t;
using MemoryErrorType = std::uint32_t;
using EccCounterType = std::uint32_t;
using PageRetirementCause = std::uint32_t;
using ValueType = std::uint32_t;

// Opaque handles. The worker never looks behind them.
struct DeviceOpaque;
using Device = DeviceOpaque*;
struct EventSetOpaque;
using EventSet = EventSetOpaque*;

// Return codes.
inline constexpr Return NVML_SUCCESS = 0;
inline constexpr Return NVML_ERROR_UNINITIALIZED = 1;
inline constexpr Return NVML_ERROR_INVALID_ARGUMENT = 2;
inline constexpr Return NVML_ERROR_NOT_SUPPORTED = 3;
inline constexpr Return NVML_ERROR_NO_PERMISSION = 4;
inline constexpr Return NVML_ERROR_ALREADY_INITIALIZED = 5;
inline constexpr Return NVML_ERROR_NOT_FOUND = 6;
inline constexpr Return NVML_ERROR_INSUFFICIENT_SIZE = 7;
inline constexpr Return NVML_ERROR_INSUFFICIENT_POWER = 8;
inline constexpr Return NVML_ERROR_DRIVER_NOT_LOADED = 9;
inline constexpr Return NVML_ERROR_TIMEOUT = 10;
inline constexpr Return NVML_ERROR_IRQ_ISSUE = 11;
inline constexpr Return NVML_ERROR_LIBRARY_NOT_FOUND = 12;
inline constexpr Return NVML_ERROR_FUNCTION_NOT_FOUND = 13;
inline constexpr Return NVML_ERROR_CORRUPTED_INFOROM = 14;
inline constexpr Return NVML_ERROR_GPU_IS_LOST = 15;
inline constexpr Return NVML_ERROR_RESET_REQUIRED = 16;
inline constexpr Return NVML_ERROR_OPERATING_SYSTEM = 17;
inline constexpr Return NVML_ERROR_LIB_RM_VERSION_MISMATCH = 18;
inline constexpr Return NVML_ERROR_IN_USE = 19;
inline constexpr Return NVML_ERROR_MEMORY = 20;
inline constexpr Return NVML_ERROR_NO_DATA = 21;
inline constexpr Return NVML_ERROR_VGPU_ECC_NOT_ENABLED = 22;
inline constexpr Return NVML_ERROR_INSUFFICIENT_RESOURCES = 23;
inline constexpr Return NVML_ERROR_FREQ_NOT_SUPPORTED = 24;
inline constexpr Return NVML_ERROR_ARGUMENT_VERSION_MISMATCH = 25;
inline constexpr Return NVML_ERROR_DEPRECATED = 26;
inline constexpr Return NVML_ERROR_NOT_READY = 27;
inline constexpr Return NVML_ERROR_GPU_NOT_FOUND = 28;
inline constexpr Return NVML_ERROR_INVALID_STATE = 29;
inline constexpr Return NVML_ERROR_UNKNOWN = 999;

inline constexpr EnableState NVML_FEATURE_DISABLED = 0;
inline constexpr EnableState NVML_FEATURE_ENABLED = 1;

inline constexpr ClockType NVML_CLOCK_GRAPHICS = 0;
inline constexpr ClockType NVML_CLOCK_SM = 1;
inline constexpr ClockType NVML_CLOCK_MEM = 2;

inline constexpr TemperatureSensor NVML_TEMPERATURE_GPU = 0;

inline constexpr MemoryErrorType NVML_MEMORY_ERROR_TYPE_CORRECTED = 0;
inline constexpr MemoryErrorType NVML_MEMORY_ERROR_TYPE_UNCORRECTED = 1;
inline constexpr EccCounterType NVML_AGGREGATE_ECC = 1;

inline constexpr PageRetirementCause NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS = 0;
inline constexpr PageRetirementCause NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR = 1;

inline constexpr ValueType NVML_VALUE_TYPE_DOUBLE = 0;
inline constexpr ValueType NVML_VALUE_TYPE_UNSIGNED_INT = 1;
inline constexpr ValueType NVML_VALUE_TYPE_UNSIGNED_LONG = 2;
inline constexpr ValueType NVML_VALUE_TYPE_UNSIGNED_LONG_LONG = 3;
inline constexpr ValueType NVML_VALUE_TYPE_SIGNED_LONG_LONG = 4;

// Field id of the memory (HBM) temperature for nvmlDeviceGetFieldValues.
inline constexpr std::uint32_t NVML_FI_DEV_MEMORY_TEMP = 82;

// Links nvmlDeviceGetNvLinkState accepts: 0 up to this count minus one.
inline constexpr unsigned NVML_NVLINK_MAX_LINKS = 18;

// Event type bit of an Xid critical error.
inline constexpr unsigned long long nvmlEventTypeXidCriticalError = 0x8;

// Text buffer sizes the reference recommends (each includes the NUL).
inline constexpr unsigned NVML_DEVICE_NAME_V2_BUFFER_SIZE = 96;
inline constexpr unsigned NVML_DEVICE_UUID_V2_BUFFER_SIZE = 96;
inline constexpr unsigned NVML_DEVICE_SERIAL_BUFFER_SIZE = 30;
inline constexpr unsigned NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE = 80;
inline constexpr unsigned NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE = 32;
inline constexpr unsigned NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE = 16;

struct PciInfo {
    char busIdLegacy[NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pciDeviceId;
    unsigned int pciSubSystemId;
    // "dddddddd:bb:dd.f", NUL-terminated.
    char busId[NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE];
};
static_assert(sizeof(PciInfo) == 68);
static_assert(offsetof(PciInfo, domain) == 16);
static_assert(offsetof(PciInfo, pciSubSystemId) == 32);
static_assert(offsetof(PciInfo, busId) == 36);

// Versioned: the caller sets `version` before the call.
struct Memory_v2 {
    unsigned int version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};
static_assert(sizeof(Memory_v2) == 40);
static_assert(offsetof(Memory_v2, total) == 8);
static_assert(offsetof(Memory_v2, reserved) == 16);
static_assert(offsetof(Memory_v2, free) == 24);
static_assert(offsetof(Memory_v2, used) == 32);
// Structure size in the low bytes, format version 2 in the top byte.
inline constexpr unsigned int nvmlMemory_v2 = static_cast<unsigned int>(sizeof(Memory_v2)) | (2u << 24);
static_assert(nvmlMemory_v2 == 0x02000028);

struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};
static_assert(sizeof(Utilization) == 8);

// One entry of nvmlDeviceGetComputeRunningProcesses_v3, in the documented
// layout. Some driver releases wrote a 32-byte entry instead (a further 64-bit
// counter after these members). The worker offers a buffer sized for 32-byte
// entries, so no release can write past its end, and reads the entries at the
// documented 24-byte stride: the caller cannot tell from the call which width
// the driver used, and the documented one is what current releases write. On a
// 32-byte release the first entry still reads right; later ones would not.
struct ProcessInfo {
    unsigned int pid;
    unsigned long long usedGpuMemory;
    unsigned int gpuInstanceId;
    unsigned int computeInstanceId;
};
static_assert(sizeof(ProcessInfo) == 24);
static_assert(offsetof(ProcessInfo, usedGpuMemory) == 8);
static_assert(offsetof(ProcessInfo, gpuInstanceId) == 16);
static_assert(offsetof(ProcessInfo, computeInstanceId) == 20);
// The largest entry any driver release writes. Buffers offered to the call are
// sized by this stride so that no release can write past their end.
inline constexpr std::size_t kProcessInfoMaxStride = 32;

union Value {
    double dVal;
    unsigned int uiVal;
    unsigned long ulVal;
    unsigned long long ullVal;
    signed long long sllVal;
};
static_assert(sizeof(Value) == 8);

struct FieldValue {
    unsigned int fieldId;
    unsigned int scopeId;
    long long timestamp;
    long long latencyUsec;
    ValueType valueType;
    Return nvmlReturn;
    Value value;
};
static_assert(sizeof(FieldValue) == 40);
static_assert(offsetof(FieldValue, timestamp) == 8);
static_assert(offsetof(FieldValue, valueType) == 24);
static_assert(offsetof(FieldValue, nvmlReturn) == 28);
static_assert(offsetof(FieldValue, value) == 32);

struct EventData {
    Device device;
    unsigned long long eventType;
    unsigned long long eventData;
    unsigned int gpuInstanceId;
    unsigned int computeInstanceId;
};
static_assert(sizeof(EventData) == 32);
static_assert(offsetof(EventData, eventType) == 8);
static_assert(offsetof(EventData, eventData) == 16);
static_assert(offsetof(EventData, gpuInstanceId) == 24);

// Every entry point the worker resolves, with its C signature:
// X(name, function type). Expanded to the `fn::` aliases below, by the backend
// to resolve its table and by the test double to check its definitions.
#define CORVANE_NVML_ENTRY_POINTS(X)                                                                     \
    X(nvmlInit_v2, Return())                                                                             \
    X(nvmlShutdown, Return())                                                                            \
    X(nvmlSystemGetDriverVersion, Return(char*, unsigned int))                                           \
    X(nvmlDeviceGetCount_v2, Return(unsigned int*))                                                      \
    X(nvmlDeviceGetHandleByIndex_v2, Return(unsigned int, Device*))                                      \
    X(nvmlDeviceGetHandleByUUID, Return(const char*, Device*))                                           \
    X(nvmlDeviceGetName, Return(Device, char*, unsigned int))                                            \
    X(nvmlDeviceGetUUID, Return(Device, char*, unsigned int))                                            \
    X(nvmlDeviceGetSerial, Return(Device, char*, unsigned int))                                          \
    X(nvmlDeviceGetPciInfo_v3, Return(Device, PciInfo*))                                                 \
    X(nvmlDeviceGetMemoryInfo_v2, Return(Device, Memory_v2*))                                            \
    X(nvmlDeviceGetUtilizationRates, Return(Device, Utilization*))                                       \
    X(nvmlDeviceGetTemperature, Return(Device, TemperatureSensor, unsigned int*))                        \
    X(nvmlDeviceGetPowerUsage, Return(Device, unsigned int*))                                            \
    X(nvmlDeviceGetEnforcedPowerLimit, Return(Device, unsigned int*))                                    \
    X(nvmlDeviceGetPowerManagementLimit, Return(Device, unsigned int*))                                  \
    X(nvmlDeviceGetPowerManagementLimitConstraints, Return(Device, unsigned int*, unsigned int*))        \
    X(nvmlDeviceGetClockInfo, Return(Device, ClockType, unsigned int*))                                  \
    X(nvmlDeviceGetMaxClockInfo, Return(Device, ClockType, unsigned int*))                               \
    X(nvmlDeviceGetApplicationsClock, Return(Device, ClockType, unsigned int*))                          \
    X(nvmlDeviceGetCudaComputeCapability, Return(Device, int*, int*))                                    \
    X(nvmlDeviceIsMigDeviceHandle, Return(Device, unsigned int*))                                        \
    X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle, Return(Device, Device*))                             \
    X(nvmlDeviceGetNvLinkState, Return(Device, unsigned int, EnableState*))                              \
    X(nvmlDeviceGetNvLinkRemotePciInfo_v2, Return(Device, unsigned int, PciInfo*))                       \
    X(nvmlDeviceGetCurrentClocksThrottleReasons, Return(Device, unsigned long long*))                    \
    X(nvmlDeviceGetTotalEccErrors, Return(Device, MemoryErrorType, EccCounterType, unsigned long long*)) \
    X(nvmlDeviceGetRetiredPages_v2,                                                                      \
      Return(Device, PageRetirementCause, unsigned int*, unsigned long long*, unsigned long long*))      \
    X(nvmlDeviceGetRetiredPagesPendingStatus, Return(Device, EnableState*))                              \
    X(nvmlDeviceGetPcieReplayCounter, Return(Device, unsigned int*))                                     \
    X(nvmlDeviceGetComputeRunningProcesses_v3, Return(Device, unsigned int*, ProcessInfo*))              \
    X(nvmlDeviceGetFieldValues, Return(Device, int, FieldValue*))                                        \
    X(nvmlDeviceGetCurrPcieLinkGeneration, Return(Device, unsigned int*))                                \
    X(nvmlDeviceGetMaxPcieLinkGeneration, Return(Device, unsigned int*))                                 \
    X(nvmlDeviceGetCurrPcieLinkWidth, Return(Device, unsigned int*))                                     \
    X(nvmlDeviceGetMaxPcieLinkWidth, Return(Device, unsigned int*))                                      \
    X(nvmlDeviceGetFanSpeed_v2, Return(Device, unsigned int, unsigned int*))                             \
    X(nvmlDeviceSetPersistenceMode, Return(Device, EnableState))                                         \
    X(nvmlDeviceSetGpuLockedClocks, Return(Device, unsigned int, unsigned int))                          \
    X(nvmlDeviceResetGpuLockedClocks, Return(Device))                                                    \
    X(nvmlDeviceSetPowerManagementLimit, Return(Device, unsigned int))                                   \
    X(nvmlEventSetCreate, Return(EventSet*))                                                             \
    X(nvmlEventSetFree, Return(EventSet))                                                                \
    X(nvmlDeviceGetSupportedEventTypes, Return(Device, unsigned long long*))                             \
    X(nvmlDeviceRegisterEvents, Return(Device, unsigned long long, EventSet))                            \
    X(nvmlEventSetWait_v2, Return(EventSet, EventData*, unsigned int))

// fn::nvmlInit_v2 and so on: the function types, for dlsym casts.
namespace fn {
#define CORVANE_NVML_FUNCTION_TYPE(name, type) using name = type;
CORVANE_NVML_ENTRY_POINTS(CORVANE_NVML_FUNCTION_TYPE)
#undef CORVANE_NVML_FUNCTION_TYPE
}  // namespace fn

}  // namespace corvane::nvml
