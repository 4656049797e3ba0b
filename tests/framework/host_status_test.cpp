/*
 * Checks what a node reports about itself: whether NVML writes are possible, what its manifest
 * says, and the state of its modules. Process status and manifest are read from files in a
 * temporary directory and the GPU count comes from a fake, so neither the user running the tests
 * nor the hardware matters. The smaller checks come first, on the write blocker and on single
 * status fields. The last test rewrites the files between calls and expects the report to follow
 * them.
 */
#include "framework/host_status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_dir.h"
#include "gpu/gpu_backend.h"
#include "json/write.h"

namespace corvane {
namespace {

namespace bj = boost::json;

// Reports a chosen GPU count or a chosen error; the error text is what ends up in the "NVML is
// unavailable" blocker.
class FakeGpu final : public gpu::GpuBackendWithoutGpus {
public:
    explicit FakeGpu(std::expected<std::uint32_t, std::string> count) : count_(std::move(count)) {}
    std::string_view name() const override { return "nvidia"; }
    std::expected<std::uint32_t, std::string> gpu_count() const override { return count_; }
    std::optional<std::string> gpu_driver_version() const override { return std::nullopt; }
    std::expected<std::vector<gpu::GpuInventoryEntry>, std::string> gpu_inventory() const override {
        return std::vector<gpu::GpuInventoryEntry>{};
    }

private:
    std::expected<std::uint32_t, std::string> count_;
};

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read right after. Writing again replaces the earlier content.
void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Root in the four uid columns, with a capability mask that includes bit 21 (0x200000),
// CAP_SYS_ADMIN on Linux.
constexpr std::string_view kRootWithSysAdmin = "Name:\tw\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";

// The order is root, then CAP_SYS_ADMIN, then the GPU count. Rows meant to fail early have two
// GPUs, so the count cannot be the cause. The second uid column, the effective one, decides: "0
// 1000 0 0" is not root. The malformed masks still contain the 0x200000 digits, and the long one
// has 18 hex digits, more than 64 bits hold, so a lenient parse would wrongly accept them.
TEST(NvmlWriteBlocker, ChecksInOrderFirstFailureDecides) {
    using Count = std::expected<std::uint32_t, std::string>;
    struct Case {
        const char* name;
        std::optional<std::string_view> status;  // none: the file is missing
        Count count;
        std::optional<std::string> blocker;
    };
    const std::string not_root(kBlockerNotRoot);
    const std::string no_admin(kBlockerNoSysAdmin);
    const Case cases[] = {
        {"missing status file", std::nullopt, 2u, not_root},
        {"regular user", "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t000001ffffffffff\n", 2u, not_root},
        {"real root, effective user", "Uid:\t0\t1000\t0\t0\nCapEff:\t000001ffffffffff\n", 2u, not_root},
        {"no uid line", "CapEff:\t000001ffffffffff\n", 2u, not_root},
        {"one uid only", "Uid:\t0\n", 2u, not_root},
        {"root without capabilities", "Uid:\t0\t0\t0\t0\nCapEff:\t0000000000000000\n", 2u, no_admin},
        {"root without CapEff", "Uid:\t0\t0\t0\t0\n", 2u, no_admin},
        {"CapEff not hex", "Uid:\t0\t0\t0\t0\nCapEff:\tzz00000000200000\n", 2u, no_admin},
        {"CapEff too long", "Uid:\t0\t0\t0\t0\nCapEff:\t100000000000200000\n", 2u, no_admin},
        {"only CAP_SYS_ADMIN, no GPU", "Uid: 0 0 0 0\nCapEff: 0000000000200000", 0u,
         "no NVML-capable GPU on this node"},
        {"NVML failing", kRootWithSysAdmin, std::unexpected(std::string("NVML init failed: no lib")),
         "NVML is unavailable: NVML init failed: no lib"},
        {"all fine", kRootWithSysAdmin, 2u, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so the row without a status file cannot find one left by
        // the row before.
        test::TempDir dir;
        const auto status = dir.path() / "status";
        if (c.status) write_file(status, *c.status);
        EXPECT_EQ(nvml_write_blocker(FakeGpu(c.count), status), c.blocker);
    }
}

// A later line with the same key is ignored. A key without a value gives an empty text, while a
// missing key gives nothing, so callers can tell the two apart.
TEST(ProcStatusField, FirstMatchingLineTrimmed) {
    test::TempDir dir;
    const auto status = dir.path() / "status";
    write_file(status, "Uid:\t 5 6 \t\nUid:\t7\nGid:\n");
    EXPECT_EQ(proc_status_field("Uid:", status), "5 6");
    EXPECT_EQ(proc_status_field("Gid:", status), "");
    EXPECT_EQ(proc_status_field("Cap:", status), std::nullopt);
    // The effective uid in the first line is 6.
    EXPECT_FALSE(is_root(status));
}

// A module that is always available with the detail "ok" and differs only in its name and optional
// status. It keeps the name as a view, so the text passed in must outlive it; the test uses string
// literals.
class StatusModule final : public CommandModule {
public:
    StatusModule(std::string_view name, std::optional<bj::value> status) : name_(name), status_(std::move(status)) {}
    std::string_view name() const override { return name_; }
    std::span<const std::string_view> commands() const override { return {}; }
    boost::asio::awaitable<ModuleResult> handle(std::string, bj::value,
                                                std::shared_ptr<const ModuleContext>) const override {
        co_return nullptr;
    }
    ModuleCapability capability(const ModuleContext&) const override { return {name_, true, "ok"}; }
    std::optional<bj::value> status(const ModuleContext&) const override { return status_; }

private:
    std::string_view name_;
    std::optional<bj::value> status_;
};

// Only an object status is merged: its "detail" replaces the capability's value in place and new
// keys follow at the end. An array status, like no status, leaves the capability keys alone.
TEST(HostStatusReport, ModuleStatusMergesAfterCapabilityKeysAndBrokenManifestIsNull) {
    test::TempDir dir;
    ModuleContext context;
    context.manifest_path = dir.path() / "manifest.json";
    context.proc_status_file = dir.path() / "status";
    context.gpu = std::make_shared<FakeGpu>(2u);
    write_file(context.proc_status_file, kRootWithSysAdmin);
    const ModuleSet modules({
        std::make_shared<StatusModule>("led", bj::object{{"controllableGpus", bj::array{0}}, {"detail", "over"}}),
        std::make_shared<StatusModule>("list", bj::array{1}),
        std::make_shared<StatusModule>("none", std::nullopt),
    });

    auto report = host_status_report_blocking(modules, context);
    EXPECT_EQ(report.at("available"), true);
    EXPECT_EQ(report.at("nvmlWriteSupported"), true);
    EXPECT_TRUE(report.at("nvmlWriteBlocker").is_null());
    // No manifest has been written yet. A missing file and the unparsable one below give the same
    // null, and neither makes the report fail.
    EXPECT_TRUE(report.at("manifest").is_null());
    EXPECT_EQ(json::to_compact(report.at("modules")),
              R"([{"name":"led","available":true,"detail":"over","controllableGpus":[0]},)"
              R"({"name":"list","available":true,"detail":"ok"},{"name":"none","available":true,"detail":"ok"}])");

    write_file(context.manifest_path, "{not json");
    EXPECT_TRUE(host_status_report_blocking(modules, context).at("manifest").is_null());

    write_file(context.manifest_path, R"({"image":"reg/app:1","dataRoot":"/data"})");
    const auto with_manifest = host_status_report_blocking(modules, context);
    ASSERT_TRUE(with_manifest.at("manifest").is_object());
    EXPECT_EQ(with_manifest.at("manifest").at("image"), "reg/app:1");

    // Replaces the status of root with that of a regular user, so the next report must name the
    // root check as the blocker although the GPU count is unchanged.
    write_file(context.proc_status_file, "Uid:\t1000\t1000\t1000\t1000\n");
    const auto user = host_status_report_blocking(modules, context);
    EXPECT_EQ(user.at("nvmlWriteSupported"), false);
    EXPECT_EQ(user.at("nvmlWriteBlocker").as_string(), kBlockerNotRoot);
}

}  // namespace
}  // namespace corvane
