#include "release/download.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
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

// Faults in a large body's pages on a blocking thread, a bounded distance
// ahead of the bytes that have arrived. The kernel clears each fresh page on
// its first touch; done inline by the copy into the body, that clearing cost
// as much as receiving the bytes, and here it runs beside the receive.
// Faulting in maps the zeroed pages the body would map anyway and writes no
// byte, so a step racing the copy into the same page changes nothing.
struct PrefaultState {
    // How far past the bytes written pages are taken: it bounds the memory a
    // slow or lying server makes us hold before its bytes come.
    static constexpr std::size_t kAhead = 64u << 20;
    static constexpr std::size_t kStep = 2 * kHugePageSize;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t written = 0;
    // What the waiting job needs written before its next step, so the
    // download wakes it once per step rather than once per piece.
    std::size_t wanted = 0;
    bool stop = false;
    bool done = false;

    void advance(std::size_t now_written) {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            written = now_written;
            wake = written >= wanted;
        }
        if (wake) changed.notify_one();
    }
    void finish() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
    }
    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
};

// What the sink decided, kept beside the buffer so the exchange's own error
// does not replace the texts of our refusals.
struct Collected {
    std::string body;
    std::optional<std::string> refusal;
    std::uint16_t status = 0;
    // Set while a fault-in job may touch the body's memory.
    std::shared_ptr<PrefaultState> prefault;
};

// The job holds `collected`, so the body's memory outlives every step even
// when the download is abandoned.
void prefault_body_blocking(const std::shared_ptr<Collected>& collected, std::uintptr_t origin, std::uintptr_t begin,
                            std::uintptr_t end) {
    auto& state = *collected->prefault;
    for (std::uintptr_t at = begin; at < end;) {
        const std::size_t step = std::min<std::uintptr_t>(PrefaultState::kStep, end - at);
        {
            const std::size_t needed = at + step - origin;
            std::unique_lock lock(state.mutex);
            state.wanted = needed > PrefaultState::kAhead ? needed - PrefaultState::kAhead : 0;
            state.changed.wait(lock, [&] { return state.stop || state.written >= state.wanted; });
            if (state.stop) break;
        }
        // Kernels without this advice, or memory short: the copy faults the
        // pages in itself, as it would without this job.
        if (::madvise(reinterpret_cast<void*>(at), step, MADV_POPULATE_WRITE) != 0) break;
        at += step;
    }
    {
        std::lock_guard lock(state.mutex);
        state.done = true;
    }
    state.changed.notify_all();
}

// Starts faulting in the reserved body when it is large enough to pay for a
// thread; without a pool thread the download goes on without it.
void start_prefault(const std::shared_ptr<Collected>& collected) {
    const std::size_t capacity = collected->body.capacity();
    if (capacity < PrefaultState::kStep) return;
    constexpr std::uintptr_t kPage = 4096;
    const auto origin = reinterpret_cast<std::uintptr_t>(collected->body.data());
    const std::uintptr_t begin = (origin + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (origin + capacity) & ~(kPage - 1);
    if (end <= begin) return;
    collected->prefault = std::make_shared<PrefaultState>();
    auto job = [collected, origin, begin, end] { prefault_body_blocking(collected, origin, begin, end); };
    try {
        rt::spawn_blocking_detached(std::move(job));
    } catch (const std::system_error&) {
        collected->prefault.reset();
    }
}

// Stops the fault-in job and waits for its last step, so the body's memory
// may move or be handed on. False when the wait was cancelled.
boost::asio::awaitable<bool> settle_prefault(const std::shared_ptr<Collected>& collected) {
    const auto state = collected->prefault;
    if (!state) co_return true;
    state->finish();
    if (!state->finished()) {
        auto wait = [state] {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->done; });
        };
        auto waiting = rt::spawn_blocking(std::move(wait));
        auto waited = co_await std::move(waiting);
        if (!waited) co_return false;
    }
    collected->prefault.reset();
    co_return true;
}

// Ends the fault-in job whichever way the download leaves, cancellation
// included; the job keeps the memory it touches alive by itself.
struct PrefaultStop {
    std::shared_ptr<Collected> collected;
    ~PrefaultStop() {
        if (collected->prefault) collected->prefault->finish();
    }
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> release_download(std::string url, std::size_t cap) {
    return release_download_within(std::move(url), cap, kDownloadDeadline);
}

boost::asio::awaitable<std::expected<std::string, std::string>> release_download_within(
    std::string url, std::size_t cap, std::chrono::milliseconds deadline) {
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
    const PrefaultStop stop_prefault{collected};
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
            start_prefault(collected);
        }
        co_return std::expected<void, std::string>{};
    };
    sink.on_chunk = [collected, cap, &url](std::string_view chunk) -> http::BodySink::Step {
        if (chunk.size() > cap - collected->body.size()) {
            collected->refusal = fmt::format("download {}: body exceeds the {}-byte cap", url, cap);
            co_return std::unexpected(std::string("cap"));
        }
        // A body outgrowing its announced length would move; the fault-in
        // job must be done with the old memory first.
        if (collected->prefault && chunk.size() > collected->body.capacity() - collected->body.size()) {
            auto settling = settle_prefault(collected);
            const bool settled = co_await std::move(settling);
            if (!settled) co_return std::unexpected(std::string("cancelled"));
        }
        collected->body.append(chunk);
        if (collected->prefault) collected->prefault->advance(collected->body.size());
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
    auto settling = settle_prefault(collected);
    const bool settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(fmt::format("read body {}: cancelled", url));
    co_return std::move(collected->body);
}

}  // namespace corvane::release
