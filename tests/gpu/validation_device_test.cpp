/*
 * Checks the life of a validation device on a fake CUDA driver: opening it by UUID, filling and
 * checking its memory, running the burn kernel, and giving everything back. Each test loads a
 * scenario, opens a device through the fixture's slot, and reads the fake's record of launches,
 * calls and live resources. The device has to be destroyed before the release check, which is why
 * many tests open it in an inner scope. Errors are compared as whole strings, so the wording is
 * part of what is tested.
 */
#include "gpu/validation_device.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_cuda/control.h"

namespace corvane::gpu {
namespace {

using test::FakeCuda;
namespace bj = boost::json;

constexpr const char* kUuid = "GPU-00112233-4455-6677-8899-aabbccddeeff";

// Builds a machine with two GPUs where the wanted one comes second, so a lookup that simply took
// device 0 would fail. The text in extra is pasted in after the device list at the top level of
// the JSON and must therefore begin with a comma.
std::string scenario(std::uint64_t free_bytes, int sms = 2, const std::string& extra = "") {
    return R"({"devices":[{"uuid":"ffffffffffffffffffffffffffffffff","sms":4,"free":1073741824},)"
           R"({"uuid":"00112233445566778899aabbccddeeff","sms":)" +
           std::to_string(sms) + R"(,"free":)" + std::to_string(free_bytes) + R"(,"total":)" +
           std::to_string(free_bytes) + "}]" + extra + "}";
}

class ValidationDeviceTest : public ::testing::Test {
protected:
    ValidationDeviceTest() { fake.drive(clock); }

    std::expected<std::unique_ptr<CudaValidationDevice>, std::string> open(std::string_view uuid = kUuid,
                                                                           bool compute_only = false) {
        return open_cuda_device_blocking(slot, uuid, compute_only, clock);
    }
    // Nothing of a device outlives it.
    void expect_all_released() {
        auto state = fake.read();
        EXPECT_EQ(state.at("live").to_number<int>(), 0);
        // Two entries because each scenario has two devices; the one that was not asked for must
        // not stay retained either.
        EXPECT_EQ(state.at("retained"), (bj::array{0, 0}));
        EXPECT_EQ(state.at("modules").to_number<int>(), 0);
    }

    FakeCuda fake;
    rt::ManualClock clock;
    // All opens of a test share this slot, also those that follow a failed open, so a failure must
    // leave it usable.
    cuda::CudaValidationSlot slot{test::kFakeCuda};
};

TEST(GpuUuid, RendersSixteenBytesInGroups) {
    cuda::CUuuid id{};
    // Multiplying by 17 repeats a hex digit: 1 gives 0x11 and 15 gives 0xff. From i = 8 on the
    // value exceeds 127 and is negative where char is signed, so the rendering must not
    // sign-extend it.
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<char>(i * 17);
    EXPECT_EQ(render_gpu_uuid(id), kUuid);
}

// The test memory is the free VRAM less 512 MiB, in chunks of at most 1 GiB,
// halving the chunk down to 64 MiB when the driver refuses one.
TEST_F(ValidationDeviceTest, SizesTheTestMemoryFromTheFreeVram) {
    constexpr std::uint64_t M = 1ull << 20;
    struct Case {
        std::string name;
        std::uint64_t free;
        std::string results;
        std::vector<std::uint64_t> chunks;  // MiB
    };
    // Taking off 512 MiB leaves 64, 9728, 1024 and 192 MiB. 9728 is nine chunks of 1024 and one of
    // 512. In the last two cases the driver refuses requests larger than "above", so 1024 becomes
    // two chunks of 512 and 192 becomes three of 64.
    const std::vector<Case> cases = {
        {"576 MiB", 576 * M, "{}", {64}},
        {"10 GiB", 10240 * M, "{}", {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 512}},
        {"1 GiB refused", 1536 * M, R"({"cuMemAlloc_v2":{"code":2,"above":536870912}})", {512, 512}},
        {"down to 64 MiB", 704 * M, R"({"cuMemAlloc_v2":{"code":2,"above":67108864}})", {64, 64, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.load(scenario(c.free, 2, R"(,"results":)" + c.results));
        {
            auto device = open();
            ASSERT_TRUE(device) << device.error();
            std::vector<std::uint64_t> got;
            for (const auto& chunk : (*device)->chunks()) got.push_back(chunk.bytes / M);
            EXPECT_EQ(got, c.chunks);
            std::uint64_t sum = 0;
            for (auto mib : c.chunks) sum += mib * M;
            EXPECT_EQ((*device)->tested_bytes(), sum);
            // Each case has two SMs, and the block count stays the same whatever the free memory
            // is.
            EXPECT_EQ((*device)->burn_blocks(), 16u);
        }
        expect_all_released();
    }
}

TEST_F(ValidationDeviceTest, OpenFailuresGiveBackWhatWasAcquired) {
    struct Case {
        std::string name;
        std::string scenario;
        std::string uuid;
        bool compute_only;
        std::string error;
    };
    // 575 MiB less the reserve leaves 63, just under the smallest chunk of 64. In "no chunk"
    // requests above 64 KiB are refused, so halving ends at 64 MiB without success and the
    // driver's own error is returned. "from":3 lets two kernel lookups pass, so the open fails
    // with a context and a loaded module in hand. A negative device count reads as no match, not
    // as a driver error.
    const std::vector<Case> cases = {
        {"575 MiB", scenario(575ull << 20), kUuid, false, "only 575 MiB of VRAM free — too little to test"},
        {"unknown GPU", scenario(1ull << 30), "GPU-deadbeef", false, "no CUDA device matches GPU-deadbeef"},
        {"huge burn-in", scenario(1ull << 30, 32768), kUuid, true, "burn-in buffers exceed GPU_BURN_IN_VRAM_MIB"},
        {"no chunk", scenario(1ull << 30, 2, R"(,"results":{"cuMemAlloc_v2":{"code":2,"above":65536}})"), kUuid, false,
         "cuMemAlloc failed (CUresult 2)"},
        {"retain", scenario(1ull << 30, 2, R"(,"results":{"cuDevicePrimaryCtxRetain":999})"), kUuid, false,
         "cuDevicePrimaryCtxRetain failed (CUresult 999)"},
        {"kernel lookup", scenario(1ull << 30, 2, R"(,"results":{"cuModuleGetFunction":{"code":500,"from":3}})"), kUuid,
         false, "cuModuleGetFunction failed (CUresult 500)"},
        {"free memory", scenario(1ull << 30, 2, R"(,"results":{"cuMemGetInfo_v2":3})"), kUuid, false,
         "cuMemGetInfo failed (CUresult 3)"},
        {"count", scenario(1ull << 30, 2, R"(,"results":{"cuDeviceGetCount":3})"), kUuid, false,
         "cuDeviceGetCount failed (CUresult 3)"},
        {"negative count", scenario(1ull << 30, 2, R"(,"device_count":-2)"), kUuid, false,
         std::string("no CUDA device matches ") + kUuid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.load(c.scenario);
        auto device = open(c.uuid, c.compute_only);
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error(), c.error);
        // The caller never got a device to destroy, so the open itself must have released what it
        // had acquired.
        expect_all_released();
    }
}

TEST_F(ValidationDeviceTest, JitFailureCarriesTheTrimmedLog) {
    const std::string big(5000, 'x');
    struct Case {
        std::string jit;
        std::string error;
    };
    // The first log loses its outer spaces and newlines. The second is 5000 characters long and is
    // cut to the 4096 of the buffer. In the third, the JSON parser resolves the escape inside the
    // raw string, while the compiler resolves the one in the expected text.
    const std::vector<Case> cases = {
        {R"({"result":218,"log":"  ptxas fatal : bad line 3\n\n"})",
         "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed): ptxas fatal : bad line 3"},
        // A log filling the buffer comes without its NUL: 4096 bytes are read.
        {R"({"result":218,"log":")" + big + R"("})",
         "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed): " + std::string(4096, 'x')},
        {R"({"result":218,"log":"bad \u00ff byte"})",
         "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed): bad \u00ff byte"},
    };
    for (const auto& c : cases) {
        // The text after the result number comes from the driver's error strings; the other tests
        // script none, and their messages carry the bare number.
        fake.load(scenario(1ull << 30, 2, R"(,"error_strings":{"218":"a PTX JIT compilation failed"},"jit":)" + c.jit));
        auto device = open();
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error(), c.error);
        expect_all_released();
    }
}

TEST_F(ValidationDeviceTest, UpperCaseUuidAndComputeOnlyOpen) {
    fake.load(scenario(1ull << 30, 100));
    {
        // Only the case of the hex digits differs from the scenario's UUID. The second argument
        // asks for a device without test memory, so there are no chunks and zero tested bytes,
        // though the SM count is still read.
        auto device = open("GPU-00112233-4455-6677-8899-AABBCCDDEEFF", true);
        ASSERT_TRUE(device) << device.error();
        EXPECT_EQ((*device)->tested_bytes(), 0u);
        EXPECT_TRUE((*device)->chunks().empty());
        EXPECT_EQ((*device)->sm_count(), 100u);
    }
    // The limits were shrunk and the JIT given its log buffer and size.
    std::vector<std::pair<int, std::uint64_t>> limits;
    // The state needs a name: looping over an array taken from a temporary would leave the
    // reference dangling.
    const auto state = fake.read();
    for (const auto& call : state.at("calls").as_array())
        if (call.at("fn") == "cuCtxSetLimit")
            limits.emplace_back(call.at("limit").to_number<int>(), call.at("value").to_number<std::uint64_t>());
    // The vectors compare in order, so the sequence of the limit calls is fixed along with the
    // values.
    EXPECT_EQ(limits, (std::vector<std::pair<int, std::uint64_t>>{{0, 256}, {1, 4096}, {2, 4096}}));
    expect_all_released();
}

TEST_F(ValidationDeviceTest, MemoryPassFillsChecksAndCountsBadWords) {
    // Two 64 MiB chunks: the second starts at global word 16 Mi.
    fake.load(scenario(640ull << 20, 3, R"(,"results":{"cuMemAlloc_v2":{"code":2,"above":67108864}})"));
    auto device = open();
    ASSERT_TRUE(device) << device.error();
    auto& d = **device;
    // 640 MiB less 512 leaves 128, and the driver refuses anything above 64 MiB, which makes two
    // chunks.
    ASSERT_EQ(d.chunks().size(), 2u);

    auto clean = d.memory_pass(1, 0);
    ASSERT_TRUE(clean) << clean.error();
    EXPECT_EQ(*clean, 0u);
    // The fake's device memory is host memory: word 0 holds 0, word 1 holds 1.
    const auto* words = reinterpret_cast<const std::uint32_t*>(d.chunks()[0].address);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 1u);
    const auto launches = fake.read().at("launches").as_array();
    ASSERT_EQ(launches.size(), 4u);
    // Bases count 32-bit words, not bytes: 64 MiB / 4 = 16 Mi, so the second chunk goes on where
    // the first ends. Both fills come before the first check, so a fill that spilled into the
    // other chunk would still be found.
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"crvn_fill", 0}, {"crvn_fill", 16u << 20}, {"crvn_check", 0}, {"crvn_check", 16u << 20}};
    for (std::size_t i = 0; i < launches.size(); ++i) {
        EXPECT_EQ(launches[i].at("kernel").as_string(), expected[i].first);
        EXPECT_EQ(launches[i].at("base").to_number<std::uint64_t>(), expected[i].second);
        // The scenario has three SMs, and 48 is 16 blocks for each of them.
        EXPECT_EQ(launches[i].at("grid").to_number<int>(), 48);
        EXPECT_EQ(launches[i].at("n").to_number<std::uint64_t>(), 16u << 20);
    }

    // With 0 as the first argument each word holds the plain pattern; with 1 and a zero pattern,
    // as above, it holds its own global index.
    auto all_pattern = d.memory_pass(0, 0xAAAAAAAA);
    ASSERT_TRUE(all_pattern);
    // The pointer taken before the first pass still serves, because the chunks stay allocated as
    // long as the device does.
    EXPECT_EQ(words[12345], 0xAAAAAAAAu);
}

TEST_F(ValidationDeviceTest, BadWordsAreCountedPerPass) {
    fake.load(scenario(576ull << 20, 2, R"(,"flips":3)"));
    auto device = open();
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ((*device)->memory_pass(1, 0xFFFFFFFF).value(), 3u);
    // Still 3 and not 6: the count starts afresh with each pass.
    EXPECT_EQ((*device)->memory_pass(0, 0).value(), 3u);
}

TEST_F(ValidationDeviceTest, PassAndBurnFailuresAreDriverErrors) {
    // The one 64 MiB chunk needs two launches per pass, a fill and a check, so "from":2 lets the
    // fill through and fails the check. The burn's launch comes after that and fails as well.
    fake.load(scenario(576ull << 20, 2, R"(,"results":{"cuLaunchKernel":{"code":719,"from":2}},"burn_ns_per_iter":1)"));
    auto device = open();
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ((*device)->memory_pass(0, 0).error(), "cuLaunchKernel failed (CUresult 719)");
    EXPECT_EQ((*device)->burn(std::chrono::seconds(1)).error(), "cuLaunchKernel failed (CUresult 719)");

    fake.load(scenario(576ull << 20, 2, R"(,"results":{"cuMemsetD32_v2":1})"));
    auto second = open();
    ASSERT_TRUE(second);
    // The open succeeded under the same scenario, so the memset belongs to the pass and its
    // failure appears only here.
    EXPECT_EQ((*second)->memory_pass(0, 0).error(), "cuMemsetD32 failed (CUresult 1)");
}

// Returns the iteration counts of the burn launches in launch order, leaving out fill and check
// kernels. The list covers launches since the last scenario load, so a second burn adds to it.
std::vector<std::uint32_t> burn_iters(FakeCuda& fake) {
    std::vector<std::uint32_t> iters;
    const auto state = fake.read();
    for (const auto& l : state.at("launches").as_array())
        if (l.at("kernel") == "crvn_burn") iters.push_back(l.at("iters").to_number<std::uint32_t>());
    return iters;
}

TEST_F(ValidationDeviceTest, BurnAdaptsItsLaunchesTowards50Ms) {
    // 1 ns per iteration: every launch is far too short, so the count grows
    // fourfold per launch up to its ceiling.
    fake.load(scenario(1ull << 30, 2, R"(,"burn_ns_per_iter":1)"));
    {
        auto device = open("GPU-00112233-4455-6677-8899-aabbccddeeff", true);
        ASSERT_TRUE(device);
        ASSERT_TRUE((*device)->burn(std::chrono::milliseconds(50)));
        const auto iters = burn_iters(fake);
        const std::vector<std::uint32_t> rising{256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 4194304};
        // Guards the iterator arithmetic below, which would run past the end of a shorter list.
        ASSERT_GT(iters.size(), rising.size());
        EXPECT_EQ(std::vector<std::uint32_t>(iters.begin(), iters.begin() + rising.size()), rising);
        // At 1 ns per iteration the ceiling of 4194304 still takes only about 4.2 ms, so the count
        // stays there and never gets near 50 ms.
        EXPECT_EQ(iters.back(), kBurnItersMax);
        EXPECT_EQ((*device)->burn_iters(), kBurnItersMax);
    }
    // 200 ms launches shrink to a quarter, then hold at 50 ms.
    fake.load(scenario(1ull << 30, 2, R"(,"burn_ns_per_iter":781250)"));
    {
        auto device = open(kUuid, true);
        ASSERT_TRUE(device);
        ASSERT_TRUE((*device)->burn(std::chrono::seconds(1)));
        // 200 ms, then sixteen launches of 50 ms fill the second.
        std::vector<std::uint32_t> expected(17, 64);
        // 256 iterations x 781250 ns are 200 ms, and 64 iterations are 50 ms. 200 + 16 x 50 = 1000
        // ms, which gives 17 launches in all.
        expected[0] = 256;
        EXPECT_EQ(burn_iters(fake), expected);
        // Later burns start from the adapted count.
        ASSERT_TRUE((*device)->burn(std::chrono::milliseconds(1)));
        EXPECT_EQ(burn_iters(fake).back(), 64u);
    }
    expect_all_released();
}

// The context is current only on the thread that opened the device: every
// call of a session happens there.
TEST_F(ValidationDeviceTest, EveryCallRunsOnTheOpeningThread) {
    fake.load(scenario(576ull << 20, 2, R"(,"burn_ns_per_iter":1000)"));
    std::thread worker([&] {
        // The name is set before the device is opened, because the fake records the thread name
        // with each call.
        pthread_setname_np(pthread_self(), "gpu-torture");
        auto device = open();
        ASSERT_TRUE(device) << device.error();
        ASSERT_TRUE((*device)->memory_pass(1, 0));
        ASSERT_TRUE((*device)->burn(std::chrono::milliseconds(10)));
    });
    // The device is destroyed at the end of the lambda, so after the join the log also holds the
    // releasing calls, made on the same thread.
    worker.join();
    const auto calls = fake.read().at("calls").as_array();
    // Without this an empty log would pass the loop below with nothing checked.
    ASSERT_GT(calls.size(), 20u);
    for (const auto& call : calls) EXPECT_EQ(call.at("thread").as_string(), "gpu-torture") << call;
    expect_all_released();
}

}  // namespace
}  // namespace corvane::gpu
