// The port reservation tests hand to other processes: outside the kernel's
// ephemeral range, claimed against other processes until destroyed, and never
// a port something has bound.
#include "fixtures/reserved_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace corvane {
namespace {

using test::ReservedPort;

// A listening socket on `address`:port, -1 when it cannot be had (no IPv6).
int listen_at(int family, const char* address, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether another process finds the port's lock file held: util-linux's
// flock(1) takes the same kind of lock.
bool held_elsewhere(const std::filesystem::path& locks, std::uint16_t port) {
    const auto r = test::run_process({"/usr/bin/flock", "--nonblock", "--conflict-exit-code", "75",
                                      (locks / std::to_string(port)).string(), "true"});
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 75) << r.err;
    return r.exit_code == 75;
}

TEST(ReservedPort, ComesFromOutsideTheEphemeralRangeAndIsDistinct) {
    unsigned low = 0;
    unsigned high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(high, 0u);
    const auto pool = ReservedPort::pool();
    ASSERT_FALSE(pool.empty());
    for (const auto& [first, last] : pool) {
        EXPECT_LE(first, last);
        EXPECT_GE(first, 1024);
        EXPECT_TRUE(last < low || first > high) << first << "-" << last << " against " << low << "-" << high;
    }
    // Held together, as one rig holds several.
    std::vector<ReservedPort> held(6);
    std::set<std::uint16_t> ports;
    for (const auto& r : held) {
        ports.insert(r.port());
        EXPECT_TRUE(std::ranges::any_of(pool, [&](const auto& range) {
            return r.port() >= range.first && r.port() <= range.second;
        })) << r.port();
        EXPECT_TRUE(held_elsewhere(ReservedPort::lock_directory(), r.port())) << r.port();
        // The holder's server binds it, on loopback or every address.
        const int fd = listen_at(AF_INET, "0.0.0.0", r.port());
        EXPECT_GE(fd, 0) << r.port();
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(ports.size(), held.size());
}

// The claims below use a lock directory of their own, on a port that a
// reservation in the shared directory keeps from every other test meanwhile.
class ReservedPortClaim : public testing::Test {
protected:
    std::vector<std::pair<std::uint16_t, std::uint16_t>> only() const { return {{port, port}}; }

    ReservedPort shared;
    std::uint16_t port = shared.port();
    test::TempDir locks;
};

TEST_F(ReservedPortClaim, HeldAgainstOthersUntilDestroyedAndMovesWithItsOwner) {
    {
        ReservedPort first(only(), locks.path());
        EXPECT_EQ(first.port(), port);
        EXPECT_TRUE(held_elsewhere(locks.path(), port));
        // A second claim in this very process is refused as well.
        EXPECT_THROW(ReservedPort(only(), locks.path()), std::runtime_error);

        // The lock goes with a move, and the moved-from object lets nothing go.
        ReservedPort moved(std::move(first));
        { ReservedPort gone(std::move(moved)); first = std::move(gone); }
        EXPECT_EQ(first.port(), port);
        EXPECT_TRUE(held_elsewhere(locks.path(), port));
    }
    EXPECT_FALSE(held_elsewhere(locks.path(), port));
    ReservedPort again(only(), locks.path());
    EXPECT_EQ(again.port(), port);
}

TEST_F(ReservedPortClaim, SkipsAPortSomethingHasBound) {
    struct Case {
        int family;
        const char* address;
    };
    for (const Case c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET, "0.0.0.0"}, Case{AF_INET6, "::1"}}) {
        SCOPED_TRACE(c.address);
        const int fd = listen_at(c.family, c.address, port);
        if (fd < 0 && c.family == AF_INET6) continue;  // no IPv6 here
        ASSERT_GE(fd, 0);
        EXPECT_THROW(ReservedPort(only(), locks.path()), std::runtime_error);
        // The next port of the ranges is taken instead.
        std::vector<std::pair<std::uint16_t, std::uint16_t>> two = only();
        ReservedPort other;
        two.emplace_back(other.port(), other.port());
        EXPECT_EQ(ReservedPort(two, locks.path()).port(), other.port());
        ::close(fd);
        EXPECT_EQ(ReservedPort(only(), locks.path()).port(), port);
    }
}

TEST(ReservedPort, RefusesAnEmptyPoolAndALinkedLockFile) {
    test::TempDir locks;
    EXPECT_THROW(ReservedPort({}, locks.path()), std::runtime_error);
    const ReservedPort shared;
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> only = {{shared.port(), shared.port()}};
    // Someone else's link in the lock directory is not followed.
    std::filesystem::create_symlink(locks.path() / "elsewhere", locks.path() / std::to_string(shared.port()));
    EXPECT_THROW(ReservedPort(only, locks.path()), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(locks.path() / "elsewhere"));
}

}  // namespace
}  // namespace corvane
