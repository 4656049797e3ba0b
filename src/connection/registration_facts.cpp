/*
 * Collects one registration's facts synchronously from the environment, /proc, the GPU backend,
 * the identity directory and the handover record. The coroutine at the end moves its arguments
 * into a job for the blocking pool, and that job runs the synchronous gatherer, which calls the
 * helpers above it. A source that yields nothing leaves its field empty or at a fallback; only the
 * installation id and the build information end the gathering with an error. Two process-wide
 * atomics are read, the handover-finished flag and the gateway's bound port. The two handover
 * helpers exclude each other: one fills fields only without a handover environment, the other only
 * with one.
 */
#include "connection/registration_facts.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "framework/join_errors.h"
#include "fs/file_io.h"
#include "gateway/data_gateway_settings.h"
#include "gpu/gpu_backend.h"
#include "handover/env.h"
#include "handover/flags.h"
#include "handover/record.h"
#include "host_cpu.h"
#include "host_memory.h"
#include "identity/controller_address.h"
#include "identity/enrollment_token.h"
#include "log.h"
#include "process_identity.h"
#include "rt/blocking.h"
#include "tls/tls_keys.h"

namespace corvane {
namespace {

constexpr std::string_view kTarget = "corvane_worker::registration";

// Counts lead bytes and skips continuation bytes. A four-byte character lies outside the basic
// plane and needs a surrogate pair, hence 2: "é" (C3 A9) counts 1, an emoji starting with F0
// counts 2.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

std::string cut(std::string_view text) { return std::string(cut_utf16_units(text, kRegistrationTextUnits)); }

// A /proc text file's content trimmed; none when unreadable, not UTF-8 or blank.
std::optional<std::string> proc_text(const std::filesystem::path& path) {
    // The UTF-8 check matters because the host name read here later goes through cut_utf16_units,
    // which derives character lengths from lead bytes alone.
    auto content = fs::read_file(path);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    return non_empty_trimmed(*content);
}

std::int64_t signed_millis(std::uint64_t ms) {
    // Clamps before the cast: a value above the signed maximum would otherwise turn negative.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// Drops the reason for a failed read. Both handover helpers treat "no record" as "nothing to
// report", so a read failure never stops a registration.
std::optional<handover::HandoverRecord> read_handover_record(const std::filesystem::path& runtime) {
    auto record = handover::handover_record_read(runtime / handover::kRecordFile);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// This process started a handover that was aborted, and resumed service.
void old_side_handover_facts(RegistrationFacts& facts, const std::filesystem::path& runtime, pid_t self) {
    // A handover environment marks this process as the replacement, whose facts come from the
    // other helper.
    if (handover::handover_env_read()) return;
    const auto record = read_handover_record(runtime);
    if (!record) return;
    if (static_cast<pid_t>(record->old_pid) != self) return;
    // A pid can be reused by a later process, so the start ticks must match too before the record
    // counts as this process's own.
    if (!process_identity_matches(static_cast<pid_t>(record->old_pid), record->old_start_ticks)) return;
    // A record in any other state leaves all three abort fields unset.
    if (record->state != handover::HandoverState::OldResumed) return;
    facts.handover_abort_generation = record->generation;
    facts.handover_replacement_gateway_port = record->gateway_port;
    facts.handover_started_at_ms = signed_millis(record->created_at_ms);
}

// This process was started by a handover.
void replacement_side_handover_facts(RegistrationFacts& facts, const std::filesystem::path& runtime,
                                     bool handover_finished) {
    const auto env = handover::handover_env_read();
    if (!env) return;
    // The generation comes from the environment and needs no record. Once the handover has
    // finished it is left out, while the previous port and start time below are still reported if
    // the record matches.
    if (!handover_finished) facts.handover_generation = env->generation;
    const auto record = read_handover_record(runtime);
    // Both generation and token must agree, so a record belonging to a different handover
    // contributes nothing.
    if (!record || record->generation != env->generation || record->token != env->token) return;
    facts.handover_previous_gateway_port = record->old_gateway_port;
    facts.handover_started_at_ms = signed_millis(record->created_at_ms);
}

// With the "process" kind, Docker's answer is not consulted: a blank or missing command gives none
// even if Docker answered.
std::optional<std::string> engine_runtime(bool docker_answered) {
    if (engine_runtime_kind() == "process") {
        if (non_empty_trimmed(env_utf8("CRVN_PROCESS_ENGINE_COMMAND"))) return "process";
        return std::nullopt;
    }
    if (docker_answered) return "docker";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> env_nonblank(const char* name) {
    auto value = env_utf8(name);
    if (!value || text::trim(*value).empty()) return std::nullopt;
    return value;
}

// Returns an owned copy, so callers may pass a temporary string that dies at the end of the
// statement.
std::optional<std::string> non_empty_trimmed(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const auto trimmed = text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Steps by whole characters and stops before one that would exceed the limit. With max_units 2 and
// "a" followed by an emoji, "a" uses 1 unit, the emoji would make 3, and the result is "a". The
// result is a view into `text`, so it must not outlive it.
std::string_view cut_utf16_units(std::string_view text, std::size_t max_units) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t width = len == 4 ? 2 : 1;
        if (units + width > max_units) break;
        units += width;
        // The clamp keeps the index within the text if the last character is incomplete.
        i = std::min(i + len, text.size());
    }
    return text.substr(0, i);
}

// Chosen by the preprocessor, so a 32-bit build reports its 32-bit name even on a 64-bit host.
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

std::map<std::string, std::string> registration_labels(const std::map<std::string, std::string>& configured) {
    std::map<std::string, std::string> labels;
    for (const auto& [key, value] : configured) {
        // Counts accepted labels, so skipped keys use up no place. A key of 63 units passes and
        // one of 64 is skipped rather than cut, since cutting could make two keys equal.
        if (labels.size() == kMaxRegistrationLabels) break;
        if (key.empty() || utf16_units(key) >= kLabelKeyUnitsLimit) continue;
        labels.emplace(key, cut(value));
    }
    return labels;
}

HostFacts host_facts(std::optional<std::string> gpu_vendor, std::optional<std::string> gpu_driver,
                     const std::filesystem::path& proc_root) {
    HostFacts facts;
    // The explicit variable wins over the kernel's name, and HOSTNAME is consulted only when both
    // give nothing.
    auto hostname = non_empty_trimmed(env_utf8("HOST_HOSTNAME"));
    if (!hostname) hostname = proc_text(proc_root / "sys/kernel/hostname");
    if (!hostname) hostname = non_empty_trimmed(env_utf8("HOSTNAME"));
    facts.hostname = hostname.value_or("unknown");
    const auto release = proc_text(proc_root / "sys/kernel/osrelease").value_or(std::string());
    // The trim removes the trailing space left when the release is unreadable: "Linux " becomes
    // "Linux".
    facts.os = std::string(text::trim(fmt::format("Linux {}", release)));
    facts.arch = build_arch();
    facts.cpu_cores_logical = logical_cpu_count();
    auto cpu = host_cpu_description(facts.cpu_cores_logical, proc_root);
    facts.cpu_model = std::move(cpu.model);
    facts.cpu_cores_physical = cpu.physical_cores;
    const auto memory = monitor::host_memory_gb(proc_root);
    facts.ram_total_gb = memory.total;
    facts.ram_used_gb = memory.used;
    facts.ram_free_gb = memory.free;
    facts.gpu_vendor = std::move(gpu_vendor);
    facts.gpu_driver = std::move(gpu_driver);
    return facts;
}

std::optional<std::string> data_gateway_csr(const std::filesystem::path& identity_dir) {
    if (!gateway::data_gateway_enabled()) return std::nullopt;
    auto key = gateway::read_data_gateway_key(identity_dir);
    if (!key) {
        auto generated = tls::generate_key_pem();
        if (!generated) {
            const auto error = WorkerError::cert_gen(fmt::format("data-gateway keypair: {}", generated.error()));
            CRVN_ERROR(kTarget, "data-gateway keygen failed", {"error", error.to_string()});
            return std::nullopt;
        }
        std::error_code ec;
        std::filesystem::create_directories(identity_dir, ec);
        if (ec) {
            const auto error = WorkerError::io(
                IoError::from_errno(ec.value(), fmt::format("create identity directory {}", identity_dir.string())));
            CRVN_ERROR(kTarget, "data-gateway key persist failed", {"error", error.to_string()});
            return std::nullopt;
        }
        // The key must be on disk before a request is built for it; otherwise the controller could
        // receive a request for a key that the next session no longer has.
        if (auto written = write_private_file(identity_dir / gateway::kDataGatewayKeyFile, *generated); !written) {
            CRVN_ERROR(kTarget, "data-gateway key persist failed", {"error", written.error().to_string()});
            return std::nullopt;
        }
        key = std::move(*generated);
    }
    auto csr = tls::csr_for_key_pem(*key);
    // A failure here leaves the stored key in place, so the next session tries again with the same
    // key.
    if (!csr) {
        CRVN_ERROR(kTarget, "data-gateway CSR build failed", {"error", csr.error().to_string()});
        return std::nullopt;
    }
    return std::move(*csr);
}

std::expected<RegistrationFacts, WorkerError> gather_registration_facts_blocking(const RegistrationInputs& inputs,
                                                                                 const RegistrationSources& sources) {
    const auto identity_directory = sources.identity_dir.empty() ? identity_dir() : sources.identity_dir;
    const auto runtime = sources.runtime_dir.empty() ? runtime_dir() : sources.runtime_dir;
    const pid_t self = sources.self_pid != 0 ? sources.self_pid : ::getpid();
    const bool handover_finished =
        sources.handover_finished.value_or(handover::handover_committed().load(std::memory_order_acquire));

    RegistrationFacts facts;

    // An unknown count is reported as 0, and the vendor is then omitted. The driver version is
    // asked for separately and can be present even with a count of 0.
    const auto gpu_count = inputs.gpu->gpu_count();
    facts.gpu_count = gpu_count.value_or(0);
    auto driver = inputs.gpu->gpu_driver_version();
    std::optional<std::string> vendor;
    if (facts.gpu_count > 0) vendor = std::string(inputs.gpu->name());

    facts.server_info = host_facts(std::move(vendor), std::move(driver), sources.proc_root);

    // An address that cannot be parsed leaves host and port unset and does not fail the gathering.
    if (auto address = parse_controller_address(inputs.controller_url)) {
        facts.controller_host = std::move(address->host);
        facts.controller_port = address->port;
    }

    // Runs before the steps that can fail, so a new key may already be stored when the gathering
    // returns an error.
    auto csr = data_gateway_csr(identity_directory);

    old_side_handover_facts(facts, runtime, self);

    facts.node_id = inputs.identity.meta.worker_id;
    auto installation = installation_id();
    if (!installation) return std::unexpected(installation.error());
    facts.installation_id = std::move(*installation);
    // Only this copy is cut; the host description keeps the full name.
    facts.hostname = cut(facts.server_info.hostname);
    const auto display = inputs.config.display_name.empty() ? facts.server_info.hostname : inputs.config.display_name;
    facts.display_name = cut(display);
    facts.version = build_id();
    auto build = build_info();
    if (!build) return std::unexpected(WorkerError::io(build.error()));
    facts.build_info = std::move(*build);

    facts.docker = inputs.docker_answered;
    facts.engine_runtime = engine_runtime(inputs.docker_answered);

    facts.fat_image_digest = env_nonblank("CRVN_FAT_IMAGE_DIGEST");
    facts.engine_image_digest = env_nonblank("CRVN_ENGINE_IMAGE_DIGEST");
    // The request decides all three gateway fields together, so a gateway that is disabled or has
    // no usable key is not announced at all.
    if (csr) {
        const auto bound = gateway::data_gateway_bound_port().load(std::memory_order_acquire);
        facts.data_gateway = true;
        // A bound port of 0 means none has been recorded, and the configured listen port is sent
        // instead.
        facts.data_gateway_port = bound != 0 ? bound : gateway::data_gateway_listen_port();
        facts.data_gateway_csr = std::move(csr);
    }
    facts.model_transfer_port = gateway::model_transfer_port_from_env();
    if (inputs.containerd_image_store) facts.containerd_image_store = true;

    facts.data_host = env_nonblank("CRVN_DATA_HOST");

    replacement_side_handover_facts(facts, runtime, handover_finished);

    facts.labels = registration_labels(inputs.config.labels);
    return facts;
}

namespace {

// Gives a failure of the pool job itself the error type the gatherer uses, so the awaiting session
// handles a single kind of error.
WorkerError facts_join_error(const rt::JoinError& e) {
    return WorkerError::io(io_error_from_join(e).with_context("registration facts"));
}

}  // namespace

boost::asio::awaitable<std::expected<RegistrationFacts, WorkerError>> gather_registration_facts(
    WorkerIdentity identity, DaemonConfig config, std::shared_ptr<const gpu::GpuBackend> gpu,
    std::string controller_url, bool docker_answered, bool containerd_image_store) {
    auto job = [identity = std::move(identity), config = std::move(config), gpu = std::move(gpu),
                controller_url = std::move(controller_url), docker_answered, containerd_image_store] {
        // The inputs refer to the job's own captures. That holds because the gatherer finishes
        // within this call and its result keeps no reference to them.
        const RegistrationInputs inputs{identity, config, gpu, controller_url, docker_answered, containerd_image_store};
        return gather_registration_facts_blocking(inputs);
    };
    co_return co_await rt::blocking(std::move(job), facts_join_error);
}

}  // namespace corvane
