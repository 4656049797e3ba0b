// Helpers shared by the rt tests.
#pragma once

#include "fixtures/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvane::rt_test {

// Written as if nested in rt::, without capturing `test::` lookups of the
// code that includes it.
using namespace corvane::rt;

using corvane::test::make_runtime;

// Polls with a generous upper bound, so a wedged test fails instead of hanging
// the suite; it never asserts how fast something happens.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(10)) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::rt_test
