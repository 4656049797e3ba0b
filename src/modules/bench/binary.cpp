/*
 * Produces a private, runnable copy of the benchmark executable after checking its signature. The
 * coroutine at the end drives fixed steps: get the signing key, read a harness from disk or else
 * fetch one from the controller, verify the bytes, and write those same bytes to a new file. Bytes
 * and signature travel in one record, and the buffer is shared between the steps instead of
 * copied. File access and verification run as blocking jobs. A step that fails ends the run with a
 * text for the caller; only the absence of a local harness leads on to the download.
 */
#include "modules/bench/binary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/huge_pages.h"
#include "base/io_error.h"
#include "base/text.h"
#include "build_info.h"
#include "config.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "release/download.h"
#include "release/endpoint.h"
#include "release/minisign.h"
#include "release/signing_key.h"
#include "rt/blocking.h"
#include "rt/clock.h"

namespace corvane::bench {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHarnessVersionedPrefix = "corvane-bench-";
constexpr std::string_view kHarnessSignatureSuffix = ".minisig";
constexpr unsigned kHarnessStageNameAttempts = 64;

// The system's words for an I/O failure, without the operation in front.
std::string harness_io_cause(const IoError& e) {
    return e.code() != 0 ? IoError::from_errno(e.code()).text() : e.text();
}

// Puts a failed job into the same text form as the errors the jobs return themselves, so the
// awaiting code handles one error type.
std::string harness_join_error(const rt::JoinError& e) { return e.message; }

// A variable (or the seam standing in for it) counts only when not empty.
std::optional<std::string> harness_setting(const std::optional<std::optional<std::string>>& seam,
                                           std::string_view variable) {
    // The seam has two layers: without an outer value the environment is read, while an outer
    // value holding nullopt stands for an unset variable. An empty string counts as unset either
    // way.
    std::optional<std::string> value = seam ? *seam : main_env_nonempty(std::string(variable).c_str());
    if (value && value->empty()) value.reset();
    return value;
}

// The whole file, read into a buffer sized once from its status so that a
// large harness is held exactly once in memory. The same caps as a download:
// a file planted in the directory cannot make the read unbounded.
std::expected<std::string, IoError> read_harness_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
    // Not blocking on a FIFO placed at the path: it is refused below.
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    // The status comes from the open descriptor and not from the path, so type and size describe
    // the file that is then read, even if the path is replaced meanwhile.
    auto st = fs::fstat_fd(fd.get());
    if (!st) return std::unexpected(st.error());
    if (S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    // A device or a pipe has no end to read to.
    if (!S_ISREG(st->st_mode)) return std::unexpected(IoError::other("not a regular file"));
    const auto too_large = [max_bytes] { return IoError::other(fmt::format("larger than {} bytes", max_bytes)); };
    if (static_cast<std::uint64_t>(st->st_size) > max_bytes) return std::unexpected(too_large());
    std::string bytes;
    std::size_t filled = 0;
    // The extra byte leaves room for the read that finds the end of the file: for 1,000,000 bytes
    // the buffer has 1,000,001, and once the million is in, the last read returns 0 without the
    // buffer having grown.
    std::size_t want = static_cast<std::size_t>(st->st_size) + 1;
    for (;;) {
        if (bytes.size() < filled + 1) {
            // Sized from the status first; a file that grows while read
            // grows the buffer by halves.
            const std::size_t grown = std::max(want, filled + filled / 2 + 65536);
            // Leaves the new bytes unset, as zeroing a large buffer that read() overwrites would
            // be wasted work; what was already filled is kept. Until the final resize `filled`,
            // not size(), marks the valid part: a file of 100 bytes still gets a buffer of 65,536.
            bytes.resize_and_overwrite(grown, [](char*, std::size_t n) { return n; });
            advise_huge_pages(bytes.data(), bytes.size());
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        // The status check isn't enough, because the file may grow while it is read; this one
        // counts the bytes that really came in. Exactly max_bytes is still accepted.
        if (filled > max_bytes) return std::unexpected(too_large());
        want = 0;
    }
    bytes.resize(filled);
    return bytes;
}

std::expected<std::string, IoError> read_signature_text(const std::filesystem::path& path) {
    auto text = read_harness_bytes(path, release::kSignatureCap);
    if (!text) return std::unexpected(text.error());
    if (!text::is_valid_utf8(*text)) return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    return std::move(*text);
}

struct HarnessSource {
    std::shared_ptr<const std::string> bytes;
    std::string signature;
    // Taken while a fetched harness arrived; none for one read from disk.
    std::optional<release::Blake2b512> blake2b512{};
};

// The harness path of step two: the variable, else the plain name in the
// directory when it is a regular file (through a link), else the versioned
// entry whose name sorts last.
std::optional<std::filesystem::path> locate_harness_blocking(const std::optional<std::string>& bin,
                                                             const std::filesystem::path& dir) {
    // A path from the variable is not checked here, so a wrong one ends as a read error instead of
    // falling back to the directory or the controller.
    if (bin) return std::filesystem::path(*bin);
    const auto plain = dir / kHarnessArtifact;
    std::error_code ec;
    // With the error code overload a missing or unreachable entry counts as no match instead of
    // throwing.
    if (std::filesystem::is_regular_file(plain, ec)) return plain;
    auto entries = versioned_harness_entries(dir);
    if (entries.empty()) return std::nullopt;
    // Names are compared as text, character by character: of corvane-bench-119 and
    // corvane-bench-120 the second is taken.
    return dir / *std::max_element(entries.begin(), entries.end());
}

// None: no harness on disk, so the controller is asked.
std::expected<std::optional<HarnessSource>, std::string> load_local_harness_blocking(
    const std::optional<std::string>& bin, const std::filesystem::path& dir,
    const std::optional<std::string>& signature_file) {
    const auto path = locate_harness_blocking(bin, dir);
    // The empty result is the only one that lets the caller go on to a download. Once a path is
    // located, an unreadable harness or signature is an error, so a broken local install is
    // reported and not silently replaced.
    if (!path) return std::optional<HarnessSource>();
    auto bytes = read_harness_bytes(*path, release::kExecutableCap);
    if (!bytes)
        return std::unexpected(fmt::format("cannot read {}: {}", path->string(), harness_io_cause(bytes.error())));
    auto signature = read_harness_signature(*path, signature_file);
    if (!signature) return std::unexpected(std::move(signature.error()));
    return std::optional<HarnessSource>(
        HarnessSource{std::make_shared<const std::string>(std::move(*bytes)), std::move(*signature)});
}

// Empty on success, else the refusal. The second check, with no running
// build, only tells a valid signature of an older build from a bad one.
std::optional<std::string> verify_harness_blocking(const std::string& key, const std::string& bytes,
                                                   const std::optional<release::Blake2b512>& blake2b512,
                                                   const std::string& signature, const std::string& running_build) {
    auto verified =
        release::release_signature_verify(key, bytes, blake2b512, signature, kHarnessArtifact, running_build);
    if (verified) return std::nullopt;
    // Both ways on from here are refusals; this call only picks the message. A validly signed but
    // older build fails the first check and passes this one, which gives the downgrade text, while
    // a bad signature fails both.
    auto older = release::release_signature_verify(key, bytes, blake2b512, signature, kHarnessArtifact, "");
    if (older)
        return fmt::format(
            "downgrade refused: the controller serves corvane-bench build {}, older than this worker (build {}) — the "
            "controller runs an older release than its workers (rolled back?). A worker never runs an older bench: "
            "reinstall this worker from the controller's release, or move the controller back up to the worker's "
            "release",
            older->build_id, running_build);
    return fmt::format("bench signature verification failed: {}", verified.error());
}

// Writes the verified bytes to a new file in the first directory that takes
// it. Only a failure to set the mode ends the search at once.
std::expected<std::filesystem::path, std::string> stage_harness_blocking(const std::vector<std::filesystem::path>& dirs,
                                                                         const std::string& bytes,
                                                                         std::int64_t unix_millis) {
    // Returned as it stands only when the list of directories is empty; otherwise each failure
    // overwrites it and the caller gets the last one.
    std::string last_error = "no stage dir candidate";
    auto name_for = [unix_millis](unsigned attempt) {
        // With the time 1700000000000 the first try is corvane-bench.verified.1700000000000 and
        // the second corvane-bench.verified.1700000000000-1, so runs staged in the same
        // millisecond get different names.
        if (attempt == 0) return fmt::format("corvane-bench.verified.{}", unix_millis);
        return fmt::format("corvane-bench.verified.{}-{}", unix_millis, attempt);
    };
    for (const auto& dir : dirs) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            last_error = fmt::format("cannot create {}: {}", dir.string(), IoError::from_errno(ec.value()).text());
            continue;
        }
        // Receives the step at which writing failed, so that a failure to set the mode can be told
        // from one that the next directory may not have. Mode 0700 gives the owner alone the right
        // to read, write and run the file.
        fs::NewFileStep step = fs::NewFileStep::Create;
        // Not flushed: the file lives for one run, and a crash leaves a name
        // no later run takes again.
        auto staged = fs::write_new_file(
            dir, name_for, bytes,
            {.mode = 0700, .attempts = kHarnessStageNameAttempts, .flush = false, .failed_step = &step});
        if (staged) return std::move(*staged);
        if (step == fs::NewFileStep::Secure)
            return std::unexpected(fmt::format("cannot chmod bench binary: {}", harness_io_cause(staged.error())));
        last_error = fmt::format("cannot stage bench binary in {}: {}", dir.string(), harness_io_cause(staged.error()));
    }
    return std::unexpected(std::move(last_error));
}

}  // namespace

std::vector<std::string> versioned_harness_entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    auto names = fs::directory_entry_names(dir);
    // A directory that is missing or can't be listed counts as one without entries.
    if (!names) return out;
    for (auto& name : *names) {
        // The prefix ends in a dash, so staged copies such as corvane-bench.verified.1700000000000
        // don't match. Without the suffix test corvane-bench-120.minisig would sort after
        // corvane-bench-120 and be taken for the harness.
        if (!name.starts_with(kHarnessVersionedPrefix) || name.ends_with(kHarnessSignatureSuffix)) continue;
        if (!text::is_valid_utf8(name)) continue;
        out.push_back(std::move(name));
    }
    return out;
}

std::expected<std::string, std::string> read_harness_signature(const std::filesystem::path& harness,
                                                               const std::optional<std::string>& signature_file) {
    // A signature file named by the setting is final: if it can't be read, there is no second try
    // beside the harness.
    if (signature_file) {
        auto text = read_signature_text(*signature_file);
        if (!text)
            return std::unexpected(
                fmt::format("cannot read signature {}: {}", *signature_file, harness_io_cause(text.error())));
        return std::move(*text);
    }
    // The suffix is appended to the full file name: the signature of corvane-bench-120 is
    // corvane-bench-120.minisig in the same directory.
    const std::string beside = harness.string() + std::string(kHarnessSignatureSuffix);
    auto text = read_signature_text(beside);
    if (!text)
        return std::unexpected(
            fmt::format("bench signature {} missing (fail-closed): {}", beside, harness_io_cause(text.error())));
    return std::move(*text);
}

std::vector<std::filesystem::path> harness_stage_dirs(const std::optional<std::string>& exec_dir,
                                                      const std::filesystem::path& runtime_dir) {
    // A configured directory is the sole candidate, so when it can't be used staging fails instead
    // of writing somewhere else.
    if (exec_dir && !exec_dir->empty()) return {std::filesystem::path(*exec_dir)};
    return {std::filesystem::path(kDefaultStageDir), runtime_dir};
}

asio::awaitable<std::expected<std::filesystem::path, std::string>> stage_verified_harness(
    std::shared_ptr<const ModuleContext> context, HarnessSeams seams) {
    using Result = std::expected<std::filesystem::path, std::string>;
    // Comes before disk and network access, so a worker without a key refuses at once and loads
    // nothing that it could not verify.
    const auto key = seams.signing_key ? seams.signing_key() : release::update_signing_public_key();
    if (!key)
        co_return Result(
            std::unexpected(std::string("bench execution refused: no signing key embedded (fail-closed)")));

    const auto bin = harness_setting(seams.bin, kHarnessBinVariable);
    const auto signature_file = harness_setting(seams.signature_file, kHarnessSigVariable);
    std::filesystem::path dir;
    if (seams.harness_dir) {
        dir = *seams.harness_dir;
    } else {
        dir = main_env_nonempty(std::string(kHarnessDirVariable).c_str()).value_or(std::string(kDefaultHarnessDir));
    }

    // Captures copies, so the job depends on nothing in this coroutine's frame while it runs apart
    // from it.
    auto load_job = [bin, dir, signature_file] { return load_local_harness_blocking(bin, dir, signature_file); };
    auto loading = rt::blocking(std::move(load_job), harness_join_error);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Result(std::unexpected(std::move(loaded.error())));

    HarnessSource source;
    if (*loaded) {
        source = std::move(**loaded);
    } else {
        // Reached only when no harness was located on disk. With neither a seam nor a context
        // there is no endpoint to ask, and the run is refused.
        std::optional<std::string> endpoint;
        if (seams.release_endpoint)
            endpoint = *seams.release_endpoint;
        else if (context)
            endpoint = release::release_endpoint_url(*context);
        if (!endpoint)
            co_return Result(
                std::unexpected(std::string("no controller release endpoint to fetch corvane-bench from")));
        std::string url = fmt::format("{}/{}", *endpoint, kHarnessArtifact);
        std::string signature_url = fmt::format("{}.minisig", url);
        // The hash is taken while the bytes arrive and goes to the verification with them. The
        // signature is requested only after the executable has come through, and it must be UTF-8
        // just like one read from a file.
        auto fetching = release::release_download_hashed(std::move(url), release::kExecutableCap);
        auto bytes = co_await std::move(fetching);
        if (!bytes) co_return Result(std::unexpected(std::move(bytes.error())));
        auto fetching_signature = release::release_download(std::move(signature_url), release::kSignatureCap);
        auto signature = co_await std::move(fetching_signature);
        if (!signature) co_return Result(std::unexpected(std::move(signature.error())));
        if (auto broken = text::utf8_error(*signature))
            co_return Result(std::unexpected(fmt::format("signature not UTF-8: {}", *broken)));
        source = HarnessSource{std::make_shared<const std::string>(std::move(bytes->bytes)), std::move(*signature),
                               bytes->blake2b512};
    }

    const std::string running_build = seams.running_build_id ? *seams.running_build_id : build_id();
    // Captures the bytes as a shared pointer, so the large buffer isn't copied and `source` keeps
    // it for staging. The signature is moved out, since no later step needs it.
    auto verify_job = [key = *key, bytes = source.bytes, blake2b512 = source.blake2b512,
                       signature = std::move(source.signature), running_build] {
        return verify_harness_blocking(key, *bytes, blake2b512, signature, running_build);
    };
    auto verifying = rt::spawn_blocking(std::move(verify_job));
    auto refused = co_await std::move(verifying);
    // There are two layers here: the outer error means that the job itself failed, the inner text
    // that the harness was refused. Staging starts only when the inner value is empty.
    if (!refused) co_return Result(std::unexpected(refused.error().message));
    if (*refused) co_return Result(std::unexpected(std::move(**refused)));

    std::vector<std::filesystem::path> stage_dirs;
    if (seams.stage_dirs) {
        stage_dirs = *seams.stage_dirs;
    } else {
        stage_dirs = harness_stage_dirs(main_env_nonempty(std::string(kHarnessExecDirVariable).c_str()),
                                        context ? context->runtime_dir : std::filesystem::path());
    }
    const std::int64_t unix_millis = context ? context->clock->unix_millis() : rt::system_clock().unix_millis();
    // What is written is the buffer that was verified, never the file on
    // disk, which may have changed since it was read.
    auto stage_job = [stage_dirs = std::move(stage_dirs), bytes = source.bytes, unix_millis] {
        return stage_harness_blocking(stage_dirs, *bytes, unix_millis);
    };
    auto staging = rt::blocking(std::move(stage_job), harness_join_error);
    co_return co_await std::move(staging);
}

}  // namespace corvane::bench
