// Engine load metrics: which engines the worker knows how to scrape, the
// scrape of every recorded engine once per GPU-events tick, and the
// process-wide state of the latest scrape per engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/guarded.h"

namespace corvane::engines {
struct EngineRecord;
}
namespace corvane::http {
struct Options;
}

namespace corvane::engines::metrics {

// The metric names differ between engine families and releases, so only
// these engine/image-tag pairs are scraped.
enum class Profile : std::uint8_t {
    VllmV0_26_0 = 0,    // "vllm", "v0.26.0"
    VllmV0_8_5 = 1,     // "vllm", "v0.8.5"
    SglangV0_5_17 = 2,  // "sglang", "v0.5.17-cu129"
    SglangV0_4_5 = 3,   // "sglang", "v0.4.5-cu124"
};

// The image reference's tag: the text after the last ":" that follows the
// last "/", ignoring any "@digest"; none when there is no such ":".
std::optional<std::string_view> image_tag(std::string_view image_ref);

// The profile for an engine name (ASCII case ignored) and an image reference
// (its tag compared exactly), or none.
std::optional<Profile> engine_metrics_known_profile(std::string_view engine, std::string_view image_ref);

// One engine's load figures from one scrape: the state map keeps the latest
// per workload, and the GPU timeline sends them as "engineSamples".
struct EngineSampleEntry {
    // Wall-clock milliseconds since the epoch of the tick that scraped.
    std::int64_t ts = 0;
    std::string workload_id;
    std::vector<std::uint32_t> gpu_ids;
    // Left out of the JSON form when unknown.
    std::optional<double> kv_cache_pct = std::nullopt;
    std::optional<std::uint64_t> num_running = std::nullopt;
    std::optional<std::uint64_t> num_waiting = std::nullopt;
    friend bool operator==(const EngineSampleEntry&, const EngineSampleEntry&) = default;
};

using EngineMetricsStateMap = std::map<std::string, EngineSampleEntry>;
using GuardedEngineMetricsStateMap = rt::Guarded<EngineMetricsStateMap>;

// Created empty on first use.
GuardedEngineMetricsStateMap& engine_metrics_state();
std::expected<GuardedEngineMetricsStateMap::Guard, rt::Poisoned> engine_metrics_cache_lock();

inline constexpr std::string_view kEngineMetricsLogTarget = "corvane_worker::engine_metrics";
inline constexpr std::string_view kEngineMetricsProbeOmitted = "engine metrics probe omitted";
inline constexpr std::string_view kMetricsBodyTooLarge = "response exceeded 1 MiB";
inline constexpr std::string_view kMetricsBodyNotUtf8 = "response is not UTF-8";
// A body of exactly this size is still read.
inline constexpr std::size_t kMaxMetricsBodyBytes = 1048576;
inline constexpr std::chrono::milliseconds kMetricsRequestTimeout{1000};
// The largest count that survives the trip through a JSON double.
inline constexpr double kMaxExactCount = 9007199254740991.0;

// The three metric names a profile reads.
struct ProfileMetrics {
    std::string_view kv_cache;
    std::string_view running;
    std::string_view waiting;
};
ProfileMetrics profile_metrics(Profile profile);

// The process's one scrape client configuration: each request bounded by 1 s
// in all, so a hung engine costs one second per tick. The body cap is the
// scrape's own (kMaxMetricsBodyBytes), so the adapter's is left off.
const http::Options& engine_metrics_http_options();

// The figures of one target's body, read with its profile: kvCachePct when the
// KV-cache value lies in [0, 1] (times 100), counts when they are whole
// numbers from 0 to 2^53 - 1. None when all three are absent.
std::optional<EngineSampleEntry> engine_metrics_sample(const engines::EngineRecord& target, std::string_view body,
                                                       std::int64_t tick_unix_millis);

// GET http://{host}:{port}/metrics with `options`: the body of a 2xx answer
// when it is at most kMaxMetricsBodyBytes and UTF-8, else why not ("HTTP
// {status}", kMetricsBodyTooLarge, kMetricsBodyNotUtf8, or the transport's
// failure). Reading stops as soon as the answer is known to be unusable.
boost::asio::awaitable<std::expected<std::string, std::string>> engine_metrics_fetch(std::string host,
                                                                                     std::uint16_t port,
                                                                                     http::Options options);

// Where a scrape reads its targets and writes its state; the process-wide
// tables and client by default, tables of their own in tests.
struct ScrapeSeams {
    rt::Guarded<std::map<std::string, engines::EngineRecord>>* registry = nullptr;
    GuardedEngineMetricsStateMap* state = nullptr;
    const http::Options* options = nullptr;
};
ScrapeSeams default_scrape_seams();

// One tick's scrape: copies the engine registry (lock released before any
// request), scrapes every target concurrently, and returns the samples sorted
// by workload id, one per id. The state map's whole content is replaced by
// them, so an engine without a sample this tick, or an empty registry, leaves
// no entry; a poisoned map is left untouched. A failed scrape is logged as a
// warning (kEngineMetricsProbeOmitted with workload_id and error) and gives no
// sample. Aborting the caller aborts the scrapes still running.
boost::asio::awaitable<std::vector<EngineSampleEntry>> engine_metrics_scrape_all(std::int64_t tick_unix_millis);
boost::asio::awaitable<std::vector<EngineSampleEntry>> engine_metrics_scrape_all(std::int64_t tick_unix_millis,
                                                                                 ScrapeSeams seams);

}  // namespace corvane::engines::metrics
