/*
 * Runs commands through run_module_command against small fake modules and reads the responses back
 * from the outbound queue. A command goes to a module's handle, its value or error is wrapped as
 * one response message, and run() takes that message off the queue for the test to compare. The
 * fixture shares one context, receiver, clock and module set between these steps; tests that need
 * a full queue or another module replace the context or the set first. Further tests cover error
 * texts, the session's real module set and the choice of module for a reply type.
 */
#include "framework/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/offline_led.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_backend.h"
#include "json/write.h"
#include "modules/module_set.h"
#include "modules/placeholder.h"
#include "release/signing_key.h"
#include "rt/blocking.h"
#include "rt/rt_test_support.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The command string alone picks the outcome: a null value, a plain failure, a bad payload or an
// echo of the payload with the module's name. That name in the echo shows which of two modules
// listing the same command was chosen.
class FakeModule final : public CommandModule {
public:
    FakeModule(std::string_view name, std::vector<std::string_view> commands, bool available = true)
        : name_(name), commands_(std::move(commands)), available_(available) {}

    std::string_view name() const override { return name_; }
    std::span<const std::string_view> commands() const override { return commands_; }
    asio::awaitable<ModuleResult> handle(std::string command, bj::value payload,
                                         std::shared_ptr<const ModuleContext>) const override {
        // Counted before any branch, so a count of 0 proves that the handler was never entered,
        // whatever its outcome would have been.
        ++calls;
        if (command == "cmd:null") co_return bj::value(nullptr);
        if (command == "cmd:fail") co_return std::unexpected(ModuleError::failed("disk on fire"));
        if (command == "cmd:bad") co_return std::unexpected(ModuleError::bad_payload("missing field `x`"));
        co_return bj::object{{"from", name_}, {"echo", payload}};
    }
    // The detail ends up in the router's refusal: for the module "off" it gives "capability
    // unavailable: off — needs docker".
    ModuleCapability capability(const ModuleContext&) const override {
        return {name_, available_, available_ ? "ready" : "needs docker"};
    }

    // Mutable because handle is const, and atomic because handlers may run on a runtime thread
    // while the test thread reads the count.
    mutable std::atomic<int> calls{0};

private:
    // The name and the command strings are kept as views, so their text must outlive the module;
    // the tests pass string literals, which do.
    std::string_view name_;
    std::vector<std::string_view> commands_;
    bool available_;
};

// Waits on the blocking pool and, as real modules do, turns a failed join
// (also a cancelled one) into an error value instead of throwing.
class PoolModule final : public CommandModule {
public:
    // Shared by the test, the handler and the pool job. The job sets started and then blocks until
    // the test opens the latch; the handler fills in the other two flags once its wait is over.
    struct Gate {
        std::atomic<bool> started{false};
        std::latch open{1};
        std::atomic<bool> handler_returned{false};
        std::atomic<bool> saw_cancelled{false};
    };
    explicit PoolModule(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

    std::string_view name() const override { return "pool"; }
    std::span<const std::string_view> commands() const override { return kTable; }
    asio::awaitable<ModuleResult> handle(std::string, bj::value, std::shared_ptr<const ModuleContext>) const override {
        // The job takes its own shared_ptr instead of capturing this, because it can still be
        // blocked on the latch after the handler has been cancelled and has returned.
        auto job = [gate = gate_] {
            gate->started = true;
            gate->open.wait();
        };
        auto waiting = rt::spawn_blocking(std::move(job));
        auto joined = co_await std::move(waiting);
        // Both flags are set only if the cancelled wait resumes with an error value. If it threw
        // instead, these lines would be skipped and the test would find the flags false.
        gate_->saw_cancelled = !joined && joined.error().is_cancelled();
        gate_->handler_returned = true;
        if (!joined) co_return std::unexpected(ModuleError::failed(joined.error().message));
        co_return nullptr;
    }
    ModuleCapability capability(const ModuleContext&) const override { return {"pool", true, "ready"}; }

private:
    static constexpr std::string_view kTable[] = {"cmd:pool"};
    std::shared_ptr<Gate> gate_;
};

// Keeps the receipt of each command it runs.
class ReceiptModule final : public CommandModule {
public:
    std::string_view name() const override { return "receipts"; }
    std::span<const std::string_view> commands() const override { return kTable; }
    asio::awaitable<ModuleResult> handle(std::string, bj::value payload,
                                         std::shared_ptr<const ModuleContext> context) const override {
        std::lock_guard lock(mutex);
        // The receipt is copied out of the context, so it can still be asked about after the
        // command has ended. The payload must be a string, since as_string throws for any other
        // kind.
        receipts.emplace_back(std::string(payload.as_string()), context->reply);
        co_return nullptr;
    }
    ModuleCapability capability(const ModuleContext&) const override { return {"receipts", true, "ready"}; }

    // Guards receipts while handlers append. The test reads the vector without it, after block_on
    // has seen both commands through.
    mutable std::mutex mutex;
    mutable std::vector<std::pair<std::string, ReplyReceipt>> receipts;

private:
    static constexpr std::string_view kTable[] = {"cmd:receipt"};
};

// Members are built in the order they are declared and destroyed in reverse, so the runtime comes
// first and outlives the clock, the directory, the queue and the modules that work running on it
// may use.
class RouterTest : public testing::Test {
protected:
    // The constructor body runs after all member initialisers, so make_context can already rely on
    // runtime, dir and clock. Only the queue and the context need this later step.
    RouterTest() {
        auto [tx, rx] = make_outbound_queue();
        receiver.emplace(std::move(rx));
        context = make_context(std::move(tx));
    }

    // Takes the sender as a parameter so that a test can build a second context around a queue of
    // its own, such as one with a single slot. None of the files named here is created.
    std::shared_ptr<ModuleContext> make_context(OutboundSender tx) {
        auto c = std::make_shared<ModuleContext>();
        c->worker_id = "w-1";
        c->manifest_path = dir.path() / "manifest.json";
        c->runtime_dir = dir.path();
        c->gpu = gpu::make_gpu_backend_without_gpus();
        c->outbound = std::move(tx);
        c->reconnect = std::make_shared<rt::Notify>();
        c->executor = runtime->executor();
        // This is the address of a fixture member, so neither the context nor a task holding it
        // may be used after the fixture is gone.
        c->clock = &clock;
        c->proc_status_file = dir.path() / "status";
        return c;
    }

    // Runs one command and returns the one message it queued.
    WsMessage run(std::string command, std::optional<std::string> request_id, bj::value payload = nullptr) {
        // The command and its response are finished when block_on returns, so exactly one message
        // must be waiting. The context in use has to be the one whose queue receiver reads; a test
        // that replaces it must not call this helper.
        runtime->block_on(
            run_module_command(std::move(command), std::move(request_id), std::move(payload), modules, context));
        EXPECT_EQ(receiver->size(), 1u);
        auto message = runtime->block_on(receiver->recv());
        // An ASSERT cannot be used in a function that returns a value, so a missing message is
        // recorded as a failure and an empty one is returned in its place.
        EXPECT_TRUE(message);
        return message.value_or(WsMessage{});
    }

    std::unique_ptr<rt::Runtime> runtime = rt_test::make_runtime(2);
    rt::ManualClock clock;
    test::TempDir dir;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<ModuleContext> context;
    // "cmd:dup" is listed by second as well, to show that the earlier module wins, and
    // "cmd:host_status" is listed to show that a module cannot take it over from the router.
    std::shared_ptr<FakeModule> first = std::make_shared<FakeModule>(
        "first", std::vector<std::string_view>{"cmd:dup", "cmd:null", "cmd:fail", "cmd:bad", "cmd:host_status"});
    std::shared_ptr<FakeModule> second =
        std::make_shared<FakeModule>("second", std::vector<std::string_view>{"cmd:dup"});
    std::shared_ptr<FakeModule> off =
        std::make_shared<FakeModule>("off", std::vector<std::string_view>{"cmd:off"}, false);
    std::shared_ptr<const ModuleSet> modules =
        std::make_shared<const ModuleSet>(std::vector<std::shared_ptr<const CommandModule>>{first, second, off});
};

TEST_F(RouterTest, OneResponsePerCommandWithTheOutcome) {
    struct Case {
        const char* command;
        std::optional<std::string> request_id;
        const char* payload;
    };
    // Payloads are compared as compact text, so the order of the keys counts too. "CMD:DUP" shows
    // that commands are matched with case, and the row without a request id shows that the key
    // stays in the response as null.
    const Case cases[] = {
        {"cmd:dup", "r1", R"({"requestId":"r1","success":true,"data":{"from":"first","echo":{"k":1}}})"},
        {"cmd:null", std::nullopt, R"({"requestId":null,"success":true,"data":null})"},
        {"cmd:fail", "r3", R"({"requestId":"r3","success":false,"error":"disk on fire"})"},
        {"cmd:bad", "r4", R"({"requestId":"r4","success":false,"error":"bad payload: missing field `x`"})"},
        {"cmd:off", "r5", R"({"requestId":"r5","success":false,"error":"capability unavailable: off — needs docker"})"},
        {"cmd:nope", "r6", R"({"requestId":"r6","success":false,"error":"not implemented: cmd:nope"})"},
        {"CMD:DUP", "r7", R"({"requestId":"r7","success":false,"error":"not implemented: CMD:DUP"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const WsMessage m = run(c.command, c.request_id, bj::object{{"k", 1}});
        EXPECT_EQ(m.type, kCommandResponseType);
        // The id travels inside the payload as requestId; the message's own field stays unset.
        EXPECT_FALSE(m.request_id);
        EXPECT_EQ(json::to_compact(m.payload), c.payload);
    }
    // For second, 0 means that the duplicate went to first alone. For off, it means that the
    // refusal came from its capability, before handle was called.
    EXPECT_EQ(second->calls, 0);
    EXPECT_EQ(off->calls, 0);
}

TEST_F(RouterTest, HostStatusIsAnsweredByTheRouterEvenIfAModuleListsIt) {
    const WsMessage m = run("cmd:host_status", "hs");
    EXPECT_EQ(first->calls, 0);
    const auto& payload = m.payload.as_object();
    EXPECT_EQ(payload.at("requestId"), "hs");
    EXPECT_EQ(payload.at("success"), true);
    std::vector<std::string> keys;
    for (const auto& member : payload.at("data").as_object()) keys.emplace_back(member.key());
    // A vector comparison also pins the order in which the keys are written, not just which ones
    // are there.
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "buildInfo", "nvmlWriteSupported",
                                              "nvmlWriteBlocker", "manifest", "modules"}));
    const auto& entries = payload.at("data").at("modules").as_array();
    ASSERT_EQ(entries.size(), 3u);
    // Entries follow the order of the module set, so index 2 is off, the third module given to it.
    EXPECT_EQ(json::to_compact(entries[2]), R"({"name":"off","available":false,"detail":"needs docker"})");
}

TEST_F(RouterTest, ResponseThatCannotBeQueuedIsDroppedWithWarningAndReconnect) {
    // With a capacity of 1 the filler below takes the only slot, so the command's response finds
    // no room and has to wait.
    auto [tx, rx] = make_outbound_queue(1);
    context = make_context(tx);
    ASSERT_TRUE(tx.try_push(WsMessage{"worker:filler", std::nullopt, nullptr, 0}));

    test::LogCapture log;
    auto task = rt::spawn(runtime->executor(), run_module_command("cmd:null", "r", nullptr, modules, context));
    // The sleeper is the time limit of the waiting response. Advancing the clock before it is
    // registered would not count towards it, and the task would then wait on.
    ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(2s);
    ASSERT_TRUE(runtime->block_on(task.join()).has_value());
    const std::string logged = log.take();
    EXPECT_NE(logged.find(kTerminalEventDropped), std::string::npos) << logged;
    EXPECT_NE(logged.find("worker:command_response"), std::string::npos) << logged;
    // The one message left is the filler: the response was given up, not queued in its place.
    EXPECT_EQ(rx.size(), 1u);
    // The stored wake-up ends the session's wait at once.
    runtime->block_on(context->reconnect->notified());

    // A queue whose writer has gone fails at once, without the wait.
    { auto gone = std::move(rx); }
    // Nothing advances the clock here, so a send that waited for room would never return. Only an
    // immediate failure lets block_on finish.
    EXPECT_FALSE(runtime->block_on(send_terminal_event(*context, "worker:benchmark_complete", nullptr)));
    runtime->block_on(context->reconnect->notified());
}

TEST_F(RouterTest, AbortedCommandIsNotAnsweredEvenWhenItsHandlerReturnsAnError) {
    auto gate = std::make_shared<PoolModule::Gate>();
    modules = std::make_shared<const ModuleSet>(
        std::vector<std::shared_ptr<const CommandModule>>{std::make_shared<PoolModule>(gate)});
    auto task = rt::spawn(runtime->executor(), run_module_command("cmd:pool", "r", nullptr, modules, context));
    // The abort must hit a handler that is already waiting on its job. Without this wait the task
    // could be cancelled before the handler started, and its flags would prove nothing.
    ASSERT_TRUE(rt_test::eventually([&] { return gate->started.load(); }));
    task.abort();
    auto joined = runtime->block_on(task.join());
    // Opened before the ASSERT below, which would leave the test on failure with the pool thread
    // still blocked on the latch.
    gate->open.count_down();
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
    EXPECT_TRUE(gate->handler_returned);
    EXPECT_TRUE(gate->saw_cancelled);
    // The handler did return a ModuleError, which for a live command becomes a failure response;
    // after an abort nothing may be queued.
    EXPECT_EQ(receiver->size(), 0u);
}

// Each command's module learns when its own response, and no other, has been
// taken by the writer; the session's context carries no receipt.
TEST_F(RouterTest, EachCommandsReceiptSettlesWhenItsOwnResponseIsTaken) {
    auto receipts = std::make_shared<ReceiptModule>();
    modules = std::make_shared<const ModuleSet>(std::vector<std::shared_ptr<const CommandModule>>{receipts});
    for (const char* id : {"a", "b"})
        runtime->block_on(run_module_command("cmd:receipt", id, bj::string(id), modules, context));
    ASSERT_EQ(receipts->receipts.size(), 2u);
    // These references point into the vector and stay valid because no further command runs that
    // could make it grow.
    const ReplyReceipt& a = receipts->receipts[0].second;
    const ReplyReceipt& b = receipts->receipts[1].second;
    EXPECT_FALSE(a.taken());
    EXPECT_FALSE(b.taken());
    auto first = runtime->block_on(receiver->recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.at("requestId"), "a");
    EXPECT_TRUE(a.taken());
    EXPECT_FALSE(b.taken()) << "another command's response settled this one";
    // A waiter learns of it too.
    auto waiting = rt::spawn(runtime->executor(), b.wait_taken());
    ASSERT_TRUE(runtime->block_on(receiver->recv()));
    EXPECT_TRUE(runtime->block_on(waiting.join()).has_value());
    EXPECT_TRUE(b.taken());
    EXPECT_TRUE(context->reply.taken()) << "no response to wait for";
}

TEST(ModuleErrorTest, EachKindRendersItsTextAndOnlyTheFourthCarriesAClass) {
    const std::vector<std::pair<ModuleError, std::string>> cases = {
        {ModuleError::capability_unavailable("no disk"), "capability unavailable: no disk"},
        {ModuleError::bad_payload("missing field `x`"), "bad payload: missing field `x`"},
        {ModuleError::failed("disk on fire"), "disk on fire"},
        {ModuleError::failed_with_class("disk on fire", 7), "disk on fire"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.text(), text);
        // The two sides must agree in every row: a class is present exactly when the kind is
        // FailedWithClass.
        EXPECT_EQ(error.failure_class().has_value(), error.kind() == ModuleError::Kind::FailedWithClass) << text;
    }
    const ModuleError classed = ModuleError::failed_with_class("import failed", 0);
    EXPECT_EQ(classed.kind(), ModuleError::Kind::FailedWithClass);
    // Class 0 is a real class. It must come back as an optional holding 0 and not be mistaken for
    // no class at all.
    EXPECT_EQ(classed.failure_class(), std::uint8_t{0});
    // The class never reaches the controller.
    EXPECT_EQ(json::to_compact(command_response_json("r", std::unexpected(classed))),
              R"({"requestId":"r","success":false,"error":"import failed"})");
    const ModuleError guard = owns_no_command("m", "cmd:y", ModuleError::Kind::FailedWithClass);
    // FailedWithClass was asked for, but the guard has no class to give, so the error falls back
    // to plain Failed.
    EXPECT_EQ(guard.kind(), ModuleError::Kind::Failed);
    EXPECT_EQ(guard.text(), "m owns no command cmd:y");
}

TEST_F(RouterTest, SessionModuleSetHasTheSixteenModulesWithPlaceholdersRefusingTheirCommands) {
    // The staging capability resolves the model cache; without a manifest
    // that would be the host's default root.
    test::ScopedEnv env;
    env.set("CRVN_MANIFEST_PATH", context->manifest_path.string());
    env.set("CRVN_CACHE_HOST_PATH", (dir.path() / "cache").string());
    env.unset("HF_HOME");
    auto factories = modules::session_module_factories();
    // The product's LED state would probe the host's real I2C adapters from
    // the status refresh.
    test::use_offline_led(factories);
    modules = build_module_set(factories);
    // Fatal on a mismatch, because the loop below indexes the set by the positions of
    // kModuleOrder.
    ASSERT_EQ(modules->modules().size(), modules::kModuleOrder.size());
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < modules::kModuleOrder.size(); ++i) {
        const auto& module = *modules->modules()[i];
        EXPECT_EQ(module.name(), modules::kModuleOrder[i]);
        EXPECT_FALSE(module.commands().empty());
        // insert reports false for a command that is already in the set, so this fails when two
        // modules list the same one.
        for (auto command : module.commands()) EXPECT_TRUE(seen.insert(command).second) << command;
    }
    // Each insertion above was of a new command, so this is the total over all modules; adding or
    // removing a command changes it.
    EXPECT_EQ(seen.size(), 70u);

    const WsMessage led = run("cmd:host_led", "b");
    // The LED module is built: without root or a ledBinary it refuses with its own detail.
    EXPECT_EQ(led.payload.at("error").as_string(),
              "capability unavailable: led — unavailable: no native i2c RGB locate and no ledBinary configured");
    // The bench module is built: it runs only with a signing key to verify its harness by, so a
    // binary carrying one reads the payload, and one without refuses with the module's detail.
    const WsMessage bench = run("cmd:run_benchmark", "l");
    if (release::update_signing_public_key())
        EXPECT_TRUE(bench.payload.at("error").as_string().starts_with("bad payload: invalid type: null"))
            << bench.payload.at("error").as_string();
    else
        EXPECT_EQ(bench.payload.at("error").as_string(),
                  "capability unavailable: bench — unavailable: no CRVN_UPDATE_PUBKEY embedded — cannot verify the "
                  "bench binary");
    // Staging's launch reads its payload itself.
    const WsMessage launch = run("cmd:launch_recipe", "l");
    EXPECT_TRUE(launch.payload.at("error").as_string().starts_with("bad payload: invalid type: null"))
        << launch.payload.at("error").as_string();

    const WsMessage status = run("cmd:host_status", "s");
    const auto& entries = status.payload.at("data").at("modules").as_array();
    ASSERT_EQ(entries.size(), 16u);
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].at("name").as_string(), modules::kModuleOrder[i]);
    const auto staging = std::find(modules::kModuleOrder.begin(), modules::kModuleOrder.end(), "staging");
    ASSERT_NE(staging, modules::kModuleOrder.end());
    // The position in kModuleOrder serves as the index into the entries, which the loop above has
    // shown to be in the same order. The cache directory is named in the environment but never
    // created, hence this detail.
    EXPECT_EQ(entries[static_cast<std::size_t>(staging - modules::kModuleOrder.begin())].at("detail").as_string(),
              "primary cache dir missing: " + (dir.path() / "cache").string());

    const auto& bench_module = *modules->modules()[modules::kModuleOrder.size() - 1];
    ASSERT_EQ(bench_module.name(), "bench");
    // Calls the module directly, past the router, so that the module's own guard has to refuse a
    // command it does not list.
    auto guarded = runtime->block_on(bench_module.handle("cmd:host_browse", nullptr, context));
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().kind(), ModuleError::Kind::CapabilityUnavailable);
    EXPECT_EQ(guarded.error().cause(), "bench owns no command cmd:host_browse");
    // Built modules keep their tables themselves: none is left among the placeholders.
    for (const std::string_view built : {"bench", "gpu_reintegration", "model_import", "model_transfer", "registry"}) {
        // A built module must be gone from the placeholder side altogether: its table there is
        // empty and asking for a placeholder throws.
        EXPECT_TRUE(modules::module_command_table(built).empty()) << built;
        EXPECT_THROW(modules::make_placeholder_module(built), std::invalid_argument) << built;
    }
}

// Lists reply types and keeps what it was handed.
class ReplyModule final : public CommandModule {
public:
    ReplyModule(std::string_view name, std::vector<std::string_view> replies)
        : name_(name), replies_(std::move(replies)) {}

    std::string_view name() const override { return name_; }
    // With no commands listed, the module can be found through its reply types alone.
    std::span<const std::string_view> commands() const override { return {}; }
    asio::awaitable<ModuleResult> handle(std::string, bj::value, std::shared_ptr<const ModuleContext>) const override {
        co_return nullptr;
    }
    ModuleCapability capability(const ModuleContext&) const override { return {name_, true, "ready"}; }
    std::span<const std::string_view> replies() const override { return replies_; }
    void take_reply(std::string_view type, const bj::value& payload) const override {
        taken.push_back(std::string(type) + " " + json::to_compact(payload));
    }

    // One line per reply, the type and then the compact payload, as in "cmd:b_response 7". There
    // is no lock, since the test calls take_reply on its own thread.
    mutable std::vector<std::string> taken;

private:
    std::string_view name_;
    std::vector<std::string_view> replies_;
};

TEST(ModuleSetTest, AReplyTypeBelongsToTheFirstModuleListingItAndTheSessionSetGivesStagingItsTwo) {
    auto first = std::make_shared<const ReplyModule>("first", std::vector<std::string_view>{"cmd:a_response"});
    auto second = std::make_shared<const ReplyModule>(
        "second", std::vector<std::string_view>{"cmd:a_response", "cmd:b_response"});
    // "plain" comes first and lists "cmd:a_response" as a command, not as a reply type, so it must
    // not be chosen as the taker.
    const ModuleSet set(
        {std::make_shared<const FakeModule>("plain", std::vector<std::string_view>{"cmd:a_response"}), first, second});
    // The expected takers are compared by address. An unlisted type and an empty one both give
    // nullptr, so a caller has to check before using the result.
    const std::pair<std::string_view, const CommandModule*> cases[] = {
        {"cmd:a_response", first.get()}, {"cmd:b_response", second.get()}, {"cmd:c_response", nullptr}, {"", nullptr}};
    for (const auto& [type, taker] : cases) EXPECT_EQ(set.reply_taker(type), taker) << type;
    set.reply_taker("cmd:b_response")->take_reply("cmd:b_response", bj::value(7));
    EXPECT_EQ(second->taken, std::vector<std::string>{"cmd:b_response 7"});
    EXPECT_TRUE(first->taken.empty());

    auto session = build_module_set(modules::session_module_factories());
    for (const auto& module : session->modules()) {
        const auto listed = module->replies();
        // Copied into a vector because std::span has no equality operator.
        const std::vector<std::string_view> replies(listed.begin(), listed.end());
        if (module->name() == "staging")
            EXPECT_EQ(replies, (std::vector<std::string_view>{"cmd:eviction_advice_response",
                                                              "cmd:transfer_grant_refresh_response"}));
        else
            EXPECT_TRUE(replies.empty()) << module->name();
    }
}

}  // namespace
}  // namespace corvane
