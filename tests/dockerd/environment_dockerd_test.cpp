// The one daemon of corvane_dockerd_tests: started before its first test,
// torn down after its last, shared by every *_dockerd_test.cpp.
#include <gtest/gtest.h>

#include "fixtures/dockerd.h"

namespace {

[[maybe_unused]] testing::Environment* const kDockerd =
    testing::AddGlobalTestEnvironment(new corvane::test::DockerdEnvironment);

}  // namespace
