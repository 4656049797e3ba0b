// The engine samples that GPU stats and GPU events carry, in the fixed JSON
// form of the other GPU records (gpu/gpu_records.h).
#pragma once

#include <span>

#include <boost/json/object.hpp>

#include "modules/engines/engine_metrics.h"

namespace corvane::monitor {

// Writes `engineSamples`: one element per sample, in list order, its gpuIds
// always an array and its unknown figures left out; a kv-cache share that is
// not finite is written as null.
void serialize_engine_samples(boost::json::object& out, std::span<const engines::metrics::EngineSampleEntry> samples);

}  // namespace corvane::monitor
