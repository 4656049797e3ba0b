/*
 * Turns the Prometheus text served by running engines into load samples. One tick copies the
 * registry, spawns a task per target that fetches the body and reads three metrics by the profile
 * stored in its record, then joins the tasks, sorts and deduplicates the samples and replaces the
 * shared state map. Registry and state have separate locks, and neither is held while a request is
 * in flight. A target whose fetch or reading fails just yields no sample, so the others are
 * unaffected. The lookup from engine name and image tag to a profile stands apart from this path.
 */
#include "modules/engines/engine_metrics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "http/client.h"
#include "log.h"
#include "modules/engines/engine_tables.h"
#include "modules/engines/prometheus_text.h"
#include "rt/task.h"

namespace corvane::engines::metrics {

namespace {

struct KnownProfile {
    std::string_view engine;
    std::string_view tag;
    Profile profile;
};

// Tags match as a whole, so "v0.8.5-cu121" finds no row. A further release needs a row here, an
// enum value and a case in profile_metrics.
constexpr std::array<KnownProfile, 4> kKnown{{
    {"vllm", "v0.26.0", Profile::VllmV0_26_0},
    {"vllm", "v0.8.5", Profile::VllmV0_8_5},
    {"sglang", "v0.5.17-cu129", Profile::SglangV0_5_17},
    {"sglang", "v0.4.5-cu124", Profile::SglangV0_4_5},
}};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

namespace asio = boost::asio;

// The range test comes before the cast because converting an out-of-range double to an integer is
// undefined. NaN passes both range comparisons but fails the trunc test, since it never equals
// itself. So 3.0 gives 3, while 2.5, -1.0 and infinity give none.
std::optional<std::uint64_t> exact_count(std::optional<double> value) {
    if (!value || *value < 0.0 || *value > kMaxExactCount || std::trunc(*value) != *value) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// None when the header is absent or not a plain decimal: the body's own
// length then decides.
std::optional<std::uint64_t> declared_length(const http::Response& head) {
    const std::string* text = head.header("content-length");
    if (!text) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    // from_chars stops at the first non-digit, so "12, 12" parses as 12 with text left over and is
    // rejected here; a number too large for 64 bits sets the error instead.
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return length;
}

// Refuses an answer from its head alone, before body bytes are collected. The declared length is
// only an early exit: it may be absent or wrong, so the chunk handler counts for itself.
http::BodySink::Step check_head(const http::Response& head) {
    if (!is_success(head.status)) co_return std::unexpected(fmt::format("HTTP {}", head.status));
    if (auto length = declared_length(head); length && *length > kMaxMetricsBodyBytes)
        co_return std::unexpected(std::string(kMetricsBodyTooLarge));
    co_return std::expected<void, std::string>{};
}

// Takes the target and options by value because the task runs on after the spawning loop has moved
// to the next target. A body that arrives but holds no usable figure also ends in none, without a
// warning.
asio::awaitable<std::optional<EngineSampleEntry>> scrape_target(engines::EngineRecord target,
                                                                std::int64_t tick_unix_millis, http::Options options) {
    auto fetching = engine_metrics_fetch(target.host, target.port, std::move(options));
    auto body = co_await std::move(fetching);
    if (!body) {
        CRVN_WARN(kEngineMetricsLogTarget, kEngineMetricsProbeOmitted, {"workload_id", target.workload_id},
                  {"error", body.error()});
        co_return std::nullopt;
    }
    co_return engine_metrics_sample(target, *body, tick_unix_millis);
}

}  // namespace

ProfileMetrics profile_metrics(Profile profile) {
    switch (profile) {
        case Profile::VllmV0_26_0:
            return {"vllm:kv_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
        case Profile::VllmV0_8_5:
            return {"vllm:gpu_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
        case Profile::SglangV0_5_17:
        case Profile::SglangV0_4_5: return {"sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"};
    }
    return {};
}

const http::Options& engine_metrics_http_options() {
    static const http::Options options{.deadline = kMetricsRequestTimeout, .max_response_bytes = http::kNoSizeCap};
    return options;
}

std::optional<EngineSampleEntry> engine_metrics_sample(const engines::EngineRecord& target, std::string_view body,
                                                       std::int64_t tick_unix_millis) {
    const ProfileMetrics names = profile_metrics(target.metrics_profile);
    EngineSampleEntry sample{tick_unix_millis, target.workload_id, target.gpu_ids};
    // NaN fails both comparisons and is dropped like any out-of-range value; 0.25 becomes 25.0. A
    // bad value here leaves the two counts unaffected.
    if (auto kv = prometheus_metric_value(body, names.kv_cache); kv && *kv >= 0.0 && *kv <= 1.0)
        sample.kv_cache_pct = *kv * 100.0;
    sample.num_running = exact_count(prometheus_metric_value(body, names.running));
    sample.num_waiting = exact_count(prometheus_metric_value(body, names.waiting));
    if (!sample.kv_cache_pct && !sample.num_running && !sample.num_waiting) return std::nullopt;
    return sample;
}

asio::awaitable<std::expected<std::string, std::string>> engine_metrics_fetch(std::string host, std::uint16_t port,
                                                                              http::Options options) {
    http::Request request{
        .method = "GET", .address = {http::Scheme::Http, std::move(host), port}, .target = "/metrics"};
    std::string body;
    http::BodySink sink{
        .on_head = &check_head,
        .on_chunk = [&body](std::string_view chunk) -> http::BodySink::Step {
            // Subtracting cannot wrap, because the body never grows past the limit. With 1048000
            // bytes held, a chunk of 576 is accepted and one of 577 refused.
            if (chunk.size() > kMaxMetricsBodyBytes - body.size())
                co_return std::unexpected(std::string(kMetricsBodyTooLarge));
            body.append(chunk);
            co_return std::expected<void, std::string>{};
        },
    };
    auto sending = http::send_streamed(std::move(request), std::move(options), std::move(sink));
    auto response = co_await std::move(sending);
    if (!response) {
        const http::Error& e = response.error();
        // The sink's refusals are already the scrape's own texts.
        co_return std::unexpected(e.kind == http::Error::Kind::Sink ? e.message : e.to_string());
    }
    // Checked on the whole body, since a chunk boundary may split a multi-byte character.
    if (!text::is_valid_utf8(body)) co_return std::unexpected(std::string(kMetricsBodyNotUtf8));
    co_return body;
}

ScrapeSeams default_scrape_seams() {
    return {&engines::engine_registry(), &engine_metrics_state(), &engine_metrics_http_options()};
}

asio::awaitable<std::vector<EngineSampleEntry>> engine_metrics_scrape_all(std::int64_t tick_unix_millis) {
    auto scraping = engine_metrics_scrape_all(tick_unix_millis, default_scrape_seams());
    co_return co_await std::move(scraping);
}

// The pointers in the seams are borrowed and must stay valid until the awaitable finishes.
asio::awaitable<std::vector<EngineSampleEntry>> engine_metrics_scrape_all(std::int64_t tick_unix_millis,
                                                                          ScrapeSeams seams) {
    // The copy is taken and the lock released before any request goes out.
    std::vector<engines::EngineRecord> targets = engines::engine_registry_snapshot(*seams.registry);
    const auto executor = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle<std::optional<EngineSampleEntry>>> scrapes;
    scrapes.reserve(targets.size());
    // Every task is spawned before the first join, so the waits overlap instead of adding up.
    for (auto& target : targets) {
        auto scrape = scrape_target(std::move(target), tick_unix_millis, *seams.options);
        scrapes.push_back(rt::spawn(executor, std::move(scrape)));
    }
    std::vector<EngineSampleEntry> samples;
    for (auto& scrape : scrapes) {
        auto joining = scrape.join();
        auto joined = co_await std::move(joining);
        // A scrape that panicked has been reported at its task's boundary.
        if (joined && *joined) samples.push_back(std::move(**joined));
    }
    // unique removes only adjacent equals, so sorting by id must come first. The stable sort keeps
    // the earliest target's sample when two share an id.
    std::ranges::stable_sort(samples, {}, &EngineSampleEntry::workload_id);
    const auto duplicates = std::ranges::unique(samples, {}, &EngineSampleEntry::workload_id);
    samples.erase(duplicates.begin(), duplicates.end());

    // Filled before the lock is taken, so the guard covers only the replacement. If locking fails,
    // the samples are still returned.
    EngineMetricsStateMap fresh;
    for (const auto& sample : samples) fresh.emplace(sample.workload_id, sample);
    if (auto state = seams.state->lock()) **state = std::move(fresh);
    co_return samples;
}

std::optional<std::string_view> image_tag(std::string_view image_ref) {
    // The digest goes first because it has a ":" of its own:
    // "localhost:5000/vllm:v0.8.5@sha256:ab" is cut to end in "v0.8.5", which becomes the tag.
    // Without an "@", substr keeps the whole text.
    image_ref = image_ref.substr(0, image_ref.find('@'));
    const auto colon = image_ref.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto slash = image_ref.rfind('/');
    // A ":" before the last "/" belongs to a registry port, not a tag.
    if (slash != std::string_view::npos && colon < slash) return std::nullopt;
    // A view into the caller's text, valid only as long as that is. A trailing ":" gives an empty
    // tag rather than none.
    return image_ref.substr(colon + 1);
}

std::optional<Profile> engine_metrics_known_profile(std::string_view engine, std::string_view image_ref) {
    const auto tag = image_tag(image_ref);
    if (!tag) return std::nullopt;
    for (const auto& known : kKnown)
        if (equals_ignoring_ascii_case(engine, known.engine) && *tag == known.tag) return known.profile;
    return std::nullopt;
}

GuardedEngineMetricsStateMap& engine_metrics_state() {
    static GuardedEngineMetricsStateMap state;
    return state;
}

std::expected<GuardedEngineMetricsStateMap::Guard, rt::Poisoned> engine_metrics_cache_lock() {
    return engine_metrics_state().lock();
}

}  // namespace corvane::engines::metrics
