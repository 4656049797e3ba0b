/*
 * Checks how engines run as plain child processes, from the environment and log buffer up to
 * launch, exit, stop and restart. The lower tests call the helpers directly or spawn busybox
 * shells; the launch tests run a whole runtime against a busybox web server or a script. Launches,
 * stops and exit watchers sleep on a manual clock, so a test has to keep advancing it until the
 * task or event it waits for is there. The registries and the session slot are shared by the whole
 * test binary, so the fixtures clear or release them around each test. Process groups and pid
 * files are noted as they appear, which lets teardown kill what a failed test leaves behind.
 */
#include "modules/engines/process_engine_runtime.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/reserved_port.h"
#include "fixtures/scoped_env.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/engine_process_env.h"
#include "modules/engines/engine_runtime_choice.h"
#include "modules/engines/engine_tables.h"
#include "modules/engines/process_state.h"
#include "process_identity.h"
#include "process_runtime_support.h"

namespace corvane::engines {
namespace {

using test_support::drive;
using test_support::kBusybox;
using test_support::read_pid;
using test_support::read_text;
using test_support::wait_for;

constexpr std::string_view kImage = "registry.local/engine@sha256:abc";

TEST(EngineProcessEnv, KeepsTheAllowListThenWorkloadPairsThenTheGpuList) {
    // The list mixes names that pass with near misses: CRVN_TOKEN, OTHER and the lower-case
    // cuda_lower and hf_x are left out of the result.
    const std::vector<EnvPair> worker = {{"PATH", "/usr/bin"},         {"CUDA_HOME", "/cuda"}, {"HF_HOME", "/hf"},
                                         {"CRVN_TOKEN", "secret"},     {"OTHER", "x"},         {"cuda_lower", "no"},
                                         {"NVIDIA_DRIVER", "d"},       {"HOME", "/root"},      {"hf_x", "no"},
                                         {"LD_LIBRARY_PATH", "/lib64"}};
    // An override keeps the place of the first entry with its name: HF_HOME changes to /models but
    // stays third. The workload's "7" loses to the GPU list argument, so CUDA_VISIBLE_DEVICES
    // comes out as "0,2" in the slot before ENGINE_OPT.
    const std::vector<EnvPair> workload = {
        {"CRVN_SECRET", "drop"}, {"HF_HOME", "/models"}, {"CUDA_VISIBLE_DEVICES", "7"}, {"ENGINE_OPT", "a=b"}};
    const std::vector<EnvPair> expected = {
        {"PATH", "/usr/bin"}, {"CUDA_HOME", "/cuda"},        {"HF_HOME", "/models"},          {"NVIDIA_DRIVER", "d"},
        {"HOME", "/root"},    {"LD_LIBRARY_PATH", "/lib64"}, {"CUDA_VISIBLE_DEVICES", "0,2"}, {"ENGINE_OPT", "a=b"}};
    EXPECT_EQ(engine_process_env(worker, workload, "0,2"), expected);
    // An empty GPU list hides every GPU instead of leaving the variable out.
    const auto empty = engine_process_env({}, {}, "");
    EXPECT_EQ(empty, (std::vector<EnvPair>{{"CUDA_VISIBLE_DEVICES", ""}}));
}

TEST(EngineProcessEnv, WorkerEntriesThatAreNotUtf8AreSkipped) {
    test::ScopedEnv env;
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The name itself would pass the filter, so
    // only the value can be the reason for the skip, and CUDA_GOOD shows that one bad entry does
    // not end the listing.
    env.set("CUDA_BAD", std::string("\xff\xfe", 2));
    env.set("CUDA_GOOD", "1");
    const auto worker = worker_environment();
    EXPECT_TRUE(std::ranges::none_of(worker, [](const EnvPair& p) { return p.first == "CUDA_BAD"; }));
    EXPECT_TRUE(std::ranges::any_of(worker, [](const EnvPair& p) { return p.first == "CUDA_GOOD"; }));
}

TEST(ProcessExitText, NamesCodesAndSignals) {
    EXPECT_EQ(process_exit_text({.code = 3}), "exit status: 3");
    EXPECT_EQ(process_exit_text({.signaled = true, .signal = 9}), "signal: 9 (SIGKILL)");
    EXPECT_EQ(process_exit_text({.signaled = true, .signal = 11, .core_dumped = true}),
              "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(EngineLogBuffer, KeepsTheNewestBytes) {
    EngineLogBuffer buffer;
    std::string written;
    // Writes 73 chunks of 4096 bytes and a last one of 992. The letter changes with each chunk, so
    // a tail cut at the wrong place would not compare equal.
    for (int i = 0; written.size() < 300000; ++i) {
        const std::string chunk(std::min<std::size_t>(4096, 300000 - written.size()), static_cast<char>('a' + i % 26));
        buffer.append(chunk);
        written += chunk;
    }
    EXPECT_EQ(buffer.bytes(), written.substr(written.size() - EngineLogBuffer::kCapacity));
    // A single chunk larger than the buffer must replace all earlier content and itself be cut to
    // its last kCapacity bytes.
    buffer.append(std::string(EngineLogBuffer::kCapacity + 5, 'z'));
    EXPECT_EQ(buffer.bytes(), std::string(EngineLogBuffer::kCapacity, 'z'));
}

class ProcessSpawn : public test_support::ProcessRuntimeTest {
protected:
    // Noting the pid as a group works because the child leads its own process group: teardown
    // signals the negative pid and so reaches the child's descendants too.
    SpawnedProcess spawn(ProcessSpawnSpec spec) {
        auto spawned = test::run(spawn_engine_process(std::move(spec), test::test_runtime().executor()));
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().text());
        groups.push_back(*spawned->pid);
        return std::move(*spawned);
    }
};

TEST_F(ProcessSpawn, ChildSeesExactlyTheFilteredEnvironmentInItsOwnGroup) {
    test::ScopedEnv env;
    // Removes inherited variables that would pass the filter, so that the expected list does not
    // depend on the machine. Each one is filtered alone with an empty GPU list;
    // CUDA_VISIBLE_DEVICES is in the result anyway, so a size above 1 means the variable got
    // through. PATH and HOME stay and are added to the expectation below.
    for (const auto& [name, value] : worker_environment())
        if (name != "PATH" && name != "HOME" &&
            engine_process_env(std::vector<EnvPair>{{name, value}}, {}, "").size() > 1)
            env.unset(name);
    env.set("CUDA_CACHE_PATH", "/cc");
    env.set("HF_HUB_OFFLINE", "1");
    env.set("CRVN_SECRET_TOKEN", "do-not-pass");
    env.set("SOME_OTHER", "x");
    const auto out = dir.path() / "out";
    // With sh -c the first word after the script becomes $0, so the output path reaches the shell
    // without being quoted into the script text. The shell writes its environment there and its
    // own pid to the same path with ".pid" added.
    ProcessSpawnSpec spec{
        .program = kBusybox,
        .args = {"sh", "-c", "env > \"$0\"; ps -o pid,pgid > /dev/null; echo $$ > \"$0.pid\"", out.string()},
        .gpu_list = "0,2"};
    // No worker list is passed in this form, so the CUDA_ and HF_ values expected below have to
    // come from this process's environment, which was set just above.
    spec.env = engine_process_env(std::vector<EnvPair>{{"ENGINE_X", "1"}}, spec.gpu_list);
    auto spawned = spawn(spec);
    const ProcessExit exit = spawned.child.wait_blocking();
    EXPECT_EQ(exit, ProcessExit{});
    std::vector<std::string> lines;
    std::stringstream text(read_text(out));
    for (std::string line; std::getline(text, line);)
        if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=")) lines.push_back(line);  // the shell's own
    std::ranges::sort(lines);
    std::vector<std::string> expected = {"CUDA_CACHE_PATH=/cc", "CUDA_VISIBLE_DEVICES=0,2", "ENGINE_X=1",
                                         "HF_HUB_OFFLINE=1"};
    if (const char* path = ::getenv("PATH")) expected.push_back(std::string("PATH=") + path);
    if (const char* home = ::getenv("HOME")) expected.push_back(std::string("HOME=") + home);
    if (const char* ld = ::getenv("LD_LIBRARY_PATH")) expected.push_back(std::string("LD_LIBRARY_PATH=") + ld);
    std::ranges::sort(expected);
    EXPECT_EQ(lines, expected);
    // The shell's own $$ equals the reported pid, so no helper process sits between the spawner
    // and the engine. Signals sent to that pid reach the engine itself.
    EXPECT_EQ(read_pid(dir.path() / "out.pid"), *spawned.pid);
}

TEST_F(ProcessSpawn, OutputTailKeepsTheLastBytesAndExitCodesAreReported) {
    // Prints 30000 times ten digits, 300000 bytes in all, which is more than the buffer holds, and
    // then exits with a code other than zero.
    const std::string body = "i=0; while [ $i -lt 30000 ]; do printf 0123456789; i=$((i+1)); done; exit 3";
    auto spawned = spawn({.program = kBusybox, .args = {"sh", "-c", body}});
    EXPECT_EQ(spawned.child.wait_blocking(), (ProcessExit{.code = 3}));
    // The child can be reaped while its last output is still in the pipes. The tail is complete
    // once both readers have ended, so comparing it earlier would be a race.
    ASSERT_TRUE(wait_for([&] { return spawned.log->readers_ended() == 2; }));
    const std::string tail = process_workload_log_tail(*spawned.log);
    ASSERT_EQ(tail.size(), EngineLogBuffer::kCapacity);
    std::string written;
    for (int i = 0; i < 30000; ++i) written += "0123456789";
    EXPECT_EQ(tail, written.substr(300000 - EngineLogBuffer::kCapacity));

    auto killed = spawn({.program = kBusybox, .args = {"sh", "-c", "kill -9 $$"}});
    const ProcessExit exit = killed.child.wait_blocking();
    EXPECT_EQ(process_exit_text(exit), "signal: 9 (SIGKILL)");
}

// The buffer as a ring: chunks of every size, across many wraps, leave the
// newest kCapacity bytes in order.
TEST(EngineLogBufferRing, KeepsTheNewestBytesAcrossWraps) {
    EngineLogBuffer buffer;
    std::string model;
    std::uint32_t seed = 7;
    // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same sizes and letters
    // on each run, so a failing chunk number can be reproduced.
    const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 400; ++i) {
        std::size_t n = next() % 4097;
        // Overrides the random size of 0 to 4096 at i = 97, 194, 291 and 388 with a chunk of the
        // full capacity or one or two bytes more, where an off-by-one in the wrap would show.
        if (i % 97 == 0) n = EngineLogBuffer::kCapacity + next() % 3;  // whole-buffer chunks
        // Comes after the line above and wins at i = 0, where both conditions hold, so the first
        // append is an empty chunk on an empty buffer.
        if (i % 89 == 0) n = 0;
        std::string chunk(n, '\0');
        for (char& c : chunk) c = static_cast<char>('a' + next() % 26);
        buffer.append(chunk);
        model += chunk;
        // The model is a plain string trimmed from the front, simple enough to serve as the
        // reference for the ring.
        if (model.size() > EngineLogBuffer::kCapacity) model.erase(0, model.size() - EngineLogBuffer::kCapacity);
        ASSERT_EQ(buffer.bytes(), model) << "after chunk " << i;
    }
}

TEST_F(ProcessSpawn, RefusedProgramIsASpawnFailure) {
    auto spawned = test::run(
        spawn_engine_process({.program = (dir.path() / "missing").string()}, test::test_runtime().executor()));
    // A program that cannot be started must come back as an error of the spawn call, not as a
    // child that starts and then exits with some code.
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error().kind(), ProcessRuntimeError::Kind::Spawn);
    EXPECT_EQ(spawned.error().text(), "spawn engine process: No such file or directory");
}

// Prepares launches that pass the image check: the digest variable holds kImage, and the engine
// registry and route table, which outlive a single test, start empty. Launches go through a driven
// clock, so a ready timeout of minutes costs little real time.
class ProcessLaunch : public test_support::ProcessRuntimeTest {
protected:
    void SetUp() override {
        test_support::ProcessRuntimeTest::SetUp();
        // A skip in the base SetUp returns from that function only, so without this check the rest
        // would run with no busybox on the machine.
        if (IsSkipped()) return;
        env.set(std::string(kEngineImageDigestVariable), std::string(kImage));
        if (auto r = engine_registry_lock()) (*r)->clear();
        if (auto t = engine_routes_write()) (*t)->clear();
    }

    // The env list carries two awkward entries on purpose: one without an equals sign and one
    // whose value contains a second one. The port is the reserved one, which the engine has to
    // bind itself.
    EngineLaunchRequest request(std::vector<std::string> args, std::vector<std::int64_t> gpus = {}) {
        return EngineLaunchRequest{.name = "recipe-test",
                                   .engine = "vllm",
                                   .engine_image = "vllm/vllm-openai:v0.8.5",
                                   .image = std::string(kImage),
                                   .gpu_ids = std::move(gpus),
                                   .env = {"ENGINE_A=1", "NOEQUALS", "ENGINE_B=x=y"},
                                   .args = std::move(args),
                                   .entrypoint = {},
                                   .bind = {},
                                   .health_path = "/health",
                                   .ready_timeout = std::chrono::seconds(600),
                                   .port = port};
    }

    EngineLaunchResult launch(const std::string& command, EngineLaunchRequest req) {
        // The runtime is a local that the launch coroutine may use until it ends. That holds
        // because run_driven joins the task before it returns.
        ProcessEngineRuntime runtime(command, supervision);
        return run_driven(runtime.launch(std::move(req), context));
    }

    std::filesystem::path state_file() const { return context->runtime_dir / "process-workloads.json"; }

    // Serves a file named health from a temp directory, so the request's /health path answers once
    // the server listens. The -f flag keeps httpd in the foreground; otherwise it would detach and
    // the spawned pid would end at once.
    EngineLaunchResult launch_httpd(std::vector<std::int64_t> gpus = {}) {
        std::filesystem::create_directories(dir.path() / "www");
        test_support::write_text(dir.path() / "www" / "health", "ok\n");
        auto result =
            launch("/bin/busybox httpd",
                   request({"-f", "-p", fmt::format("127.0.0.1:{}", port), "-h", (dir.path() / "www").string()},
                           std::move(gpus)));
        if (result) {
            // The id is "process-" followed by the pid, and that prefix has 8 characters:
            // "process-4321" gives 4321.
            groups.push_back(std::stoi(result->workload_id.substr(8)));
            engine_launch_record(request({}, {}), *result);
        }
        return result;
    }

    test::ScopedEnv env;
    // The engines (httpd children) bind it after their start.
    test::ReservedPort reserved;
    // Initialised from the reservation, so it has to stay declared after it.
    std::uint16_t port = reserved.port();
};

TEST_F(ProcessLaunch, ImageCheckAndCommandWordsComeFirst) {
    struct Case {
        std::optional<std::string> digest;
        std::string image;
        std::string command;
        std::string error;
    };
    // Each row passes the checks before the one it aims at. The last row has a matching image, so
    // the launch gets as far as the blank command. An unset digest and one of only blanks give the
    // same error.
    const std::vector<Case> cases = {
        {std::nullopt, std::string(kImage), "x", "CRVN_ENGINE_IMAGE_DIGEST is required for process runtime"},
        {" \t", std::string(kImage), "x", "CRVN_ENGINE_IMAGE_DIGEST is required for process runtime"},
        {std::string(kImage), "other:1", "x", fmt::format("engine mismatch: baked={}, requested=other:1", kImage)},
        {std::string(kImage), std::string(kImage), "  ", "process engine command is empty"},
    };
    for (const Case& c : cases) {
        env.apply(std::string(kEngineImageDigestVariable), c.digest);
        auto req = request({});
        req.image = c.image;
        auto result = launch(c.command, std::move(req));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.error);
    }
    // None of the refused launches may get as far as saving a workload.
    EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(ProcessLaunch, CreatorMakesTheProcessRuntimeAndChecksTheImage) {
    env.set("CRVN_ENGINE_RUNTIME", "process");
    env.set("CRVN_PROCESS_ENGINE_COMMAND", "/bin/busybox httpd");
    auto made = test::run(engine_runtime_create({.requested_image = std::string(kImage)}));
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ((*made)->name(), "process");
    // The baked digest is still kImage from SetUp, so the creator refuses another image before a
    // launch is tried. Its error is a plain string with the same wording as the launch error.
    auto refused = test::run(engine_runtime_create({.requested_image = std::string("other:2")}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("engine mismatch: baked={}, requested=other:2", kImage));
}

TEST_F(ProcessLaunch, ReadyHttpdIsSavedAndItsOwnExitIsReportedOnce) {
    auto launched = launch_httpd({0, 2});
    ASSERT_TRUE(launched.has_value()) << launched.error().text();
    const std::string id = launched->workload_id;
    const pid_t pid = std::stoi(id.substr(8));
    EXPECT_EQ(launched->host, "127.0.0.1");
    EXPECT_EQ(id, fmt::format("process-{}", pid));

    const std::string saved = read_text(state_file());
    const auto start = process_start_ticks(pid);
    ASSERT_TRUE(start.has_value());
    // Compared as exact text, so key order and number format are pinned along with the values. A
    // later process reading this file depends on that form.
    EXPECT_EQ(saved,
              fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[{{)"
                          R"("workload_id":"{}","pgid":{},"host":"127.0.0.1","port":{},"engine":"vllm",)"
                          R"("engine_image":"vllm/vllm-openai:v0.8.5","gpu_ids":[0,2],"leader_start_ticks":{}}}]}})",
                          ::getpid(), supervisor_instance_token_current(), id, pid, port, *start));
    // The token joins pid and start time: pid 42 started at tick 900 gives "42:900". A later
    // process that happens to get the same pid has other start ticks and so another token.
    EXPECT_EQ(supervisor_instance_token_current(), fmt::format("{}:{}", ::getpid(), *process_start_ticks(::getpid())));
    {
        // The block limits how long the guard is held. Kept to the end of the test, it would block
        // the later lookup and the exit handling, which mark the same record.
        auto registry = container_registry_lock();
        ASSERT_TRUE(registry.has_value());
        ASSERT_TRUE((*registry)->contains(id));
        EXPECT_EQ((*registry)->at(id).gpu_indices, (std::vector<std::uint32_t>{0, 2}));
        EXPECT_TRUE((*registry)->at(id).process_workload);
        EXPECT_FALSE((*registry)->at(id).end_time);
    }
    EXPECT_EQ((**engine_routes_read()).at(port).workload_id, id);
    EXPECT_EQ(engine_registry_snapshot().size(), 1u);
    auto census = test::run(process_workload_census());
    ASSERT_EQ(census.size(), 1u);
    EXPECT_TRUE(census[0].starts_with(fmt::format("/bin/busybox httpd -f -p 127.0.0.1:{} -h ", port))) << census[0];
    EXPECT_NE(census[0].find(" ENGINE_B=x=y"), std::string::npos);

    ::kill(pid, SIGKILL);
    // Waits for the event alone. The table checks below follow without another wait, so the route,
    // the engine record and the saved state must be cleaned up by the time the event is queued.
    ASSERT_TRUE(drive(*clock, [&] { return outbound->size() > 0; }));
    // A few more watcher periods: no second event.
    for (int i = 0; i < 8; ++i) clock->advance(kExitWatchPeriod);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "worker:container_event");
    EXPECT_EQ(events[0].payload,
              boost::json::parse(fmt::format(
                  R"({{"nodeId":"node-1","event":"died","containerId":"{}","containerName":"recipe-test"}})", id)));
    EXPECT_TRUE((**engine_routes_read()).empty());
    EXPECT_TRUE(engine_registry_snapshot().empty());
    // The container record outlives the process and gets an end time, whereas the route and the
    // engine record are removed.
    EXPECT_TRUE((**container_registry_lock()).at(id).end_time.has_value());
    EXPECT_EQ(*decode_process_state(read_text(state_file())),
              (PersistedProcessState{static_cast<std::uint32_t>(::getpid()), supervisor_instance_token_current(), {}}));
    EXPECT_TRUE(test::run(process_workload_census()).empty());
}

// The exit of an engine launched in one session is reported to the session
// connected when it ends: the launching session's queue is no longer read.
TEST_F(ProcessLaunch, ADeathAfterAReconnectIsReportedToTheCurrentSession) {
    // The slot is process-wide: a failed assertion must not leave a session
    // in it for the tests that follow.
    struct SessionSlotRelease {
        std::vector<std::shared_ptr<const ModuleContext>> sessions;
        // On a passing run the sessions have been ended in the body already, so
        // process_workloads_session_ended has to accept a session that no longer holds the slot.
        ~SessionSlotRelease() {
            for (const auto& session : sessions) process_workloads_session_ended(*session);
        }
    } slot_release{{context}};
    process_workloads_session_started(context);
    auto launched = launch_httpd();
    ASSERT_TRUE(launched.has_value()) << launched.error().text();
    const pid_t pid = std::stoi(launched->workload_id.substr(8));

    auto [sender, receiver] = make_outbound_queue(8);
    auto next_session = std::make_shared<ModuleContext>(*context);
    // The copy differs from the first session in its queue alone, so the queue that receives the
    // event tells which session was used.
    next_session->outbound = sender;
    slot_release.sessions.push_back(next_session);
    process_workloads_session_ended(*context);
    process_workloads_session_started(next_session);
    ::kill(pid, SIGKILL);
    // Stored instead of asserted at once, so that the session is ended before a failed assertion
    // leaves the test.
    const bool reported = drive(*clock, [&] { return receiver.size() > 0; });
    process_workloads_session_ended(*next_session);
    ASSERT_TRUE(reported);
    auto message = test::run(receiver.recv());
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload,
              boost::json::parse(fmt::format(
                  R"({{"nodeId":"node-1","event":"died","containerId":"{}","containerName":"recipe-test"}})",
                  launched->workload_id)));
    // This drains the launching session's queue: the death must not be reported there as well.
    EXPECT_TRUE(drain().empty());
}

// Waits until the child named by the pid file has ended, without reaping it.
void await_child_end(const std::filesystem::path& pid_path) {
    // The file can exist before the pid is in it; read_pid gives 0 then, so the wait is for a
    // positive number.
    ASSERT_TRUE(wait_for([&] { return read_pid(pid_path) > 0; }));
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(read_pid(pid_path)), &info, WEXITED | WNOWAIT);
}

TEST_F(ProcessLaunch, ExitBeforeReadyFailsWithTheStatusAndDropsTheWorkload) {
    struct Case {
        std::string body;
        std::string status;
        // Only an engine that left output has a failure of its own to judge.
        bool engine_output;
    };
    const std::vector<Case> cases = {{"exit 3", "exit status: 3", false},
                                     {"kill -9 $$", "signal: 9 (SIGKILL)", false},
                                     {"echo CUDA out of memory; exit 4", "exit status: 4", true}};
    int n = 0;
    for (const Case& c : cases) {
        const auto pid_path = pid_file(fmt::format("pid{}", n));
        const auto argv_path = dir.path() / fmt::format("argv{}", n);
        // Arguments in /proc/<pid>/cmdline each end with a NUL byte. Turning those into spaces
        // makes them comparable as text and explains the trailing space in the expected line.
        const std::string body = fmt::format("tr '\\0' ' ' < /proc/$$/cmdline > {}; echo $$ > {}; {}\n",
                                             argv_path.string(), pid_path.string(), c.body);
        const std::string path = script(fmt::format("exits{}.sh", n++), body);
        // The double space and the tab check that the command is split on runs of blanks without
        // producing empty words.
        ProcessEngineRuntime runtime(fmt::format("{}  sh\t{}", kBusybox, path), supervision);
        auto task = rt::spawn(test::test_runtime().executor(), runtime.launch(request({"one", "two"}, {1}), context));
        // The manual clock stands still until the child has ended, so the launch cannot reach its
        // ready timeout first and has to report the exit.
        await_child_end(pid_path);
        ASSERT_TRUE(drive(*clock, [&] { return task.is_finished(); }));
        auto result = test::run(task.join());
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_TRUE(
            result->error().text().starts_with(fmt::format("engine process exited ({}); logs (tail): ", c.status)))
            << result->error().text();
        EXPECT_EQ(result->error().carries_engine_output(), c.engine_output) << result->error().text();
        // Program, then the command's two other words, then the two args.
        EXPECT_EQ(read_text(argv_path), fmt::format("{} sh {} one two ", kBusybox, path));
        // A failed launch returns no id, so it is rebuilt from the pid the script wrote.
        const std::string id = fmt::format("process-{}", read_pid(pid_path));
        EXPECT_TRUE((**container_registry_lock()).at(id).end_time.has_value());
        EXPECT_TRUE(test::run(process_workload_census()).empty());
        EXPECT_TRUE(decode_process_state(read_text(state_file()))->workloads.empty());
        // Signal 0 still succeeds for a zombie, so a failure here shows that the child was also
        // waited for.
        EXPECT_FALSE(test_support::process_alive(read_pid(pid_path)));  // reaped
    }
}

TEST_F(ProcessLaunch, NeverReadyTimesOutAndEndsChildAndGrandchild) {
    const auto pid_path = pid_file("pid");
    const auto gc_path = pid_file("gc");
    // The subshell ignores SIGTERM and keeps doing so across exec, so the sleep survives a polite
    // stop of the group and needs SIGKILL. The main shell does not ignore it and just waits,
    // without ever opening the port.
    const std::string path = script(
        "silent.sh", fmt::format("(trap '' TERM; exec sleep 1000) & echo $! > {}; echo $$ > {}; echo started; wait\n",
                                 gc_path.string(), pid_path.string()));
    auto req = request({}, {});
    // Twelve seconds of manual time, which the driver covers in 48 steps of 250 ms.
    req.ready_timeout = std::chrono::seconds(12);
    auto result = launch(fmt::format("{} sh {}", kBusybox, path), std::move(req));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text().starts_with("engine health check timed out; logs (tail): "))
        << result.error().text();
    EXPECT_TRUE(result.error().carries_engine_output());
    EXPECT_FALSE(test_support::process_running(read_pid(pid_path)));
    // The grandchild is not a child of this process and is reaped elsewhere, at a time the test
    // does not control. It is therefore polled, and a zombie counts as ended.
    EXPECT_TRUE(wait_for([&] { return !test_support::process_running(read_pid(gc_path)); }));
    EXPECT_TRUE(test::run(process_workload_census()).empty());
    EXPECT_TRUE(decode_process_state(read_text(state_file()))->workloads.empty());
}

TEST_F(ProcessLaunch, StopAndStartFollowTheRecord) {
    // An unknown id: nothing happens, nothing is written.
    run_driven(process_workload_stop("process-1", true, supervision));
    EXPECT_FALSE(std::filesystem::exists(state_file()));
    auto unknown = run_driven(process_workload_start("process-1", supervision));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), "process workload not found");

    auto launched = launch_httpd();
    ASSERT_TRUE(launched.has_value()) << launched.error().text();
    const std::string id = launched->workload_id;
    const pid_t first = std::stoi(id.substr(8));

    // Starting a running workload spawns nothing.
    ASSERT_TRUE(run_driven(process_workload_start(id, supervision)).has_value());
    // The same group id as before means that the running engine was kept and not replaced.
    EXPECT_EQ(decode_process_state(read_text(state_file()))->workloads.at(0).pgid, first);

    run_driven(process_workload_stop(id, true, supervision));
    EXPECT_FALSE(test_support::process_alive(first));
    EXPECT_TRUE(decode_process_state(read_text(state_file()))->workloads.empty());
    EXPECT_TRUE((**engine_routes_read()).empty());
    EXPECT_TRUE(test::run(process_workload_census()).empty());

    ASSERT_TRUE(run_driven(process_workload_start(id, supervision)).has_value());
    const auto restarted = decode_process_state(read_text(state_file()))->workloads;
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].workload_id, id);
    // A restart keeps the workload id but gets a new process, so from here on the number in the id
    // is no longer the pid. Teardown is given the group from the saved state instead.
    EXPECT_NE(restarted[0].pgid, first);
    groups.push_back(restarted[0].pgid);
    EXPECT_TRUE(test_support::process_running(restarted[0].pgid));
    EXPECT_EQ(test::run(process_workload_census()).size(), 1u);
    // A requested stop is not a death, so neither it nor the restart may queue an event.
    EXPECT_TRUE(drain().empty());
}

TEST_F(ProcessLaunch, EngineIgnoringSigtermIsKilledAfterTheGraceWithItsGrandchild) {
    const auto gc_path = pid_file("gc");
    std::filesystem::create_directories(dir.path() / "www");
    test_support::write_text(dir.path() / "www" / "health", "ok\n");
    // The shell ignores SIGTERM and then becomes httpd through exec, which keeps both the pid and
    // the ignored signal. The result is a healthy server that only SIGKILL can end, next to a
    // grandchild that is just as stubborn.
    const std::string path = script(
        "stubborn.sh", fmt::format("(trap '' TERM; exec sleep 1000) & echo $! > {}; trap '' TERM; exec {} httpd -f -p "
                                   "127.0.0.1:{} -h {}\n",
                                   gc_path.string(), kBusybox, port, (dir.path() / "www").string()));
    auto launched = launch(fmt::format("{} sh {}", kBusybox, path), request({}));
    ASSERT_TRUE(launched.has_value()) << launched.error().text();
    const pid_t pid = std::stoi(launched->workload_id.substr(8));
    groups.push_back(pid);
    auto stopping =
        rt::spawn(test::test_runtime().executor(), process_workload_stop(launched->workload_id, false, supervision));
    // Short of the grace period the engine still runs.
    const auto began = clock->now();
    // Steps of 100 ms instead of the usual 250 ms keep the overshoot past 29 seconds small, so the
    // checks below still fall within the grace period.
    ASSERT_TRUE(drive(
        *clock, [&] { return clock->now() - began >= std::chrono::seconds(29); }, std::chrono::milliseconds(100)));
    EXPECT_FALSE(stopping.is_finished());
    EXPECT_TRUE(test_support::process_alive(pid));
    ASSERT_TRUE(drive(
        *clock, [&] { return stopping.is_finished(); }, std::chrono::milliseconds(100)));
    // The engine must be both killed and reaped when the stop returns, while the grandchild,
    // reached through the process group, may take a moment longer.
    EXPECT_FALSE(test_support::process_alive(pid));
    EXPECT_TRUE(wait_for([&] { return !test_support::process_running(read_pid(gc_path)); }));
}

}  // namespace
}  // namespace corvane::engines
