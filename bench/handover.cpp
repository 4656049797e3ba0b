// How long a self-update takes and whether the node's data gateway stays
// reachable through it, beside a plain restart. Two real workers in the
// handover surroundings of the tests (tests/fixtures/handover_rig.h): a
// probe thread connects to ports A and B every 10 ms and completes a TLS
// handshake; the figures are taken from the probes and from the times the
// bench controller sees the workers' frames.
//
//   corvane-handover-bench [ROUNDS]
//
// Each round: a plain restart (SIGTERM, wait for the exit, start again) and
// one self-update handover A -> B (update, drain authorised at once,
// commit). Printed per round and as medians: the restart's time from SIGTERM
// to the new registration and its longest gap in which no gateway accepted;
// the handover's time from "cmd:host_update" to the replacement's
// registration and to "worker:handover_complete", the samples in which no
// gateway accepted (target 0) and A's refusals before the commit (target 0).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "fixtures/handover_rig.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sample {
    Clock::time_point at;
    bool a = false;
    bool b = false;
};

// Connect + TLS handshake on both ports every 10 ms until stopped.
class Prober {
public:
    Prober(std::uint16_t a, std::uint16_t b) : a_(a), b_(b), thread_([this] { run(); }) {}
    ~Prober() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Sample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    static bool accepts(std::uint16_t port) { return test::tls_handshake_succeeds(port); }
    void run() {
        auto next = Clock::now();
        while (!stopping_) {
            Sample s{Clock::now(), accepts(a_), accepts(b_)};
            {
                std::lock_guard lock(mutex_);
                samples_.push_back(s);
            }
            next += 10ms;
            const auto now = Clock::now();
            if (next < now) next = now;
            std::this_thread::sleep_until(next);
        }
    }
    std::uint16_t a_;
    std::uint16_t b_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The longest stretch of samples in which neither port accepted.
double longest_gap_ms(const std::vector<Sample>& samples) {
    double longest = 0;
    std::optional<Clock::time_point> since;
    for (const auto& s : samples) {
        const bool up = s.a || s.b;
        if (!up && !since) since = s.at;
        if (up && since) {
            longest = std::max(longest, ms(s.at - *since));
            since.reset();
        }
    }
    if (since && !samples.empty()) longest = std::max(longest, ms(samples.back().at - *since));
    return longest;
}

bool wait_for(const std::function<bool()>& condition, Clock::duration bound = 120s) {
    const auto end = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Round {
    double restart_ms = 0;
    double restart_gap_ms = 0;
    double to_registration_ms = 0;
    double to_complete_ms = 0;
    std::size_t samples = 0;
    std::size_t dark_samples = 0;
    std::size_t a_refused_before_commit = 0;
};

std::optional<Round> one_round(int index) {
    test::HandoverRig rig;
    Round round;
    rig.start_old(true);
    std::size_t connection = 0;
    auto up = [&](std::uint16_t port) { return rig.registration(connection) && rig.gateway_routes(port); };
    if (!up(rig.port_a())) {
        std::fprintf(stderr, "round %d: the worker did not come up\n%s\n", index, rig.log_tail().c_str());
        return std::nullopt;
    }

    // The baseline: SIGTERM, wait for the exit, start again.
    {
        Prober prober(rig.port_a(), rig.port_b());
        std::this_thread::sleep_for(200ms);
        const auto t0 = Clock::now();
        rig.old().signal(SIGTERM);
        if (!rig.old().wait_exit(60s)) return std::nullopt;
        rig.restart_old();
        ++connection;
        if (!rig.registration(connection)) return std::nullopt;
        round.restart_ms = ms(Clock::now() - t0);
        if (!rig.gateway_routes(rig.port_a())) return std::nullopt;
        std::this_thread::sleep_for(200ms);
        prober.stop();
        round.restart_gap_ms = longest_gap_ms(prober.samples());
    }

    // The handover: update, drain at once, commit.
    Prober prober(rig.port_a(), rig.port_b());
    std::this_thread::sleep_for(200ms);
    const std::string payload = rig.update_payload(rig.new_bytes());
    const std::size_t old_connection = connection;
    const auto t0 = Clock::now();
    auto reply = rig.command(old_connection, "u1", "cmd:host_update", payload);
    if (!reply || reply->find(R"("success":true)") == std::string::npos) {
        std::fprintf(stderr, "round %d: update failed: %s\n%s\n", index, reply ? reply->c_str() : "no answer",
                     rig.log_tail().c_str());
        return std::nullopt;
    }
    const auto generation = boost::json::parse(*reply).at("data").at("generation").as_string();
    const std::size_t replacement = old_connection + 1;
    if (!rig.registration(replacement)) return std::nullopt;
    round.to_registration_ms = ms(Clock::now() - t0);
    auto drained = rig.command(replacement, "d1", "cmd:handover_drain",
                               fmt::format(R"({{"generation":"{}"}})", std::string_view(generation)));
    if (!drained) return std::nullopt;
    std::optional<Clock::time_point> committed;
    if (!wait_for([&] {
            if (!committed) {
                const auto r = rig.record();
                if (r &&
                    (r->state == handover::HandoverState::Committing || r->state == handover::HandoverState::Complete))
                    committed = Clock::now();
            }
            return !rig.events(replacement, "worker:handover_complete").empty();
        }))
        return std::nullopt;
    round.to_complete_ms = ms(Clock::now() - t0);
    std::this_thread::sleep_for(300ms);
    prober.stop();
    const auto samples = prober.samples();
    round.samples = samples.size();
    for (const auto& s : samples) {
        if (!s.a && !s.b) ++round.dark_samples;
        if (s.at >= t0 && committed && s.at < *committed && !s.a) ++round.a_refused_before_commit;
    }
    return round;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = test::HandoverRig::unavailable()) {
        std::fprintf(stderr, "cannot run: %s\n", why->c_str());
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<Round> done;
    for (int i = 0; i < rounds; ++i) {
        std::optional<Round> r;
        try {
            r = one_round(i + 1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "round %d: %s\n", i + 1, e.what());
        }
        if (!r) return 1;
        std::printf(
            "round %d: restart %.0f ms to registration, longest gap %.0f ms | handover %.0f ms to the replacement's "
            "registration, %.0f ms to completion, %zu samples, %zu with no gateway accepting, %zu A refusals "
            "before the commit\n",
            i + 1, r->restart_ms, r->restart_gap_ms, r->to_registration_ms, r->to_complete_ms, r->samples,
            r->dark_samples, r->a_refused_before_commit);
        std::fflush(stdout);
        done.push_back(*r);
    }
    auto pick = [&](double Round::*field) {
        std::vector<double> v;
        for (const auto& r : done) v.push_back(r.*field);
        return median(v);
    };
    std::size_t dark = 0;
    std::size_t refused = 0;
    for (const auto& r : done) {
        dark += r.dark_samples;
        refused += r.a_refused_before_commit;
    }
    std::printf(
        "median of %d: restart %.0f ms (gap %.0f ms); handover %.0f ms to registration, %.0f ms to completion; "
        "samples with no gateway accepting %zu (target 0), A refusals before the commit %zu (target 0)\n",
        rounds, pick(&Round::restart_ms), pick(&Round::restart_gap_ms), pick(&Round::to_registration_ms),
        pick(&Round::to_complete_ms), dark, refused);
    return dark == 0 && refused == 0 ? 0 : 2;
}
