// The recipe launch tests bind the fixed host ports from 8001 on, so each
// test process gets its own network namespace: its own loopback and ports,
// which makes `ctest -j` safe and keeps the host's ports out of reach. The
// namespace is entered before any thread exists (threads made later inherit
// it) and not when CTest only lists tests.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool listing_only(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
    return false;
}

bool fail(const char* what) {
    std::fprintf(stderr, "corvane_launch_tests: %s: %s (needs root)\n", what, std::strerror(errno));
    return false;
}

bool enter_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return fail("unshare");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    if (!ok) return fail("bring lo up");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!listing_only(argc, argv) && !enter_network_namespace()) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
