// The shared accept loop: connections handed over, and errors backed off on
// the loop's clock instead of retried at once.
#include "http/accept_loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "fixtures/runtime.h"
#include "fixtures/wait.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(AcceptLoop, BackoffDoublesToFiveSecondsAndResets) {
    AcceptBackoff backoff;
    std::vector<long> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(backoff.current().count());
        backoff.failed();
    }
    EXPECT_EQ(seen, (std::vector<long>{50, 100, 200, 400, 800, 1600, 3200, 5000, 5000}));
    backoff.reset();
    EXPECT_EQ(backoff.current(), 50ms);
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// An accept that keeps failing (no descriptor left: EMFILE; a listener
// shut down: EINVAL) fails again at every retry: the loop must wait on its
// clock between tries (50 ms, then 100 ms) instead of spinning, and take
// connections again once accept works.
TEST(AcceptLoop, BacksOffWhileAcceptFails) {
    enum class Fault { OutOfDescriptors, ListenerShutDown };
    for (const Fault fault : {Fault::OutOfDescriptors, Fault::ListenerShutDown}) {
        const bool descriptors = fault == Fault::OutOfDescriptors;
        SCOPED_TRACE(descriptors ? "EMFILE" : "EINVAL");
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers test memory through a pipe of their own, which they
        // cannot open with every descriptor taken.
        if (descriptors) continue;
#endif
        auto runtime = test::make_runtime(2);
        rt::ManualClock clock;
        tcp::acceptor acceptor(runtime->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::uint16_t port = acceptor.local_endpoint().port();

        std::mutex mutex;
        std::vector<std::pair<int, long>> errors;
        std::atomic<int> accepted{0};
        AcceptLoopOptions options;
        options.clock = &clock;
        options.on_accept = [&](tcp::socket) { ++accepted; };
        options.on_error = [&](const boost::system::error_code& ec, std::chrono::milliseconds backoff) {
            std::lock_guard lock(mutex);
            errors.emplace_back(ec.value(), backoff.count());
        };
        auto error_count = [&] {
            std::lock_guard lock(mutex);
            return errors.size();
        };

        // The peer connects first: its connection waits in the backlog.
        const int peer = connect_to(port);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        std::vector<int> filler;
        if (descriptors) {
            // Every descriptor below a low limit taken.
            rlimit low = saved;
            low.rlim_cur = 64;
            for (;;) {
                const int fd = ::dup(0);
                if (fd < 0) break;
                if (static_cast<rlim_t>(fd) >= low.rlim_cur) {
                    ::close(fd);
                    break;
                }
                filler.push_back(fd);
            }
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        } else {
            ASSERT_EQ(::shutdown(acceptor.native_handle(), SHUT_RD), 0);
        }
        auto loop = rt::spawn(runtime->executor(), accept_loop(acceptor, std::move(options)));

        const bool first =
            test::wait_until([&] { return error_count() == 1 && clock.sleepers() == 1; }, "first back-off");
        // Parked on the clock: no further try until it moves.
        std::this_thread::sleep_for(20ms);
        const std::size_t parked = error_count();
        clock.advance(50ms);
        const bool second =
            test::wait_until([&] { return error_count() == 2 && clock.sleepers() == 1; }, "second back-off");

        for (int fd : filler) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(parked, 1u);
        const int code = descriptors ? EMFILE : EINVAL;
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(errors, (std::vector<std::pair<int, long>>{{code, 50}, {code, 100}}));
        }
        if (descriptors) {
            clock.advance(100ms);
            ASSERT_TRUE(test::wait_until([&] { return accepted.load() == 1; }, "accepted once descriptors are free"));
        }
        loop.abort();
        test::run(loop.finished());
        ::close(peer);
    }
}

}  // namespace
}  // namespace corvane::http
