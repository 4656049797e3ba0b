/*
 * Checks the JSON that serialize_engine_samples writes into an object: the bare entry's unknown
 * figures leave no key behind, while its empty GPU list stays as [] and a known zero, such as
 * numWaiting 0, is still written.
 */
#include "modules/monitor/engine_samples.h"

#include <gtest/gtest.h>

#include <vector>

#include "json/write.h"

namespace corvane::monitor {
namespace {

TEST(GpuRecordsJson, EngineSampleKeepsGpuIdsArrayAndLeavesOutUnknownFigures) {
    using engines::metrics::EngineSampleEntry;
    EngineSampleEntry bare{5, "w1", {}};
    EngineSampleEntry full{6, "w2", {0, 3}, 41.5, 2, 0};
    boost::json::object out;
    serialize_engine_samples(out, std::vector<EngineSampleEntry>{bare, full});
    EXPECT_EQ(json::to_compact(out),
              R"({"engineSamples":[{"ts":5,"workloadId":"w1","gpuIds":[]},)"
              R"({"ts":6,"workloadId":"w2","gpuIds":[0,3],"kvCachePct":41.5,"numRunning":2,"numWaiting":0}]})");
}


}  // namespace
}  // namespace corvane::monitor
