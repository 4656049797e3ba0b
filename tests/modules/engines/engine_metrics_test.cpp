/*
 * Follows an engine's metrics from the image tag that selects a profile, through the HTTP answer
 * and its parsing, to a scrape over a whole registry. The profile and parsing tests call plain
 * functions on text, while the fetch and scrape tests talk to loopback servers whose handlers
 * script each answer. The scrape tests share a fixture that owns a registry, a state map and
 * client options and hands them over as seams, so they leave the process-wide tables alone.
 * Targets have to be registered, and old map entries planted, before a scrape runs; the returned
 * samples, the map and the captured log are then compared.
 */
#include "modules/engines/engine_metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/http_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/runtime.h"
#include "http/client.h"
#include "modules/engines/engine_tables.h"

namespace corvane::engines::metrics {
namespace {

using engines::EngineRecord;
using test::HttpConnection;
using test::HttpServer;
using test::HttpServerRequest;

// A fixed time handed to both the parser and the scrape. It comes back as the first field of each
// expected sample, so whole entries can be compared without reading a clock.
constexpr std::int64_t kTick = 1'700'000'123'456;

EngineRecord target(std::string id, std::uint16_t port, Profile profile = Profile::VllmV0_26_0,
                    std::vector<std::uint32_t> gpus = {0}) {
    return EngineRecord{std::move(id), "127.0.0.1", std::move(gpus), port, profile};
}

// The figures are text, not numbers, so a case can pass "NaN", "+Inf" or "2.5" through unchanged.
// Doubled braces are fmt's escape for a literal brace, giving for example
// vllm:num_requests_running{model_name="m"} 2.
std::string vllm_body(std::string_view kv, std::string_view running, std::string_view waiting) {
    return fmt::format(
        "# TYPE vllm:kv_cache_usage_perc gauge\n"
        "vllm:kv_cache_usage_perc{{model_name=\"m\"}} {}\n"
        "vllm:num_requests_running{{model_name=\"m\"}} {}\n"
        "vllm:num_requests_waiting{{model_name=\"m\"}} {}\n",
        kv, running, waiting);
}

TEST(EngineMetricsProfile, KnownPairs) {
    struct Case {
        std::string_view engine, image;
        std::optional<Profile> profile;
    };
    // The engine name matches in any letter case but is not trimmed, while the tag has to match
    // exactly. In registry:5000/vllm:v0.8.5@sha256:abc the colons of the port and the digest must
    // both be passed over to arrive at v0.8.5. The engine and the image also have to agree: an
    // sglang engine with a vllm image has no profile.
    for (const Case& c : {
             Case{"vllm", "vllm/vllm-openai:v0.26.0", Profile::VllmV0_26_0},
             Case{"VLLM", "registry:5000/vllm:v0.8.5@sha256:abc", Profile::VllmV0_8_5},
             Case{"vLLm", "registry.example:5000/team/vllm/vllm-openai:v0.8.5@sha256:0123abcd", Profile::VllmV0_8_5},
             Case{"sglang", "lmsysorg/sglang:v0.5.17-cu129", Profile::SglangV0_5_17},
             Case{"SGLang", "lmsysorg/sglang:v0.4.5-cu124", Profile::SglangV0_4_5},
             // Without a tag only the registry port or the digest has a colon.
             Case{"vLLm", "registry.example:5000/team/vllm/vllm-openai@sha256:0123abcd", std::nullopt},
             Case{"vllm", "registry:5000/vllm", std::nullopt},
             Case{"vllm", "vllm:V0.8.5", std::nullopt},
             Case{"vllm", "vllm:v0.8.5-extra", std::nullopt},
             Case{"sglang", "vllm/vllm-openai:v0.8.5", std::nullopt},
             Case{"tgi", "vllm:v0.8.5", std::nullopt},
             Case{"vllm ", "vllm:v0.8.5", std::nullopt},
         })
        EXPECT_EQ(engine_metrics_known_profile(c.engine, c.image), c.profile) << c.engine << " " << c.image;
}

TEST(EngineMetricsSample, FiguresKeptOnlyWhenTheyMakeSense) {
    struct Case {
        const char* what;
        Profile profile;
        std::string body;
        // No value here means that no sample is produced at all, which differs from a sample with
        // some figures missing.
        std::optional<EngineSampleEntry> expected;
    };
    // Expected entries read as tick, workload, GPUs, KV percentage, running and waiting. Each
    // figure is judged alone, so a KV value of 1.5 is dropped while running 2 and waiting 1 stay.
    // The sample disappears only when none of the three survives, as with 2, -3 and 0.5. Zero is a
    // real figure and is kept.
    const std::vector<Case> cases{
        {"a KV value of 0.42 is 42 percent", Profile::VllmV0_26_0, vllm_body("0.42", "2", "1"),
         EngineSampleEntry{kTick, "w", {0, 3}, 42.0, 2, 1}},
        {"the bounds of the KV range hold", Profile::VllmV0_26_0, vllm_body("1", "0", "0"),
         EngineSampleEntry{kTick, "w", {0, 3}, 100.0, 0, 0}},
        {"a KV value above 1 drops only kvCachePct", Profile::VllmV0_26_0, vllm_body("1.5", "2", "1"),
         EngineSampleEntry{kTick, "w", {0, 3}, std::nullopt, 2, 1}},
        {"a negative KV value drops only kvCachePct", Profile::VllmV0_26_0, vllm_body("-0.1", "2", "1"),
         EngineSampleEntry{kTick, "w", {0, 3}, std::nullopt, 2, 1}},
        {"a fractional count is no count", Profile::VllmV0_26_0, vllm_body("0", "2", "2.5"),
         EngineSampleEntry{kTick, "w", {0, 3}, 0.0, 2, std::nullopt}},
        {"counts beyond 2^53 - 1 or below 0 are no counts", Profile::VllmV0_26_0,
         vllm_body("0.5", "9007199254740992", "-1"),
         EngineSampleEntry{kTick, "w", {0, 3}, 50.0, std::nullopt, std::nullopt}},
        {"2^53 - 1 is still a count", Profile::VllmV0_26_0, vllm_body("NaN", "9007199254740991", "+Inf"),
         EngineSampleEntry{kTick, "w", {0, 3}, std::nullopt, 9007199254740991u, std::nullopt}},
        {"the largest series of a metric counts", Profile::VllmV0_26_0,
         "vllm:num_requests_running{engine=\"0\"} 3\nvllm:num_requests_running{engine=\"1\"} 5\n",
         EngineSampleEntry{kTick, "w", {0, 3}, std::nullopt, 5, std::nullopt}},
        {"each profile reads its own names", Profile::VllmV0_8_5,
         "vllm:kv_cache_usage_perc 0.1\nvllm:gpu_cache_usage_perc 0.25\n",
         EngineSampleEntry{kTick, "w", {0, 3}, 25.0, std::nullopt, std::nullopt}},
        {"sglang names", Profile::SglangV0_4_5,
         "sglang:token_usage 0.5\nsglang:num_running_reqs 4\nsglang:num_queue_reqs 6\n",
         EngineSampleEntry{kTick, "w", {0, 3}, 50.0, 4, 6}},
        {"nothing usable gives no sample", Profile::VllmV0_26_0, vllm_body("2", "-3", "0.5"), std::nullopt},
        {"another engine's metrics give no sample", Profile::SglangV0_5_17, vllm_body("0.5", "1", "1"), std::nullopt},
        {"an empty body gives no sample", Profile::VllmV0_26_0, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The id and the GPU list reappear in the expected sample; the address and port do not,
        // since parsing contacts nobody.
        const EngineRecord record{"w", "127.0.0.1", {0, 3}, 8000, c.profile};
        EXPECT_EQ(engine_metrics_sample(record, c.body, kTick), c.expected) << c.what;
    }
}

// A close-delimited answer: no Content-Length tells the client the size first.
std::string unframed_reply(std::string_view body) {
    // With no length given, the body ends where the connection closes, so the size limit can only
    // be noticed while bytes are being read.
    return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n").append(body);
}

// Bodies of a mebibyte are shown by their size.
std::string describe(const std::expected<std::string, std::string>& outcome) {
    // The prefixes keep an error from comparing equal to a body with the same text. Above 64 bytes
    // two bodies compare equal when their sizes match, which keeps a failure message short.
    if (!outcome) return "error: " + outcome.error();
    if (outcome->size() > 64) return fmt::format("body of {} bytes", outcome->size());
    return "body: " + *outcome;
}

TEST(EngineMetricsFetch, StatusSizeAndEncodingChecksComeBeforeParsing) {
    struct Case {
        const char* what;
        std::string reply;
        std::expected<std::string, std::string> expected;
    };
    // The limit itself is still accepted, and one more byte is refused. The parentheses matter:
    // braces would select the initializer-list constructor instead of repeating the character.
    const std::string mib(kMaxMetricsBodyBytes, 'a');
    const std::string over = mib + "a";
    const std::vector<Case> cases{
        {"a 2xx answer gives its body", test::http_reply(200, "m 1\n"), "m 1\n"},
        {"any 2xx will do", test::http_reply(299, "m 2\n"), "m 2\n"},
        {"a 503 names its status", test::http_reply(503, "busy"), std::unexpected("HTTP 503")},
        {"a redirect is not followed", test::http_reply(302, "", {{"Location", "/elsewhere"}}),
         std::unexpected("HTTP 302")},
        {"exactly 1 MiB is read", test::http_reply(200, mib), mib},
        {"exactly 1 MiB without a length is read", unframed_reply(mib), mib},
        {"one byte more is refused by its length", test::http_reply(200, over),
         std::unexpected("response exceeded 1 MiB")},
        {"one byte more is refused as it arrives", unframed_reply(over), std::unexpected("response exceeded 1 MiB")},
        {"a body that is not UTF-8", test::http_reply(200, "m 1\n\xff\xfe"), std::unexpected("response is not UTF-8")},
    };
    for (const auto& c : cases) {
        // A new server for each case keeps the request count below to that case alone. The handler
        // refers to the loop's current case, and the server is gone before the loop moves on.
        HttpServer server([&](const HttpServerRequest&, HttpConnection& conn) { conn.send(c.reply); });
        auto got = test::run(engine_metrics_fetch("127.0.0.1", server.port(), engine_metrics_http_options()));
        EXPECT_EQ(describe(got), describe(c.expected)) << c.what;
        const auto requests = server.requests();
        // One request also proves that the 302 was not followed, as its relative Location would
        // lead back to this server. Stopping here on a mismatch protects the index below.
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/metrics");
    }
}

// Two clients meet here; each waits for the other for a long while, so a
// scrape that asks one engine after the other never sees both at once.
class Meeting {
public:
    explicit Meeting(int expected) : expected_(expected) {}
    // Returns true once the expected number has arrived, or false after 20 seconds. With three
    // expected, two callers wait and the third finds the condition already met. Callers coming
    // strictly one after another would get false, false, true. The count never goes down, so an
    // object serves for one meeting.
    bool arrive() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        met_.notify_all();
        return met_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= expected_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable met_;
    int expected_;
    int arrived_ = 0;
};

class EngineMetricsScrape : public testing::Test {
protected:
    engines::GuardedEngineRegistry registry;
    GuardedEngineMetricsStateMap state;
    // Long enough that only a hung engine ever meets it.
    http::Options options{.deadline = std::chrono::seconds(60), .max_response_bytes = http::kNoSizeCap};

    // These are pointers into the fixture, so a scrape has to finish before the test ends;
    // scrape() runs it to completion. The 60-second deadline outlasts the 20-second meeting, so a
    // missed meeting shows up as a false result and not as a timeout.
    ScrapeSeams seams() { return {&registry, &state, &options}; }
    std::vector<EngineSampleEntry> scrape() { return test::run(engine_metrics_scrape_all(kTick, seams())); }
    // Returns a copy; the lock lasts only for this expression. Ignoring poison lets a test look at
    // the map even after a holder has failed.
    EngineMetricsStateMap map() { return *state.lock_ignoring_poison(); }
};

TEST_F(EngineMetricsScrape, AllTargetsAtOnceWithTheTablesUnlockedAndTheMapReplacedWhole) {
    Meeting meeting(3);
    std::mutex seen_mutex;
    std::vector<bool> met, registry_free, state_free;
    auto engine = [&](std::string body) {
        // The body is captured by value because the handler outlives the call that creates it. The
        // other captures refer to locals of the test.
        return [&, body](const HttpServerRequest&, HttpConnection& conn) {
            // Has to happen before seen_mutex is taken: a handler waiting here with that mutex
            // held would keep the others from arriving.
            const bool all_met = meeting.arrive();
            {
                // One handler at a time, so the handlers' own probes never
                // meet each other.
                std::lock_guard lock(seen_mutex);
                met.push_back(all_met);
                // Tried while this engine's request is still unanswered, so it succeeds only if
                // the scrape does not hold the lock during the request. The guard obtained is
                // released at the end of the statement.
                registry_free.push_back(registry.try_lock().has_value());
                state_free.push_back(state.try_lock().has_value());
            }
            // An empty body selects the 503 answer.
            conn.send(body.empty() ? test::http_reply(503, "loading") : test::http_reply(200, body));
        };
    };
    HttpServer b(engine(vllm_body("0.5", "1", "0")));
    HttpServer a(engine(vllm_body("0.25", "3", "2")));
    HttpServer unavailable(engine(""));
    // Registered as b before a, while the result is expected as a before b, so the order of
    // samples is not that of insertion.
    engines::engine_registry_insert(registry, target("b", b.port(), Profile::VllmV0_26_0, {1}));
    engines::engine_registry_insert(registry, target("a", a.port(), Profile::VllmV0_26_0, {0, 2}));
    engines::engine_registry_insert(registry, target("w-503", unavailable.port()));
    // A workload that left the registry leaves the map with this tick.
    (*state.lock())->emplace("gone", EngineSampleEntry{1, "gone", {7}, 10.0});
    (*state.lock())->emplace("w-503", EngineSampleEntry{1, "w-503", {0}, 10.0});

    test::LogCapture log;
    const auto samples = scrape();
    const std::string logged = log.take();

    const std::vector<EngineSampleEntry> expected{{kTick, "a", {0, 2}, 25.0, 3, 2}, {kTick, "b", {1}, 50.0, 1, 0}};
    EXPECT_EQ(samples, expected);
    // The planted w-503 entry is gone as well: a failed probe does not keep the previous sample
    // alive.
    EXPECT_EQ(map(), (EngineMetricsStateMap{{"a", expected[0]}, {"b", expected[1]}}));
    // Comparing with three elements also fails if a handler ran too seldom or too often.
    EXPECT_EQ(met, std::vector<bool>(3, true)) << "the engines were not asked concurrently";
    EXPECT_EQ(registry_free, std::vector<bool>(3, true)) << "the registry was locked across a request";
    EXPECT_EQ(state_free, std::vector<bool>(3, true)) << "the state map was locked across a request";
    EXPECT_NE(logged.find("engine metrics probe omitted"), std::string::npos) << logged;
    EXPECT_NE(logged.find("workload_id"), std::string::npos) << logged;
    EXPECT_NE(logged.find("w-503"), std::string::npos) << logged;
    EXPECT_NE(logged.find("HTTP 503"), std::string::npos) << logged;
    // Exactly one warning: the two good engines log nothing.
    EXPECT_EQ(logged.find("engine metrics probe omitted"), logged.rfind("engine metrics probe omitted")) << logged;
}

TEST_F(EngineMetricsScrape, AnEmptyRegistryEmptiesTheMap) {
    (*state.lock())->emplace("old", EngineSampleEntry{1, "old", {0}, 10.0});
    EXPECT_TRUE(scrape().empty());
    EXPECT_TRUE(map().empty());
}

TEST_F(EngineMetricsScrape, APoisonedMapIsLeftAsItWasAndSamplesStillReturn) {
    HttpServer engine([&](const HttpServerRequest&, HttpConnection& conn) {
        conn.send(test::http_reply(200, vllm_body("0.5", "1", "0")));
    });
    engines::engine_registry_insert(registry, target("a", engine.port()));
    (*state.lock())->emplace("old", EngineSampleEntry{1, "old", {0}, 10.0});
    try {
        // The exception destroys this guard while the stack unwinds, which is what poisons the
        // map. Leaving the block normally would not.
        auto held = state.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The sample for a is still returned although it could not be stored; below, the map holds
    // just the old entry.
    EXPECT_EQ(scrape().size(), 1u);
    const auto kept = map();
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.contains("old"));
}

TEST_F(EngineMetricsScrape, AnEngineThatStopsRespondingHalfwayIsAFailedScrape) {
    // Connection refused: a port nobody listens on any more.
    std::uint16_t closed_port = 0;
    {
        // The server exists only to obtain a port number. Leaving the block destroys it before the
        // scrape connects.
        HttpServer gone([](const HttpServerRequest&, HttpConnection&) {});
        closed_port = gone.port();
    }
    HttpServer cut([](const HttpServerRequest&, HttpConnection& conn) {
        // Promises 100 bytes but sends 28. The line that does arrive is complete and would parse
        // as running 1, so the empty result shows that a truncated body is discarded whole.
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nvllm:num_requests_running 1\n");
    });
    engines::engine_registry_insert(registry, target("refused", closed_port));
    engines::engine_registry_insert(registry, target("cut", cut.port()));
    test::LogCapture log;
    EXPECT_TRUE(scrape().empty());
    const std::string logged = log.take();
    EXPECT_NE(logged.find("refused"), std::string::npos) << logged;
    EXPECT_NE(logged.find("cut"), std::string::npos) << logged;
    EXPECT_TRUE(map().empty());
}

// The process's own client: a hung engine ends at its one-second bound and
// costs only its own sample.
TEST_F(EngineMetricsScrape, AHungEngineEndsAtTheClientBound) {
    // Keeps the connection open without answering, so only the client's deadline can end the
    // request.
    HttpServer hung([](const HttpServerRequest&, HttpConnection& conn) { conn.hold(); });
    HttpServer fine([](const HttpServerRequest&, HttpConnection& conn) {
        conn.send(test::http_reply(200, vllm_body("0.5", "1", "0")));
    });
    engines::engine_registry_insert(registry, target("hung", hung.port()));
    engines::engine_registry_insert(registry, target("fine", fine.port()));
    test::LogCapture log;
    // Uses the process's own options in place of the fixture's, whose deadline would let the hung
    // engine last a minute.
    const auto samples =
        test::run(engine_metrics_scrape_all(kTick, {&registry, &state, &engine_metrics_http_options()}));
    const std::string logged = log.take();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].workload_id, "fine");
    EXPECT_NE(logged.find("hung"), std::string::npos) << logged;
    EXPECT_EQ(engine_metrics_http_options().deadline, std::chrono::seconds(1));
}

}  // namespace
}  // namespace corvane::engines::metrics
