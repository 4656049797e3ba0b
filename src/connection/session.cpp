#include "connection/session.h"

#include <cerrno>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "build_constants.h"
#include "connection/dispatcher.h"
#include "connection/registration_facts.h"
#include "connection/registration_messages.h"
#include "connection/ws_client.h"
#include "framework/outbound.h"
#include "gateway/containerd_probe.h"
#include "gateway/images_event.h"
#include "identity/controller_address.h"
#include "log.h"
#include "memory_tuning.h"
#include "modules/bandwidth/inference_pressure.h"
#include "modules/cache/inventory.h"
#include "modules/docker_api/client.h"
#include "modules/engines/process_workloads.h"
#include "modules/engines/startup_reconciliation.h"
#include "modules/manifest.h"
#include "modules/module_set.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/task.h"
#include "tls/tls.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

// What one pass of the reading loop decided: keep reading, or leave with an
// outcome.
using Verdict = std::optional<SessionOutcome>;

std::expected<tls::SharedClientConfig, WorkerError> client_config_from(const WorkerIdentity& identity) {
    auto pin = tls::spki_pin_from_pem(identity.ca_pem);
    if (!pin) return std::unexpected(WorkerError::identity_store(std::string(kCaWithoutSpki)));
    auto chain = tls::pem_certificates(identity.cert_pem);
    auto key = tls::pem_private_key(identity.key_pem);
    if (!key) return std::unexpected(WorkerError::identity_store(std::string(kKeyNotPkcs8)));
    return tls::pinned_client_config(std::move(*pin), tls::ClientAuth{std::move(chain), std::move(*key)});
}

// The one read in flight. It runs as a task of its own, so a race only ever
// waits for its end: a frame it has read stays here, whichever wait won.
class PendingRead {
public:
    PendingRead(asio::any_io_executor executor, std::shared_ptr<FrameSource> frames)
        : executor_(std::move(executor)), frames_(std::move(frames)) {}

    // Whether a frame (or the stream's end) is ready within `limit`; one
    // already read is ready whatever the limit.
    asio::awaitable<bool> ready_within(rt::Clock& clock, rt::Clock::duration limit) {
        if (!task_) task_.emplace(rt::spawn(executor_, read_one(frames_)));
        if (task_->is_finished()) co_return true;
        auto ended = task_->finished();
        auto limit_passed = clock.sleep_for(limit);
        auto first = co_await rt::race(std::move(ended), std::move(limit_passed));
        co_return first.index() == 0;
    }

    // What the read produced; only after ready_within said it is ready.
    asio::awaitable<WsInbound> take() {
        auto task = std::move(*task_);
        task_.reset();
        auto joining = task.join();
        auto joined = co_await std::move(joining);
        if (!joined) co_return WsInbound{WsInbound::Kind::Error, joined.error().message, std::nullopt};
        co_return std::move(*joined);
    }

    // Ends a read still in flight; what it would have read is of no use now.
    asio::awaitable<void> stop() {
        if (!task_) co_return;
        auto task = std::move(*task_);
        task_.reset();
        task.abort();
        auto joining = task.join();
        (void)co_await std::move(joining);
    }

private:
    static asio::awaitable<WsInbound> read_one(std::shared_ptr<FrameSource> frames) {
        auto reading = frames->next();
        co_return co_await std::move(reading);
    }

    asio::any_io_executor executor_;
    std::shared_ptr<FrameSource> frames_;
    std::optional<rt::JoinHandle<WsInbound>> task_;
};

asio::awaitable<Verdict> handle_inbound(WsInbound inbound, const TextHandler& on_text) {
    switch (inbound.kind) {
        case WsInbound::Kind::Text: {
            auto handling = on_text(std::move(inbound.data));
            co_return co_await std::move(handling);
        }
        case WsInbound::Kind::Binary:
        case WsInbound::Kind::Ping:
        case WsInbound::Kind::Pong: co_return std::nullopt;
        case WsInbound::Kind::Close:
            if (inbound.close_code == kCloseRefused)
                co_return session::Refused{inbound.data.empty() ? std::string(kRefusedWithoutReason) : inbound.data};
            if (inbound.close_code == kCloseProtocolMismatch)
                co_return session::ProtocolMismatch{"unknown", CORVANE_PROTOCOL_REVISION};
            co_return session::Closed{};
        case WsInbound::Kind::End:
        case WsInbound::Kind::Error: co_return session::Closed{};
    }
    co_return session::Closed{};
}

bool handover_stop_raised(const handover::HandoverFlags& flags) {
    return flags.yield_requested.load(std::memory_order_acquire) ||
           flags.abort_pending.load(std::memory_order_acquire);
}

// Ends the reading loop once this process must give way to the other
// generation; the session's end then lets the running commands finish.
asio::awaitable<void> watch_handover(handover::HandoverFlags* flags, std::shared_ptr<rt::Notify> reconnect) {
    auto raised = flags->notify.wait_until([flags] { return handover_stop_raised(*flags); });
    co_await std::move(raised);
    reconnect->notify_one();
}

// The commands running when the session gives way still answer, within a
// bound; what they queued and everything before it then goes out while the
// writer keeps its own limits, at most three keepalive periods in all.
asio::awaitable<void> settle_for_handover(std::vector<rt::JoinHandle<void>>& running, rt::JoinHandle<void>& writer,
                                          const OutboundSender& outbound, rt::Clock& clock,
                                          rt::Clock::duration keepalive) {
    const auto commands_deadline = rt::deadline_after(clock.now(), kHandoverCommandWait);
    for (auto& task : running) {
        if (task.is_finished()) continue;
        auto ended = task.finished();
        auto cut = clock.sleep_until(commands_deadline);
        auto first = co_await rt::race(std::move(ended), std::move(cut));
        if (first.index() == 1) break;
    }
    outbound.close();
    if (writer.is_finished()) co_return;
    auto flushed = writer.finished();
    auto cut = clock.sleep_for(3 * keepalive);
    (void)co_await rt::race(std::move(flushed), std::move(cut));
}

// The writer shares its sink, so the write half lives as long as the writer
// even if the session is dropped without its end sequence.
asio::awaitable<void> run_writer(std::shared_ptr<WsWriteHalf> sink, OutboundReceiver receiver,
                                 rt::Clock::duration keepalive, rt::Clock* clock) {
    co_await ws_writer_task(*sink, std::move(receiver), keepalive, *clock);
}

}  // namespace

asio::awaitable<SessionOutcome> run_reading_loop(std::shared_ptr<FrameSource> frames, rt::JoinHandle<void>& writer,
                                                 rt::Notify& reconnect, rt::Clock& clock, rt::Clock::duration keepalive,
                                                 TextHandler on_text) {
    PendingRead pending(co_await asio::this_coro::executor, std::move(frames));
    SessionOutcome outcome = session::Closed{};
    for (;;) {
        auto reconnecting = reconnect.notified();
        auto reading = pending.ready_within(clock, 3 * keepalive);
        auto writer_ended = writer.finished();
        auto ready = co_await rt::race(std::move(reconnecting), std::move(reading), std::move(writer_ended));
        if (ready.index() == 0) break;
        if (ready.index() == 1) {
            if (!std::get<1>(ready)) {
                CRVN_WARN(kConnectionTarget, kControllerSilent);
                break;
            }
            auto taking = pending.take();
            auto inbound = co_await std::move(taking);
            auto handling = handle_inbound(std::move(inbound), on_text);
            if (auto verdict = co_await std::move(handling)) {
                outcome = std::move(*verdict);
                break;
            }
            continue;
        }
        // The writer has ended: whatever the controller still has to say,
        // including a frame already read while the writer's end won the race
        // above, gets one more keepalive period, then the session ends.
        auto last = pending.ready_within(clock, keepalive);
        if (co_await std::move(last)) {
            auto taking = pending.take();
            auto inbound = co_await std::move(taking);
            auto handling = handle_inbound(std::move(inbound), on_text);
            if (auto verdict = co_await std::move(handling)) outcome = std::move(*verdict);
        }
        break;
    }
    auto stopping = pending.stop();
    co_await std::move(stopping);
    co_return outcome;
}

asio::awaitable<std::expected<SessionOutcome, WorkerError>> controller_session(SessionInputs inputs) {
    rt::Clock& clock = *inputs.clock;
    const WorkerIdentity& identity = *inputs.identity;

    auto address = parse_controller_address(inputs.controller_url);
    if (!address) co_return std::unexpected(address.error());
    auto tls_config = client_config_from(identity);
    if (!tls_config) co_return std::unexpected(tls_config.error());

    auto connecting =
        co_await rt::race(ws_connect(inputs.controller_url, address->host, address->port, std::move(*tls_config)),
                          clock.sleep_for(inputs.connect_timeout));
    if (connecting.index() == 1)
        co_return std::unexpected(WorkerError::io(IoError::of_kind(ETIMEDOUT, std::string(kConnectTimedOut))));
    auto connection = std::get<0>(std::move(connecting));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    CRVN_INFO(kConnectionTarget, kConnectedMtls, {"worker_id", identity.meta.worker_id});

    std::shared_ptr<FrameSource> read = std::make_shared<WsReadHalf>(std::move(connection->read));
    std::shared_ptr<WsWriteHalf> write = std::move(connection->write);
    auto [outbound, receiver] = make_outbound_queue();
    auto context = std::make_shared<ModuleContext>();
    context->worker_id = identity.meta.worker_id;
    context->config = *inputs.config;
    context->session_started = clock.now();
    context->manifest_path = manifest::manifest_path();
    context->runtime_dir = runtime_dir();
    context->gpu = inputs.gpu;
    context->outbound = outbound;
    context->reconnect = std::make_shared<rt::Notify>();
    context->executor = co_await asio::this_coro::executor;
    context->clock = &clock;
    std::shared_ptr<const ModuleContext> shared_context = context;
    struct SessionSlotRelease {
        const ModuleContext& context;
        ~SessionSlotRelease() { engines::process_workloads_session_ended(context); }
    } session_slot_release{*shared_context};

    engines::DockerProbe probe = co_await engines::docker_probe();
    const bool containerd_image_store = (co_await gateway::detect_container_engine()).usable;
    co_await engines::reconcile_engine_containers(probe.data.client);
    co_await cache::refresh_cache_inventory(*shared_context);

    auto facts = co_await gather_registration_facts(identity, *inputs.config, inputs.gpu, inputs.controller_url,
                                                    probe.docker_answered, containerd_image_store);
    if (!facts) co_return std::unexpected(std::move(facts.error()));
    // A connection the controller never registered is of no use: a payload
    // that cannot be built ends the session like any registration failure.
    auto registration = register_message(*facts);
    if (!registration) co_return std::unexpected(std::move(registration.error()));
    try_queue_event(outbound, std::move(*registration));
    try_queue_event(outbound, co_await build_gpu_inventory_message(facts->node_id, inputs.gpu));
    // Engine processes outlive the session that launched them; their ends are
    // reported through this session's queue while it lasts, and only once the
    // registration is queued ahead of them.
    engines::process_workloads_session_started(shared_context);
    // The session's context carries the same node id the registration names.
    auto images_event = gateway::send_images_event(*shared_context);
    co_await std::move(images_event);

    const auto factories =
        inputs.module_factories ? *inputs.module_factories : modules::session_module_factories(probe.data);
    std::shared_ptr<const ModuleSet> modules = build_module_set(factories);
    std::vector<rt::JoinHandle<void>> background;
    for (const auto& module : modules->modules())
        for (auto& handle : module->background_tasks(shared_context)) background.push_back(std::move(handle));
    auto command_tasks = std::make_shared<SessionCommandTasks>();
    auto writer = rt::spawn(context->executor, run_writer(write, std::move(receiver), inputs.keepalive, &clock));
    write.reset();

    TextHandler dispatch = [shared_context, modules, command_tasks](std::string text) {
        return dispatch_controller_message(std::move(text), shared_context, modules, command_tasks);
    };
    handover::HandoverFlags* flags = inputs.handover_flags;
    auto handover_watch = rt::spawn(context->executor, watch_handover(flags, context->reconnect));
    auto reading = run_reading_loop(read, writer, *context->reconnect, clock, inputs.keepalive, std::move(dispatch));
    SessionOutcome outcome = co_await std::move(reading);
    handover_watch.abort();
    (void)co_await handover_watch.join();

    std::vector<rt::JoinHandle<void>> running;
    if (auto tracked = command_tasks->lock()) running.swap(**tracked);
    if (handover_stop_raised(*flags)) {
        auto settling = settle_for_handover(running, writer, outbound, clock, inputs.keepalive);
        co_await std::move(settling);
        outcome = session::Closed{};
    }
    if (!writer.is_finished()) {
        writer.abort();
        (void)co_await writer.join();
    }
    read.reset();
    for (auto& task : running) task.abort();
    for (auto& task : running) (void)co_await task.join();
    for (const auto& module : modules->modules()) co_await module->on_session_end();
    // Awaited, not only aborted: they hold the session's context and clock,
    // which the caller may free as soon as the session returns.
    for (auto& task : background) task.abort();
    for (auto& task : background) (void)co_await task.join();
    background.clear();
    bandwidth::inference_pressure_session_ended();
    memory::request_heap_trim(context->executor);
    co_return outcome;
}

}  // namespace corvane
