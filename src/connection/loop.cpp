/*
 * Keeps the worker connected to a controller: each pass loads the identity, picks an address, runs
 * one session and turns its result into a wait, an immediate retry or a permanent stop. A refused
 * identity or a changed controller CA leads into re-enrollment, whose result the next pass picks
 * up by loading the identity again. Before the first pass it starts the renewal watchdog, the data
 * gateway and the model transfer listener. The loop looks at the handover flags when a session has
 * ended, so a yield or an abort takes effect here only then.
 */
#include "connection/loop.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "connection/registration_facts.h"
#include "connection/systemd_status.h"
#include "connection/ws_client.h"
#include "framework/join_errors.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/listeners.h"
#include "gateway/model_transfer_listener.h"
#include "gateway/stream_state.h"
#include "gpu/gpu_backend.h"
#include "handover/claim.h"
#include "handover/env.h"
#include "handover/flags.h"
#include "handover/handover_error.h"
#include "handover/record.h"
#include "health_state.h"
#include "identity/controller_address.h"
#include "identity/enroll.h"
#include "identity/enrollment_token.h"
#include "identity/renewal.h"
#include "log.h"
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/task.h"
#include "tls/tls.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using Duration = rt::Clock::duration;

constexpr std::string_view kTarget = "corvane_worker::connection";

constexpr std::string_view kRemovedOrRevoked =
    "this node was removed or its certificate revoked — re-enroll with a fresh token (on the controller: "
    "'./dev.sh enroll-token'; on this host: wipe the identity dir then 'sudo ./dev.sh join <url> <token>'). "
    "Backing off 30s.";
constexpr std::string_view kCaRecoveryUnavailable =
    "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — generate a fresh "
    "token and run 'sudo ./dev.sh join <url> <token>'";

// Random rather than derived from the wall clock: workers that lost their
// controller at the same moment would otherwise retry in step.
std::chrono::milliseconds random_jitter() {
    static std::mutex mutex;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(engine));
}

// Releases the listener's handle without stopping the task when the loop
// ends or is dropped: the listener belongs to the process, not to the loop.
struct ListenerHandle {
    std::optional<rt::JoinHandle<void>> task;
    ~ListenerHandle() {
        if (task) task->detach();
    }
};

// What follows a finished session: BackOff sleeps through back_off() first, Now goes straight into
// the next pass, Park suspends the loop for good.
enum class Next { BackOff, Now, Park };

// An identity the loop could not load is an identity-store failure, whatever
// kept the job from finishing.
WorkerError identity_store_from_join(const rt::JoinError& e) { return WorkerError::identity_store(e.message); }

// State of one connection loop. The methods run as a single coroutine chain under run(), one at a
// time, so the plain members need no lock; jobs sent to the blocking pool carry their own copies
// of what they use.
class Loop {
public:
    Loop(std::shared_ptr<const DaemonConfig> config, std::shared_ptr<const gpu::GpuBackend> gpu, ConnectionLoopEnv env,
         asio::any_io_executor executor)
        : config_(std::move(config)),
          gpu_(std::move(gpu)),
          env_(std::move(env)),
          clock_(*env_.clock),
          flags_(env_.flags ? *env_.flags : handover::handover_state()),
          health_(env_.health ? *env_.health : health::health_state()),
          executor_(std::move(executor)) {
        // Hooks the caller left empty get their default here, so the methods call them without
        // checking, apart from parked, which stays optional. The clock has no default: it is
        // dereferenced above and must be set.
        env_.discovery.clock = env_.clock;
        if (env_.identity_dir.empty()) env_.identity_dir = identity_dir();
        if (!env_.session) env_.session = [](SessionInputs inputs) { return controller_session(std::move(inputs)); };
        if (!env_.renewal_watchdog) {
            env_.renewal_watchdog = [dir = env_.identity_dir] { return renewal_watchdog(dir); };
        }
        if (!env_.data_gateway) env_.data_gateway = [] { return gateway::data_gateway_task(); };
        if (!env_.model_transfer_listener) {
            env_.model_transfer_listener = [] { return gateway::run_model_transfer_listener(); };
        }
        if (!env_.jitter) env_.jitter = random_jitter;
        if (!env_.exit) env_.exit = exit_process;
    }

    asio::awaitable<std::expected<void, WorkerError>> run() {
        // Loaded here only to fail early: an unusable identity ends the loop before a background
        // task has started. The value is dropped, since each pass loads its own.
        auto identity = co_await load_identity();
        if (!identity) co_return std::unexpected(identity.error());
        rt::spawn_detached(executor_, env_.renewal_watchdog());
        rt::spawn_detached(executor_, env_.data_gateway());
        start_listener();
        // The gateway has to be started before this wait, which ends with an error if no port gets
        // bound in time.
        if (handover::handover_env_current()) {
            if (auto ready = co_await replacement_readiness(); !ready) co_return ready;
        }
        for (;;) {
            // Loaded anew each pass, so an identity stored by a re-enrollment is used for the next
            // connection. It must come before choose_url(), which may read the address kept with
            // the identity.
            auto loaded = co_await load_identity();
            if (!loaded) co_return std::unexpected(loaded.error());
            identity_ = std::make_shared<const WorkerIdentity>(std::move(*loaded));
            url_ = co_await choose_url();
            CRVN_INFO(kTarget, "connecting", {"url", url_});
            // Named first: GCC 12 frees a temporary built inside a co_await expression twice.
            SessionInputs inputs{
                .controller_url = url_,
                .identity = identity_,
                .config = config_,
                .gpu = gpu_,
                .connect_timeout = kConnectTimeout,
                .keepalive = kKeepalivePeriod,
                .clock = env_.clock,
                .module_factories = std::nullopt,
                .handover_flags = &flags_,
            };
            auto session = env_.session(std::move(inputs));
            auto result = co_await std::move(session);
            // An abort outranks a yield, and both outrank the session's own result, which is then
            // dropped without being logged or changing the delay.
            if (flags_.abort_pending.load(std::memory_order_acquire)) co_return co_await finalize_abort();
            Next next;
            if (flags_.yield_requested.load(std::memory_order_acquire)) {
                co_await yield_to_replacement();
                next = Next::Now;
            } else if (result) {
                next = co_await handle_outcome(*result);
            } else {
                next = co_await handle_error(result.error());
            }
            if (next == Next::Park) {
                if (env_.parked) env_.parked();
                rt::Notify never;
                co_await never.notified();
            }
            if (next == Next::BackOff) co_await back_off();
        }
    }

private:
    asio::awaitable<std::expected<WorkerIdentity, WorkerError>> load_identity() {
        auto load = [dir = env_.identity_dir] { return identity_load(dir); };
        co_return co_await rt::blocking(std::move(load), identity_store_from_join);
    }

    // Socket calls on a file-system path, kept off the async threads; whether
    // the service manager got the line changes nothing for the loop.
    static asio::awaitable<void> notify_status(std::string status) {
        auto send = [status = std::move(status)] { (void)systemd_notify_status(status); };
        (void)co_await rt::spawn_blocking(std::move(send));
    }

    // The slot must be empty on entry: run() fills it once, and yield_to_replacement() resets it
    // before calling here again.
    void start_listener() { listener_.task.emplace(rt::spawn(executor_, env_.model_transfer_listener())); }

    // The sources are tried in order: a redirect, the configured addresses, the address kept with
    // the identity, then LAN discovery if enabled. With none of them, an empty address goes to
    // controller_ws_url(). The discovery search is repeated on every pass that gets that far.
    asio::awaitable<std::string> choose_url() {
        if (redirect_) {
            // A redirect serves one pass only; if the leader cannot be reached, the next pass
            // returns to the usual sources.
            std::string url = std::move(*redirect_);
            redirect_.reset();
            co_return url;
        }
        const auto& addresses = config_->controller_urls;
        // index_ only grows and the remainder picks the entry: with two addresses, 0, 1 and 2 give
        // the first, the second and the first again.
        if (!addresses.empty()) co_return controller_ws_url(addresses[index_ % addresses.size()]);
        if (!identity_->meta.controller_url.empty()) co_return controller_ws_url(identity_->meta.controller_url);
        if (config_->discovery_enabled) {
            auto search = lan_discover_first(config_->cluster, config_->discovery_port, kLoopLanSearch, env_.discovery);
            auto found = co_await std::move(search);
            if (found) co_return fmt::format("wss://{}:{}/ws/worker", found->host, found->mtls_port);
        }
        co_return controller_ws_url("");
    }

    // Sleeps for the current delay, then sets the following one: after 1 s with a jitter of 300 ms
    // comes 2.3 s, unless kLoopMaxDelay is lower. The cap applies only to the computed value, so a
    // delay set elsewhere, such as the one for a protocol mismatch, is slept in full once.
    asio::awaitable<void> back_off() {
        if (!redirect_ && config_->controller_urls.size() >= 2) ++index_;
        const Duration jitter = env_.jitter();
        co_await clock_.sleep_for(delay_);
        delay_ = std::min<Duration>(2 * delay_ + jitter, kLoopMaxDelay);
    }

    asio::awaitable<Next> handle_outcome(const SessionOutcome& outcome) {
        if (std::holds_alternative<session::Closed>(outcome)) {
            delay_ = kLoopInitialDelay;
            co_return Next::BackOff;
        }
        if (std::holds_alternative<session::RegistrationRejected>(outcome)) {
            CRVN_WARN(kTarget, "registration rejected — backing off 30s");
            delay_ = kIdentityFailureDelay;
            co_return Next::BackOff;
        }
        if (const auto* redirect = std::get_if<session::Redirect>(&outcome)) {
            CRVN_INFO(kTarget, "following leader redirect", {"url", redirect->url});
            // Kept for choose_url() on the next pass. The pause keeps two controllers that name
            // each other from being asked in a tight loop; delay_ is left as it is.
            redirect_ = redirect->url;
            co_await clock_.sleep_for(kRedirectPause);
            co_return Next::Now;
        }
        if (const auto* mismatch = std::get_if<session::ProtocolMismatch>(&outcome)) {
            health_.set_protocol_mismatch(mismatch->controller_revision, mismatch->worker_revision);
            co_await notify_status(fmt::format("Protocol mismatch: controller {}, worker {}; rebuild worker",
                                               mismatch->controller_revision, mismatch->worker_revision));
            CRVN_WARN(kTarget,
                      "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 "
                      "minutes",
                      {"controller", url_}, {"expected_revision", mismatch->controller_revision},
                      {"received_revision", mismatch->worker_revision});
            delay_ = kProtocolMismatchDelay;
            co_return Next::BackOff;
        }
        // The other kinds are ruled out above. std::get throws if SessionOutcome gains a kind that
        // has no branch here.
        const auto& refused = std::get<session::Refused>(outcome);
        CRVN_WARN(kTarget, "controller refused the connection", {"reason", refused.reason});
        co_return co_await refusal_recovery();
    }

    // A failed pin check is the one error with its own recovery. Others leave delay_ alone, so
    // repeated errors wait longer and longer up to the cap.
    asio::awaitable<Next> handle_error(const WorkerError& error) {
        if (error.pin_not_found()) {
            co_return co_await ca_recovery(error);
        }
        CRVN_WARN(kTarget, "connection error", {"error", error.to_string()});
        co_return Next::BackOff;
    }

    // A usable identity again: the next pass connects at once with it.
    Next reenrolled() {
        delay_ = kLoopInitialDelay;
        return Next::Now;
    }

    Next identity_failure_wait() {
        delay_ = kIdentityFailureDelay;
        return Next::BackOff;
    }

    // No dead pin is passed on, because a refusal does not show that the CA has changed: a token
    // with the same pin is still worth trying. Without a new enrollment the loop waits and then
    // connects with whatever identity is stored.
    asio::awaitable<Next> refusal_recovery() {
        if (co_await local_reenroll(std::nullopt)) co_return reenrolled();
        if (!config_->self_enroll_file)
            CRVN_ERROR(kTarget, kRemovedOrRevoked);
        else
            CRVN_WARN(kTarget, "waiting for the controller-managed local enrollment token; backing off 30s");
        co_return identity_failure_wait();
    }

    // A fresh token the controller published in the local enrollment file.
    asio::awaitable<bool> local_reenroll(std::optional<std::string> dead_pin) {
        if (!config_->self_enroll_file) co_return false;
        const std::filesystem::path path = *config_->self_enroll_file;
        // Set before the first attempt and cleared only on success, so every false returned below
        // leaves the health state awaiting.
        health_.set_awaiting(true);
        auto read = [path] { return read_local_enrollment_file_blocking(path); };
        auto read_token = co_await rt::blocking(std::move(read), io_error_from_join);
        if (!read_token) {
            CRVN_WARN(kTarget, "cannot read local enrollment file", {"path", path.string()},
                      {"error", read_token.error().text()});
            co_return false;
        }
        const std::string token = std::move(*read_token);
        if (token.empty()) {
            CRVN_WARN(kTarget, "local enrollment file is empty", {"path", path.string()});
            co_return false;
        }
        // Only the CA recovery passes a pin. A token that names the dead CA's pin would hold the
        // controller to the CA that has just failed, so it is not tried and the loop waits for
        // another one. A token that cannot be parsed here still goes on to the enrollment call.
        if (dead_pin) {
            auto parsed = parse_enrollment_token(token);
            if (parsed && parsed->ca_pin == *dead_pin) {
                CRVN_INFO(kTarget,
                          "the published local token still carries the dead CA pin — waiting for the controller to "
                          "republish it",
                          {"path", path.string()});
                co_return false;
            }
        }
        CRVN_INFO(kTarget, "trying controller-managed local re-enrollment", {"path", path.string()});
        auto enrollment = enroll_with_token(url_, token);
        auto enrolled = co_await std::move(enrollment);
        if (!enrolled) {
            CRVN_WARN(kTarget, "local re-enrollment is not ready; retrying after backoff",
                      {"error", enrolled.error().to_string()});
            co_return false;
        }
        health_.set_awaiting(false);
        CRVN_INFO(kTarget, "local worker re-enrolled; reconnecting with the replacement certificate");
        co_return true;
    }

    // Tries the local token file first, then a LAN search aimed at the failed address and
    // enrollment with the controller found. Dead ends fall through to the identity failure wait.
    // The stored identity is not deleted here, so a controller that presents its old CA again can
    // still be reached with it.
    asio::awaitable<Next> ca_recovery(const WorkerError& error) {
        CRVN_WARN(kTarget, "the controller does not present the pinned CA — this identity's trust anchor is dead",
                  {"error", error.to_string()});
        // Computed from the CA certificate in the identity; the recorded pin is used when that
        // yields none. The token check and the discovery check both compare against this value.
        const std::string dead_pin = tls::spki_pin_from_pem(identity_->ca_pem).value_or(identity_->meta.spki_pin);
        if (co_await local_reenroll(dead_pin)) co_return reenrolled();
        health_.set_awaiting(true);
        auto found = co_await directed_search();
        if (!found) {
            CRVN_INFO(kTarget, "no directed LAN discovery response from the controller; keeping the existing identity");
        } else if (found->spki_pin == dead_pin) {
            // Enrolling now would pin the same CA that just failed the check, so the answer is of
            // no use yet.
            CRVN_INFO(kTarget, "the discovery response still names the dead CA pin; keeping the existing identity",
                      {"host", found->host});
        } else if (found->enrollment_mode == EnrollmentMode::Disabled) {
            CRVN_INFO(kTarget, "controller found, but LAN re-enrollment is disabled", {"host", found->host});
        } else {
            auto outcome = co_await lan_reenroll(*found);
            if (outcome) co_return *outcome;
        }
        if (!config_->self_enroll_file) CRVN_ERROR(kTarget, kCaRecoveryUnavailable);
        co_return identity_failure_wait();
    }

    // An answer counts when it comes from the address asked, but anyone on the
    // LAN can forge a datagram's source, so the host the answer names is only
    // the sender's word: enrollment goes to the host the worker asked, where a
    // forged pin cannot pass the TLS check.
    asio::awaitable<std::optional<DiscoveredController>> directed_search() {
        auto queried = parse_controller_address(url_);
        if (!queried) co_return std::nullopt;
        std::vector<std::string> addresses{url_};
        auto search = lan_discover_controller(config_->cluster, std::move(addresses), config_->discovery_port,
                                              kCaRecoveryLanSearch, env_.discovery);
        auto found = co_await std::move(search);
        if (found) found->host = std::move(queried->host);
        co_return found;
    }

    // None: the recovery failed.
    asio::awaitable<std::optional<Next>> lan_reenroll(const DiscoveredController& controller) {
        // The GPU and host queries run on the blocking pool. If the job fails, enrollment still
        // goes on, with a count of zero and the host name unknown.
        auto gather = [gpu = gpu_] {
            const std::uint32_t count = gpu->gpu_count().value_or(0);
            std::optional<std::string> vendor;
            if (count > 0) vendor = std::string(gpu->name());
            return std::pair{count, host_facts(std::move(vendor), gpu->gpu_driver_version())};
        };
        auto gathered = co_await rt::spawn_blocking(std::move(gather));
        std::uint32_t count = 0;
        std::string hostname = "unknown";
        if (gathered) {
            count = gathered->first;
            hostname = gathered->second.hostname;
        }
        LanEnrollMetadata metadata{
            .hostname = hostname,
            .display_name = config_->display_name.empty() ? hostname : config_->display_name,
            .gpu_summary = fmt::format("{} GPU(s)", count),
        };
        CRVN_INFO(kTarget, "trying LAN re-enrollment after controller CA replacement", {"host", controller.host},
                  {"mode", enrollment_mode_text(controller.enrollment_mode)});
        auto enrollment = enroll_via_discovery(controller, config_->cluster, std::move(metadata), clock_);
        auto enrolled = co_await std::move(enrollment);
        if (enrolled) {
            health_.set_awaiting(false);
            CRVN_INFO(kTarget, "LAN re-enrollment persisted; reconnecting with the replacement CA");
            co_return reenrolled();
        }
        // Waiting would not help: the same request without a token would meet the same refusal, so
        // the loop parks instead of retrying. Other failures return none and are retried after the
        // wait.
        if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
            health_.set_token_required();
            CRVN_WARN(kTarget, "LAN re-enrollment requires an explicit token", {"reason", enrolled.error().detail()});
            CRVN_ERROR(kTarget, "LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
            co_return Next::Park;
        }
        CRVN_WARN(kTarget, "LAN re-enrollment is not ready; keeping the existing identity",
                  {"error", enrolled.error().to_string()});
        co_return std::nullopt;
    }

    // Waits until the data gateway has a bound port and only then records this worker as ready, so
    // the record does not announce a gateway that is not listening yet. A failure ends run() with
    // an error before a session is started.
    asio::awaitable<std::expected<void, WorkerError>> replacement_readiness() {
        auto& port = gateway::data_gateway_bound_port();
        auto bound = [&port] { return port.load(std::memory_order_acquire) != 0; };
        auto race = rt::race_biased(gateway::data_gateway_bound_port_notify().wait_until(bound),
                                    clock_.sleep_for(kReplacementReadinessDeadline));
        auto waited = co_await std::move(race);
        // Index 1 means the deadline won. The port is read once more because it may have been
        // bound just as the timer fired, and such a late success counts.
        if (waited.index() == 1 && !bound()) {
            co_return std::unexpected(
                WorkerError::config("replacement data gateway did not bind before the readiness deadline"));
        }
        auto record = [] { return handover::handover_replacement_record(handover::HandoverState::ReplacementReady); };
        auto recorded = co_await rt::blocking(std::move(record), handover::handover_error_from_join);
        if (!recorded) co_return std::unexpected(WorkerError::config(recorded.error().to_string()));
        co_return std::expected<void, WorkerError>{};
    }

    // The listener is stopped for the time of the yield and started again afterwards; the data
    // gateway is not touched here. On return the loop connects at once.
    asio::awaitable<void> yield_to_replacement() {
        if (flags_.yield_requested.load(std::memory_order_acquire))
            handover::handover_flag_store(flags_, &handover::HandoverFlags::yielded, true);
        if (listener_.task) {
            listener_.task->abort();
            (void)co_await listener_.task->join();
            listener_.task.reset();
        }
        co_await handover::handover_yield_wait(flags_);
        start_listener();
        delay_ = kLoopInitialDelay;
    }

    // Returns only when the finalisation failed (or when a test's exit hook returned).
    asio::awaitable<std::expected<void, WorkerError>> finalize_abort() {
        // A window that runs out is followed by another, so the wait for the finalisation has no
        // overall limit; an error or a finalised record ends it.
        for (;;) {
            auto window = co_await abort_window();
            if (!window) {
                co_return std::unexpected(WorkerError::config(
                    fmt::format("replacement cannot finish the handover abort: {}", window.error())));
            }
            if (*window) break;
        }
        // The aborted replacement takes no new stream; the running ones end first.
        gateway::gateway_drain_begin();
        auto& streams = gateway::gateway_stream_state();
        auto idle =
            gateway::gateway_idle_notify().wait_until([&streams] { return gateway::gateway_streams_idle(streams); });
        // This wait must follow the start of the drain, or new streams could keep the gateway from
        // becoming idle. It has no deadline, so one long stream holds up the exit.
        co_await std::move(idle);
        env_.exit(0);
        co_return std::expected<void, WorkerError>{};
    }

    // true: finalised; false: the window ran out (logged); error: fatal.
    asio::awaitable<std::expected<bool, std::string>> abort_window() {
        // Polls the record file until it says finalised, cannot be used for this handover or the
        // window ends. Only the last case makes finalize_abort() try again; a failed read is fatal
        // too.
        const auto end = rt::deadline_after(clock_.now(), kAbortFinalizationWindow);
        const std::filesystem::path record_path = runtime_dir() / handover::kRecordFile;
        const auto env = handover::handover_env_read();
        if (!env) co_return std::unexpected(std::string("this worker is not a handover replacement"));
        for (;;) {
            auto read = [record_path] { return handover::handover_record_read(record_path); };
            auto record = co_await rt::blocking(std::move(read), handover::handover_error_from_join);
            if (!record) co_return std::unexpected(record.error().to_string());
            const handover::HandoverRecord& current = *record;
            // A record of another generation belongs to a different handover, so its state says
            // nothing about this one.
            if (current.generation != env->generation)
                co_return std::unexpected(std::string("handover record was replaced by another generation"));
            using handover::HandoverState;
            if (current.state == HandoverState::AbortFinalized) co_return true;
            if (current.state != HandoverState::AbortRequested && current.state != HandoverState::OldResumed) {
                co_return std::unexpected(fmt::format("handover state {} cannot wait for abort finalization",
                                                      handover::state_name(current.state)));
            }
            const auto now = clock_.now();
            if (now < end) {
                // Sleeping no further than the end gives one last read there: with 40 ms left and
                // a longer poll interval it sleeps 40 ms, reads again and only then gives up.
                co_await clock_.sleep_for(std::min<Duration>(kAbortRecordPoll, end - now));
                continue;
            }
            const auto timeout = handover::HandoverError::timeout(
                kAbortFinalizationWindow, "the old generation to finalize the abort", env->generation,
                handover::state_name(current.state),
                "keep the replacement gateway active and retry finalization from the controller");
            CRVN_ERROR(kTarget, "replacement abort is not finalized; keeping its gateway active",
                       {"error", timeout.to_string()});
            co_await notify_status(
                fmt::format("Worker handover abort still awaits controller finalization: {}", timeout.to_string()));
            co_return false;
        }
    }

    std::shared_ptr<const DaemonConfig> config_;
    std::shared_ptr<const gpu::GpuBackend> gpu_;
    // Must stay declared before clock_, flags_ and health_: members are initialised in declaration
    // order, and those references are taken from it.
    ConnectionLoopEnv env_;
    rt::Clock& clock_;
    handover::HandoverFlags& flags_;
    health::HealthState& health_;
    asio::any_io_executor executor_;

    // Replaced by a new object on each pass; a session that still holds the old pointer keeps the
    // identity it was given.
    std::shared_ptr<const WorkerIdentity> identity_;
    Duration delay_ = kLoopInitialDelay;
    std::size_t index_ = 0;
    std::optional<std::string> redirect_;
    // The address of the current pass; the recovery methods reuse it to ask the same controller.
    std::string url_;
    ListenerHandle listener_;
};

}  // namespace

// The loop object lives in this coroutine's frame and ends with it, while the tasks it spawned on
// the caller's executor can outlive it.
asio::awaitable<std::expected<void, WorkerError>> connection_loop(std::shared_ptr<const DaemonConfig> config,
                                                                  std::shared_ptr<const gpu::GpuBackend> gpu,
                                                                  ConnectionLoopEnv env) {
    Loop loop(std::move(config), std::move(gpu), std::move(env), co_await asio::this_coro::executor);
    co_return co_await loop.run();
}

}  // namespace corvane
