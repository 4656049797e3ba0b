// The handover record shared by the old generation and its replacement: one
// JSON file in the runtime directory, changed only under the state lock and
// only by the atomic writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fd.h"
#include "handover/handover_error.h"

namespace corvane::handover {

inline constexpr std::string_view kRecordFile = "worker-handover.json";
inline constexpr std::string_view kStateLockFile = "worker-handover.state.lock";
inline constexpr std::string_view kClaimFile = "worker-handover.claim";

enum class HandoverState : std::uint8_t {
    Prepared,
    Claimed,
    ReplacementReady,
    DrainAuthorized,
    Draining,
    Committing,
    Complete,
    AbortRequested,
    OldResumed,
    AbortFinalized,
    Aborted,
};

std::string_view state_name(HandoverState state);

struct HandoverRecord {
    std::string generation;
    std::string token;
    std::string expected_artifact_sha256;
    std::uint32_t old_pid = 0;
    std::uint64_t old_start_ticks = 0;
    std::optional<std::uint32_t> replacement_pid;
    std::optional<std::uint64_t> replacement_start_ticks;
    std::uint16_t gateway_port = 0;
    std::uint16_t old_gateway_port = 0;
    std::uint64_t active_streams = 0;
    std::uint64_t systemd_barrier_failures = 0;
    std::uint64_t created_at_ms = 0;
    std::uint64_t expires_at_ms = 0;
    HandoverState state = HandoverState::Prepared;
    friend bool operator==(const HandoverRecord&, const HandoverRecord&) = default;
};

std::expected<HandoverRecord, std::string> decode_handover_record(std::string_view text);
// Compact JSON, keys in their fixed order.
std::string encode_handover_record(const HandoverRecord& record);

// Opens the file and checks, from the descriptor, that it is a private (0600),
// singly-linked regular file owned by root or the effective user.
// Blocking: file I/O, like the reads and the write below.
std::expected<void, HandoverError> handover_record_open_checked(const std::filesystem::path& path);
std::expected<HandoverRecord, HandoverError> handover_record_read(const std::filesystem::path& path);
// The check above and the read through one descriptor, so the file read is
// the file checked.
std::expected<HandoverRecord, HandoverError> handover_record_read_checked_blocking(const std::filesystem::path& path);
std::expected<void, HandoverError> handover_record_write(const std::filesystem::path& path,
                                                         const HandoverRecord& record);

// Applies a state change allowed by the transition table; the record is left
// unchanged on refusal.
std::expected<void, HandoverError> handover_state_apply(HandoverRecord& record, HandoverState next);

// Held while the record is read, changed and written; dropping it closes the
// descriptor and so releases the lock.
class HandoverStateLock {
public:
    explicit HandoverStateLock(fs::UniqueFd fd) : fd_(std::move(fd)) {}

private:
    fs::UniqueFd fd_;
};

// Waits for the exclusive lock on "worker-handover.state.lock" in `dir`.
// Blocking: flock(2) without a time-out.
std::expected<HandoverStateLock, HandoverError> handover_state_lock(const std::filesystem::path& dir);

// The record the old generation prepared, with where it lives. Only its
// generation and token are compared with the file; the file is the truth for
// every other field.
struct HeldRecord {
    std::filesystem::path path;
    HandoverRecord record;
};

// The old generation's state change under the state lock: the file must still
// be this handover's (generation and token), an operator abort wins over
// anything but "old_resumed", and `active_streams` is recorded with the new
// state. Returns the record as written. Blocking: flock and file I/O.
std::expected<HandoverRecord, HandoverError> handover_record_transition(const HeldRecord& held, HandoverState next,
                                                                        std::uint64_t active_streams);

// Whether a record still matters at `now_ms`: not ended, not an unclaimed
// record past its deadline, and the old generation or the claimed
// replacement still the same process. `proc_root` is where /proc is read.
// Blocking: reads /proc.
bool handover_record_is_live(const HandoverRecord& record, std::uint64_t now_ms,
                             const std::filesystem::path& proc_root = "/proc");

// Start ticks of the calling process. Blocking: reads /proc.
std::expected<std::uint64_t, HandoverError> current_process_identity();

}  // namespace corvane::handover
