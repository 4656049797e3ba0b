#include "connection/registration_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures/runtime.h"
#include "gpu/gpu_backend.h"
#include "json/write.h"

namespace corvane {
namespace {

std::vector<std::string> keys(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& m : o) out.emplace_back(m.key());
    return out;
}

RegistrationFacts minimal_facts() {
    RegistrationFacts f;
    f.node_id = "w-1";
    f.installation_id = "inst";
    f.hostname = "h";
    f.display_name = "d";
    f.version = "v";
    f.build_info.build_id = "v";
    f.gpu_count = 0;
    f.model_transfer_port = 8301;
    f.server_info.hostname = "h";
    f.server_info.os = "Linux";
    f.server_info.arch = "x86_64";
    f.server_info.cpu_cores_physical = 4;
    f.server_info.cpu_cores_logical = 8;
    f.server_info.ram_total_gb = 15.5;
    return f;
}

TEST(RegisterMessage, MinimalNodeLeavesOptionalKeysOut) {
    const auto message = register_message(minimal_facts());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, "worker:register");
    EXPECT_FALSE(message->request_id);
    const auto& o = message->payload.as_object();
    EXPECT_EQ(keys(o), (std::vector<std::string>{"nodeId", "installationId", "hostname", "displayName", "version",
                                                 "buildInfo", "capabilities", "serverInfo", "labels"}));
    EXPECT_EQ(json::to_compact(o.at("capabilities")), R"({"docker":false,"gpuCount":0,"modelTransferPort":8301})");
    EXPECT_EQ(json::to_compact(o.at("serverInfo")),
              R"({"hostname":"h","os":"Linux","arch":"x86_64","cpu_model":"","cpu_cores_physical":4,)"
              R"("cpu_cores_logical":8,"ram_total_gb":15.5,"ram_used_gb":0.0,"ram_free_gb":0.0})");
    EXPECT_EQ(json::to_compact(o.at("labels")), "{}");
    EXPECT_EQ(keys(o.at("buildInfo").as_object()).size(), 7u);
}

TEST(RegisterMessage, EveryFactInItsPlace) {
    auto f = minimal_facts();
    f.docker = true;
    f.engine_runtime = "docker";
    f.fat_image_digest = "sha256:f";
    f.engine_image_digest = "sha256:e";
    f.gpu_count = 2;
    f.data_gateway = true;
    f.data_gateway_port = 8300;
    f.containerd_image_store = true;
    f.server_info.gpu_vendor = "nvidia";
    f.server_info.gpu_driver = "550";
    f.server_info.ram_free_gb = std::numeric_limits<double>::quiet_NaN();
    f.labels = {{"zone", "b"}, {"rack", "a"}};
    f.controller_host = "ctl";
    f.controller_port = 8443;
    f.data_host = "10.0.0.5";
    f.data_gateway_csr = "CSR";
    f.handover_generation = "g";
    f.handover_previous_gateway_port = 8300;
    f.handover_started_at_ms = -1;
    f.handover_abort_generation = "a";
    f.handover_replacement_gateway_port = 9301;
    const auto payload = register_payload(f);
    ASSERT_TRUE(payload);
    const auto& o = payload->as_object();
    EXPECT_EQ(keys(o), (std::vector<std::string>{"nodeId", "installationId", "hostname", "displayName", "version",
                                                 "buildInfo", "capabilities", "serverInfo", "labels", "controllerHost",
                                                 "controllerPort", "dataHost", "dataGatewayCsr", "handoverGeneration",
                                                 "handoverPreviousGatewayPort", "handoverStartedAtMs",
                                                 "handoverAbortGeneration", "handoverReplacementGatewayPort"}));
    EXPECT_EQ(json::to_compact(o.at("capabilities")),
              R"({"docker":true,"engineRuntime":"docker","fatImageDigest":"sha256:f","engineImageDigest":"sha256:e",)"
              R"("gpuCount":2,"dataGateway":true,"dataGatewayPort":8300,"modelTransferPort":8301,)"
              R"("containerdImageStore":true})");
    const auto server = json::to_compact(o.at("serverInfo"));
    EXPECT_NE(server.find(R"("ram_free_gb":null,"gpu_vendor":"nvidia","gpu_driver":"550"})"), std::string::npos);
    EXPECT_EQ(json::to_compact(o.at("labels")), R"({"rack":"a","zone":"b"})");
    EXPECT_EQ(o.at("handoverStartedAtMs"), -1);
}

TEST(RegisterMessage, TextThatIsNotUtf8EndsTheRegistration) {
    auto f = minimal_facts();
    f.labels = {{"k", "bad\xff"}};
    const auto message = register_message(f);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().kind(), WorkerError::Kind::Json);
    f = minimal_facts();
    f.build_info.commit = "\xc3";
    EXPECT_FALSE(register_payload(f));
}

TEST(GpuInventoryMessage, AbsentKeysLeftOutOrNullAsEachRequires) {
    gpu::GpuInventoryEntry bare;
    bare.index = 0;
    bare.name = "GPU";
    bare.vram_gb = 80.0;
    bare.vendor = "nvidia";
    gpu::GpuInventoryEntry full = bare;
    full.index = 1;
    full.pci_bus_id = "0000:01:00.0";
    full.gpu_uuid = "GPU-1";
    full.gpu_uuid_kind = "gpu";
    full.parent_gpu_uuid = "GPU-0";
    full.nvlink_peers = std::vector<std::uint32_t>{0};
    full.compute_capability = "9.0";
    full.clock_max_mhz = 1980;
    full.power_max_limit_w = 700.5;
    const std::vector<gpu::GpuInventoryEntry> gpus = {bare, full};
    const auto message = gpu_inventory_message("w-1", gpus);
    EXPECT_EQ(message.type, "worker:gpu_inventory");
    EXPECT_EQ(json::to_compact(message.payload),
              R"({"nodeId":"w-1","gpus":[)"
              R"({"index":0,"name":"GPU","parent_gpu_uuid":null,"vram_gb":80.0,"nvlink_peers":null,)"
              R"("vendor":"nvidia","compute_capability":null},)"
              R"({"index":1,"name":"GPU","pci_bus_id":"0000:01:00.0","gpu_uuid":"GPU-1","gpu_uuid_kind":"gpu",)"
              R"("parent_gpu_uuid":"GPU-0","vram_gb":80.0,"nvlink_peers":[0],"vendor":"nvidia",)"
              R"("compute_capability":"9.0","clock_max_mhz":1980,"power_max_limit_w":700.5}]})");

    const auto failed = gpu_inventory_message("w-1", std::unexpected(std::string("NVML init failed: x")));
    EXPECT_EQ(json::to_compact(failed.payload), R"({"nodeId":"w-1","gpus":[]})");
}

class FailingInventory : public gpu::GpuBackendWithoutGpus {
public:
    std::string_view name() const override { return "nvidia"; }
    std::expected<std::uint32_t, std::string> gpu_count() const override { return 0u; }
    std::optional<std::string> gpu_driver_version() const override { return std::nullopt; }
    std::expected<std::vector<gpu::GpuInventoryEntry>, std::string> gpu_inventory() const override {
        return std::unexpected("NVML init failed: missing");
    }
};

TEST(GpuInventoryMessage, BackendAskedOnTheBlockingPool) {
    const auto message = test::run(build_gpu_inventory_message("w-2", std::make_shared<FailingInventory>()));
    EXPECT_EQ(json::to_compact(message.payload), R"({"nodeId":"w-2","gpus":[]})");
}

}  // namespace
}  // namespace corvane
