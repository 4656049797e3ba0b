// The daemon: start-up, enrollment when the node has no identity, then the
// connection loop until a shutdown signal.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/worker_error.h"
#include "build_info.h"
#include "config.h"
#include "identity/discovery.h"
#include "identity/enroll_messages.h"
#include "rt/clock.h"

namespace corvane {

inline constexpr auto kEnrollBackoffInitial = std::chrono::seconds(2);
inline constexpr auto kEnrollBackoffMax = std::chrono::seconds(30);
inline constexpr auto kEnrollDiscoveryWindow = std::chrono::seconds(5);

// 2, 4, 8, 16, 30, 30, ... s: each wait takes the current value and doubles it.
class EnrollBackoff {
public:
    rt::Clock::duration current() const { return current_; }
    void reset() { current_ = kEnrollBackoffInitial; }
    rt::Clock::duration take() {
        const auto d = current_;
        current_ = std::min<rt::Clock::duration>(current_ * 2, kEnrollBackoffMax);
        return d;
    }

private:
    rt::Clock::duration current_ = kEnrollBackoffInitial;
};

// What the enrollment loops reach outside themselves; tests use a recording
// clock and loopback announcers.
struct EnrollmentEnv {
    rt::Clock* clock = &rt::system_clock();
    DiscoveryNetwork discovery;
};

// Polls the local enrollment file and enrolls with the token it holds; returns
// once an identity is saved. Every other outcome is logged and retried.
boost::asio::awaitable<void> local_enrollment_loop(std::filesystem::path file, std::string controller_url,
                                                   EnrollmentEnv env = {});

struct LanEnrolled {};
// The controller refused tokenless enrollment: only an operator with an
// explicit token can enroll this node.
struct LanTokenRequired {
    std::string host;
    std::string reason;
};
using LanEnrollmentResult = std::variant<LanEnrolled, LanTokenRequired>;

// Searches the configured addresses (or the LAN when there are none) and
// enrolls with the controller chosen; returns once enrolled or refused.
boost::asio::awaitable<LanEnrollmentResult> lan_enrollment_loop(DaemonConfig config, LanEnrollMetadata metadata,
                                                                EnrollmentEnv env = {});

// The build information of the start-up's first step. Its first computation
// hashes the whole executable, so it runs on the blocking pool rather than on
// an async thread; `compute` stands in for build_info in tests.
boost::asio::awaitable<std::expected<BuildInfo, WorkerError>> startup_build_info(
    std::function<std::expected<BuildInfo, IoError>()> compute);
boost::asio::awaitable<std::expected<BuildInfo, WorkerError>> startup_build_info();

boost::asio::awaitable<std::expected<void, WorkerError>> run_worker();

}  // namespace corvane
