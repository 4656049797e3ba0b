#include "connection/registration_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "gateway/data_gateway_settings.h"
#include "gpu/gpu_backend.h"
#include "handover/record.h"
#include "host_cpu.h"
#include "host_memory.h"
#include "process_identity.h"

namespace corvane {
namespace {

using test::ScopedEnv;
using test::TempDir;

void write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the request carries the public key of the PEM private key.
bool csr_matches_key(const std::string& csr_pem, const std::string& key_pem) {
    BIO* csr_bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(csr_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const bool match = req != nullptr && key != nullptr && EVP_PKEY_eq(X509_REQ_get0_pubkey(req), key) == 1 &&
                       X509_REQ_verify(req, key) == 1;
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    BIO_free(csr_bio);
    BIO_free(key_bio);
    return match;
}

TEST(RegistrationText, CutKeepsWholeCharactersWithinUtf16Units) {
    const std::string ascii(300, 'a');
    const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    const std::string e_acute = "\xC3\xA9";        // one character, one unit
    const struct {
        std::string text;
        std::size_t units;
        std::size_t bytes;
    } cases[] = {
        {ascii, 253, 253},
        {std::string(252, 'a') + emoji, 253, 252},
        {std::string(251, 'a') + emoji, 253, 255},
        {std::string(252, 'a') + e_acute + "b", 253, 254},
        {emoji + emoji, 3, 4},
        {"", 253, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(cut_utf16_units(c.text, c.units).size(), c.bytes);
    }
}

TEST(RegistrationText, EnvReadersKeepOrTrimAsNamed) {
    ScopedEnv env;
    env.set("CRVN_FAT_IMAGE_DIGEST", " x ");
    EXPECT_EQ(env_nonblank("CRVN_FAT_IMAGE_DIGEST"), " x ");
    for (const std::string blank : {"", "  ", "\t\n"}) {
        env.set("CRVN_FAT_IMAGE_DIGEST", blank);
        EXPECT_EQ(env_nonblank("CRVN_FAT_IMAGE_DIGEST"), std::nullopt);
    }
    env.set("CRVN_FAT_IMAGE_DIGEST", "a\xff");
    EXPECT_EQ(env_nonblank("CRVN_FAT_IMAGE_DIGEST"), std::nullopt);
    env.unset("CRVN_FAT_IMAGE_DIGEST");
    EXPECT_EQ(env_nonblank("CRVN_FAT_IMAGE_DIGEST"), std::nullopt);

    EXPECT_EQ(non_empty_trimmed(" x "), "x");
    EXPECT_EQ(non_empty_trimmed(" \t"), std::nullopt);
    EXPECT_EQ(non_empty_trimmed(std::nullopt), std::nullopt);
}

TEST(RegistrationLabels, SortedSkippedCappedAndCut) {
    std::map<std::string, std::string> configured;
    for (int i = 0; i < 40; ++i) configured[fmt::format("k{:02}", i)] = "v";
    configured[""] = "empty key";
    configured[std::string(64, 'a')] = "key too long";
    configured[std::string(63, 'b')] = std::string(300, 'x');

    const auto labels = registration_labels(configured);
    ASSERT_EQ(labels.size(), 32u);
    EXPECT_FALSE(labels.contains(""));
    EXPECT_FALSE(labels.contains(std::string(64, 'a')));
    EXPECT_EQ(labels.at(std::string(63, 'b')), std::string(253, 'x'));
    EXPECT_EQ(labels.begin()->first, std::string(63, 'b'));
    EXPECT_TRUE(labels.contains("k30"));
    EXPECT_FALSE(labels.contains("k31"));

    // Key length counts UTF-16 units, not bytes.
    std::string e_acutes;
    for (int i = 0; i < 40; ++i) e_acutes += "\xC3\xA9";
    const std::string wide_63 = std::string(61, 'w') + "\xF0\x9F\x98\x80";
    const std::string wide_64 = std::string(62, 'w') + "\xF0\x9F\x98\x80";
    const auto unicode = registration_labels({{e_acutes, "80 bytes"}, {wide_63, "kept"}, {wide_64, "skipped"}});
    EXPECT_EQ(unicode.size(), 2u);
    EXPECT_FALSE(unicode.contains(wide_64));
}

TEST(HostMemory, MeminfoFigures) {
    const auto m = monitor::host_memory_from_meminfo(
        "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:    4194304 kB\n");
    EXPECT_EQ(m.total, 16.0);
    EXPECT_EQ(m.used, 12.0);
    EXPECT_EQ(m.free, 4.0);
    // Without MemAvailable the free memory stands in; figures round to one decimal.
    const auto old =
        monitor::host_memory_from_meminfo("MemTotal: 1572864 kB\nMemFree: 104858 kB\nMemAvailable: 0 kB\n");
    EXPECT_EQ(old.total, 1.5);
    EXPECT_EQ(old.used, 1.4);
    EXPECT_EQ(old.free, 0.1);
    const auto bad = monitor::host_memory_from_meminfo("MemTotal: lots kB\nMemFree: 1048576 kB\n");
    EXPECT_EQ(bad.total, 0.0);
    EXPECT_EQ(bad.free, 1.0);
    TempDir dir;
    const auto missing = monitor::host_memory_gb(dir.path());
    EXPECT_EQ(missing.total + missing.used + missing.free, 0.0);
}

TEST(HostCpu, ModelAndDistinctPhysicalCores) {
    const std::string two_sockets_smt =
        "processor: 0\nmodel name\t: Test CPU @ 3GHz \nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor: 1\nmodel name\t: Other\nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor: 2\nphysical id\t: 1\ncore id\t: 0\n\n"
        "processor: 3\nphysical id\t: 1\ncore id\t: 1\n";
    const auto d = host_cpu_description_from_cpuinfo(two_sockets_smt, 4);
    EXPECT_EQ(d.model, "Test CPU @ 3GHz");
    EXPECT_EQ(d.physical_cores, 3u);
    // A "physical id" without a value names no socket, and a "core id" without one names no core.
    const auto valueless = host_cpu_description_from_cpuinfo(
        "physical id\t: 0\ncore id\t: 0\ncore id\n"
        "physical id\ncore id\t: 1\ncore id\t: 2\n",
        8);
    EXPECT_EQ(valueless.physical_cores, 1u);
    const auto arm = host_cpu_description_from_cpuinfo("processor: 0\nBogoMIPS: 50\n", 8);
    EXPECT_EQ(arm.model, "");
    EXPECT_EQ(arm.physical_cores, 8u);
    TempDir dir;
    EXPECT_EQ(host_cpu_description(6, dir.path()).physical_cores, 6u);
}

TEST(HostFacts, HostNameSourcesInOrderAndOsFallback) {
    TempDir proc;
    ScopedEnv env;
    write(proc.path() / "sys/kernel/hostname", " proc-host\n");
    write(proc.path() / "sys/kernel/osrelease", "6.1.0-test\n");
    env.set("HOSTNAME", "env-host");

    env.set("HOST_HOSTNAME", " outer ");
    EXPECT_EQ(host_facts({}, {}, proc.path()).hostname, "outer");
    env.set("HOST_HOSTNAME", "  ");
    auto facts = host_facts("nvidia", "550.1", proc.path());
    EXPECT_EQ(facts.hostname, "proc-host");
    EXPECT_EQ(facts.os, "Linux 6.1.0-test");
    EXPECT_EQ(facts.gpu_vendor, "nvidia");
    EXPECT_EQ(facts.gpu_driver, "550.1");
    EXPECT_GE(facts.cpu_cores_logical, 1u);
#if defined(__x86_64__)
    EXPECT_EQ(facts.arch, "x86_64");
#endif

    std::filesystem::remove_all(proc.path() / "sys");
    facts = host_facts({}, {}, proc.path());
    EXPECT_EQ(facts.hostname, "env-host");
    EXPECT_EQ(facts.os, "Linux");
    EXPECT_EQ(facts.cpu_cores_physical, facts.cpu_cores_logical);
    env.unset("HOSTNAME");
    EXPECT_EQ(host_facts({}, {}, proc.path()).hostname, "unknown");
}

class DataGatewayKey : public testing::Test {
protected:
    void SetUp() override { env_.unset("CRVN_DATA_GATEWAY"); }
    std::filesystem::path key_path() const { return dir_.path() / "identity" / "data_gateway_key.pem"; }
    ScopedEnv env_;
    TempDir dir_;
};

TEST_F(DataGatewayKey, CreatedOnceThenReusedForEveryRequest) {
    const auto first = data_gateway_csr(dir_.path() / "identity");
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto key = read(key_path());
    EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(csr_matches_key(*first, key));

    const auto second = data_gateway_csr(dir_.path() / "identity");
    ASSERT_TRUE(second);
    EXPECT_EQ(read(key_path()), key);
    EXPECT_TRUE(csr_matches_key(*second, key));
}

TEST_F(DataGatewayKey, BlankFileIsReplacedButAnUnusableKeyIsKept) {
    write(key_path(), " \n");
    ASSERT_TRUE(data_gateway_csr(dir_.path() / "identity"));
    EXPECT_TRUE(read(key_path()).starts_with("-----BEGIN PRIVATE KEY-----"));

    write(key_path(), "not a key");
    test::LogCapture log;
    EXPECT_EQ(data_gateway_csr(dir_.path() / "identity"), std::nullopt);
    EXPECT_NE(log.take().find("data-gateway CSR build failed"), std::string::npos);
    EXPECT_EQ(read(key_path()), "not a key");
}

TEST_F(DataGatewayKey, DisabledOrUnstorableGivesNoRequest) {
    env_.set("CRVN_DATA_GATEWAY", "OFF");
    EXPECT_EQ(data_gateway_csr(dir_.path() / "identity"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "identity"));

    env_.unset("CRVN_DATA_GATEWAY");
    write(dir_.path() / "file", "x");
    test::LogCapture log;
    EXPECT_EQ(data_gateway_csr(dir_.path() / "file" / "identity"), std::nullopt);
    EXPECT_NE(log.take().find("data-gateway key persist failed"), std::string::npos);
}

class FakeGpu : public gpu::GpuBackendWithoutGpus {
public:
    std::expected<std::uint32_t, std::string> count = std::unexpected("NVML init failed: none");
    std::string_view name() const override { return "nvidia"; }
    std::expected<std::uint32_t, std::string> gpu_count() const override { return count; }
    std::optional<std::string> gpu_driver_version() const override { return "550.54"; }
    std::expected<std::vector<gpu::GpuInventoryEntry>, std::string> gpu_inventory() const override {
        return std::unexpected("unused");
    }
};

// Every source of the gathering under temporary directories.
class Gathering : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"CRVN_DATA_GATEWAY", "CRVN_DATA_PORT", "CRVN_ENGINE_RUNTIME", "CRVN_PROCESS_ENGINE_COMMAND",
              "CRVN_FAT_IMAGE_DIGEST", "CRVN_ENGINE_IMAGE_DIGEST", "CRVN_DATA_HOST", "CRVN_MODEL_TRANSFER_PORT",
              "CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT", "CRVN_HANDOVER_OLD_PID",
              "HOST_HOSTNAME"})
            env_.unset(name);
        env_.set("CRVN_MACHINE_ID_FILE", (dir_.path() / "machine-id").string());
        write(dir_.path() / "proc/sys/kernel/hostname", "node-a\n");
        identity_.meta.worker_id = "w-1";
        config_.labels = {{"zone", "b"}, {"rack", "a"}};
        sources_.proc_root = dir_.path() / "proc";
        sources_.identity_dir = dir_.path() / "identity";
        sources_.runtime_dir = dir_.path() / "run";
        sources_.handover_finished = false;
    }

    std::expected<RegistrationFacts, WorkerError> gather(bool docker = false, bool containerd = false) {
        const RegistrationInputs inputs{identity_, config_,   gpu_, "wss://Ctl.example:9443/ws/worker",
                                        docker,    containerd};
        return gather_registration_facts_blocking(inputs, sources_);
    }

    void write_record(handover::HandoverRecord record) {
        ASSERT_TRUE(handover::handover_record_write(sources_.runtime_dir / handover::kRecordFile, record));
    }

    static handover::HandoverRecord record(std::uint32_t old_pid, handover::HandoverState state) {
        handover::HandoverRecord r;
        r.generation = "gen-7";
        r.token = "tok";
        r.old_pid = old_pid;
        r.old_start_ticks = process_start_ticks(::getpid()).value_or(0);
        r.gateway_port = 9301;
        r.old_gateway_port = 8300;
        r.created_at_ms = 1700000000000;
        r.state = state;
        return r;
    }

    ScopedEnv env_;
    TempDir dir_;
    WorkerIdentity identity_;
    DaemonConfig config_;
    std::shared_ptr<FakeGpu> gpu_ = std::make_shared<FakeGpu>();
    RegistrationSources sources_;
};

TEST_F(Gathering, PlainNodeWithoutDockerOrHandover) {
    const auto facts = gather();
    ASSERT_TRUE(facts) << facts.error().to_string();
    EXPECT_EQ(facts->node_id, "w-1");
    EXPECT_EQ(facts->installation_id.size(), 36u);
    EXPECT_NE(read(dir_.path() / "machine-id").find(facts->installation_id), std::string::npos);
    EXPECT_EQ(facts->hostname, "node-a");
    EXPECT_EQ(facts->display_name, "node-a");
    EXPECT_EQ(facts->version, facts->build_info.build_id);
    EXPECT_FALSE(facts->docker);
    EXPECT_EQ(facts->engine_runtime, std::nullopt);
    EXPECT_EQ(facts->gpu_count, 0u);
    EXPECT_EQ(facts->server_info.gpu_vendor, std::nullopt);
    EXPECT_EQ(facts->server_info.gpu_driver, "550.54");
    EXPECT_EQ(facts->data_gateway, true);
    EXPECT_EQ(facts->data_gateway_port, 8300);
    EXPECT_TRUE(facts->data_gateway_csr);
    EXPECT_EQ(facts->model_transfer_port, 8301);
    EXPECT_EQ(facts->containerd_image_store, std::nullopt);
    EXPECT_EQ(facts->controller_host, "Ctl.example");
    EXPECT_EQ(facts->controller_port, 9443);
    EXPECT_EQ((std::vector<std::string>{facts->labels.begin()->first, facts->labels.rbegin()->first}),
              (std::vector<std::string>{"rack", "zone"}));
    EXPECT_FALSE(facts->handover_generation || facts->handover_previous_gateway_port || facts->handover_started_at_ms ||
                 facts->handover_abort_generation || facts->handover_replacement_gateway_port);
}

TEST_F(Gathering, RuntimeGpuAndDataServiceFacts) {
    gpu_->count = 2;
    config_.display_name = "Bench node";
    env_.set("CRVN_ENGINE_IMAGE_DIGEST", " sha256:e ");
    env_.set("CRVN_FAT_IMAGE_DIGEST", "   ");
    env_.set("CRVN_DATA_HOST", "10.0.0.5");
    env_.set("CRVN_DATA_PORT", "9300");
    auto facts = gather(true, true);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->display_name, "Bench node");
    EXPECT_TRUE(facts->docker);
    EXPECT_EQ(facts->engine_runtime, "docker");
    EXPECT_EQ(facts->gpu_count, 2u);
    EXPECT_EQ(facts->server_info.gpu_vendor, "nvidia");
    EXPECT_EQ(facts->engine_image_digest, " sha256:e ");
    EXPECT_EQ(facts->fat_image_digest, std::nullopt);
    EXPECT_EQ(facts->data_host, "10.0.0.5");
    EXPECT_EQ(facts->data_gateway_port, 9300);
    EXPECT_EQ(facts->containerd_image_store, true);

    // A listening gateway reports the port it is bound to.
    gateway::data_gateway_bound_port_publish(9555);
    facts = gather();
    gateway::data_gateway_bound_port_publish(0);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->data_gateway_port, 9555);

    env_.set("CRVN_DATA_GATEWAY", "off");
    facts = gather();
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->data_gateway || facts->data_gateway_port || facts->data_gateway_csr);
}

TEST_F(Gathering, EngineRuntimeRules) {
    const struct {
        std::optional<std::string> runtime, command;
        bool docker;
        std::optional<std::string> expected;
    } cases[] = {
        {"process", std::nullopt, true, std::nullopt}, {"PROCESS", " vllm ", false, "process"},
        {"process", "  ", true, std::nullopt},         {std::nullopt, "vllm", true, "docker"},
        {"docker", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime.value_or("<absent>"));
        env_.apply("CRVN_ENGINE_RUNTIME", c.runtime);
        env_.apply("CRVN_PROCESS_ENGINE_COMMAND", c.command);
        const auto facts = gather(c.docker);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->engine_runtime, c.expected);
    }
}

TEST_F(Gathering, FailsOnlyWithoutInstallationId) {
    env_.set("CRVN_MACHINE_ID_FILE", (dir_.path() / "no-such-dir" / "x" / "machine-id").string());
    write(dir_.path() / "no-such-dir", "a file where a directory must be");
    EXPECT_FALSE(gather());
}

TEST_F(Gathering, OldSideAbortFactsOnlyForThisProcess) {
    write_record(record(static_cast<std::uint32_t>(::getpid()), handover::HandoverState::OldResumed));
    auto facts = gather();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->handover_abort_generation, "gen-7");
    EXPECT_EQ(facts->handover_replacement_gateway_port, 9301);
    EXPECT_EQ(facts->handover_started_at_ms, 1700000000000);
    EXPECT_EQ(facts->handover_generation, std::nullopt);

    // A process started anew after the abort is not the recorded old worker.
    sources_.self_pid = ::getpid() + 1;
    facts = gather();
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->handover_abort_generation || facts->handover_started_at_ms);

    sources_.self_pid = 0;
    write_record(record(static_cast<std::uint32_t>(::getpid()), handover::HandoverState::Draining));
    facts = gather();
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->handover_abort_generation);
}

TEST_F(Gathering, ReplacementSideFacts) {
    env_.set("CRVN_HANDOVER_GENERATION", "gen-7");
    env_.set("CRVN_HANDOVER_TOKEN", "tok");
    env_.set("CRVN_HANDOVER_GATEWAY_PORT", "9301");
    env_.set("CRVN_HANDOVER_OLD_PID", "4242");
    // Not the old side, even with a record naming this process as resumed.
    write_record(record(static_cast<std::uint32_t>(::getpid()), handover::HandoverState::OldResumed));
    auto facts = gather();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->handover_generation, "gen-7");
    EXPECT_EQ(facts->handover_previous_gateway_port, 8300);
    EXPECT_EQ(facts->handover_started_at_ms, 1700000000000);
    EXPECT_EQ(facts->handover_abort_generation, std::nullopt);
    EXPECT_EQ(facts->data_gateway_port, 9301);

    sources_.handover_finished = true;
    env_.set("CRVN_HANDOVER_TOKEN", "other");
    facts = gather();
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->handover_generation || facts->handover_previous_gateway_port || facts->handover_started_at_ms);
}

TEST_F(Gathering, OnTheBlockingPoolWithTheProcessSources) {
    env_.set("CRVN_IDENTITY_DIR", (dir_.path() / "env-identity").string());
    env_.set("CRVN_RUNTIME_DIR", (dir_.path() / "env-run").string());
    const auto facts =
        test::run(gather_registration_facts(identity_, config_, gpu_, "wss://ctl:8443/ws/worker", true, false));
    ASSERT_TRUE(facts) << facts.error().to_string();
    EXPECT_EQ(facts->node_id, "w-1");
    EXPECT_EQ(facts->controller_port, 8443);
    EXPECT_TRUE(facts->data_gateway_csr);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "env-identity" / "data_gateway_key.pem"));
}

}  // namespace
}  // namespace corvane
