// Import registration, attach, conflicts, cancel and session end through the
// module, with a stand-in engine the test holds until it lets go; and the
// cancellation check and preflight job the real engine is handed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures/hub_builder.h"
#include "framework/activity.h"
#include "modules/cache/target_lock.h"
#include "modules/model_import/import_support.h"
#include "modules/model_import/import_task.h"
#include "modules/model_import/payload_builders.h"
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::model_import {
namespace {

using namespace test_support;
namespace asio = boost::asio;
namespace bj = boost::json;

using EngineResult = std::expected<ImportRunResult, ModelImportError>;

// An engine that starts, reports one phase, then waits until the test lets
// it go, or until its operation is cancelled when it honours cancels.
struct EngineStandIn {
    std::mutex mutex;
    int runs = 0;
    bool released = false;
    bool honours_cancel = true;
    bool throws = false;
    std::vector<std::shared_ptr<ImportOperation>> operations;
    std::vector<ImportModelFolderPayload> requests;
    rt::Notify changed;
    std::function<EngineResult(const ImportEngineInputs&)> result = [](const ImportEngineInputs& in) -> EngineResult {
        ImportRunResult out;
        out.operation_id = in.request.operation_id;
        out.published.push_back({"org/m", std::string(kRev), 100, ImportOutcome::Published});
        out.summary = "org/m published";
        return out;
    };

    int run_count() {
        std::lock_guard lock(mutex);
        return runs;
    }
    std::shared_ptr<ImportOperation> operation(std::size_t i) {
        std::lock_guard lock(mutex);
        return operations.at(i);
    }
    void hold() {
        std::lock_guard lock(mutex);
        released = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_waiters();
    }
    // Busy-waits on the test thread, off the runtime, until `runs` runs began.
    void await_runs(int count) {
        while (run_count() < count) std::this_thread::yield();
    }
};

asio::awaitable<EngineResult> held_engine(std::shared_ptr<EngineStandIn> s, ImportEngineInputs in) {
    // A task runs inline in the command that spawned it until it first
    // suspends; the rest of this engine, and the task after it, runs on a
    // turn of its own, so a hook that blocks it never blocks that command.
    auto own_turn = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(own_turn);
    {
        std::lock_guard lock(s->mutex);
        ++s->runs;
        s->operations.push_back(in.operation);
        s->requests.push_back(in.request);
    }
    s->changed.notify_waiters();
    activity_reporter_for_model(*in.context, in.request.operation_id, in.request.path).emit_phase("copying");
    auto let_go = s->changed.wait_until([s] {
        std::lock_guard lock(s->mutex);
        return s->released;
    });
    if (s->honours_cancel) {
        auto cancelled = in.operation->cancelled();
        auto first = co_await rt::race(std::move(let_go), std::move(cancelled));
        if (first.index() == 1) co_return std::unexpected(ModelImportError::cancelled());
    } else {
        co_await std::move(let_go);
    }
    if (s->throws) throw std::runtime_error("engine fault");
    co_return s->result(in);
}

std::string text_of(const ModuleResult& result) {
    return result ? json::to_compact(*result) : "error: " + result.error().text();
}

// The import selecting both units of the hub reply.
bj::object both_units_import(std::string_view operation_id = "op-1") {
    bj::object p = hub_import();
    p["operationId"] = operation_id;
    p["selectedUnitIds"] = bj::array{kId1, kId2};
    return p;
}

class ImportOperationsTest : public ImportModuleTest {
protected:
    ImportOperationsTest() {
        module = module_with(engine);
        auto [sender, receiver] = make_outbound_queue(256);
        context->outbound = sender;
        context->worker_id = "node-1";
        outbound.emplace(std::move(receiver));
    }

    static std::shared_ptr<const CommandModule> module_with(std::shared_ptr<EngineStandIn> stand_in) {
        ImportTaskHooks hooks;
        hooks.engine = [stand_in](ImportEngineInputs in) { return held_engine(stand_in, std::move(in)); };
        return make_model_import_module_with(std::move(hooks));
    }

    // A command running beside the test thread.
    rt::JoinHandle<ModuleResult> start(std::string_view command, bj::value payload) {
        return rt::spawn(test::test_runtime().executor(),
                         module->handle(std::string(command), std::move(payload), context));
    }

    static std::string finish(rt::JoinHandle<ModuleResult>& handle) {
        auto joined = test::run(handle.join());
        if (!joined) return "join failed: " + joined.error().message;
        return text_of(*joined);
    }

    // The cancel answers `stopped` false once nothing is registered under the
    // id; an ended import answers true at once, so this ends promptly.
    void await_unregistered(std::string_view operation_id) {
        const std::string absent = fmt::format(R"({{"operationId":"{}","stopped":false}})", operation_id);
        while (answer(kCmdCancel, bj::object{{"operationId", operation_id}}) != absent) std::this_thread::yield();
    }

    // The messages queued so far, as "type payload".
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (outbound->size() > 0) {
            auto message = test::run(outbound->recv());
            if (!message) break;
            out.push_back(message->type + " " + json::to_compact(message->payload));
        }
        return out;
    }

    std::shared_ptr<EngineStandIn> engine = std::make_shared<EngineStandIn>();
    std::optional<OutboundReceiver> outbound;
};

// The stand-in's result as the command's reply data, keys in reply order.
std::string published_reply(std::string_view operation_id) {
    return fmt::format(
        R"({{"operationId":"{}","status":"completed","published":[{{"hfRepo":"org/m","revision":"{}","sizeBytes":100,)"
        R"("outcome":"published"}}],"failed":[],"summary":"org/m published"}})",
        operation_id, kRev);
}

TEST_F(ImportOperationsTest, RepeatedImportAttachesAndOtherPlansAreRefused) {
    bj::object request = both_units_import();
    auto first = start(kCmdImport, request);
    engine->await_runs(1);
    auto operation = engine->operation(0);

    // The same request in the array form: equal once decoded.
    bj::array same{request["operationId"], request["path"],           request["mode"], nullptr, nullptr,
                   request["expected"],    request["selectedUnitIds"]};
    const long references = operation.use_count();
    auto second = start(kCmdImport, same);
    // Attached once it holds a reference to the running operation.
    while (operation.use_count() <= references) std::this_thread::yield();

    const std::string different = "error: model import operation op-1 is already running with a different plan";
    const std::vector<std::pair<std::string, std::function<void(bj::object&)>>> changes = {
        {"selection order",
         [](bj::object& p) {
             p["selectedUnitIds"] = bj::array{kId2, kId1};
         }},
        {"mode", [](bj::object& p) { p["mode"] = "link"; }},
        {"a unit deep in expected", [](bj::object& p) { unit_of(p, 1)["label"] = "Q8_0"; }},
    };
    for (const auto& [name, change] : changes) {
        bj::object changed = request;
        change(changed);
        EXPECT_EQ(answer(kCmdImport, changed), different) << name;
    }
    EXPECT_EQ(answer(kCmdImport, both_units_import("op-2")),
              "error: model import operation op-1 is already active on this node");

    engine->release();
    const std::string reply = published_reply("op-1");
    EXPECT_EQ(finish(first), reply);
    EXPECT_EQ(finish(second), reply);
    EXPECT_EQ(engine->run_count(), 1);
    EXPECT_EQ(engine->requests.at(0), *decode_import_payload(request));

    // Once it ended, the same id runs a new import.
    await_unregistered("op-1");
    EXPECT_EQ(answer(kCmdImport, request), reply);
    EXPECT_EQ(engine->run_count(), 2);
    EXPECT_NE(engine->operation(1), operation);
}

TEST_F(ImportOperationsTest, CancelRepliesAfterTheImportEnded) {
    EXPECT_EQ(answer(kCmdCancel, bj::object{{"operationId", "unknown"}}),
              R"({"operationId":"unknown","stopped":false})");

    struct Case {
        std::string name;
        bool honours_cancel;
        std::string import_reply;
    };
    const std::vector<Case> cases = {
        {"the engine sees the cancel", true, "error: Model folder import cancelled by the operator"},
        {"the engine was past its last checkpoint", false, published_reply("op-1")},
    };
    for (const auto& c : cases) {
        engine = std::make_shared<EngineStandIn>();
        engine->honours_cancel = c.honours_cancel;
        module = module_with(engine);
        auto import = start(kCmdImport, both_units_import());
        engine->await_runs(1);
        auto cancel = start(kCmdCancel, bj::object{{"operationId", "op-1"}});
        auto operation = engine->operation(0);
        while (!operation->is_cancelled()) std::this_thread::yield();
        if (!c.honours_cancel) {
            EXPECT_FALSE(cancel.is_finished()) << c.name;
            engine->release();
        }
        EXPECT_EQ(finish(cancel), R"({"operationId":"op-1","stopped":true})") << c.name;
        // The cancel answered only once the outcome was there, and the id is free.
        EXPECT_NE(operation->outcome(), nullptr) << c.name;
        EXPECT_EQ(answer(kCmdCancel, bj::object{{"operationId", "op-1"}}), R"({"operationId":"op-1","stopped":false})")
            << c.name;
        EXPECT_EQ(finish(import), c.import_reply) << c.name;
    }
}

TEST_F(ImportOperationsTest, SessionEndCancelsAndWaitsEvenWithoutAWaitingCommand) {
    auto import = start(kCmdImport, both_units_import());
    engine->await_runs(1);
    // The session ended the command; the import itself keeps running.
    import.abort();
    (void)test::run(import.join());
    auto operation = engine->operation(0);
    EXPECT_EQ(operation->outcome(), nullptr);

    test::run(module->on_session_end());
    ASSERT_NE(operation->outcome(), nullptr);
    ASSERT_FALSE(*operation->outcome());
    EXPECT_EQ(operation->outcome()->error().text(), kImportCancelled);
    EXPECT_EQ(answer(kCmdCancel, bj::object{{"operationId", "op-1"}}), R"({"operationId":"op-1","stopped":false})");

    // Nothing registered: the hook has nothing to wait for.
    test::run(module->on_session_end());
    // A later session's module starts empty.
    auto later_engine = std::make_shared<EngineStandIn>();
    later_engine->release();
    module = module_with(later_engine);
    EXPECT_EQ(answer(kCmdImport, both_units_import("op-2")), published_reply("op-2"));
}

TEST_F(ImportOperationsTest, ActivityEndsBeforeTheOutcomeIsHandedOut) {
    auto import = start(kCmdImport, both_units_import());
    engine->await_runs(1);
    engine->release();
    EXPECT_EQ(finish(import), published_reply("op-1"));
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with(R"(worker:activity {"nodeId":"node-1","operationId":"op-1","activity":{)"))
        << messages[0];
    EXPECT_EQ(messages[1], R"(worker:activity {"nodeId":"node-1","operationId":"op-1","activity":null})");
}

TEST_F(ImportOperationsTest, EngineErrorsReachTheCommandWithTheirClass) {
    struct Case {
        std::string name;
        std::function<EngineResult(const ImportEngineInputs&)> result;
        bool throws = false;
        ModuleError::Kind kind;
        std::optional<std::uint8_t> failure_class;
        std::string text;
    };
    const auto fails = [](ModelImportError e) {
        return [e](const ImportEngineInputs&) -> EngineResult { return std::unexpected(e); };
    };
    using K = ModuleError::Kind;
    const std::vector<Case> cases = {
        {"invalid", fails(ModelImportError::invalid("model import source no longer exists")), false, K::Failed,
         std::nullopt, "model import source no longer exists"},
        {"filesystem", fails(ModelImportError::filesystem("cannot create primary model hub: x")), false,
         K::FailedWithClass, 10, "cannot create primary model hub: x"},
        {"source changed", fails(ModelImportError::source_changed("changed")), false, K::FailedWithClass, 8, "changed"},
        {"job failed", fails(ModelImportError::job_failed(kPreflightJobFailed, rt::kBlockingJobFailed)), false,
         K::FailedWithClass, 0, "model import preflight task failed: panicked or was cancelled"},
        {"unavailable", fails(ModelImportError::unavailable("model target lock registry is unavailable")), false,
         K::FailedWithClass, 0, "model target lock registry is unavailable"},
        {"wrapped classed command error", fails(ModelImportError::command(ModuleError::failed_with_class("plan", 7))),
         false, K::FailedWithClass, 7, "plan"},
        {"wrapped plain command error",
         fails(ModelImportError::command(ModuleError::failed(std::string(kImportCancelled)))), false, K::Failed,
         std::nullopt, std::string(kImportCancelled)},
        // An engine that throws still answers every waiter and frees the registry.
        {"engine fault", nullptr, true, K::FailedWithClass, 0, "model import task failed: engine fault"},
    };
    for (const auto& c : cases) {
        engine = std::make_shared<EngineStandIn>();
        if (c.result) engine->result = c.result;
        engine->throws = c.throws;
        engine->release();
        module = module_with(engine);
        auto result = handle(kCmdImport, both_units_import());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_EQ(result.error().failure_class(), c.failure_class) << c.name;
        EXPECT_EQ(result.error().text(), c.text) << c.name;
        EXPECT_EQ(answer(kCmdCancel, bj::object{{"operationId", "op-1"}}), R"({"operationId":"op-1","stopped":false})")
            << c.name;
    }
}

// Stops the first task that reaches it until opened; opened at the latest
// when the test ends, so a failed check never leaves a task stuck.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int passed = 0;
    void pass() {
        std::unique_lock lock(mutex);
        if (passed++ == 0) cv.wait(lock, [this] { return open; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST_F(ImportOperationsTest, NextImportIsAcceptedAsSoonAsTheReplyArrives) {
    // The first task stops between handing out its outcome and leaving the
    // registry; a controller sends its next import the moment a reply
    // arrives, and that import must not be refused.
    auto gate = std::make_shared<Gate>();
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->let_go(); }
    } opener{gate};
    ImportTaskHooks hooks;
    hooks.engine = [stand_in = engine](ImportEngineInputs in) { return held_engine(stand_in, std::move(in)); };
    hooks.outcome_handed_out = [gate] { gate->pass(); };
    module = make_model_import_module_with(std::move(hooks));
    engine->release();
    EXPECT_EQ(answer(kCmdImport, both_units_import("op-1")), published_reply("op-1"));
    ASSERT_EQ(answer(kCmdImport, both_units_import("op-2")), published_reply("op-2"));

    // A new import under the first id runs while the first task is still
    // stopped; the old task's late removal must leave it registered.
    auto old = engine->operation(0);
    engine->hold();
    auto again = start(kCmdImport, both_units_import("op-1"));
    engine->await_runs(3);
    gate->let_go();
    // The old task has ended once only the stand-in and this test hold it.
    while (old.use_count() > 2) std::this_thread::yield();
    // Still registered: the cancel finds it and waits for its end.
    EXPECT_EQ(answer(kCmdCancel, bj::object{{"operationId", "op-1"}}), R"({"operationId":"op-1","stopped":true})");
    engine->release();
    EXPECT_EQ(finish(again), "error: Model folder import cancelled by the operator");
}

TEST_F(ImportOperationsTest, CancelOfAnImportWaitingForAStagingsLockRepliesAfterItsEnd) {
    // The real engine, held by the repository lock a staging holds.
    const auto repo = test::write_hub_repo(root / "src", "org/model", kRev, test::small_model_files());
    const bj::value expected = probe(repo.folder);
    bj::array ids;
    for (const auto& unit : expected.at("units").as_array()) ids.push_back(unit.at("id"));
    const bj::object request{{"operationId", "op-1"},
                             {"path", expected.at("canonicalPath")},
                             {"mode", "copy"},
                             {"expected", expected},
                             {"selectedUnitIds", ids}};
    auto lock = cache::model_target_lock_acquire({"org/model", false});
    ASSERT_TRUE(lock);
    auto staging = test::run((*lock)->lock());

    module = make_model_import_module_with(ImportTaskHooks{});
    auto import = start(kCmdImport, request);
    // Cancelled only once the import is queued for the lock, so it is the
    // wait that has to end on the cancel.
    while ((*lock)->waiters() == 0 && !import.is_finished()) std::this_thread::yield();

    EXPECT_EQ(answer(kCmdCancel, bj::object{{"operationId", "op-1"}}), R"({"operationId":"op-1","stopped":true})");
    EXPECT_EQ(answer(kCmdCancel, bj::object{{"operationId", "op-1"}}), R"({"operationId":"op-1","stopped":false})");
    EXPECT_EQ(finish(import), "error: Model folder import cancelled by the operator");
    EXPECT_FALSE(stdfs::exists(primary / "hub" / "models--org--model"));
    EXPECT_TRUE(staging.owns_lock());
}

TEST_F(ImportOperationsTest, PreflightJobUsesTheOperationsCancelCheck) {
    const auto repo = test::write_hub_repo(root / "src", "org/model", kRev, test::small_model_files());
    auto operation = std::make_shared<ImportOperation>();
    operation->operation_id = "op-1";
    auto check = import_cancel_check(operation);
    EXPECT_TRUE(check());

    auto fresh = test::run(run_import_preflight_job(repo.folder.string(), std::nullopt, operation));
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(json::to_compact(probe_response_json(fresh->response)), json::to_compact(probe(repo.folder)));
    EXPECT_EQ(fresh->plans.size(), 1u);

    operation->request_cancel();
    ASSERT_FALSE(check());
    EXPECT_EQ(check().error(), kImportCancelled);
    auto cancelled = test::run(run_import_preflight_job(repo.folder.string(), std::nullopt, operation));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ModelImportError::Kind::Command);
    EXPECT_EQ(cancelled.error().text(), kImportCancelled);
    EXPECT_EQ(cancelled.error().failure_class(), std::nullopt);

    auto failed = test::run(
        run_import_preflight_job((root / "absent").string(), std::nullopt, std::make_shared<ImportOperation>()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ModelImportError::Kind::Command);
    EXPECT_EQ(failed.error().text(), probe_error((root / "absent").string()));
}

}  // namespace
}  // namespace corvane::model_import
