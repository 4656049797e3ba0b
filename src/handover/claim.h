// The replacement's side of a handover: the one-time claim at start-up and
// every later state change the replacement writes.
//
// Blocking: every function here does file I/O, most under the state lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "handover/env.h"
#include "handover/handover_error.h"
#include "handover/record.h"

namespace corvane::handover {

// Takes the authorisation prepared by the old generation: the record must be
// "prepared", unexpired, match the environment and this executable, and the
// old generation must still run. Creates the single-use claim marker and moves
// the record to "claimed".
// `now_ms` is read once the state lock is held.
std::expected<void, HandoverError> handover_claim(const std::filesystem::path& runtime_dir, const HandoverEnv& env,
                                                  const std::string& own_artifact_sha256,
                                                  const std::function<std::uint64_t()>& now_ms);

// The replacement-side change; the caller holds the state lock.
std::expected<void, HandoverError> handover_claim_for_replacement(const std::filesystem::path& runtime_dir,
                                                                  const HandoverEnv& env, HandoverState next);

// Takes the state lock around the change above.
std::expected<void, HandoverError> handover_record_lock_load(const std::filesystem::path& runtime_dir,
                                                             const HandoverEnv& env, HandoverState next);

// Reads the environment and moves this replacement's record to `next`.
std::expected<void, HandoverError> handover_replacement_record(HandoverState next);

}  // namespace corvane::handover
