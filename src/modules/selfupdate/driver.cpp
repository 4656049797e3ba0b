/*
 * Takes a running worker through its handover to a replacement process: wait for authorization,
 * drain the streams, commit, pass systemd's main PID over and exit. The record on disk is how
 * other processes steer it, so the first two waits poll that record, and all the driver's waits
 * also watch for the replacement's exit. On an error the gateway takes streams again if it was
 * draining, the executable backup is restored, and the record is either removed or, after an
 * operator abort, marked as resumed. Finalizing such an abort is a separate coroutine, which
 * cleans the record once the replacement is gone.
 */
#include "modules/selfupdate/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <variant>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "framework/ws_message.h"
#include "handover/systemd.h"
#include "handover/update_marker.h"
#include "identity/renewal.h"
#include "log.h"
#include "process_identity.h"
#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::selfupdate {

namespace asio = boost::asio;
using handover::HandoverError;
using handover::HandoverRecord;
using handover::HandoverState;
using handover::HeldRecord;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "corvane_worker::handover";

// Running out of this window is an error only in finalize_wait. The waits for authorization and
// for the drain log a warning and start a new window.
constexpr rt::Clock::duration kWindow = 300s;
constexpr rt::Clock::duration kRecordPoll = 250ms;
constexpr rt::Clock::duration kStreamPoll = 100ms;
constexpr rt::Clock::duration kTransferRetry = 1s;
constexpr rt::Clock::duration kReplacementGrace = 5s;
// How long the finalize command's reply may take to leave before the
// finalisation starts regardless.
constexpr rt::Clock::duration kReplyLeaveBound = 2s;

using Outcome = std::expected<void, HandoverError>;
using ExitOutcome = std::expected<std::string, std::string>;

// The earlier of the deadline and now plus the period, never closer than 1 ms.
rt::Clock::time_point next_wake(rt::Clock::time_point now, rt::Clock::time_point deadline, rt::Clock::duration period) {
    // With a 250 ms period and a deadline 100 ms away the wake is at the deadline. With a deadline
    // already past it is now plus 1 ms, so a polling loop still sleeps on each pass instead of
    // spinning.
    const auto wake = std::min(deadline, rt::deadline_after(now, period));
    return std::max(wake, rt::deadline_after(now, 1ms));
}

// Read without the state lock: the waits only look, and a record another
// generation put in its place is this handover's end.
std::expected<HandoverRecord, HandoverError> poll_record(const std::filesystem::path& path,
                                                         const std::string& generation) {
    // A read error is handed on and not retried: the waits that call this end on it just as they
    // do on a replaced record.
    auto record = handover::handover_record_read(path);
    if (!record) return std::unexpected(record.error());
    if (record->generation != generation)
        return std::unexpected(HandoverError::state("handover record was replaced by another generation"));
    return record;
}

asio::awaitable<std::expected<HandoverRecord, HandoverError>> poll_record_async(std::filesystem::path path,
                                                                                std::string generation) {
    // The job owns its path and generation, so it refers to nothing in the coroutine's frame while
    // it runs.
    auto job = [path = std::move(path), generation = std::move(generation)] { return poll_record(path, generation); };
    auto polled = co_await rt::blocking(std::move(job), handover::handover_error_from_join);
    co_return polled;
}

// Sleeps until `until` unless the replacement ends first; its outcome then.
asio::awaitable<std::optional<ExitOutcome>> sleep_watching(rt::Clock& clock, rt::Clock::time_point until,
                                                           ReplacementProcess& replacement) {
    auto sleeping = clock.sleep_until(until);
    auto exiting = replacement.exited();
    auto first = rt::race(std::move(sleeping), std::move(exiting));
    auto won = co_await std::move(first);
    // Index 0 is the sleep, so nullopt means it is time to poll again. A returned outcome means
    // the replacement can no longer be relied on, and that holds for its value side as well:
    // callers treat an ordinary exit as a failure too.
    if (won.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(won));
}

// The texts arrive as arguments, so fmt checks them at run time and not while compiling. Each may
// use a single {} placeholder, as one argument is passed; a second one would make fmt throw.
HandoverError exit_error(const ExitOutcome& exit, std::string_view exited_text, std::string_view unwatched_text) {
    if (exit) return HandoverError::state(fmt::format(fmt::runtime(exited_text), *exit));
    return HandoverError::state(fmt::format(fmt::runtime(unwatched_text), exit.error()));
}

void log_abandoned(std::string_view reason) {
    CRVN_WARN(kTarget, "replacement failed; abandoning worker handover", {"reason", reason});
}

// handover_failure_restore without its log line.
void restore_abandoned(const std::filesystem::path& executable, const std::filesystem::path& marker_path,
                       const HeldRecord& held, std::string_view reason, handover::HandoverFlags& flags) {
    // A step that fails is logged and the next still runs. The record goes last, and its removal
    // also clears the yield flags, so this worker stops counting as yielded even when the backup
    // could not be restored.
    if (auto restored = handover::rollback_backup_restore(executable); !restored)
        CRVN_ERROR(kTarget, "cannot restore worker backup after failed handover", {"error", restored.error()});
    handover::update_marker_mark_rolled_back(marker_path, reason);
    if (auto removed = handover_record_remove_own(held, flags); !removed)
        CRVN_WARN(kTarget, "cannot remove the abandoned handover record", {"error", removed.error().to_string()});
}

// Runs one handover from start to end. It keeps only a reference to the context, which must
// outlive run(); handover_driver sees to that by holding both in its own coroutine frame.
class Driver {
public:
    explicit Driver(HandoverDriverContext& context) : c_(context) {}

    // The steps depend on their order, and each one that fails does its restore and ends the run.
    // The flag given to dispatch tells whether the gateway had been told to drain by then: false
    // for the authorization wait, true from there on.
    asio::awaitable<void> run() {
        auto authorised = wait_drain_authorization();
        auto step1 = co_await std::move(authorised);
        if (!step1) {
            auto dispatching = dispatch(step1.error(), false);
            co_await std::move(dispatching);
            co_return;
        }

        gateway::gateway_drain_begin(*c_.streams);
        // Counted after the drain has begun. The value is the count last put in the record, and
        // drain() compares later counts with it to decide whether to write again.
        std::uint64_t written = gateway::gateway_active_streams(*c_.streams);
        auto marking = mark_draining(written);
        auto marked = co_await std::move(marking);
        if (!marked) {
            auto dispatching = dispatch(marked.error(), true);
            co_await std::move(dispatching);
            co_return;
        }

        auto draining = drain(written);
        auto drained = co_await std::move(draining);
        if (!drained) co_return;  // the drain has restored what it had to

        // The drain returns success only at a count of zero, hence the 0 here. Past this point the
        // record is no longer polled, so an abort request is not looked for during the systemd
        // transfer.
        auto committing = transition(HandoverState::Committing, 0);
        auto committed = co_await std::move(committing);
        if (!committed) {
            auto dispatching = dispatch(committed.error(), true);
            co_await std::move(dispatching);
            co_return;
        }

        auto transferring = transfer_main_pid();
        co_await std::move(transferring);
    }

private:
    const std::filesystem::path& record_path() const { return c_.held.path; }
    const std::string& generation() const { return c_.held.record.generation; }

    // Has no overall time limit: it ends on authorization, an abort request, an unexpected state,
    // a record that can't be read or was replaced, or the replacement's exit. Both generations go
    // on serving meanwhile, as the gateway has not been told to drain.
    asio::awaitable<Outcome> wait_drain_authorization() {
        rt::Clock& clock = *c_.clock;
        for (;;) {
            const auto window_end = rt::deadline_after(clock.now(), kWindow);
            std::string last_state(handover::state_name(c_.held.record.state));
            for (;;) {
                auto polling = poll_record_async(record_path(), generation());
                auto record = co_await std::move(polling);
                if (!record) co_return std::unexpected(record.error());
                last_state = handover::state_name(record->state);
                switch (record->state) {
                    // These states come before authorization, so the wait goes on. A state not
                    // named in this switch, such as Draining, means the record has moved in a way
                    // this step did not cause, and the handover is abandoned.
                    case HandoverState::Prepared:
                    case HandoverState::Claimed:
                    case HandoverState::ReplacementReady: break;
                    case HandoverState::DrainAuthorized: co_return Outcome{};
                    case HandoverState::AbortRequested: co_return std::unexpected(HandoverError::operator_aborted());
                    default:
                        co_return std::unexpected(HandoverError::state(
                            fmt::format("handover state {} cannot wait for drain authorization", last_state)));
                }
                const auto now = clock.now();
                // Tested after the poll, so an authorization that arrives just as the window
                // closes is still taken.
                if (now >= window_end) break;
                auto sleeping = sleep_watching(clock, next_wake(now, window_end, kRecordPoll), *c_.replacement);
                auto exit = co_await std::move(sleeping);
                if (exit)
                    co_return std::unexpected(exit_error(*exit, "replacement worker exited before proxy quorum: {}",
                                                         "cannot wait for replacement worker: {}"));
            }
            // Built for its text alone: it is logged and not returned, and the outer loop then
            // opens the next window.
            const auto timeout = HandoverError::timeout(kWindow, "controller authorization to drain the old gateway",
                                                        generation(), last_state,
                                                        "keep both gateways active, inspect proxy quorum, then retry "
                                                        "or abort from the controller");
            CRVN_WARN(kTarget, "proxy quorum is still pending; keeping both worker gateways active",
                      {"error", timeout.to_string()});
        }
    }

    // Ok once no stream runs; an error when the drain ended otherwise, after
    // its restore ran.
    asio::awaitable<Outcome> drain(std::uint64_t written) {
        rt::Clock& clock = *c_.clock;
        auto now = clock.now();
        auto window_end = rt::deadline_after(now, kWindow);
        // Both times start at now, so the first pass counts the streams and polls the record
        // without waiting. After that they run apart: leaving out the time the work takes, counts
        // fall at 0, 100, 200 and 300 ms and polls at 0, 250 and 500 ms.
        auto next_count = now;
        auto next_poll = now;
        std::string last_state(handover::state_name(HandoverState::Draining));
        for (;;) {
            now = clock.now();
            if (now >= next_count) {
                const std::uint64_t count = gateway::gateway_active_streams(*c_.streams);
                // The record is written only when the count changes: with 3 already written, the
                // counts 3, 3, 2 cause one write. The write comes before the test for zero, so the
                // final 0 is in the record before the drain reports success.
                if (count != written) {
                    auto marking = mark_draining(count);
                    auto marked = co_await std::move(marking);
                    if (!marked) {
                        auto failing = fail(marked.error());
                        co_return co_await std::move(failing);
                    }
                    written = count;
                }
                if (count == 0) co_return Outcome{};
                now = clock.now();
                next_count = rt::deadline_after(now, kStreamPoll);
            }
            if (now >= next_poll) {
                auto polling = poll_record_async(record_path(), generation());
                auto record = co_await std::move(polling);
                if (!record) {
                    auto failing = fail(record.error());
                    co_return co_await std::move(failing);
                }
                last_state = handover::state_name(record->state);
                switch (record->state) {
                    case HandoverState::DrainAuthorized:
                    case HandoverState::Draining: break;
                    case HandoverState::AbortRequested: {
                        auto failing = fail(HandoverError::operator_aborted());
                        co_return co_await std::move(failing);
                    }
                    case HandoverState::Committing:
                    // This driver commits only after drain() has returned, so either state seen
                    // here was set by something else.
                    case HandoverState::Complete: {
                        auto failing = fail(HandoverError::state("worker handover can no longer be aborted"));
                        co_return co_await std::move(failing);
                    }
                    default: {
                        auto failing = fail(HandoverError::state(
                            fmt::format("handover state {} cannot wait for an abort request", last_state)));
                        co_return co_await std::move(failing);
                    }
                }
                now = clock.now();
                next_poll = rt::deadline_after(now, kRecordPoll);
            }
            if (now >= window_end) {
                const auto timeout = HandoverError::timeout(
                    kWindow, "an operator abort request while the old gateway drains", generation(), last_state,
                    "inspect active inference streams and retry or finalize the handover from the controller");
                CRVN_WARN(kTarget, "old gateway is still draining; rearming the bounded abort watcher",
                          {"error", timeout.to_string()});
                // The drain itself has no time limit; only the warning repeats, once per window.
                // Setting next_poll to now makes the next pass read the record at once instead of
                // waiting out the rest of its period.
                window_end = rt::deadline_after(now, kWindow);
                next_poll = now;
                continue;
            }
            const auto wake = next_wake(now, std::min({next_count, next_poll, window_end}), kStreamPoll);
            auto sleeping = sleep_watching(clock, wake, *c_.replacement);
            auto exit = co_await std::move(sleeping);
            if (exit) {
                // Does what dispatch does for an error that is not an abort: streams are admitted
                // first, and only then comes the restore, which may take a while. The error's text
                // is copied for the restore because the error itself is returned afterwards.
                gateway::gateway_drain_end(*c_.streams);
                auto error = exit_error(*exit, "replacement worker exited during inference drain: {}",
                                        "cannot monitor replacement worker during inference drain: {}");
                auto restoring = failure_restore(error.to_string());
                co_await std::move(restoring);
                co_return std::unexpected(std::move(error));
            }
        }
    }

    // The drain's failures: the gateway takes streams again, then the restore.
    asio::awaitable<Outcome> fail(HandoverError error) {
        // dispatch borrows the error by reference, so it has to finish before the error is moved
        // into the result.
        auto dispatching = dispatch(error, true);
        co_await std::move(dispatching);
        co_return std::unexpected(std::move(error));
    }

    // Tries once a second until systemd accepts the new main PID or the replacement exits. A
    // refused attempt changes nothing for the two processes: both stay alive, and this one keeps
    // its gateway drained in case the next attempt succeeds.
    asio::awaitable<void> transfer_main_pid() {
        rt::Clock& clock = *c_.clock;
        const pid_t pid = c_.replacement->pid();
        for (;;) {
            // A function set in the context takes the place of the systemd call. It is copied into
            // the job together with the pid, so the job needs nothing from this object.
            auto handover_job = [seam = c_.main_pid_handover, pid]() -> Outcome {
                if (seam) return seam(pid);
                return handover::systemd_main_pid_handover(pid);
            };
            auto handing = rt::blocking(std::move(handover_job), handover::handover_error_from_join);
            auto handed = co_await std::move(handing);
            if (handed) {
                // systemd now supervises the replacement, which completes the
                // handover; this process ends at once.
                if (c_.exit)
                    c_.exit(0);
                else
                    exit_process(0);
                co_return;
            }
            // The result is dropped on purpose: the count is for reporting, and failing to write
            // it must not stop the retries.
            auto counting_job = [held = c_.held] { count_barrier_failure(held); };
            auto counting = rt::spawn_blocking(std::move(counting_job));
            (void)co_await std::move(counting);
            CRVN_WARN(kTarget, "could not transfer systemd MainPID; keeping both generations alive",
                      {"error", handed.error().to_string()});
            auto sleeping = sleep_watching(clock, rt::deadline_after(clock.now(), kTransferRetry), *c_.replacement);
            auto exit = co_await std::move(sleeping);
            if (exit) {
                gateway::gateway_drain_end(*c_.streams);
                const auto error = exit_error(*exit, "replacement worker exited before systemd handoff: {}",
                                              "cannot monitor replacement worker before systemd handoff: {}");
                auto restoring = failure_restore(error.to_string());
                co_await std::move(restoring);
                co_return;
            }
        }
    }

    // Reads, changes and writes the record under the state lock, so that no other holder of the
    // lock can change it in between. Every failure only leaves the count as it was.
    static void count_barrier_failure(const HeldRecord& held) {
        auto lock = handover::handover_state_lock(held.path.parent_path());
        if (!lock) {
            CRVN_WARN(kTarget, "cannot record a systemd barrier failure", {"error", lock.error().to_string()});
            return;
        }
        auto record = handover::handover_record_read(held.path);
        if (!record) {
            CRVN_WARN(kTarget, "cannot record a systemd barrier failure", {"error", record.error().to_string()});
            return;
        }
        // The held copy may be out of date by now, so the record on disk must still carry this
        // generation and this process's pid before it is changed.
        if (record->generation != held.record.generation || record->old_pid != static_cast<std::uint32_t>(::getpid()))
            return;  // cannot record a barrier failure for another handover
        // At the largest 64-bit value the count stays put; one more step would wrap it to 0.
        if (record->systemd_barrier_failures != std::numeric_limits<std::uint64_t>::max())
            ++record->systemd_barrier_failures;
        if (auto written = handover::handover_record_write(held.path, *record); !written)
            CRVN_WARN(kTarget, "cannot record a systemd barrier failure", {"error", written.error().to_string()});
    }

    // The job works on its own copy of the held record, and the updated record that a successful
    // transition returns is dropped. Callers learn only whether the move was accepted.
    asio::awaitable<Outcome> transition(HandoverState next, std::uint64_t active_streams) {
        auto job = [held = c_.held, next, active_streams]() -> Outcome {
            auto moved = handover::handover_record_transition(held, next, active_streams);
            if (!moved) return std::unexpected(moved.error());
            return {};
        };
        auto moving = rt::blocking(std::move(job), handover::handover_error_from_join);
        auto moved = co_await std::move(moving);
        co_return moved;
    }

    // Also called when the record is already in Draining, to bring its stream count up to date.
    asio::awaitable<Outcome> mark_draining(std::uint64_t active_streams) {
        auto job = [held = c_.held, active_streams]() -> Outcome {
            auto marked = handover_mark_draining(held, active_streams);
            if (!marked) return std::unexpected(marked.error());
            return {};
        };
        auto marking = rt::blocking(std::move(job), handover::handover_error_from_join);
        auto marked = co_await std::move(marking);
        co_return marked;
    }

    // An operator abort restores and resumes; anything else abandons the
    // handover. The gateway takes streams again before the executable is
    // restored (`drained`: it was told to drain; an abort always makes sure).
    asio::awaitable<void> dispatch(const HandoverError& error, bool drained) {
        const bool aborted = error.kind() == HandoverError::Kind::OperatorAborted;
        if (drained || aborted) gateway::gateway_drain_end(*c_.streams);
        if (aborted) {
            // The replacement is not ended on this path. Its exit is waited for by
            // handover_abort_finalization, which removes the record afterwards.
            auto job = [exe = c_.executable, marker = c_.marker_path, held = c_.held, flags = c_.flags] {
                handover_abort_restore(exe, marker, held, *flags);
            };
            auto restoring = rt::spawn_blocking(std::move(job));
            (void)co_await std::move(restoring);
            co_return;
        }
        auto restoring = failure_restore(error.to_string());
        co_await std::move(restoring);
    }

    // A replacement still running after a failure would go on with this
    // generation's identity beside it: it is ended and reaped before this
    // generation serves again.
    asio::awaitable<void> failure_restore(std::string reason) {
        // Said before the replacement is ended: a child that ignores SIGTERM
        // holds the restore up for the whole grace.
        log_abandoned(reason);
        // Skipped when the exit is what led here, as after sleep_watching reports one. Otherwise
        // the executable and the record are left alone until terminate has returned.
        if (!c_.replacement->has_exited()) {
            auto ending = c_.replacement->terminate(*c_.clock, kReplacementGrace);
            co_await std::move(ending);
        }
        auto job = [exe = c_.executable, marker = c_.marker_path, held = c_.held, flags = c_.flags,
                    reason = std::move(reason)] { restore_abandoned(exe, marker, held, reason, *flags); };
        auto restoring = rt::spawn_blocking(std::move(job));
        (void)co_await std::move(restoring);
    }

    HandoverDriverContext& c_;
};

// The two callers differ in when they use this: removing the record clears the flags whatever the
// outcome, while an abort clears them only once the record says the old generation has resumed.
void clear_yield(handover::HandoverFlags& flags) {
    handover::handover_flag_store(flags, &handover::HandoverFlags::yielded, false);
    handover::handover_flag_store(flags, &handover::HandoverFlags::yield_requested, false);
}

}  // namespace

// Takes the context by value so that it lives in this frame for as long as the driver refers to
// it.
asio::awaitable<void> handover_driver(HandoverDriverContext context) {
    // The driver uses the replacement without a null test in its waits, so a missing one is
    // settled here. The gateway needs no call, as no drain has begun.
    if (!context.replacement) {
        CRVN_ERROR(kTarget, "handover driver started without its replacement process");
        auto job = [exe = context.executable, marker = context.marker_path, held = context.held,
                    flags = context.flags] {
            handover_failure_restore(exe, marker, held, "cannot wait for replacement worker: no replacement process",
                                     *flags);
        };
        auto restoring = rt::spawn_blocking(std::move(job));
        (void)co_await std::move(restoring);
        co_return;
    }
    Driver driver(context);
    auto running = driver.run();
    co_await std::move(running);
}

// Runs in the calling thread; the driver wraps it in rt::blocking to keep the file work off its
// coroutine.
std::expected<HandoverRecord, HandoverError> handover_mark_draining(const HeldRecord& held,
                                                                    std::uint64_t active_streams) {
    return handover::handover_record_transition(held, HandoverState::Draining, active_streams);
}

// The logged form for callers with no replacement to end. The driver calls the two halves
// separately because it has to end the child between them.
void handover_failure_restore(const std::filesystem::path& executable, const std::filesystem::path& marker_path,
                              const HeldRecord& held, std::string_view reason, handover::HandoverFlags& flags) {
    log_abandoned(reason);
    restore_abandoned(executable, marker_path, held, reason, flags);
}

// Unlike the failure restore, this keeps the record and moves it to OldResumed, since
// finalize_clean still needs it to check the generation and read the barrier-failure count.
void handover_abort_restore(const std::filesystem::path& executable, const std::filesystem::path& marker_path,
                            const HeldRecord& held, handover::HandoverFlags& flags) {
    const auto reason = HandoverError::operator_aborted().to_string();
    if (auto restored = handover::rollback_backup_restore(executable); !restored)
        CRVN_ERROR(kTarget, "cannot restore worker backup after handover abort", {"error", restored.error()});
    handover::update_marker_mark_rolled_back(marker_path, reason);
    auto resumed = handover::handover_record_transition(held, HandoverState::OldResumed, 0);
    if (!resumed) {
        CRVN_ERROR(kTarget, "cannot resume old worker generation after handover abort",
                   {"error", resumed.error().to_string()});
        // The yield flags stay set here: they are cleared only when the record agrees that this
        // generation is serving again.
        return;
    }
    clear_yield(flags);
}

std::expected<void, HandoverError> handover_record_remove_own(const HeldRecord& held, handover::HandoverFlags& flags) {
    // The steps sit in a lambda so that each early return still reaches clear_yield below.
    auto removed = [&]() -> std::expected<void, HandoverError> {
        const auto dir = held.path.parent_path();
        auto lock = handover::handover_state_lock(dir);
        if (!lock) return std::unexpected(lock.error());
        auto record = handover::handover_record_read(held.path);
        if (!record) return std::unexpected(record.error());
        // Generation, token and old pid must all match what this process holds. One difference is
        // enough to leave the files alone, as they may belong to a later handover in the same
        // directory.
        if (record->generation != held.record.generation || record->token != held.record.token ||
            record->old_pid != static_cast<std::uint32_t>(::getpid()))
            return std::unexpected(HandoverError::state("refusing to remove a handover owned by another generation"));
        (void)::unlink((dir / handover::kClaimFile).c_str());
        // The claim file has gone first and may be absent, so its result is ignored. Only a
        // failure to remove the record counts as an error.
        if (::unlink(held.path.c_str()) != 0)
            return std::unexpected(
                HandoverError::record_io("remove aborted handover record", IoError::last_os_error()));
        return {};
    }();
    clear_yield(flags);
    return removed;
}

namespace {

std::expected<void, HandoverError> finalize_wait_check(const std::filesystem::path& record_path,
                                                       const std::string& generation, const ReplacementIdentity& who,
                                                       const std::filesystem::path& proc_root, std::string& last_state,
                                                       bool& gone) {
    auto record = poll_record(record_path, generation);
    if (!record) return std::unexpected(record.error());
    last_state = handover::state_name(record->state);
    // Without a recorded pid or start time there is no process to wait for, which counts as gone.
    // Both values are compared because Linux reuses pids: if pid 4200 was recorded with 900 start
    // ticks and now shows 1500, it is a different process and the replacement has ended.
    gone = !who.pid || !who.start_ticks ||
           !process_identity_matches(static_cast<pid_t>(*who.pid), *who.start_ticks, proc_root);
    return {};
}

// Steps under the state lock; the barrier-failure count of the record
// cleaned (0 when there was none).
std::expected<std::uint64_t, HandoverError> finalize_clean(const std::filesystem::path& runtime_dir,
                                                           const std::string& generation) {
    // Held until the function returns, so the record that was checked is the one that gets
    // removed.
    auto lock = handover::handover_state_lock(runtime_dir);
    if (!lock) return std::unexpected(lock.error());
    const auto path = runtime_dir / handover::kRecordFile;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A record that disappeared after the wait's last poll leaves nothing to clean, so this is
        // a success with a count of 0.
        if (errno == ENOENT) return 0;
        return std::unexpected(HandoverError::record_io("inspect aborted handover record", IoError::last_os_error()));
    }
    auto record = handover::handover_record_read(path);
    if (!record) return std::unexpected(record.error());
    if (record->generation != generation)
        return std::unexpected(HandoverError::state("refusing to clean a handover record from another generation"));
    // The Aborted state is written before the file is removed. If the removal then fails, the
    // record left behind says the handover is over, and another attempt skips this step.
    if (record->state != HandoverState::Aborted) {
        if (auto applied = handover::handover_state_apply(*record, HandoverState::Aborted); !applied)
            return std::unexpected(applied.error());
        if (auto written = handover::handover_record_write(path, *record); !written)
            return std::unexpected(written.error());
    }
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(HandoverError::record_io("remove aborted handover record", IoError::last_os_error()));
    // Taken from the copy in memory, as the file no longer exists.
    return record->systemd_barrier_failures;
}

asio::awaitable<Outcome> finalize_wait(const AbortFinalizationContext& c) {
    rt::Clock& clock = *c.clock;
    // A single deadline that is not renewed: when it passes, the finalization fails and has to be
    // requested again.
    const auto deadline = rt::deadline_after(clock.now(), kWindow);
    const auto record_path = c.runtime_dir / handover::kRecordFile;
    std::string last_state = "unknown";
    for (;;) {
        // Carries both findings out of the job by value, so the job writes nothing into the
        // waiting coroutine's frame.
        struct Seen {
            std::string last_state;
            bool gone = false;
        };
        auto job = [record_path, generation = c.generation, who = c.replacement,
                    proc_root = c.proc_root]() -> std::expected<Seen, HandoverError> {
            Seen seen;
            auto checked = finalize_wait_check(record_path, generation, who, proc_root, seen.last_state, seen.gone);
            if (!checked) return std::unexpected(checked.error());
            return seen;
        };
        auto checking = rt::blocking(std::move(job), handover::handover_error_from_join);
        auto seen = co_await std::move(checking);
        if (!seen) co_return std::unexpected(seen.error());
        last_state = seen->last_state;
        // Tested before the deadline, so an exit found by the last poll still counts as success.
        if (seen->gone) co_return Outcome{};
        const auto now = clock.now();
        if (now >= deadline)
            co_return std::unexpected(
                HandoverError::timeout(kWindow, "the aborted replacement process to exit", c.generation, last_state,
                                       "inspect the replacement process and retry abort finalization after it exits"));
        auto sleeping = clock.sleep_until(next_wake(now, deadline, kRecordPoll));
        co_await std::move(sleeping);
    }
}

}  // namespace

// Starts after the command's reply has been taken or 2 s have passed, whichever is first; which of
// the two it was makes no difference. Then come the wait for the replacement's exit, the cleaning
// and the completion event, each only if the one before it succeeded.
asio::awaitable<void> handover_abort_finalization(AbortFinalizationContext context) {
    {
        auto replied = context.reply.wait_taken();
        auto bound = context.clock->sleep_for(kReplyLeaveBound);
        co_await rt::race(std::move(replied), std::move(bound));
    }
    auto waiting = finalize_wait(context);
    auto waited = co_await std::move(waiting);
    // Only a starting value: both branches below replace it before it is read.
    std::expected<std::uint64_t, HandoverError> cleaned = std::unexpected(HandoverError::state(""));
    if (waited) {
        auto job = [dir = context.runtime_dir, generation = context.generation] {
            return finalize_clean(dir, generation);
        };
        auto cleaning = rt::blocking(std::move(job), handover::handover_error_from_join);
        cleaned = co_await std::move(cleaning);
    } else {
        cleaned = std::unexpected(waited.error());
    }
    // The failure is logged and no completion event is sent, so the controller is never told of a
    // cleanup that did not happen.
    if (!cleaned) {
        CRVN_WARN(kTarget, "could not clean the finalized worker handover abort",
                  {"error", cleaned.error().to_string()});
        co_return;
    }
    handover_complete_send(context.outbound, context.node_id, context.generation, true, *cleaned);
}

// The "aborted" key is left out when no value is given, not sent as null. The result of queueing
// is ignored, so a caller can't tell from here whether the event was accepted.
void handover_complete_send(const OutboundSender& outbound, std::string_view node_id, std::string_view generation,
                            std::optional<bool> aborted, std::uint64_t systemd_barrier_failures) {
    boost::json::object payload;
    payload["nodeId"] = node_id;
    payload["generation"] = generation;
    if (aborted) payload["aborted"] = *aborted;
    payload["systemdBarrierFailures"] = systemd_barrier_failures;
    (void)try_queue_event(outbound, WsMessage::event(std::string(kHandoverCompleteType), std::move(payload)));
}

}  // namespace corvane::selfupdate
