// The NFS tests run real servers on the fixed NFS ports, so each test process
// gets its own network and mount namespaces: its own loopback, ports
// 111/2049/20048 and /run/rpcbind.sock, which makes `ctest -j` safe.
#include "fixtures/private_namespaces.h"

int main(int argc, char** argv) {
    return corvane::test::run_tests_in_private_namespaces(argc, argv, "corvane_nfs_tests", {.mounts = true});
}
