/*
 * Resolves a prompt corpus to a local directory: prepare_corpus validates the digest and profile
 * name, hashes what the candidate directories already hold, and only on a miss downloads, checks
 * and stores the bytes. Disk work runs in blocking jobs, while the download is awaited directly.
 * Lookup and store share one layout, candidate / first 16 digest digits / profile file, so a
 * corpus stored by one run can be found by a later one. The only shared mutable state is an atomic
 * counter used in temporary names.
 */
#include "modules/bench/corpus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/io_error.h"
#include "base/text.h"
#include "config.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "json/decode.h"
#include "release/download.h"
#include "release/endpoint.h"
#include "rt/blocking.h"
#include "rt/clock.h"

namespace corvane::bench {

namespace asio = boost::asio;

namespace {

// Names the directory with 64 of the digest's 256 bits. Digests that agree in these digits share a
// directory, which is why the lookup compares the full digest of the file.
constexpr std::size_t kCorpusShortDigest = 16;
constexpr std::size_t kCorpusHashBuffer = 1u << 20;
constexpr unsigned kCorpusTemporaryAttempts = 64;

// Keeps two sessions of this process that store the same corpus in the same
// millisecond off each other's temporary file.
std::atomic<std::uint64_t> corpus_temporary_counter{0};

std::string corpus_io_cause(const IoError& e) {
    return e.code() != 0 ? IoError::from_errno(e.code()).text() : e.text();
}

std::string corpus_join_error(const rt::JoinError& e) { return e.message; }

// The SHA-256 of a file in lower-case hex, read in chunks; none when it
// cannot be read.
std::optional<std::string> corpus_file_digest(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
    // then rejects it. Checking the descriptor instead of the path means the file checked is the
    // file read.
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    auto st = fs::fstat_fd(fd.get());
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    Sha256 hash;
    auto buffer = std::make_unique<char[]>(kCorpusHashBuffer);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.get(), kCorpusHashBuffer);
        if (n < 0) {
            // An interrupted read is repeated. Any other error gives up the file, since the digest
            // of a part must not come out as a result.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hash.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
    const auto digest = hash.finish();
    return hex_lower(digest);
}

// The first candidate's short-digest directory whose corpus file has the
// digest; read errors and mismatches move on.
std::optional<std::filesystem::path> find_local_corpus_blocking(const std::vector<std::filesystem::path>& candidates,
                                                                const std::string& short_digest,
                                                                const std::string& file_name,
                                                                const std::string& digest) {
    for (const auto& candidate : candidates) {
        const auto dir = candidate / short_digest;
        // An unreadable file yields nullopt, which never equals a string, so missing and damaged
        // files both lead on to the next candidate.
        if (corpus_file_digest(dir / file_name) == digest) return dir;
    }
    return std::nullopt;
}

// Stores the checked bytes in the first candidate that takes them: a
// temporary sibling created exclusively (a taken name, or a link planted at
// it, moves on to the next counter), flushed, renamed into place, the
// directory flushed.
std::expected<std::filesystem::path, std::string> store_corpus_blocking(
    const std::vector<std::filesystem::path>& candidates, const std::string& short_digest, const std::string& file_name,
    const std::string& bytes, std::int64_t unix_millis) {
    std::string last_error = "no corpus dir candidate";
    for (const auto& candidate : candidates) {
        const auto dir = candidate / short_digest;
        const auto target = dir / file_name;
        std::optional<std::string> failure;
        // Goes round again only for a taken temporary name, and the counter makes the next name
        // differ. After 64 taken names this candidate is given up.
        for (unsigned attempt = 0; attempt < kCorpusTemporaryAttempts; ++attempt) {
            const auto temporary = dir / fmt::format("{}.tmp-{}-{}-{}", file_name, ::getpid(), unix_millis,
                                                     corpus_temporary_counter.fetch_add(1, std::memory_order_relaxed));
            fs::AtomicWriteStep step = fs::AtomicWriteStep::Stage;
            // The temporary sits in the target's own directory because a rename is atomic only
            // within one filesystem. The short-digest directory may not exist yet, hence
            // create_parent.
            auto written = fs::atomic_write(target, bytes,
                                            {.mode = 0644,
                                             .staged_path = temporary,
                                             .create_parent = true,
                                             .failed_step = &step,
                                             .replace_stale_staged = false});
            if (written) return dir;
            const auto cause = corpus_io_cause(written.error());
            switch (step) {
                case fs::AtomicWriteStep::CreateParent:
                    failure = fmt::format("cannot create {}: {}", dir.string(), cause);
                    break;
                case fs::AtomicWriteStep::Rename:
                case fs::AtomicWriteStep::FlushParent:
                    failure = fmt::format("cannot move corpus into {}: {}", target.string(), cause);
                    break;
                case fs::AtomicWriteStep::Stage:
                case fs::AtomicWriteStep::Secure:
                case fs::AtomicWriteStep::Write:
                case fs::AtomicWriteStep::Flush:
                    failure = fmt::format("cannot write {}: {}", temporary.string(), cause);
                    break;
            }
            // Another name helps only against EEXIST while staging. Errors such as a full disk or
            // a read-only directory go straight on to the next candidate.
            if (step != fs::AtomicWriteStep::Stage || written.error().code() != EEXIST) break;
        }
        if (failure) last_error = std::move(*failure);
    }
    return std::unexpected(std::move(last_error));
}

}  // namespace

// Trimming and lowering precede the length check, so 64 upper-case digits with a trailing newline
// pass. The result holds hex digits only, so its prefix can serve as a path component.
std::optional<std::string> normalised_corpus_digest(std::string_view sha256) {
    std::string digest = text::to_lower_ascii(text::trim(sha256));
    if (digest.size() != 64) return std::nullopt;
    for (const char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return digest;
}

// No dot or slash gets through, so the name can go unescaped into both a path and a URL: chat_8k
// gives chat_8k.jsonl, ../x gives none.
std::optional<std::string> corpus_file_name(std::string_view load_profile) {
    if (load_profile.empty()) return std::nullopt;
    for (const char c : load_profile) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    }
    return fmt::format("{}.jsonl", load_profile);
}

std::vector<std::filesystem::path> corpus_candidate_dirs(const std::optional<std::string>& variable,
                                                         const std::filesystem::path& runtime_dir) {
    // A set variable replaces the defaults instead of preceding them, so neither default is then
    // searched or written.
    if (variable && !variable->empty()) return {std::filesystem::path(*variable)};
    return {std::filesystem::path(kDefaultCorpusDir), runtime_dir / "prompt-corpus"};
}

asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_corpus(
    const BenchRun& run, const CorpusSpec& spec, std::shared_ptr<const ModuleContext> context, CorpusSeams seams) {
    using Result = std::expected<std::filesystem::path, std::string>;
    // The references are read before the first suspension only.
    const std::optional<std::uint64_t> size = spec.size;
    // A missing sha256 becomes an empty string, which fails the length check and is reported as
    // malformed; verification is never skipped.
    const std::string sent = spec.sha256.value_or(std::string());
    const auto digest = normalised_corpus_digest(sent);
    if (!digest)
        co_return Result(
            std::unexpected(fmt::format("controller sent a malformed corpus sha256 ({})", json::debug_quoted(sent))));
    const auto file_name = corpus_file_name(run.load_profile);
    if (!file_name)
        co_return Result(
            std::unexpected(fmt::format("invalid corpus profile name ({})", json::debug_quoted(run.load_profile))));
    const std::string short_digest = digest->substr(0, kCorpusShortDigest);

    std::vector<std::filesystem::path> candidates = std::move(seams.candidates);
    if (candidates.empty())
        candidates = corpus_candidate_dirs(main_env_nonempty(std::string(kCorpusDirVariable).c_str()),
                                           context ? context->runtime_dir : std::filesystem::path());

    auto find_job = [candidates, short_digest, file_name = *file_name, digest = *digest] {
        return find_local_corpus_blocking(candidates, short_digest, file_name, digest);
    };
    auto finding = rt::spawn_blocking(std::move(find_job));
    auto found = co_await std::move(finding);
    // The outer error means the job itself failed and ends the call; an empty inner optional only
    // means that no candidate matched, and leads to the download.
    if (!found) co_return Result(std::unexpected(found.error().message));
    if (*found) co_return std::move(**found);

    std::optional<std::string> endpoint;
    // A seam that is set wins even when it holds nullopt, which stands for no endpoint and ends in
    // the error below.
    if (seams.release_endpoint)
        endpoint = *seams.release_endpoint;
    else if (context)
        endpoint = release::release_endpoint_url(*context);
    if (!endpoint)
        co_return Result(std::unexpected(fmt::format(
            "corpus {} not staged locally and no controller release endpoint to fetch it from", *file_name)));
    const std::size_t cap = size ? static_cast<std::size_t>(*size) : kDefaultCorpusCap;
    auto fetching = release::release_download(fmt::format("{}/corpus/{}", *endpoint, *file_name), cap);
    auto bytes = co_await std::move(fetching);
    if (!bytes) co_return Result(std::unexpected(std::move(bytes.error())));
    // Nothing is written before the bytes are known to be the corpus asked for.
    auto actual = sha256_hex(*bytes);
    if (actual != *digest)
        co_return Result(std::unexpected(fmt::format(
            "corpus {} download hash mismatch (expected {}, got {}) — refusing to bench on a divergent corpus",
            *file_name, *digest, actual)));

    const std::int64_t unix_millis = context ? context->clock->unix_millis() : rt::system_clock().unix_millis();
    // Last use of candidates and of the downloaded bytes, so both are moved. The shared pointer
    // lets copies of the job share one corpus buffer.
    auto store_job = [candidates = std::move(candidates), short_digest, file_name = *file_name,
                      bytes = std::make_shared<const std::string>(std::move(*bytes)), unix_millis] {
        return store_corpus_blocking(candidates, short_digest, file_name, *bytes, unix_millis);
    };
    // corpus_join_error turns a failed job into the same string error the store returns, so one
    // result covers both, unlike the lookup above.
    auto storing = rt::blocking(std::move(store_job), corpus_join_error);
    co_return co_await std::move(storing);
}

}  // namespace corvane::bench
