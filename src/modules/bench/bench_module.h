// The `bench` command module: accepts benchmark sessions (all of their GPUs
// reserved or none), runs each as a detached task behind a start gate, and
// cancels single runs or whole sessions. The reply to a session comes at once;
// its results follow as events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/module.h"
#include "modules/bench/pipeline.h"
#include "modules/bench/session.h"
#include "modules/bench/wire.h"
#include "rt/clock.h"

namespace corvane::bench {

// How long the session-end hook waits for the sessions to finish.
inline constexpr rt::Clock::duration kSessionEndWait = std::chrono::seconds(35);

// Seams; empty members mean the process's own.
struct BenchModuleEnv {
    // update_signing_public_key() when empty.
    std::function<std::optional<std::string>()> signing_key{};
    // A registry of the module's own when null.
    std::shared_ptr<BenchSessionRegistry> registry{};
    PipelineSeams pipeline{};
    // Empty: run_benchmark_pipeline with `pipeline`.
    PipelineRunner run_pipeline{};
};

std::shared_ptr<const CommandModule> make_bench_module(BenchModuleEnv env = {});

}  // namespace corvane::bench
