/*
 * Keeps one handover between two worker processes as a small JSON file and moves it through a
 * fixed set of states. Reads go from a checked descriptor through a size-capped text read into the
 * decoder; writes encode the whole record and replace the file through a staged copy. A state
 * change takes the lock file first, rereads the record from disk, compares its generation and
 * token with the caller's, consults the transition table and only then writes. Whether a record is
 * live is judged from its state, its deadline and the process identities stored in it.
 */
#include "handover/record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "fs/file_io.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "process_identity.h"

namespace corvane::handover {

namespace {

// Indexed by the numeric value of HandoverState, so the order must match the enum: Draining is 4
// and element 4 is "draining". read_state uses the same order in reverse, so swapping two names
// would make existing files decode to the wrong state.
constexpr std::array<std::string_view, 11> kStateNames = {
    "prepared", "claimed",         "replacement_ready", "drain_authorized", "draining", "committing",
    "complete", "abort_requested", "old_resumed",       "abort_finalized",  "aborted",
};

using S = HandoverState;

// The usual path is prepared, claimed, replacement_ready, drain_authorized, draining, committing,
// complete; the abort path is abort_requested, old_resumed, abort_finalized, aborted. A state may
// follow itself only where its case says so: draining to draining passes, claimed to claimed is
// refused.
bool transition_allowed(S from, S to) {
    switch (from) {
        case S::Prepared: return to == S::Claimed;
        // A claimed handover can finish without any drain, but it cannot enter the abort path yet;
        // that opens at replacement_ready.
        case S::Claimed: return to == S::ReplacementReady || to == S::Complete;
        case S::ReplacementReady: return to == S::DrainAuthorized || to == S::Complete || to == S::AbortRequested;
        case S::DrainAuthorized:
        case S::Draining:
            // Repeating the current state is allowed so that active_streams can be rewritten while
            // the state stays put. The guarded terms keep the forward steps apart:
            // drain_authorized cannot jump to committing, and draining cannot go back to
            // drain_authorized.
            return to == from || (from == S::DrainAuthorized && to == S::Draining) ||
                   (from == S::Draining && to == S::Committing) || to == S::Complete || to == S::AbortRequested;
        // From here an abort request is refused; the one way out is complete.
        case S::Committing: return to == S::Complete;
        case S::AbortRequested: return to == S::AbortRequested || to == S::OldResumed;
        case S::OldResumed: return to == S::AbortFinalized;
        case S::AbortFinalized: return to == S::AbortFinalized || to == S::Aborted;
        case S::Complete:
        case S::Aborted: return false;
    }
    // Reached only for a value outside the enumerators, which permits nothing.
    return false;
}

std::expected<HandoverState, json::Error> read_state(json::Input in) {
    auto index = json::read_variant(in, kStateNames);
    if (!index) return std::unexpected(index.error());
    // The index found in kStateNames is the enum value, so "claimed" at index 1 becomes
    // HandoverState::Claimed.
    return static_cast<HandoverState>(*index);
}

// Works on an open descriptor rather than a path, so the verdict is about the very file the caller
// holds, even if the name is pointed elsewhere meanwhile.
std::expected<void, HandoverError> check_private_file(int fd) {
    auto st = fs::fstat_fd(fd);
    if (!st) return std::unexpected(HandoverError::record_io("stat handover record", st.error()));
    // A link count above one means the file can be reached under another name, and zero means it
    // has been unlinked. The permission bits must equal 0600 exactly, so 0400 is refused just as
    // 0644 is.
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || (st->st_mode & 0777) != 0600 || !fs::owned_by_root_or_euid(*st))
        return std::unexpected(HandoverError::storage(
            "handover record must be a private, singly-linked regular file owned by root or the effective user"));
    return {};
}

// Far above any record; a larger file is not one, and is not read into memory.
constexpr std::size_t kRecordMaxBytes = 64 * 1024;

// Reads until end of file instead of relying on the size from fstat, so a file that grows during
// the read is still held to the limit.
std::expected<std::string, HandoverError> read_record_text(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            // An interrupted read delivered nothing, so the loop can simply try again with the
            // text gathered so far.
            if (errno == EINTR) continue;
            return std::unexpected(HandoverError::record_io("read handover record", IoError::last_os_error()));
        }
        // Tested before the append, so the text never exceeds the limit. Four full buffers make 4
        // * 16384 = 65536 bytes and pass; one more byte ends in EFBIG.
        if (out.size() + static_cast<std::size_t>(n) > kRecordMaxBytes)
            return std::unexpected(HandoverError::record_io(
                "read handover record",
                IoError::of_kind(EFBIG, fmt::format("larger than {} bytes", kRecordMaxBytes))));
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The writer's failed step in the record's own words.
std::string_view write_step_text(fs::AtomicWriteStep step) {
    switch (step) {
        case fs::AtomicWriteStep::CreateParent: return "create handover directory";
        case fs::AtomicWriteStep::Stage: return "stage handover record";
        case fs::AtomicWriteStep::Secure: return "secure handover record";
        case fs::AtomicWriteStep::Write:
        case fs::AtomicWriteStep::Flush: return "persist handover record";
        case fs::AtomicWriteStep::Rename:
        case fs::AtomicWriteStep::FlushParent: return "publish handover record";
    }
    return "persist handover record";
}

}  // namespace

// The array is indexed without a bounds check, so the state must be one of the enumerators. States
// that come from read_state satisfy this, because the index was found in the same array.
std::string_view state_name(HandoverState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::expected<HandoverRecord, std::string> decode_handover_record(std::string_view text) {
    auto doc = json::parse_document(text);
    if (!doc) return std::unexpected(doc.error().to_string());
    HandoverRecord r;
    using json::into;
    using json::Presence;
    // Each key is tied to the field it fills and to the reader that checks its type. The list
    // follows the key order of encode_handover_record; a required key added here but not there
    // would make newly written records unreadable.
    auto e = json::read_record(
        json::Input(*doc), {.name = "HandoverRecord", .positional = true},
        {
            {"generation", Presence::required, into(r.generation, json::read_string)},
            {"token", Presence::required, into(r.token, json::read_string)},
            {"expectedArtifactSha256", Presence::required, into(r.expected_artifact_sha256, json::read_string)},
            {"oldPid", Presence::required, into(r.old_pid, json::read_u32)},
            {"oldStartTicks", Presence::required, into(r.old_start_ticks, json::read_u64)},
            {"replacementPid", Presence::positional, json::into_optional(r.replacement_pid, json::read_u32)},
            {"replacementStartTicks", Presence::positional,
             json::into_optional(r.replacement_start_ticks, json::read_u64)},
            {"gatewayPort", Presence::required, into(r.gateway_port, json::read_u16)},
            {"oldGatewayPort", Presence::required, into(r.old_gateway_port, json::read_u16)},
            {"activeStreams", Presence::required, into(r.active_streams, json::read_u64)},
            {"systemdBarrierFailures", Presence::required, into(r.systemd_barrier_failures, json::read_u64)},
            {"createdAtMs", Presence::required, into(r.created_at_ms, json::read_u64)},
            {"expiresAtMs", Presence::required, into(r.expires_at_ms, json::read_u64)},
            {"state", Presence::required, into(r.state, read_state)},
        });
    return json::finish(std::move(e), std::move(r), &json::Error::to_string);
}

std::string encode_handover_record(const HandoverRecord& r) {
    boost::json::object o;
    o["generation"] = r.generation;
    o["token"] = r.token;
    o["expectedArtifactSha256"] = r.expected_artifact_sha256;
    o["oldPid"] = r.old_pid;
    o["oldStartTicks"] = r.old_start_ticks;
    // An empty optional becomes null, so the key is present even before a replacement has claimed
    // the handover.
    o["replacementPid"] = boost::json::value_from(r.replacement_pid);
    o["replacementStartTicks"] = boost::json::value_from(r.replacement_start_ticks);
    o["gatewayPort"] = r.gateway_port;
    o["oldGatewayPort"] = r.old_gateway_port;
    o["activeStreams"] = r.active_streams;
    o["systemdBarrierFailures"] = r.systemd_barrier_failures;
    o["createdAtMs"] = r.created_at_ms;
    o["expiresAtMs"] = r.expires_at_ms;
    // Stored by name, not by number, so the meaning of a file does not depend on the enum's
    // numbering.
    o["state"] = state_name(r.state);
    return json::to_compact(o);
}

// The descriptor is closed on return, so success says only that the file passed at that moment. A
// caller that needs the contents as well should use handover_record_read_checked_blocking instead
// of opening the path a second time.
std::expected<void, HandoverError> handover_record_open_checked(const std::filesystem::path& path) {
    // Not following a final symbolic link: a link to a private file elsewhere
    // must not pass for the record itself.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(HandoverError::record_io("open handover record", IoError::last_os_error()));
    return check_private_file(fd.get());
}

std::expected<HandoverRecord, HandoverError> handover_record_read_checked_blocking(const std::filesystem::path& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(HandoverError::record_io("open handover record", IoError::last_os_error()));
    // Comes before the read, so no content is taken from a file that fails the mode, link or owner
    // test.
    if (auto checked = check_private_file(fd.get()); !checked) return std::unexpected(checked.error());
    auto text = read_record_text(fd.get());
    if (!text) return std::unexpected(text.error());
    auto record = decode_handover_record(*text);
    if (!record) return std::unexpected(HandoverError::record_encoding("parse handover record", record.error()));
    return std::move(*record);
}

// Asks only for a regular file; mode, owner and link count are the business of the checked read.
// handover_record_transition uses this one while it holds the state lock.
std::expected<HandoverRecord, HandoverError> handover_record_read(const std::filesystem::path& path) {
    // A link at the record's place is not followed, and a FIFO does not stall the open.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(HandoverError::record_io("read handover record", IoError::last_os_error()));
    auto st = fs::fstat_fd(fd.get());
    if (!st) return std::unexpected(HandoverError::record_io("read handover record", st.error()));
    // The non-blocking open returns at once for a FIFO, and this test then turns it away before
    // the first read.
    if (!S_ISREG(st->st_mode))
        return std::unexpected(
            HandoverError::record_io("read handover record", IoError::of_kind(EINVAL, "not a regular file")));
    auto text = read_record_text(fd.get());
    if (!text) return std::unexpected(text.error());
    auto record = decode_handover_record(*text);
    if (!record) return std::unexpected(HandoverError::record_encoding("parse handover record", record.error()));
    return std::move(*record);
}

std::expected<void, HandoverError> handover_record_write(const std::filesystem::path& path,
                                                         const HandoverRecord& record) {
    const auto parent = path.parent_path();
    // A bare file name such as "record.json" has an empty parent and is refused before anything is
    // created.
    if (parent.empty()) return std::unexpected(HandoverError::state("handover record has no parent"));
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
        return std::unexpected(HandoverError::record_io("create handover directory", IoError::from_errno(ec.value())));
    // Staged in the record's own directory, because a rename is atomic only within one file
    // system. Process 42 writing "record.json" stages ".record.json.42.tmp".
    const auto staged = parent / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    // Filled in by the writer when it fails, so that the error can name the step; the starting
    // value serves if it is left untouched.
    fs::AtomicWriteStep step = fs::AtomicWriteStep::Stage;
    auto written =
        fs::atomic_write(path, encode_handover_record(record),
                         {.mode = 0600, .staged_path = staged, .require_parent_sync = false, .failed_step = &step});
    if (!written) return std::unexpected(HandoverError::record_io(write_step_text(step), written.error()));
    return {};
}

// Changes the record in memory only; nothing reaches the disk until the caller writes it.
std::expected<void, HandoverError> handover_state_apply(HandoverRecord& record, HandoverState next) {
    if (!transition_allowed(record.state, next))
        return std::unexpected(HandoverError::state(
            fmt::format("handover state {} cannot transition to {}", state_name(record.state), state_name(next))));
    record.state = next;
    return {};
}

std::expected<HandoverStateLock, HandoverError> handover_state_lock(const std::filesystem::path& dir) {
    const auto lock_path = dir / kStateLockFile;
    // Created here, the file gets its mode set outright: the umask may have
    // stripped bits the private-file check insists on. A lock file found in
    // place is checked as it is, never repaired.
    fs::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
        if (::fchmod(fd.get(), 0600) != 0)
            return std::unexpected(HandoverError::record_io("open handover state lock", IoError::last_os_error()));
    } else if (errno == EEXIST) {
        // O_EXCL makes the first open fail with EEXIST when the file is already there. Only that
        // failure leads to this second open, which no longer creates; any other one falls through
        // to the error below with its errno intact.
        fd = fs::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid())
        return std::unexpected(HandoverError::record_io("open handover state lock", IoError::last_os_error()));
    // The checks run on the descriptor that will hold the lock, so nothing can
    // be swapped in between.
    if (auto checked = check_private_file(fd.get()); !checked) return std::unexpected(checked.error());
    if (auto locked = fs::flock_retry(fd.get(), LOCK_EX); !locked)
        return std::unexpected(HandoverError::record_io("lock handover state", locked.error()));
    // A flock belongs to the open file description, so moving the descriptor into the result
    // carries the lock along. The earlier returns close the descriptor and leave no lock behind.
    return HandoverStateLock(std::move(fd));
}

std::expected<HandoverRecord, HandoverError> handover_record_transition(const HeldRecord& held, HandoverState next,
                                                                        std::uint64_t active_streams) {
    const auto dir = held.path.parent_path();
    if (dir.empty()) return std::unexpected(HandoverError::state("handover record has no parent"));
    // Must come before the read and last until after the write, which its scope ensures. Otherwise
    // two processes could start from the same state, and the later write would undo the earlier
    // one.
    auto lock = handover_state_lock(dir);
    if (!lock) return std::unexpected(lock.error());
    auto record = handover_record_read(held.path);
    if (!record) return std::unexpected(record.error());
    // Another handover may have replaced the file since the caller prepared its own, and writing
    // now would overwrite that one's state.
    if (record->generation != held.record.generation || record->token != held.record.token)
        return std::unexpected(HandoverError::state("handover record no longer belongs to the old generation"));
    // Tested ahead of the transition table so that the caller can tell an operator's abort from a
    // wrong move. Asking for draining on a record in abort_requested gives operator_aborted, not
    // the table's general state error.
    if (record->state == HandoverState::AbortRequested && next != HandoverState::OldResumed)
        return std::unexpected(HandoverError::operator_aborted());
    if (auto applied = handover_state_apply(*record, next); !applied) return std::unexpected(applied.error());
    // Set once the state has been accepted, and sent out in the same write, so a reader finds the
    // new state and its count together.
    record->active_streams = active_streams;
    if (auto written = handover_record_write(held.path, *record); !written) return std::unexpected(written.error());
    return std::move(*record);
}

bool handover_record_is_live(const HandoverRecord& record, std::uint64_t now_ms,
                             const std::filesystem::path& proc_root) {
    if (record.state == HandoverState::Complete || record.state == HandoverState::Aborted) return false;
    // The deadline binds only an unclaimed record, and the comparison is strict: with
    // expires_at_ms at 1000 the record is still within its time at 1000 and lapses at 1001. A
    // claimed record goes on to the process checks whatever its deadline.
    if (record.state == HandoverState::Prepared && record.expires_at_ms < now_ms) return false;
    // A pid alone is not enough, since the kernel reuses pids; the start ticks tell the recorded
    // process from a later one with the same number.
    if (process_identity_matches(static_cast<pid_t>(record.old_pid), record.old_start_ticks, proc_root)) return true;
    // Both fields are needed to identify a process, so a record with only one of them counts as
    // having no replacement.
    return record.replacement_pid && record.replacement_start_ticks &&
           process_identity_matches(static_cast<pid_t>(*record.replacement_pid), *record.replacement_start_ticks,
                                    proc_root);
}

// Returns the start ticks alone; together with the caller's own pid they form the pair that
// handover_record_is_live compares.
std::expected<std::uint64_t, HandoverError> current_process_identity() {
    const auto ticks = process_start_ticks(::getpid());
    if (!ticks) return std::unexpected(HandoverError::state("read current worker process identity from /proc"));
    return *ticks;
}

}  // namespace corvane::handover
