// The led module: its commands through the module interface, the capability
// rules, the status lists and the external LED program.
#include "modules/led/led_module.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures/fake_gpu_backend.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/wait.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/led/led_fixture.h"
#include "modules/led/report.h"
#include "rt/task.h"

namespace corvane::led {
namespace {

namespace bj = boost::json;
using corvane::test::i2c_sim::EneChip;

// These imitate the text of `/proc/<pid>/status`, where the four numbers after `Uid:` are the
// real, effective, saved and filesystem user ids. The capability cases switch between them to make
// native i2c locate available (uid 0) or unavailable (uid 1000).
constexpr std::string_view kRootStatus = "Name:\tw\nUid:\t0\t0\t0\t0\n";
constexpr std::string_view kUserStatus = "Name:\tw\nUid:\t1000\t1000\t1000\t1000\n";

// Throws on malformed text, so a typo in a test literal ends the test at once instead of reaching
// the module as an odd payload.
bj::value js(std::string_view text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON");
    return *v;
}

// The context takes its runtime choice as a plain function pointer, so a test can swap the answer
// between two calls without rebuilding the module.
std::string_view docker_runtime() { return "docker"; }
std::string_view process_runtime() { return "process"; }

// Each test starts as root in the docker runtime with a readable manifest that names no LED
// program. Tests change one of these inputs by rewriting a file or a context member, then call the
// module again.
class LedModuleTest : public testing::Test {
protected:
    LedModuleTest() {
        std::filesystem::create_directories(rig.manifest().parent_path());
        manifest(R"({"image":"i","dataRoot":"/d"})");
        status(kRootStatus);
        context->gpu = gpu;
        context->manifest_path = rig.manifest();
        context->proc_status_file = rig.dir.path() / "status";
        context->engine_runtime = &docker_runtime;
    }
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // new text is complete on disk before the next module call. The same holds for `status` and
    // `script`.
    void manifest(std::string_view text) { std::ofstream(rig.manifest(), std::ios::binary) << text; }
    void status(std::string_view text) { std::ofstream(rig.dir.path() / "status", std::ios::binary) << text; }
    // The stream is closed before the file is made executable and run; Linux refuses to exec a
    // file that is still open for writing.
    std::filesystem::path script(const std::string& name, const std::string& body) {
        const auto path = rig.dir.path() / name;
        std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // The path goes through the JSON writer so that quotes or backslashes in it are escaped and
    // the manifest stays parseable.
    void led_binary(const std::string& program) {
        manifest(R"({"image":"i","dataRoot":"/d","ledBinary":)" + json::to_compact(bj::value(program)) + "}");
    }
    // Folds both outcomes into one string, so a test can compare a whole reply or a whole error in
    // one line. It calls `handle` directly, which skips the capability check that `route_command`
    // makes.
    std::string answer(std::string_view command, std::string_view payload) {
        auto r = corvane::test::run(module->handle(std::string(command), js(payload), context));
        return r ? json::to_compact(*r) : "error: " + r.error().text();
    }
    // Puts a simulated controller at address 0x67 on the card's bus, with board ids that the
    // refresh test expects to find controllable. The chip is returned so that a test can hold on
    // to it.
    std::shared_ptr<EneChip> ene_card(const std::string& bdf, std::uint32_t bus) {
        auto chip = std::make_shared<EneChip>("", 1, 1);
        rig.adapter(rig.card(bdf, "0x1043", "0x889C"), bus).attach(0x67, chip);
        return chip;
    }

    // Members are initialised in declaration order, so `rig` must stay above `module`, whose
    // initialiser dereferences `rig.state`.
    led_test::LedRig rig;
    std::shared_ptr<corvane::test::FakeGpuBackend> gpu = std::make_shared<corvane::test::FakeGpuBackend>();
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    std::shared_ptr<const CommandModule> module = make_led_module(*rig.state);
};

TEST_F(LedModuleTest, TableAndCapabilityRules) {
    EXPECT_EQ(module->name(), "led");
    EXPECT_EQ(std::vector<std::string_view>(module->commands().begin(), module->commands().end()),
              (std::vector<std::string_view>{"cmd:host_led", "cmd:host_led_refresh"}));
    struct Case {
        std::string_view (*runtime)();
        std::string_view status;
        const char* manifest;
        bool available;
        const char* detail;
    };
    // The rows fix the order of precedence. The process runtime wins even over root and a
    // configured program; root gets native locate even with a broken manifest; an ordinary user
    // depends on `ledBinary`, where a blank value or an unreadable manifest counts as none.
    const Case cases[] = {
        {&process_runtime, kRootStatus, R"({"image":"i","dataRoot":"/d","ledBinary":"/x"})", false,
         "i2c controls unavailable in process runtime"},
        {&docker_runtime, kRootStatus, "{", true, "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)"},
        {&docker_runtime, kUserStatus, R"({"image":"i","dataRoot":"/d","ledBinary":"/x"})", true,
         "manifest ledBinary fallback (native i2c locate unavailable)"},
        {&docker_runtime, kUserStatus, R"({"image":"i","dataRoot":"/d","ledBinary":"  "})", false,
         "unavailable: no native i2c RGB locate and no ledBinary configured"},
        {&docker_runtime, kUserStatus, "{", false, "unavailable: no native i2c RGB locate and no ledBinary configured"},
    };
    // One module and one context serve all the rows, so this also shows that the capability
    // follows the current files and is not remembered from an earlier call.
    for (const auto& c : cases) {
        context->engine_runtime = c.runtime;
        status(c.status);
        manifest(c.manifest);
        const auto cap = module->capability(*context);
        EXPECT_EQ(cap.name, "led");
        EXPECT_EQ(cap.available, c.available) << c.detail;
        EXPECT_EQ(cap.detail, c.detail);
    }
    // The product's runtime choice comes from CRVN_ENGINE_RUNTIME.
    corvane::test::ScopedEnv env;
    // The value is upper case on purpose: it must still select the process runtime.
    env.set("CRVN_ENGINE_RUNTIME", "PROCESS");
    context->engine_runtime = &engine_runtime_kind;
    EXPECT_EQ(module->capability(*context).detail, "i2c controls unavailable in process runtime");
}

TEST_F(LedModuleTest, RefreshListsTheInventoryAgainstTheReport) {
    ene_card("0000:01:00.0", 1);
    // This card has an adapter but board ids the module doesn't know, so its diagnosis must differ
    // from that of a card without any adapter.
    rig.adapter(rig.card("0000:02:00.0", "0x1458", "0x1111"), 2);
    // A MIG instance sharing its bus address with GPU 0. It is diagnosed like the physical card
    // but must not be offered as a second controllable GPU.
    auto mig = led_test::gpu(3, "00000000:01:00.0", "A100", "MIG-x");
    mig.gpu_uuid_kind = "mig";
    // One inventory entry for each outcome: 0 works, 1 has an unusable bus id, 2 is an unknown
    // board with a blank name, 3 is the MIG instance, and 4 has an address for which the rig holds
    // no card.
    gpu->script_inventory(std::vector{led_test::gpu(0, "00000000:01:00.0"), led_test::gpu(1, "bad"),
                                      led_test::gpu(2, "00000000:02:00.0", " "), mig, led_test::gpu(4, "00000000:09:00.0")});
    auto reply = corvane::test::run(module->handle("cmd:host_led_refresh", nullptr, context));
    ASSERT_TRUE(reply);
    const auto& o = reply->as_object();
    // Index 3 is absent here although its diagnosis below is `controllable`, because it is the MIG
    // instance.
    EXPECT_EQ(json::to_compact(o.at("controllableGpus")), "[0]");
    EXPECT_EQ(json::to_compact(o.at("activeLocateGpus")), "[]");
    const auto& diag = o.at("gpuDiagnostics").as_array();
    ASSERT_EQ(diag.size(), 5u);
    EXPECT_EQ(diag[0].at("code").as_string(), "controllable");
    // Boost.JSON objects keep insertion order, so the first and last keys check the member order
    // of the reply. A scanned card starts with `pciBdf` and ends with `gpuIndex`, unlike the
    // entries below, which start with `gpuIndex`.
    EXPECT_EQ(diag[0].as_object().begin()->key(), "pciBdf");
    EXPECT_EQ((diag[0].as_object().end() - 1)->key(), "gpuIndex");
    EXPECT_EQ(json::to_compact(diag[1]),
              R"({"gpuIndex":1,"code":"no_pci_bus_id","detail":"GPU inventory has no usable PCI bus id"})");
    EXPECT_EQ(diag[2].at("code").as_string(), "board_not_catalogued");
    EXPECT_EQ(diag[3].at("gpuIndex").as_uint64(), 3u);
    EXPECT_EQ(diag[3].at("code").as_string(), "controllable");
    EXPECT_EQ(
        json::to_compact(diag[4]),
        R"({"gpuIndex":4,"pciBdf":"0000:09:00.0","code":"no_i2c_adapter","detail":"no GPU-owned i2c adapter was found in sysfs"})");
    // The refresh also filled the status cache.
    auto cached = module->status(*context);
    ASSERT_TRUE(cached);
    EXPECT_EQ(json::to_compact(cached->at("controllableGpus")), "[0]");

    // A failed inventory doesn't fail the refresh: the reply is a success with empty lists, even
    // though a working card is still attached.
    gpu->script_inventory(std::unexpected(std::string("NVML gone")));
    EXPECT_EQ(answer("cmd:host_led_refresh", "null"),
              R"({"controllableGpus":[],"activeLocateGpus":[],"gpuDiagnostics":[]})");
}

TEST_F(LedModuleTest, CancelledRefreshStillCachesItsOwnReport) {
    ene_card("0000:01:00.0", 1);
    gpu->script_inventory(std::vector{led_test::gpu(0, "00000000:01:00.0")});
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    // Holds the refresh inside its first adapter open, so the abort below surely lands in the
    // middle of the scan. The flags are atomic because the hook and the test body run on different
    // threads.
    rig.before_open = [&](std::uint32_t) {
        entered = true;
        (void)corvane::test::wait_until([&] { return release.load(); }, "the test releases the held open");
    };
    auto& runtime = corvane::test::test_runtime();
    auto task = rt::spawn(runtime.executor(), module->handle("cmd:host_led_refresh", nullptr, context));
    ASSERT_TRUE(corvane::test::wait_until([&] { return entered.load(); }, "the refresh opens an adapter"));
    // The order matters: the command's task has to be finished before the open is released. Only
    // then does a cached report prove that the scan carries on without the task that started it.
    task.abort();
    auto finished = task.finished();
    runtime.block_on(std::move(finished));
    release = true;
    ASSERT_TRUE(corvane::test::wait_until([&] { return rig.state->cached_report().has_value(); },
                                          "the cancelled refresh caches its report"));
    const auto report = *rig.state->cached_report();
    ASSERT_EQ(report.cards.size(), 1u);
    EXPECT_EQ(report.cards[0].status, LedStatus::Controllable);
}

TEST_F(LedModuleTest, HostStatusCarriesTheListsAndTheRouterHonoursTheCapability) {
    ene_card("0000:01:00.0", 1);
    gpu->script_inventory(std::vector{led_test::gpu(0, "00000000:01:00.0")});
    auto set = std::make_shared<const ModuleSet>(std::vector<std::shared_ptr<const CommandModule>>{module});
    // Goes through the router instead of the module, so the capability check and the merging of
    // module status into `cmd:host_status` are both exercised.
    auto route = [&](std::string command, std::string_view payload) {
        auto r = corvane::test::run(route_command(std::move(command), js(payload), set, context));
        return r ? json::to_compact(*r) : "error: " + r.error().text();
    };
    // The first status call has no report to show. It answers at once with `discoveryPending` and
    // starts the refresh that the wait below looks for.
    const std::string pending = route("cmd:host_status", "null");
    EXPECT_NE(
        pending.find(
            R"x({"name":"led","available":true,"detail":"native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)","activeLocateGpus":[],"discoveryPending":true})x"),
        std::string::npos)
        << pending;
    // Both conditions are needed: `refreshing()` may be false before any refresh has begun, and a
    // report may be cached before the refresh has ended.
    ASSERT_TRUE(corvane::test::wait_until(
        [&] { return !rig.state->refreshing() && rig.state->cached_report().has_value(); },
        "the background refresh ends with a cached report"));
    const std::string listed = route("cmd:host_status", "null");
    EXPECT_EQ(listed.find(R"("discoveryPending")"), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("controllableGpus":[0],"activeLocateGpus":[],"gpuDiagnostics":[{"pciBdf":"0000:01:00.0")"),
              std::string::npos)
        << listed;

    // Clearing a GPU that isn't being located is a success when it reaches the module, so this
    // error can only come from the capability check in front of it.
    context->engine_runtime = &process_runtime;
    EXPECT_TRUE(
        route("cmd:host_led", R"({"intent":"clear","gpuIndex":0})").starts_with("error: capability unavailable"));
}

TEST_F(LedModuleTest, ConcurrentStatusCallsStartOneBackgroundRefresh) {
    ene_card("0000:01:00.0", 1);
    gpu->script_inventory(std::vector{led_test::gpu(0, "00000000:01:00.0")});
    {
        // Held so that the refresh cannot finish while the calls arrive.
        auto session = rig.state->lock_session();
        // Each thread writes only its own preallocated element, so `replies` needs no lock, and it
        // is read only after all the threads are joined.
        std::vector<std::thread> callers;
        std::vector<std::string> replies(8);
        for (int i = 0; i < 8; ++i)
            callers.emplace_back([&, i] { replies[i] = json::to_compact(*module->status(*context)); });
        // The joins return while this test still holds the session lock. A status call that waited
        // for that lock would hang here.
        for (auto& t : callers) t.join();
        for (const auto& r : replies) EXPECT_EQ(r, R"({"activeLocateGpus":[],"discoveryPending":true})");
    }
    ASSERT_TRUE(corvane::test::wait_until(
        [&] { return !rig.state->refreshing() && rig.state->cached_report().has_value(); },
        "the background refresh ends with a cached report"));
    // With one card on one adapter, a single scan opens once. Eight calls that each started a scan
    // would give a higher count.
    EXPECT_EQ(rig.opens.load(), 1);
    EXPECT_EQ(json::to_compact(module->status(*context)->at("controllableGpus")), "[0]");
}

TEST_F(LedModuleTest, SessionsThroughTheModule) {
    ene_card("0000:01:00.0", 1);
    gpu->script_inventory(std::vector{led_test::gpu(0, "00000000:01:00.0"), led_test::gpu(1, "bad")});
    // An `intent` takes precedence over `args`: the payload is handled as a session and no LED
    // program is needed. The reply is cut at 40 characters, just before the closing quote of
    // `locate`, so the members after the intent are not compared.
    EXPECT_EQ(answer("cmd:host_led", R"({"intent":"locate","gpuIndex":0,"args":["x"]})").substr(0, 40),
              R"({"ok":true,"gpuIndex":0,"intent":"locate)");
    // Depends on the locate started above still being active; the steps of this test must stay in
    // order. The clear that follows ends it, which lets the batch further down apply an effect to
    // the same GPU.
    EXPECT_EQ(answer("cmd:host_led", R"({"intent":"effect","gpuIndex":0,"effect":"off"})"),
              "error: GPU 0 is being located; clear locate before applying an effect");
    EXPECT_EQ(answer("cmd:host_led", R"({"intent":"clear","gpuIndex":0})"),
              R"({"ok":true,"gpuIndex":0,"intent":"clear"})");
    // Index 1 is in the inventory but has no usable address, so it gets its own error. Index 5
    // isn't in the inventory at all, which counts as a bad payload.
    EXPECT_EQ(answer("cmd:host_led", R"({"intent":"effect","gpuIndex":1,"effect":"off"})"),
              "error: GPU 1 has no usable PCI bus id");
    EXPECT_EQ(answer("cmd:host_led", R"({"intent":"effect","gpuIndex":5,"effect":"off"})"),
              "error: bad payload: unknown GPU index 5");
    EXPECT_EQ(answer("cmd:host_led", R"({"gpuIndex":0})"),
              R"(error: bad payload: intent must be "locate", "clear" or "effect", got None)");
    // Both members are missing here, and the index is the one reported, so it is checked before
    // the intent.
    EXPECT_EQ(answer("cmd:host_led", R"({})"), "error: bad payload: missing or invalid gpuIndex");
    EXPECT_EQ(
        answer("cmd:host_led", R"({"intent":"effect_batch","gpuIndices":[0],"effect":"off","color":"x"})"),
        R"({"ok":true,"intent":"effect_batch","effect":"off","results":[{"gpuIndex":0,"ok":true,"applied":true,"durable":true}],"durable":true})");
    // Unlike the refresh, a session can't go on without an inventory, so the backend's own message
    // is returned as the error.
    gpu->script_inventory(std::unexpected(std::string("NVML gone")));
    EXPECT_EQ(answer("cmd:host_led", R"({"intent":"locate","gpuIndex":0})"), "error: NVML gone");
    EXPECT_EQ(gpu->calls_off_pool(), 0u);
}

TEST_F(LedModuleTest, AbortedCommandLetsItsSessionRunToTheEnd) {
    auto chip = ene_card("0000:01:00.0", 1);
    gpu->script_inventory(std::vector{led_test::gpu(0, "00000000:01:00.0")});
    auto& runtime = corvane::test::test_runtime();
    // Optional, so that the handle can be declared outside the block that holds the session lock
    // and filled inside it.
    std::optional<rt::JoinHandle<ModuleResult>> task;
    {
        // While this is held the session can't touch the card, so the abort arrives after the
        // target is chosen and before the effect is applied.
        auto session = rig.state->lock_session();
        task.emplace(rt::spawn(
            runtime.executor(),
            module->handle("cmd:host_led", js(R"({"intent":"effect","gpuIndex":0,"effect":"off"})"), context)));
        // Wait until the session job holds a selected target and waits for the lock.
        const bool selected = corvane::test::wait_until([&] { return gpu->calls("gpu_inventory") != 0; },
                                                        "the session selects its target");
        // Aborts before the assertion, so that a failed wait doesn't leave the command running
        // after the test returns.
        task->abort();
        ASSERT_TRUE(selected);
    }
    ASSERT_TRUE(corvane::test::wait_until([&] { return std::filesystem::exists(rig.state_file()); },
                                          "the aborted session saves its effect"));
    // The session lock is free again only once the session has ended.
    auto ended = rig.state->lock_session();
    // The table is keyed by GPU index. Taking the session lock first makes sure the entry is read
    // after the session's last step.
    EXPECT_TRUE(rig.state->lock_tables()->last_applied.contains(0));
}

TEST_F(LedModuleTest, LedProgramRunsWithItsArgumentsAndReportsItsEnd) {
    // A payload with `args` and no intent runs the configured program. The octal escape `\377`
    // writes the byte 0xFF, which isn't valid UTF-8 and comes back as the replacement character,
    // EF BF BD. A non-zero exit is still a reply, with `ok` false, not an error.
    const auto prog = script("led.sh", R"(printf 'out:%s|%s' "$1" "$2"; printf 'err\377' >&2; exit 3)");
    led_binary(prog.string());
    EXPECT_EQ(answer("cmd:host_led", R"({"args":["color=ff0000","zone_1",7]})"),
              "{\"ok\":false,\"code\":3,\"stdout\":\"out:color=ff0000|zone_1\",\"stderr\":\"err\xEF\xBF\xBD\"}");
    // `cat` returns only at the end of its input, so this script would hang if the program were
    // given a standard input that stays open.
    const auto ok = script("ok.sh", R"(echo "n=$#"; cat)");
    led_binary(ok.string());
    // `args` that is a string and not an array gives the program no arguments: it is neither split
    // at the space nor refused.
    EXPECT_EQ(answer("cmd:host_led", R"({"args":"a b"})"), R"({"ok":true,"code":0,"stdout":"n=0\n","stderr":""})");
    EXPECT_EQ(answer("cmd:host_led", R"({"args":[")" + std::string(64, 'a') + R"("]})"),
              R"({"ok":true,"code":0,"stdout":"n=1\n","stderr":""})");
    // 64 characters is the longest argument accepted, as shown above; 65 is refused, and so are an
    // empty one, a space and a semicolon.
    for (const auto& bad : {std::string("a b"), std::string(""), std::string(65, 'a'), std::string("x;y")})
        EXPECT_EQ(answer("cmd:host_led", R"({"args":[)" + json::to_compact(bj::value(bad)) + "]}"),
                  "error: bad payload: led argument contains characters that are not allowed")
            << bad;

    // A program that dies from a signal has no exit code, so `code` is null and `ok` is false.
    const auto killed = script("kill.sh", "kill -9 $$");
    led_binary(killed.string());
    EXPECT_EQ(answer("cmd:host_led", R"({"args":[]})"), R"({"ok":false,"code":null,"stdout":"","stderr":""})");

    led_binary((rig.dir.path() / "missing").string());
    EXPECT_EQ(answer("cmd:host_led", R"({"args":[]})"),
              "error: failed to exec led binary: No such file or directory (os error 2)");
    led_binary("   ");
    EXPECT_EQ(answer("cmd:host_led", R"({"args":[]})"),
              "error: capability unavailable: no ledBinary configured in the manifest");
    // The capability check treats an unreadable manifest as having no program, but running the
    // command reports the read failure itself.
    manifest("{");
    EXPECT_TRUE(answer("cmd:host_led", R"({"args":[]})").starts_with("error: cannot read manifest: "));
}

TEST_F(LedModuleTest, HungProgramLeavesOtherCommandsAnsweredAndIsKilledOnAbort) {
    const auto pid_file = rig.dir.path() / "pid";
    // `exec` replaces the shell without changing its pid, so the number written to the file is
    // that of the sleeping program.
    const auto hang = script("hang.sh", "echo $$ > " + pid_file.string() + "; exec sleep 1000");
    led_binary(hang.string());
    auto& runtime = corvane::test::test_runtime();
    auto task = rt::spawn(runtime.executor(), module->handle("cmd:host_led", js(R"({"args":[]})"), context));
    std::string pid_text;
    // The file is reopened on every try, because it can exist for a moment before the pid has been
    // written to it.
    ASSERT_TRUE(corvane::test::wait_until(
        [&] {
            std::ifstream in(pid_file);
            std::getline(in, pid_text);
            return !pid_text.empty();
        },
        "the LED program writes its pid"));
    const pid_t pid = std::stoi(pid_text);
    // The runtime still answers while the program runs.
    EXPECT_EQ(answer("cmd:host_led", R"({"intent":"clear","gpuIndex":4})"),
              R"({"ok":true,"gpuIndex":4,"intent":"clear","note":"no active locate"})");
    task.abort();
    // Killed and reaped: the pid stops naming a process (not even a zombie).
    ASSERT_TRUE(corvane::test::wait_until([&] { return ::kill(pid, 0) != 0; }, "the LED program is killed and reaped"));
    // `kill` can also fail with EPERM, when the pid exists but belongs to another user; ESRCH is
    // what shows that no such process is left.
    EXPECT_EQ(errno, ESRCH);
}

// Whether `pid` has ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The LED program is bounded like every other helper: 64 KiB kept of each
// stream, a deadline after which its whole process group is killed, and no
// background child left holding its output open.
class LedProgramBoundsTest : public LedModuleTest {
protected:
    // The manual clock lets a test pass the deadline without waiting in real time. The context
    // holds only its address and the base class outlives it, so a started command should have
    // ended before the test returns.
    LedProgramBoundsTest() { context->clock = &clock; }
    rt::JoinHandle<ModuleResult> start(const std::string& body) {
        led_binary(script("led.sh", body).string());
        return rt::spawn(corvane::test::test_runtime().executor(),
                         module->handle("cmd:host_led", js(R"({"args":[]})"), context));
    }
    // Checks that the task is finished before joining it, so a command that never ends gives a
    // failed test and not a blocked one. The join result wraps the module's result, hence the two
    // levels of dereference.
    std::string finish(rt::JoinHandle<ModuleResult>& task) {
        EXPECT_TRUE(corvane::test::wait_until([&] { return task.is_finished(); }, "the LED command ends"));
        if (!task.is_finished()) return "still running";
        auto joined = corvane::test::test_runtime().block_on(task.join());
        if (!joined) return "join failed";
        return *joined ? json::to_compact(**joined) : "error: " + joined->error().text();
    }
    pid_t read_pid(const std::filesystem::path& file) {
        std::string text;
        (void)corvane::test::wait_until(
            [&] {
                std::ifstream in(file);
                std::getline(in, text);
                return !text.empty();
            },
            "the LED program writes " + file.filename().string());
        return text.empty() ? -1 : std::stoi(text);
    }

    rt::ManualClock clock;
};

TEST_F(LedProgramBoundsTest, ASleepingProgramIsKilledWithItsGroupAtTheDeadline) {
    const auto pids = rig.dir.path() / "pids";
    // The background pid is written first, so once the program's own pid is readable the other
    // file has been written too. A non-interactive shell leaves its background child in its own
    // process group, which is what the group kill relies on.
    auto task = start("sleep 1000 & echo $! > " + pids.string() + ".bg; echo $$ > " + pids.string() +
                      "; exec sleep 1000");
    const pid_t program = read_pid(pids);
    const pid_t background = read_pid(pids.string() + ".bg");
    ASSERT_GT(program, 0);
    ASSERT_GT(background, 0);
    // Advancing the clock before the command sleeps on it would make the deadline count from the
    // later time. The 59 and 1 seconds would then no longer add up to it.
    ASSERT_TRUE(corvane::test::wait_until([&] { return clock.sleepers() != 0; }, "the deadline is set"));
    clock.advance(std::chrono::seconds(59));
    EXPECT_FALSE(task.is_finished());
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(finish(task), "error: led binary timed out after 60s");
    EXPECT_TRUE(corvane::test::wait_until([&] { return ::kill(program, 0) != 0; }, "the program is reaped"));
    // The background process isn't a direct child of the worker, so it may linger as a zombie
    // until another process reaps it. `ended` accepts that, while the program itself must be
    // reaped.
    EXPECT_TRUE(corvane::test::wait_until([&] { return ended(background); }, "its background child is killed"));
}

TEST_F(LedProgramBoundsTest, OutputPastTheCapIsCountedAndDropped) {
    // Output has to be read past the cap, or the full pipe would block the program and it would
    // never exit with 0. The expected counts are 10485760 - 65536 = 10420224 bytes dropped from
    // stdout and 70000 - 65536 = 4464 from stderr.
    auto task = start("head -c 10485760 /dev/zero | tr '\\0' 'x'; head -c 70000 /dev/zero | tr '\\0' 'e' >&2");
    const std::string reply = finish(task);
    const std::string kept(64 * 1024, 'x');
    EXPECT_EQ(reply, R"({"ok":true,"code":0,"stdout":")" + kept + R"(","stderr":")" + std::string(64 * 1024, 'e') +
                         R"(","stdoutDroppedBytes":)" + std::to_string(10485760 - 65536) +
                         R"(,"stderrDroppedBytes":)" + std::to_string(70000 - 65536) + "}")
        << reply.substr(0, 200);
}

TEST_F(LedProgramBoundsTest, ABackgroundChildHoldingStdoutDoesNotHoldTheCommand) {
    const auto bg = rig.dir.path() / "bg";
    // The sleeper inherits stdout and would keep it open for 1000 seconds. The clock is never
    // advanced here, so the reply has to come from the program's exit and not from the deadline.
    auto task = start("sleep 1000 & echo $! > " + bg.string() + "; echo done");
    const pid_t background = read_pid(bg);
    EXPECT_EQ(finish(task), R"({"ok":true,"code":0,"stdout":"done\n","stderr":""})");
    EXPECT_TRUE(corvane::test::wait_until([&] { return ended(background); }, "the background child is killed"));
}

}  // namespace
}  // namespace corvane::led
