/*
 * Writes engine samples as a JSON array under "engineSamples", one object per sample in the given
 * order; no samples give an empty array.
 */
#include "modules/monitor/engine_samples.h"

#include <cmath>

#include <boost/json/array.hpp>

namespace corvane::monitor {

namespace bj = boost::json;

namespace {

// JSON has no form for NaN or infinity, so they become null.
bj::value finite_or_null(double v) { return std::isfinite(v) ? bj::value(v) : bj::value(nullptr); }

bj::object engine_sample_json(const engines::metrics::EngineSampleEntry& s) {
    bj::object o;
    o["ts"] = s.ts;
    o["workloadId"] = s.workload_id;
    bj::array gpus;
    gpus.reserve(s.gpu_ids.size());
    for (auto i : s.gpu_ids) gpus.emplace_back(i);
    o["gpuIds"] = std::move(gpus);
    // An unset value leaves its key out, while a non-finite one keeps the key with null, so a
    // reader can tell the two apart.
    if (s.kv_cache_pct) o["kvCachePct"] = finite_or_null(*s.kv_cache_pct);
    if (s.num_running) o["numRunning"] = *s.num_running;
    if (s.num_waiting) o["numWaiting"] = *s.num_waiting;
    return o;
}

}  // namespace

void serialize_engine_samples(bj::object& out, std::span<const engines::metrics::EngineSampleEntry> samples) {
    bj::array array;
    array.reserve(samples.size());
    for (const auto& sample : samples) array.emplace_back(engine_sample_json(sample));
    out["engineSamples"] = std::move(array);
}

}  // namespace corvane::monitor
