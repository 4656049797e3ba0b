// The recipe launch tests bind the fixed host ports from 8001 on, so each
// test process gets its own network namespace: its own loopback and ports,
// which makes `ctest -j` safe and keeps the host's ports out of reach.
#include "fixtures/private_namespaces.h"

int main(int argc, char** argv) {
    return corvane::test::run_tests_in_private_namespaces(argc, argv, "corvane_launch_tests", {.mounts = false});
}
