/*
 * Runs torture tests on single GPUs and keeps a chosen set of GPUs under burn-in, each run on a
 * named thread of its own. A command enters through handle(), has its payload checked strictly,
 * and works on one shared State that holds the thread handles, the stop flags and the set of GPUs
 * under test. That set links the two kinds of run: a torture test puts its GPU there and then
 * waits for the burn-in worker, which is given the same set, to let the GPU go. Threads are
 * stopped through shared atomic flags and joined on the blocking pool, outside the locks. Session
 * end sets the flags, collects the handles and waits a bounded time.
 */
#include "modules/gpu_reintegration/gpu_reintegration_module.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "framework/outbound.h"
#include "framework/ws_message.h"
#include "gpu/gpu_backend.h"
#include "modules/gpu_reintegration/real_host.h"
#include "modules/gpu_reintegration/runs.h"
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/thread.h"

namespace corvane::gpu_reintegration {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// What is kept of a started torture test. The entry stays in the map after the test ends, so its
// presence does not mean that a test runs: `liveness` tells that, by expiring once the request
// handed to the thread is gone.
struct TortureHandle {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::weak_ptr<void> liveness;
    std::jthread thread;
};

// The flags are shared with the worker: this side sets `stop`, and reads `held` (the worker has
// the GPU) and `done` (joining it will not take long).
struct BurnInHandle {
    std::shared_ptr<BurnInFlags> flags;
    std::jthread thread;
};

// Shared by the module and its command coroutines, which each hold a shared_ptr to it.
// `torture_mutex` guards `torture`, `stopped_mutex` guards `stopped`, and `host_mutex` guards
// `host`. Where two are held together the order is `burn_in`, then `stopped_mutex`; keep it so.
struct State {
    HostFactory factory;
    // Keys of the GPUs under torture test. Held by shared_ptr because registrations and burn-in
    // workers keep it on their own threads.
    std::shared_ptr<RunningSet> running = std::make_shared<RunningSet>();
    std::mutex torture_mutex;
    std::map<std::string, TortureHandle> torture;
    rt::Guarded<std::map<std::string, BurnInHandle>> burn_in;
    std::mutex stopped_mutex;
    // Workers told to stop but not yet joined. Their `stop` flag is set before they come here.
    std::vector<BurnInHandle> stopped;
    std::atomic<std::uint64_t> counter{0};
    std::mutex host_mutex;
    std::shared_ptr<ReintegrationHost> host;
    // The session's clock, for the bounded wait at session end.
    std::atomic<rt::Clock*> clock{&rt::system_clock()};

    // The factory runs under the lock, so concurrent first commands build one host. Later calls
    // get that host and their own context is not looked at.
    std::shared_ptr<ReintegrationHost> host_for(const ModuleContext& context) {
        std::lock_guard lock(host_mutex);
        if (!host) host = factory(context);
        return host;
    }
    // The counter runs across both kinds, so two runs on one GPU never share a marker: a first
    // torture test on GPU-a ends in "torture-GPU-a-0", a burn-in after it in "burn-in-GPU-a-1".
    std::string marker(std::string_view kind, std::string_view uuid) {
        return fmt::format("{}{}-{}-{}", kMarkerPrefix, kind, uuid, counter.fetch_add(1));
    }
};

ModuleError bad(std::string text) { return ModuleError::bad_payload(std::move(text)); }
ModuleError busy(std::string_view reason) { return ModuleError::failed(fmt::format("gpu_busy: {}", reason)); }

// Refuses unknown fields but not missing ones; those reach the field checks as a null pointer. The
// result points into `payload`, which must outlive it.
std::expected<const bj::object*, ModuleError> checked_object(const bj::value& payload,
                                                             std::initializer_list<std::string_view> keys) {
    const auto* object = payload.if_object();
    if (!object) return std::unexpected(bad("payload must be an object"));
    for (const auto& kv : *object)
        if (std::find(keys.begin(), keys.end(), kv.key()) == keys.end())
            return std::unexpected(bad(fmt::format("unexpected field {}", std::string_view(kv.key()))));
    return object;
}

// The limit counts bytes: 128 pass, 129 are refused, as are a missing field and an empty string.
// The form of the UUID is not checked.
std::expected<std::string, ModuleError> checked_uuid(const bj::value* v, std::string_view field) {
    if (!v || !v->is_string() || v->as_string().empty() || v->as_string().size() > kUuidMaxBytes)
        return std::unexpected(bad(fmt::format("{} must be a GPU UUID of 1..={} characters", field, kUuidMaxBytes)));
    return std::string(v->as_string());
}

// None for a missing field, a non-integer (60.0 included) or a value out of range, so the caller
// needs one error text. Both ends are allowed: 60 and 3600 pass, 59 and 3601 do not.
std::optional<std::uint64_t> checked_duration(const bj::value* v) {
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    // Boost.JSON parses an integer that fits int64 as int64 and uses uint64 for larger ones, so
    // both kinds have to be accepted.
    if (v->is_uint64())
        n = v->as_uint64();
    else if (v->is_int64() && v->as_int64() >= 0)
        n = static_cast<std::uint64_t>(v->as_int64());
    else
        return std::nullopt;
    if (n < kDurationMin || n > kDurationMax) return std::nullopt;
    return n;
}

// Captures its own copy of `outbound`, because the run's thread sends events after the command and
// its context are done.
EventSink sink_of(const ModuleContext& context) {
    return [outbound = context.outbound](std::string_view type, bj::value payload) {
        try_queue_event(outbound, WsMessage::event(std::string(type), std::move(payload)));
    };
}

// Joins thread handles on the blocking pool: a jthread joins when destroyed,
// and no async thread may wait for one.
template <class Handles>
asio::awaitable<void> join_on_pool(Handles handles) {
    if (handles.empty()) co_return;
    // Clearing the container inside the job is what joins, one handle after another. The
    // shared_ptr keeps the closure copyable, which a captured jthread would not.
    auto job = [handles = std::make_shared<Handles>(std::move(handles))]() mutable { handles->clear(); };
    auto joining = rt::spawn_blocking(std::move(job));
    co_await std::move(joining);
}

// Replies once the test's thread has started, not when the test ends; the run reports through the
// event sink. The order matters: reserve the GPU, wait for the burn-in to leave it, look for other
// users, then start.
asio::awaitable<ModuleResult> torture_start(std::shared_ptr<State> state, bj::value payload,
                                            std::shared_ptr<const ModuleContext> context) {
    auto object = checked_object(payload, {"gpuUuid", "durationSec"});
    if (!object) co_return std::unexpected(object.error());
    auto uuid = checked_uuid((*object)->if_contains("gpuUuid"), "gpuUuid");
    if (!uuid) co_return std::unexpected(uuid.error());
    const auto duration = checked_duration((*object)->if_contains("durationSec"));
    if (!duration)
        co_return std::unexpected(
            bad(fmt::format("durationSec must be an integer in {}..={}", kDurationMin, kDurationMax)));

    // The driver and NVML match UUIDs without regard to ASCII case, so one
    // GPU is one key however the controller spells it.
    const std::string key = gpu_key(*uuid);
    {
        // Check and reservation are one insert under one lock, so a second start is refused even
        // while this one is suspended below. The key must be in the set before the wait for
        // `held`, as the burn-in worker sees the same set.
        auto set = state->running->lock_ignoring_poison();
        if (!set->insert(key).second) co_return std::unexpected(busy("a torture test already runs on this GPU"));
    }
    // Every failure from here removes the UUID again.
    RunningRegistration registration(state->running, key);

    // The flags are copied out so that the registry lock is not held across the sleeps below.
    std::shared_ptr<BurnInFlags> burn_flags;
    if (auto registry = state->burn_in.lock())
        if (auto it = (*registry)->find(key); it != (*registry)->end()) burn_flags = it->second.flags;
    if (burn_flags && burn_flags->held.load()) {
        // At most 60 sleeps of 50 ms, so about 3 seconds on the context's clock. The loop may also
        // end by its count, hence the second look at `held` after it.
        for (int i = 0; i < 60 && burn_flags->held.load(); ++i) {
            auto waiting = context->clock->sleep_for(50ms);
            co_await std::move(waiting);
        }
        if (burn_flags->held.load()) co_return std::unexpected(busy("the burn-in did not release the GPU in time"));
    }

    auto host = state->host_for(*context);
    struct Occupancy {
        bool in_use = false;
        std::expected<std::vector<std::uint32_t>, std::string> pids;
        std::uint32_t own = 0;
    };
    // Runs on the blocking pool with its own copies of host and UUID. When a workload holds the
    // GPU the process list is not fetched and `pids` stays an empty list, so `in_use` has to be
    // checked first.
    auto probe = [host, uuid = *uuid]() -> Occupancy {
        Occupancy o{host->gpu_in_use(uuid), {}, host->own_pid()};
        if (!o.in_use) o.pids = host->compute_processes(uuid);
        return o;
    };
    auto probing = rt::spawn_blocking(std::move(probe));
    auto occupancy = co_await std::move(probing);
    if (!occupancy) co_return std::unexpected(module_error_from_join(occupancy.error()));
    if (occupancy->in_use) co_return std::unexpected(busy("a Corvane workload holds this GPU"));
    // An unreadable process list refuses the start; it is not taken for a free GPU. The check
    // before it on `occupancy` covers a failure of the pool job itself.
    if (!occupancy->pids)
        co_return std::unexpected(ModuleError::failed(
            fmt::format("cannot list the compute processes of {}: {}", *uuid, occupancy->pids.error())));
    // This process may show up in the list itself and does not count. With PIDs 410 and 977 and an
    // own PID of 410, the refusal names 977 alone.
    std::vector<std::uint32_t> others;
    for (auto pid : *occupancy->pids)
        if (pid != occupancy->own) others.push_back(pid);
    if (!others.empty())
        co_return std::unexpected(busy(fmt::format("compute process(es) PID {} on this GPU", fmt::join(others, ", "))));

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto liveness = std::make_shared<int>(0);
    TortureRequest request;
    request.uuid = *uuid;
    request.marker = state->marker("torture", *uuid);
    request.duration_sec = std::max<std::uint64_t>(*duration, 1);
    request.cancel = cancel;
    request.liveness = liveness;
    request.host = host;
    request.send = sink_of(*context);
    // The reservation moves into the request, so the GPU stays reserved until the run gives it up
    // and not just until this coroutine returns.
    request.registration.emplace(std::move(registration));
    std::weak_ptr<void> weak = liveness;
    // Drops this coroutine's reference, leaving the request's. Otherwise a finished test would
    // still look alive to torture_cancel while the coroutine waits below.
    liveness.reset();
    std::jthread thread;
    try {
        thread = rt::spawn_named_thread("gpu-torture",
                                        [request = std::move(request)]() mutable { run_torture(std::move(request)); });
    } catch (const std::system_error& e) {
        // The request, registration included, died with the failed start.
        co_return std::unexpected(ModuleError::failed(fmt::format("cannot spawn the test: {}", e.what())));
    }
    std::vector<std::jthread> replaced;
    {
        std::lock_guard lock(state->torture_mutex);
        auto& slot = state->torture[key];
        // Assigning over a joinable jthread would join it right here, under the mutex and on an
        // async thread. The old handle is moved out and joined on the pool; its test has already
        // given up the reservation, or this start would have been refused.
        if (slot.thread.joinable()) replaced.push_back(std::move(slot.thread));
        slot = TortureHandle{cancel, weak, std::move(thread)};
    }
    auto joining = join_on_pool(std::move(replaced));
    co_await std::move(joining);
    co_return bj::object{{"started", true}};
}

// `cancelled` true means that the flag was set on a live test, not that the test has stopped. An
// unknown GPU or an ended test gives false, not an error.
asio::awaitable<ModuleResult> torture_cancel(std::shared_ptr<State> state, bj::value payload) {
    auto object = checked_object(payload, {"gpuUuid"});
    if (!object) co_return std::unexpected(object.error());
    auto uuid = checked_uuid((*object)->if_contains("gpuUuid"), "gpuUuid");
    if (!uuid) co_return std::unexpected(uuid.error());
    bool cancelled = false;
    {
        std::lock_guard lock(state->torture_mutex);
        if (auto it = state->torture.find(gpu_key(*uuid));
            it != state->torture.end() && !it->second.liveness.expired()) {
            it->second.cancel->store(true);
            cancelled = true;
        }
    }
    co_return bj::object{{"cancelled", cancelled}};
}

// The list is the whole wanted set, not a change to it. With A and B under burn-in, a list of B
// and C stops A, leaves B running and starts C; an empty list stops them all. The reply gives the
// list without duplicates.
asio::awaitable<ModuleResult> burn_in(std::shared_ptr<State> state, bj::value payload,
                                      std::shared_ptr<const ModuleContext> context) {
    auto object = checked_object(payload, {"gpuUuids"});
    if (!object) co_return std::unexpected(object.error());
    const auto* list = (*object)->if_contains("gpuUuids");
    if (!list || !list->is_array()) co_return std::unexpected(bad("gpuUuids must be an array"));
    if (list->as_array().size() > kBurnInMaxGpus)
        co_return std::unexpected(bad(fmt::format("gpuUuids holds at most {} entries", kBurnInMaxGpus)));
    // As received (the first spelling of each GPU), and the GPUs' keys.
    std::vector<std::string> uuids;
    std::vector<std::string> keys;
    for (const auto& element : list->as_array()) {
        auto uuid = checked_uuid(&element, "gpuUuids[]");
        if (!uuid) co_return std::unexpected(uuid.error());
        auto key = gpu_key(*uuid);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        uuids.push_back(std::move(*uuid));
    }

    // Stopped workers that have finished are joined now; the others wait for
    // a later call or the session end.
    std::vector<BurnInHandle> finished;
    {
        std::lock_guard lock(state->stopped_mutex);
        // Workers still running go to the front and stay in `stopped`; those from `done` on have
        // finished and are moved out. The erase then destroys empty handles, so it joins nothing
        // under the lock.
        auto done = std::stable_partition(state->stopped.begin(), state->stopped.end(),
                                          [](const auto& h) { return !h.flags->done.load(); });
        std::move(done, state->stopped.end(), std::back_inserter(finished));
        state->stopped.erase(done, state->stopped.end());
    }
    auto joining = join_on_pool(std::move(finished));
    co_await std::move(joining);

    auto host = state->host_for(*context);
    std::optional<ModuleError> failure;
    {
        // The registry stays locked to the end of this block, so nothing in it may suspend. The
        // joins and the building of the host are done beforehand for that reason.
        auto registry = state->burn_in.lock();
        if (!registry) co_return std::unexpected(ModuleError::failed("burn-in lock poisoned"));
        std::vector<BurnInHandle> stopping;
        for (auto it = (*registry)->begin(); it != (*registry)->end();) {
            if (std::find(keys.begin(), keys.end(), it->first) == keys.end()) {
                it->second.flags->stop.store(true);
                // The handle is moved out before the erase, which would otherwise join the worker
                // with the registry locked.
                stopping.push_back(std::move(it->second));
                it = (*registry)->erase(it);
            } else {
                ++it;
            }
        }
        {
            std::lock_guard lock(state->stopped_mutex);
            for (auto& h : stopping) state->stopped.push_back(std::move(h));
        }
        for (std::size_t i = 0; i < uuids.size(); ++i) {
            const std::string& uuid = uuids[i];
            if ((*registry)->contains(keys[i])) continue;
            // Fresh flags for each worker, so a stop set on an earlier worker for the same GPU
            // does not reach this one.
            auto flags = std::make_shared<BurnInFlags>();
            try {
                // The thread gets its own copy of `uuid`: it outlives this call, and the strings
                // in `uuids` are moved into the reply.
                auto thread = rt::spawn_named_thread("gpu-burn-in", [uuid, marker = state->marker("burn-in", uuid),
                                                                     host, flags, running = state->running]() mutable {
                    run_burn_in(std::move(uuid), std::move(marker), std::move(host), flags, std::move(running));
                });
                (**registry)[keys[i]] = BurnInHandle{flags, std::move(thread)};
            } catch (const std::system_error& e) {
                // Workers already stopped or started by this call stay that way although the reply
                // is an error. Sending the same list again carries on from there, since GPUs
                // already in the registry are skipped.
                failure = ModuleError::failed(fmt::format("cannot spawn the burn-in: {}", e.what()));
                break;
            }
        }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    bj::array out;
    for (auto& uuid : uuids) out.emplace_back(std::move(uuid));
    co_return bj::object{{"gpuUuids", std::move(out)}};
}

class GpuReintegrationModule final : public CommandModule {
public:
    explicit GpuReintegrationModule(HostFactory factory) { state_->factory = std::move(factory); }

    std::string_view name() const override { return kModuleName; }
    std::span<const std::string_view> commands() const override { return kCommands; }

    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        // on_session_end gets no context, so each command leaves its clock here. It is a plain
        // pointer, and the clock must still exist when the session ends.
        state_->clock.store(context->clock);
        if (command == kCmdTortureStart) {
            auto started = torture_start(state_, std::move(payload), std::move(context));
            co_return co_await std::move(started);
        }
        if (command == kCmdTortureCancel) {
            auto cancelled = torture_cancel(state_, std::move(payload));
            co_return co_await std::move(cancelled);
        }
        if (command == kCmdBurnIn) {
            auto set = burn_in(state_, std::move(payload), std::move(context));
            co_return co_await std::move(set);
        }
        co_return std::unexpected(owns_no_command(kModuleName, command, ModuleError::Kind::CapabilityUnavailable));
    }

    // Asks the backend on each call. A failed count makes the module unavailable, with the
    // backend's error as the detail; the number itself is not looked at.
    ModuleCapability capability(const ModuleContext& context) const override {
        if (!context.gpu) return {kModuleName, false, "no GPU backend"};
        auto count = context.gpu->gpu_count();
        if (!count) return {kModuleName, false, count.error()};
        return {kModuleName, true, std::string(kCapabilityDetail)};
    }

    // Sets the flags of the running threads before waiting for any of them, so that they wind down
    // side by side. The wait of 10 seconds is for all of them together, not for each.
    asio::awaitable<void> on_session_end() const override {
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(state_->torture_mutex);
            for (auto& [uuid, handle] : state_->torture) {
                handle.cancel->store(true);
                if (handle.thread.joinable()) threads.push_back(std::move(handle.thread));
            }
            state_->torture.clear();
        }
        {
            // Poison is ignored here, unlike in burn_in: the workers have to be told to stop even
            // if an earlier holder of the lock failed.
            auto registry = state_->burn_in.lock_ignoring_poison();
            for (auto& [uuid, handle] : *registry) {
                handle.flags->stop.store(true);
                if (handle.thread.joinable()) threads.push_back(std::move(handle.thread));
            }
            registry->clear();
        }
        {
            std::lock_guard lock(state_->stopped_mutex);
            for (auto& handle : state_->stopped)
                if (handle.thread.joinable()) threads.push_back(std::move(handle.thread));
            state_->stopped.clear();
        }
        if (threads.empty()) co_return;
        // Threads that outlast the wait finish on their own, their flags set;
        // the join job keeps their handles until then.
        auto joining = join_on_pool(std::move(threads));
        auto waiting = state_->clock.load()->sleep_for(kSessionEndJoinWait);
        auto raced = rt::race(std::move(joining), std::move(waiting));
        co_await std::move(raced);
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::shared_ptr<ReintegrationHost> real_host_for(const ModuleContext& context) {
    return make_real_host(RealHostEnv{.gpu = context.gpu, .clock = context.clock});
}

// Each call makes a module with a State of its own, so two modules share neither reservations nor
// runs.
std::shared_ptr<const CommandModule> make_gpu_reintegration_module(HostFactory host) {
    return std::make_shared<const GpuReintegrationModule>(std::move(host));
}

}  // namespace corvane::gpu_reintegration
