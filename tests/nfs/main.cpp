// The NFS tests run real servers on the fixed NFS ports, so each test process
// gets its own network and mount namespaces: its own loopback, ports
// 111/2049/20048 and /run/rpcbind.sock, which makes `ctest -j` safe. The
// namespaces are entered before any thread exists (unshare(2) of a mount
// namespace refuses a threaded process) and not when CTest only lists tests.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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
    std::fprintf(stderr, "corvane_nfs_tests: %s: %s (needs root)\n", what, std::strerror(errno));
    return false;
}

bool enter_namespaces() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    if (!ok) return fail("bring lo up");
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return fail("mount tmpfs on /run");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!listing_only(argc, argv) && !enter_namespaces()) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
