/*
 * Lets a replacement worker take a prepared handover once and then move the shared record through
 * its later states. The claim checks the record under the state lock, creates an exclusive marker
 * file and hands over to the common record change, which stamps the replacement's own pid and
 * start ticks. Later changes enter through the environment, take the same lock and end in that
 * same step. The lock is held across the whole read, change and write, so two writers that both
 * take it cannot overwrite each other's state.
 */
#include "handover/claim.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config.h"
#include "fs/file_io.h"
#include "process_identity.h"

namespace corvane::handover {

std::expected<void, HandoverError> handover_claim(const std::filesystem::path& runtime_dir, const HandoverEnv& env,
                                                  const std::string& own_artifact_sha256,
                                                  const std::function<std::uint64_t()>& now_ms) {
    auto lock = handover_state_lock(runtime_dir);
    if (!lock) return std::unexpected(lock.error());
    const auto record_path = runtime_dir / kRecordFile;
    auto record = handover_record_read_checked_blocking(record_path);
    if (!record) return std::unexpected(record.error());
    const std::uint64_t now = now_ms();

    // The pid alone could belong to an unrelated process that reused the number, so the start
    // ticks must match as well. Expiry is inclusive: with expires_at_ms 5000, a claim at 5000
    // passes and one at 5001 is refused.
    const bool authorized = record->state == HandoverState::Prepared && record->expires_at_ms >= now &&
                            record->generation == env.generation && record->token == env.token &&
                            record->old_pid == env.old_pid && record->gateway_port == env.gateway_port &&
                            record->expected_artifact_sha256 == own_artifact_sha256 &&
                            process_identity_matches(static_cast<pid_t>(record->old_pid), record->old_start_ticks);
    if (!authorized)
        return std::unexpected(
            HandoverError::state("handover authorization does not match the live lock holder and replacement"));

    const auto claim_path = runtime_dir / kClaimFile;
    // O_EXCL makes the claim single use: creation fails if the marker exists. A failure after this
    // point leaves the marker behind, so a second attempt stops here.
    fs::UniqueFd claim(::open(claim_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!claim.valid())
        return std::unexpected(
            HandoverError::record_io("handover authorization was already claimed", IoError::last_os_error()));
    if (auto w = fs::write_all(claim.get(), fmt::format("{}\n", ::getpid())); !w)
        return std::unexpected(HandoverError::record_io("persist handover claim", w.error()));
    if (auto s = fs::fsync_retry(claim.get()); !s)
        return std::unexpected(HandoverError::record_io("persist handover claim", s.error()));
    claim.reset();
    // Calls the unlocked step directly because this function already holds the state lock, which
    // handover_record_lock_load would take again.
    return handover_claim_for_replacement(runtime_dir, env, HandoverState::Claimed);
}

std::expected<void, HandoverError> handover_claim_for_replacement(const std::filesystem::path& runtime_dir,
                                                                  const HandoverEnv& env, HandoverState next) {
    const auto record_path = runtime_dir / kRecordFile;
    auto record = handover_record_read(record_path);
    if (!record) return std::unexpected(record.error());
    if (record->generation != env.generation || record->token != env.token)
        return std::unexpected(HandoverError::state("handover record no longer belongs to this replacement"));
    // Changes only the copy in memory; an error here or in reading the ticks leaves the record
    // file as it was.
    if (auto applied = handover_state_apply(*record, next); !applied) return std::unexpected(applied.error());
    const auto ticks = current_process_identity();
    if (!ticks) return std::unexpected(ticks.error());
    record->replacement_pid = static_cast<std::uint32_t>(::getpid());
    record->replacement_start_ticks = *ticks;
    // A finished handover drops its token. Since handover_env_read never yields an empty token, a
    // later change by this replacement then fails the token check above.
    if (next == HandoverState::Complete || next == HandoverState::AbortFinalized || next == HandoverState::Aborted) {
        record->token.clear();
        record->expires_at_ms = 0;
        std::error_code ignored;
        std::filesystem::remove(runtime_dir / kClaimFile, ignored);
    }
    return handover_record_write(record_path, *record);
}

std::expected<void, HandoverError> handover_record_lock_load(const std::filesystem::path& runtime_dir,
                                                             const HandoverEnv& env, HandoverState next) {
    auto lock = handover_state_lock(runtime_dir);
    if (!lock) return std::unexpected(lock.error());
    return handover_claim_for_replacement(runtime_dir, env, next);
}

std::expected<void, HandoverError> handover_replacement_record(HandoverState next) {
    const auto env = handover_env_read();
    if (!env) return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
    return handover_record_lock_load(runtime_dir(), *env, next);
}

}  // namespace corvane::handover
