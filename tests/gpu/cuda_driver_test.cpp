/*
 * Checks how the CUDA driver library is loaded and how its results are worded, using fake driver
 * libraries. A CudaProbeApi is opened directly, while a CudaValidationSlot loads on its first
 * get() and gives the same table or the same error text from then on. The tests build their own
 * slots from a path, so one test's load does not settle the next one's. The process-wide slot has
 * no such fresh start, so its test runs in a child process.
 */
#include "gpu/cuda_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_cuda/control.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace corvane::cuda {
namespace {

using test::FakeCuda;

constexpr std::string_view kComputeHint = " — the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'";

TEST(CudaDriver, AbsentLibraryGivesTheOpenErrorToBothTables) {
    const std::string path = "/nonexistent/corvane/libcuda.so.1";
    auto probe = CudaProbeApi::open(path);
    ASSERT_FALSE(probe);
    EXPECT_TRUE(probe.error().starts_with("CUDA driver library (libcuda.so.1) not available: /nonexistent/"))
        << probe.error();
    EXPECT_TRUE(probe.error().ends_with(kComputeHint)) << probe.error();

    CudaValidationSlot slot(path);
    auto first = slot.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), probe.error());
    EXPECT_EQ(slot.get().error(), probe.error());
}

// Each broken driver stops the build with the entry point's name, and the
// library is unloaded again: nothing of a failed load stays in the process.
TEST(CudaDriver, MissingOrNullEntryPointsStopTheBuildAndCloseTheLibrary) {
    struct Case {
        const char* path;
        bool validation;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {test::kFakeCudaNoMemset, true, "libcuda missing cuMemsetD32_v2: "},
        {test::kFakeCudaNullAlloc, true, "libcuda missing cuMemAlloc_v2: symbol resolved to a null address"},
        {test::kFakeCudaNullAlloc, false, "libcuda missing cuMemAlloc_v2: symbol resolved to a null address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.validation ? " validation" : " probe"));
        // A copy left loaded by an earlier test would make the closing check fail for the wrong
        // reason, so each case first proves that the library is absent.
        ASSERT_FALSE(test::library_loaded(c.path));
        std::string error;
        if (c.validation) {
            CudaValidationSlot slot(c.path);
            auto api = slot.get();
            ASSERT_FALSE(api);
            error = api.error();
            EXPECT_EQ(slot.get().error(), error);
        } else {
            auto api = CudaProbeApi::open(c.path);
            ASSERT_FALSE(api);
            error = api.error();
        }
        EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
        EXPECT_FALSE(test::library_loaded(c.path));
    }
}

TEST(CudaDriver, FailingInitIsStoredAndNeverRetried) {
    test::TempDir dir;
    test::write_text(dir.path() / "scenario.json", R"({"init": 100})");
    test::ScopedEnv env;
    // The variable has to be set before the first get(), because that call loads the library and
    // runs cuInit.
    env.set("CORVANE_FAKE_CUDA_SCENARIO", (dir.path() / "scenario.json").string());

    CudaValidationSlot slot(test::kFakeCuda);
    ASSERT_EQ(slot.get().error(), "cuInit failed (CUresult 100)");
    EXPECT_FALSE(test::library_loaded(test::kFakeCuda));
    EXPECT_EQ(slot.get().error(), "cuInit failed (CUresult 100)");
    EXPECT_FALSE(test::library_loaded(test::kFakeCuda));
}

TEST(CudaDriver, OlderDriverFallsBackToTheFirstUuidEntryPoint) {
    FakeCuda fake(test::kFakeCudaNoUuidV2);
    fake.load(R"({"devices":[{"uuid":"00112233445566778899aabbccddeeff"}]})");
    CudaValidationSlot slot(test::kFakeCudaNoUuidV2);
    auto api = slot.get();
    ASSERT_TRUE(api) << api.error();
    CUuuid uuid{};
    ASSERT_EQ((*api)->device_get_uuid(&uuid, 0), kCudaSuccess);
    // The last byte comes from the final two hex digits, ff. Plain char may be signed, and without
    // the cast the byte would then compare as -1 instead of 255.
    EXPECT_EQ(static_cast<unsigned char>(uuid.bytes[15]), 0xFF);
    EXPECT_EQ(fake.calls("cuDeviceGetUuid"), 1);
}

TEST(CudaDriver, CallResultsRenderWithAndWithoutTheDriversText) {
    {
        FakeCuda fake(test::kFakeCuda);
        fake.load(R"({"error_strings":{"2":"out of memory","999":"bad \u00ff"}})");
        CudaValidationSlot slot(test::kFakeCuda);
        auto api = slot.get();
        ASSERT_TRUE(api) << api.error();
        ASSERT_NE((*api)->get_error_string, nullptr);
        EXPECT_TRUE((*api)->check("cuMemAlloc", 0));
        EXPECT_EQ((*api)->check("cuMemAlloc", 2).error(), "cuMemAlloc failed (CUresult 2: out of memory)");
        EXPECT_EQ((*api)->check("cuLaunchKernel", 999).error(), "cuLaunchKernel failed (CUresult 999: bad \u00ff)");
        // A code the driver has no text for: the plain form.
        EXPECT_EQ((*api)->check("cuCtxSynchronize", 700).error(), "cuCtxSynchronize failed (CUresult 700)");
        // The probe's form never asks the driver.
        EXPECT_EQ(cu_check("timed memcpy", 2).error(), "timed memcpy failed (CUresult 2)");
    }
    {
        CudaValidationSlot slot(test::kFakeCudaNoErrorString);
        auto api = slot.get();
        ASSERT_TRUE(api) << api.error();
        // A driver without the error-text function still gives a usable table: the pointer stays
        // null and check() falls back to the number alone.
        EXPECT_EQ((*api)->get_error_string, nullptr);
        EXPECT_EQ((*api)->check("cuMemAlloc", 2).error(), "cuMemAlloc failed (CUresult 2)");
    }
}

TEST(CudaDriver, RacingFirstUsersShareOneLoad) {
    FakeCuda fake(test::kFakeCuda);
    fake.load("{}");
    CudaValidationSlot slot(test::kFakeCuda);
    std::vector<const CudaValidationApi*> seen(4, nullptr);
    {
        // The threads join when this inner scope destroys the vector, so the writes to seen are
        // finished before the loop below reads them. Each thread writes its own element, which
        // needs no lock.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] {
                auto api = slot.get();
                if (api) seen[i] = *api;
            });
    }
    for (const auto* api : seen) {
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api, seen.front());
    }
    EXPECT_EQ(fake.read().at("inits").to_number<int>(), 1);
}

// Whether /proc/self/maps names `path`.
bool mapped(const char* path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // The path is the last field of a maps line, so comparing the end of the line is enough.
    while (std::getline(maps, line))
        if (line.ends_with(path)) return true;
    return false;
}

// The process's slot keeps the driver mapped through exit, past every exit
// handler registered before it was first used, so threads still inside
// driver calls at exit never run into an unmapped library.
TEST(CudaDriver, ProcessSlotKeepsTheLibraryMappedThroughExit) {
    // The threadsafe style runs the test binary again for the child, so the process-wide slot is
    // first used there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers run in reverse order of registration, so this one, registered before the slot
    // is used, runs after any that the slot's first use adds. It ends the process with 0 if the
    // library is still mapped and 3 if not, so the 6 given to std::exit never becomes the status.
    // Code 4 means the fake could not be opened, and 5 that the slot gave no table or lost the
    // mapping at dlclose.
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(mapped(test::kFakeCuda) ? 0 : 3); });
            // The loader matches "libcuda.so.1" to the fake already open
            // under that soname; this handle is dropped again, so the slot's
            // own is the only one left.
            void* own = ::dlopen(test::kFakeCuda, RTLD_NOW | RTLD_LOCAL);
            if (!own) std::_Exit(4);
            auto api = cuda_validation_api();
            ::dlclose(own);
            if (!api || !mapped(test::kFakeCuda)) std::_Exit(5);
            std::exit(6);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::cuda
