// Google Benchmark of the bandwidth limiter's grant on its fast path: no
// limit of its own and no inference pressure, awaited from a coroutine on
// the benchmark's thread. It should cost a few atomic loads and no lock.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "modules/bandwidth/bandwidth_limiter.h"

namespace {

namespace asio = boost::asio;
using namespace corvane::bandwidth;

asio::awaitable<void> grants(benchmark::State& state, BandwidthLimiter& limiter) {
    for (auto _ : state) {
        auto granting = bandwidth_limiter_acquire(limiter, 1 << 20);
        co_await std::move(granting);
    }
}

void UnlimitedUnpressuredAcquire(benchmark::State& state) {
    InferencePressureState pressure;
    // A report, so the route table is not consulted either.
    inference_pressure_apply(pressure, {false, "strict", std::nullopt});
    auto limiter = bandwidth_limiter_new(std::nullopt, corvane::rt::system_clock(), pressure);
    asio::io_context io;
    asio::co_spawn(io, grants(state, *limiter), asio::detached);
    io.run();
    if (limiter->mutex.is_locked()) state.SkipWithError("the fast path took the limiter's lock");
}
BENCHMARK(UnlimitedUnpressuredAcquire);

void UnreportedAdmissionCheck(benchmark::State& state) {
    // Before a report the gate also asks the route table, without its lock.
    InferencePressureState pressure;
    for (auto _ : state) benchmark::DoNotOptimize(traffic_admission_state(pressure));
}
BENCHMARK(UnreportedAdmissionCheck);

}  // namespace

BENCHMARK_MAIN();
