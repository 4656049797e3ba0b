#include "release/download.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/huge_pages.h"
#include "framework/join_errors.h"
#include "http/client.h"
#include "http/url.h"
#include "rt/blocking.h"
#include "tls/tls.h"

namespace corvane::release {

namespace {

std::optional<std::uint64_t> announced_length(const http::Response& head) {
    const std::string* length = head.header("Content-Length");
    if (length == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
    return value;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Two blocking jobs work beside a large body's download, both on the memory
// reserved for its announced length, which never moves while they run:
// - the fault-in job takes the body's pages a bounded distance ahead of the
//   bytes that have arrived. The kernel clears each fresh page on its first
//   touch; done inline by the copy into the body, that clearing cost as much
//   as receiving the bytes. Faulting in maps the zeroed pages the body would
//   map anyway and writes no byte, so a step racing the copy into the same
//   page changes nothing;
// - the hash job (when asked for) takes the BLAKE2b-512 of the bytes that
//   have arrived, so a prehashed signature needs no second pass.
struct BodyJobs {
    // How far past the bytes written pages are taken: it bounds the memory a
    // slow or lying server makes us hold before its bytes come.
    static constexpr std::size_t kAhead = 64u << 20;
    static constexpr std::size_t kStep = 2 * kHugePageSize;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t written = 0;
    // What each waiting job needs written before its next step, so the
    // download wakes them once per step rather than once per piece.
    std::size_t prefault_wants = 0;
    std::size_t hash_wants = std::numeric_limits<std::size_t>::max();
    // The body is complete: the fault-in job stops, the hash job finishes.
    bool complete = false;
    // The download failed or its memory must move: both stop, no digest.
    bool abandon = false;
    int running = 0;
    std::optional<Blake2b512> digest;

    void advance(std::size_t now_written) {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            written = now_written;
            wake = written >= prefault_wants || written >= hash_wants;
        }
        if (wake) changed.notify_all();
    }
    void end(bool body_complete) {
        {
            std::lock_guard lock(mutex);
            if (body_complete)
                complete = true;
            else
                abandon = true;
        }
        changed.notify_all();
    }
    void job_done() {
        {
            std::lock_guard lock(mutex);
            --running;
        }
        changed.notify_all();
    }
    bool idle() {
        std::lock_guard lock(mutex);
        return running == 0;
    }
};

// What the sink decided, kept beside the buffer so the exchange's own error
// does not replace the texts of our refusals.
struct Collected {
    std::string body;
    std::optional<std::string> refusal;
    std::uint16_t status = 0;
    bool hash = false;
    // Set while a job may touch the body's memory.
    std::shared_ptr<BodyJobs> jobs;
};

// The jobs' lambdas hold `collected`, so the body's memory outlives their
// every step even when the download is abandoned, and a share of the
// BodyJobs of their own: the download drops its share once `running` reaches
// zero, which is before a job's last notify.
void prefault_body_blocking(BodyJobs& jobs, std::uintptr_t origin, std::uintptr_t begin, std::uintptr_t end) {
    for (std::uintptr_t at = begin; at < end;) {
        const std::size_t step = std::min<std::uintptr_t>(BodyJobs::kStep, end - at);
        {
            const std::size_t needed = at + step - origin;
            std::unique_lock lock(jobs.mutex);
            jobs.prefault_wants = needed > BodyJobs::kAhead ? needed - BodyJobs::kAhead : 0;
            jobs.changed.wait(lock, [&] { return jobs.abandon || jobs.complete || jobs.written >= jobs.prefault_wants; });
            if (jobs.abandon || jobs.complete) break;
        }
        // Kernels without this advice, or memory short: the copy faults the
        // pages in itself, as it would without this job.
        if (::madvise(reinterpret_cast<void*>(at), step, MADV_POPULATE_WRITE) != 0) break;
        at += step;
    }
    {
        std::lock_guard lock(jobs.mutex);
        jobs.prefault_wants = std::numeric_limits<std::size_t>::max();
    }
    jobs.job_done();
}

void hash_body_blocking(BodyJobs& jobs, const char* origin) {
    Blake2b512Hasher hasher;
    std::size_t hashed = 0;
    for (;;) {
        std::size_t upto = 0;
        bool last = false;
        {
            std::unique_lock lock(jobs.mutex);
            jobs.hash_wants = hashed + BodyJobs::kStep;
            jobs.changed.wait(lock, [&] { return jobs.abandon || jobs.complete || jobs.written >= jobs.hash_wants; });
            jobs.hash_wants = std::numeric_limits<std::size_t>::max();
            if (jobs.abandon) break;
            upto = std::min(jobs.written, hashed + BodyJobs::kStep);
            last = jobs.complete && upto == jobs.written;
        }
        if (!hasher.update(std::string_view(origin + hashed, upto - hashed))) break;
        hashed = upto;
        if (last) {
            auto digest = hasher.finish();
            std::lock_guard lock(jobs.mutex);
            jobs.digest = digest;
            break;
        }
    }
    jobs.job_done();
}

// Starts the jobs on a reserved body large enough to pay for their threads;
// without a pool thread the download goes on without them.
void start_body_jobs(const std::shared_ptr<Collected>& collected) {
    const std::size_t capacity = collected->body.capacity();
    if (capacity < BodyJobs::kStep) return;
    constexpr std::uintptr_t kPage = 4096;
    const auto origin = reinterpret_cast<std::uintptr_t>(collected->body.data());
    const std::uintptr_t begin = (origin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (origin + capacity) & ~(kPage - 1);
    collected->jobs = std::make_shared<BodyJobs>();
    auto& jobs = *collected->jobs;
    const auto start = [&](auto job) {
        {
            std::lock_guard lock(jobs.mutex);
            ++jobs.running;
        }
        try {
            rt::spawn_blocking_detached(std::move(job));
        } catch (...) {
            jobs.job_done();
        }
    };
    if (end > begin)
        start([collected, shared_jobs = collected->jobs, origin, begin, end] {
            (void)collected;
            prefault_body_blocking(*shared_jobs, origin, begin, end);
        });
    if (collected->hash) {
        const char* data = collected->body.data();
        start([collected, shared_jobs = collected->jobs, data] {
            (void)collected;
            hash_body_blocking(*shared_jobs, data);
        });
    }
}

// Ends the jobs and waits for their last steps, so the body's memory may
// move or be handed on; with `body_complete` the hash job first takes the
// rest of the body. The digest, when one was taken; false when the wait was
// cancelled.
boost::asio::awaitable<std::expected<std::optional<Blake2b512>, bool>> settle_body_jobs(
    const std::shared_ptr<Collected>& collected, bool body_complete) {
    using Result = std::expected<std::optional<Blake2b512>, bool>;
    const auto jobs = collected->jobs;
    if (!jobs) co_return Result(std::nullopt);
    jobs->end(body_complete);
    if (!jobs->idle()) {
        auto wait = [jobs] {
            std::unique_lock lock(jobs->mutex);
            jobs->changed.wait(lock, [&] { return jobs->running == 0; });
        };
        auto waiting = rt::spawn_blocking(std::move(wait));
        auto waited = co_await std::move(waiting);
        if (!waited) co_return Result(std::unexpected(false));
    }
    collected->jobs.reset();
    std::lock_guard lock(jobs->mutex);
    co_return Result(jobs->digest);
}

// Ends the jobs whichever way the download leaves, cancellation included;
// they keep the memory they touch alive by themselves.
struct BodyJobsStop {
    std::shared_ptr<Collected> collected;
    ~BodyJobsStop() {
        if (collected->jobs) collected->jobs->end(false);
    }
};

boost::asio::awaitable<std::expected<HashedArtifact, std::string>> download_body(std::string url, std::size_t cap,
                                                                                 std::chrono::milliseconds deadline,
                                                                                 bool hash) {
    auto location = http::parse_url(url);
    if (!location) co_return std::unexpected(fmt::format("download {}: {}", url, location.error().message));

    // A fresh context per download: the trust store may have changed since
    // the last one, and nothing of an earlier session is reused.
    auto make_tls = [] { return tls::trust_store_client_config_blocking(); };
    auto made = co_await rt::blocking(std::move(make_tls), worker_error_from_join);
    if (!made) co_return std::unexpected(fmt::format("cannot build http client: {}", made.error().to_string()));

    http::Options options{.deadline = deadline,
                          .max_response_bytes = http::kNoSizeCap,
                          .tls = std::move(*made),
                          .max_redirects = http::kMaxRedirects};
    http::Request request{.method = "GET", .address = location->address, .target = location->target};

    auto collected = std::make_shared<Collected>();
    collected->hash = hash;
    const BodyJobsStop stop_jobs{collected};
    http::BodySink sink;
    sink.on_head = [collected, cap, &url](const http::Response& head) -> http::BodySink::Step {
        collected->status = head.status;
        if (head.status < 200 || head.status > 299) {
            collected->refusal = fmt::format("download {}: HTTP {}", url, head.status);
            co_return std::unexpected(std::string("status"));
        }
        if (const auto length = announced_length(head)) {
            if (*length > cap) {
                collected->refusal = fmt::format("download {}: body announces {} bytes, cap is {}", url, *length, cap);
                co_return std::unexpected(std::string("cap"));
            }
            collected->body.reserve(static_cast<std::size_t>(*length));
            // Written once front to back: on 4 KiB pages the first touch of
            // each page cost more than the copy of its bytes.
            advise_huge_pages(collected->body.data(), collected->body.capacity());
            start_body_jobs(collected);
        }
        co_return std::expected<void, std::string>{};
    };
    sink.on_chunk = [collected, cap, &url](std::string_view chunk) -> http::BodySink::Step {
        if (chunk.size() > cap - collected->body.size()) {
            collected->refusal = fmt::format("download {}: body exceeds the {}-byte cap", url, cap);
            co_return std::unexpected(std::string("cap"));
        }
        // A body outgrowing its announced length would move; the jobs must
        // be done with the old memory first, and no digest is kept.
        if (collected->jobs && chunk.size() > collected->body.capacity() - collected->body.size()) {
            auto settling = settle_body_jobs(collected, false);
            const auto settled = co_await std::move(settling);
            if (!settled) co_return std::unexpected(std::string("cancelled"));
        }
        collected->body.append(chunk);
        if (collected->jobs) collected->jobs->advance(collected->body.size());
        co_return std::expected<void, std::string>{};
    };
    auto sending = http::send_streamed(std::move(request), std::move(options), std::move(sink));
    auto answer = co_await std::move(sending);
    if (collected->refusal) co_return std::unexpected(std::move(*collected->refusal));
    if (!answer) {
        const auto& e = answer.error();
        if (e.stage == http::Error::Stage::Body)
            co_return std::unexpected(fmt::format("read body {}: {}", url, e.message));
        co_return std::unexpected(fmt::format("download {}: {}", url, e.to_string()));
    }
    auto settling = settle_body_jobs(collected, true);
    const auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(fmt::format("read body {}: cancelled", url));
    co_return HashedArtifact{std::move(collected->body), *settled};
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> release_download(std::string url, std::size_t cap) {
    return release_download_within(std::move(url), cap, kDownloadDeadline);
}

boost::asio::awaitable<std::expected<std::string, std::string>> release_download_within(
    std::string url, std::size_t cap, std::chrono::milliseconds deadline) {
    auto downloading = download_body(std::move(url), cap, deadline, false);
    auto got = co_await std::move(downloading);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return std::move(got->bytes);
}

boost::asio::awaitable<std::expected<HashedArtifact, std::string>> release_download_hashed(
    std::string url, std::size_t cap, std::chrono::milliseconds deadline) {
    return download_body(std::move(url), cap, deadline, true);
}

}  // namespace corvane::release
