/*
 * Checks the saved list of engine process groups from three sides: its text form, the decision
 * whether a listed group may be signalled, and the reaping of groups left by another supervisor.
 * The first two work on literal text and a made-up proc tree, while the ProcessReap tests start
 * real shells and pass their group ids through a state file on disk. A reap test needs a fixed
 * order: start the group, write the file that names it, then reap. The outcome is read from two
 * places afterwards, the child's exit status and the text left in the file.
 */
#include "modules/engines/process_state.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "modules/engines/container_registry.h"
#include "process_identity.h"
#include "process_runtime_support.h"

namespace corvane::engines {
namespace {

using test_support::read_text;
using test_support::write_text;

TEST(ProcessStateCodec, ReadsObjectsArraysAndOptionalKeys) {
    struct Case {
        std::string text;
        PersistedProcessState expected;
    };
    // The expected values are copies of one workload that differ in a single optional field, so a
    // decoder that drops or invents an optional value fails the equality check.
    const PersistedProcess w{"process-7", 7, "127.0.0.1", 8000, "vllm", "img", {0, 2}, std::nullopt};
    PersistedProcess no_gpus = w;
    no_gpus.gpu_ids.clear();
    PersistedProcess ticks = w;
    ticks.leader_start_ticks = 99;
    // Three accepted shapes: keyed objects, where the unknown key "extra" is skipped; a keyed
    // document with positional workloads; and a document that is positional throughout, with null
    // for the token. A workload array may stop after six values, which leaves the GPU ids empty
    // and the start ticks unset; with eight values the last one, 99, is the start ticks.
    const std::vector<Case> cases = {
        {R"({"supervisor_pid":1,"supervisor_instance_token":"1:2","workloads":[{"workload_id":"process-7","pgid":7,"host":"127.0.0.1","port":8000,"engine":"vllm","engine_image":"img","gpu_ids":[0,2],"extra":1}]})",
         {1, "1:2", {w}}},
        {R"({"supervisor_pid":1,"workloads":[["process-7",7,"127.0.0.1",8000,"vllm","img"]]})",
         {1, std::nullopt, {no_gpus}}},
        {R"([1,null,[["process-7",7,"127.0.0.1",8000,"vllm","img",[0,2],99]]])", {1, std::nullopt, {ticks}}},
    };
    for (const Case& c : cases) {
        auto decoded = decode_process_state(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error().to_string();
        EXPECT_EQ(*decoded, c.expected) << c.text;
        // Encoding what was decoded must lose nothing, including a token or start time that was
        // absent in the input.
        EXPECT_EQ(*decode_process_state(encode_process_state(*decoded)), *decoded);
    }
    // Each text breaks one rule: a pid given as a string, no workload list, a pgid of 3000000000
    // that exceeds the signed 32-bit maximum of 2147483647, a port of 70000 above 65535, empty
    // text and a cut-off object. None may be narrowed or defaulted into a valid state.
    for (
        const std::string bad :
        {R"({"supervisor_pid":"1","workloads":[]})", R"({"supervisor_pid":1})",
         R"({"supervisor_pid":1,"workloads":[{"workload_id":"a","pgid":3000000000,"host":"h","port":1,"engine":"e","engine_image":"i"}]})",
         R"({"supervisor_pid":1,"workloads":[{"workload_id":"a","pgid":1,"host":"h","port":70000,"engine":"e","engine_image":"i"}]})",
         "", "{"})
        EXPECT_FALSE(decode_process_state(bad).has_value()) << bad;
    // Compared as text, so the key order and the compact spacing are pinned as well as the values.
    EXPECT_EQ(
        encode_process_state({4242, "4242:1", {ticks}}),
        R"({"supervisor_pid":4242,"supervisor_instance_token":"4242:1","workloads":[{"workload_id":"process-7","pgid":7,"host":"127.0.0.1","port":8000,"engine":"vllm","engine_image":"img","gpu_ids":[0,2],"leader_start_ticks":99}]})");
    // The staged file sits beside the real one and carries the pid, so two processes staging the
    // same state do not write to one name.
    EXPECT_EQ(process_state_staged_path("/run/c/process-workloads.json", 4242), "/run/c/process-workloads.tmp-4242");
}

// A /proc of the test's own: "<pid>/stat" lines with a pgrp and start time,
// and "stat" with the boot time.
class FakeProc {
public:
    // The boot time of 1000 s is the base for all start times: a process started 100 s worth of
    // ticks after boot started at 1100 s.
    explicit FakeProc(const std::filesystem::path& root) : root_(root) {
        std::filesystem::create_directories(root_);
        write_text(root_ / "stat", "cpu 1 2 3\nbtime 1000\n");
    }
    // The command name contains a space, so a reader that merely splits at blanks would count the
    // later fields wrongly. The pgrp is field 5 and the start time field 22.
    void add(int pid, int pgrp, std::uint64_t start_ticks) {
        std::filesystem::create_directories(root_ / std::to_string(pid));
        write_text(root_ / std::to_string(pid) / "stat",
                   fmt::format("{} (eng ine) S 1 {} {} 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0\n", pid, pgrp, pgrp,
                               start_ticks));
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

TEST(ReapGroupCheck, SignalsOnlyTheRecordedEngineGroup) {
    test::TempDir dir;
    FakeProc proc(dir.path() / "proc");
    // Start times are in clock ticks, whose rate depends on the host; multiplying by it keeps the
    // times below at whole seconds everywhere.
    const long hz = ::sysconf(_SC_CLK_TCK);
    proc.add(500, 500, 100 * hz);  // leader started at 1100 s
    proc.add(501, 500, 120 * hz);
    proc.add(601, 600, 5 * hz);    // members whose leader 600 is gone
    proc.add(700, 700, 300 * hz);  // started at 1300 s
    const auto at = [](int seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
    struct Case {
        int pgid;
        std::optional<std::uint64_t> ticks;
        int mtime;
        bool signalled;
    };
    // A recorded start time decides alone: the first row passes with a file time of 0 and the
    // second fails with 9999. Only without one is the leader's wall-clock start compared with the
    // file time, so 700, started at 1000 + 300 = 1300 s, is accepted for a file of 1400 and
    // refused for one of 1200. Group 0 must be refused because kill() takes 0 to mean the caller's
    // own group.
    const std::vector<Case> cases = {
        {500, 100 * hz, 0, true},          // recorded start time matches
        {500, 100 * hz + 1, 9999, false},  // a reused id: another leader
        {600, 5 * hz, 0, true},            // members outlived the leader
        {800, std::nullopt, 9999, false},  // nobody in the group
        {700, std::nullopt, 1400, true},   // no key: leader older than the file
        {700, std::nullopt, 1200, false},  // no key: leader younger than the file
        {0, std::nullopt, 9999, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reap_group_is_recorded_engine_blocking(c.pgid, c.ticks, at(c.mtime), proc.root()), c.signalled)
            << c.pgid << " mtime " << c.mtime;
}

// Adds a state file and engines that survive SIGTERM to the shared process fixture. The child
// handles are kept so that a test can tell a living group, which has no exit status, from a killed
// one.
class ProcessReap : public test_support::ProcessRuntimeTest {
protected:
    // Creates the directory on each call, so a test can write the file at once; the file itself is
    // not created.
    std::filesystem::path state_file() {
        std::filesystem::create_directories(context->runtime_dir);
        return context->runtime_dir / "process-workloads.json";
    }
    // A group whose leader ignores SIGTERM, so only the later SIGKILL ends it.
    pid_t stubborn_group() {
        // An ignored signal stays ignored across exec, so the sleep started by the shell survives
        // SIGTERM too and the whole group lives on.
        auto spawned = test::run(spawn_engine_process(
            {.program = test_support::kBusybox, .args = {"sh", "-c", "trap '' TERM; while :; do sleep 1; done"}},
            test::test_runtime().executor()));
        EXPECT_TRUE(spawned.has_value());
        const pid_t pid = *spawned->pid;
        groups.push_back(pid);
        children.push_back(std::move(spawned->child));
        return pid;
    }
    // For tests that look only at the end result. A test that must look between the two signals
    // spawns the reap itself.
    std::expected<void, ProcessRuntimeError> reap() {
        return run_driven(process_workloads_reap(state_file(), supervision));
    }

    std::vector<ProcessChild> children;
};

TEST_F(ProcessReap, OwnFileIsLeftAlone) {
    const pid_t group = stubborn_group();
    // Both the pid and the token are this process's own. The listed group is alive, so a reap that
    // failed to recognise the file would have something to kill.
    const std::string own = encode_process_state({static_cast<std::uint32_t>(::getpid()),
                                                  supervisor_instance_token_current(),
                                                  {{"process-1", group, "127.0.0.1", 1, "e", "i", {}, std::nullopt}}});
    write_text(state_file(), own);
    ASSERT_TRUE(reap().has_value());
    EXPECT_EQ(read_text(state_file()), own);
    EXPECT_FALSE(children.back().try_exit().has_value());
}

TEST_F(ProcessReap, ForeignFileKillsListedGroupsAndTakesTheFileOver) {
    const pid_t group = stubborn_group();
    const auto ticks = process_start_ticks(group);
    // One workload has no usable group id, one is the live group with its true start time, and one
    // names a group expected not to exist. Only the first two list GPUs, and only those two are
    // expected in the container registry afterwards.
    write_text(state_file(),
               encode_process_state({1,
                                     "1:1",
                                     {{"process-0", 0, "127.0.0.1", 1, "e", "i", {5}, std::nullopt},
                                      {"process-g", group, "127.0.0.1", 2, "e", "i", {3}, ticks},
                                      {"process-n", 999999, "127.0.0.1", 3, "e", "i", {}, std::nullopt}}}));
    // Spawned rather than run to its end, so that the test can inspect the group during the pause
    // between the signals.
    auto task = rt::spawn(test::test_runtime().executor(), process_workloads_reap(state_file(), supervision));
    // SIGTERM went out; the pause runs on the manual clock, the group lives on.
    ASSERT_TRUE(test_support::wait_for([&] { return clock->sleepers() > 0 || task.is_finished(); }));
    EXPECT_FALSE(children.back().try_exit().has_value());
    // Advancing the manual clock by the kill delay ends the pause without real waiting.
    ASSERT_TRUE(test_support::drive(
        *clock, [&] { return task.is_finished(); }, kReapKillDelay));
    ASSERT_TRUE(test::run(task.join())->has_value());
    // A process ends some time after SIGKILL is sent, so its exit status is polled for. That it
    // was signalled rules out a shell that ended by itself.
    ASSERT_TRUE(test_support::wait_for([&] { return children.back().try_exit().has_value(); }));
    EXPECT_TRUE(children.back().try_exit()->signaled);
    // The file now belongs to this supervisor and lists nothing, so the killed group is not named
    // again.
    EXPECT_EQ(*decode_process_state(read_text(state_file())),
              (PersistedProcessState{static_cast<std::uint32_t>(::getpid()), supervisor_instance_token_current(), {}}));
    auto registry = container_registry_lock();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ((*registry)->at("process-g").gpu_indices, std::vector<std::uint32_t>{3});
    EXPECT_TRUE((*registry)->at("process-g").process_workload);
    EXPECT_TRUE((*registry)->at("process-g").end_time.has_value());
    EXPECT_TRUE((*registry)->contains("process-0"));
    EXPECT_FALSE((*registry)->contains("process-n"));
    EXPECT_FALSE(std::filesystem::exists(process_state_staged_path(state_file(), ::getpid())));
}

TEST_F(ProcessReap, GroupWhoseLeaderIsAnotherProcessIsSpared) {
    const pid_t group = stubborn_group();
    const auto ticks = process_start_ticks(group);
    // One tick off the true start time is enough to mark the group id as reused.
    write_text(state_file(),
               encode_process_state({1, "1:1", {{"process-g", group, "127.0.0.1", 2, "e", "i", {}, *ticks + 1}}}));
    ASSERT_TRUE(reap().has_value());
    EXPECT_FALSE(children.back().try_exit().has_value());
    // Without the key, a leader younger than the file is not the engine.
    write_text(state_file(),
               encode_process_state({1, "1:1", {{"process-g", group, "127.0.0.1", 2, "e", "i", {}, std::nullopt}}}));
    // A file just written would be newer than the leader, which would then pass for the engine.
    // Setting the file back to 1000 s after the epoch makes the leader the younger one.
    const timeval old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes(state_file().c_str(), old_times), 0);
    ASSERT_TRUE(reap().has_value());
    EXPECT_FALSE(children.back().try_exit().has_value());
}

TEST_F(ProcessReap, NoTokenOrNoFile) {
    ASSERT_TRUE(reap().has_value());
    EXPECT_FALSE(std::filesystem::exists(state_file()));
    // A file without a token is taken over like a foreign one; a missing file, by contrast, is a
    // success that creates nothing.
    write_text(state_file(), R"({"supervisor_pid":77,"workloads":[]})");
    ASSERT_TRUE(reap().has_value());
    EXPECT_EQ(decode_process_state(read_text(state_file()))->supervisor_instance_token,
              supervisor_instance_token_current());
}

TEST_F(ProcessReap, UntrustedOrBrokenFilesAreRefusedWithoutSignals) {
    const pid_t group = stubborn_group();
    // Names a living group without a start time, in a file newer than its leader. Refusing the
    // file is therefore what keeps the group alive.
    const std::string listing =
        encode_process_state({1, "1:1", {{"process-g", group, "127.0.0.1", 2, "e", "i", {}, std::nullopt}}});
    const auto path = state_file();
    const auto elsewhere = dir.path() / "elsewhere.json";
    // The link's target is a valid listing, so the refusal can only come from the link itself.
    write_text(elsewhere, listing);
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"link", [&] { std::filesystem::create_symlink(elsewhere, path); }, "read process state: "},
        {"directory", [&] { std::filesystem::create_directory(path); }, "read process state: "},
        {"group-writable",
         [&] {
             write_text(path, listing);
             ::chmod(path.c_str(), 0620);
         },
         "read process state: "},
        {"foreign owner",
         [&] {
             write_text(path, listing);
             (void)!::chown(path.c_str(), 12345, 12345);
         },
         "read process state: "},
        {"unparsable", [&] { write_text(path, "{not json"); }, "parse process state: "},
        {"wrong types", [&] { write_text(path, R"({"supervisor_pid":1,"workloads":{}})"); }, "parse process state: "},
    };
    for (const Case& c : cases) {
        // The previous case may have left a link or a directory here. Removing a link leaves its
        // target in place.
        std::filesystem::remove_all(path);
        c.make();
        // Without root the chown does not take effect, and the file would be an ordinary one owned
        // by the test.
        if (c.name == "foreign owner" && ::geteuid() != 0) continue;
        auto reaped = reap();
        ASSERT_FALSE(reaped.has_value()) << c.name;
        EXPECT_TRUE(reaped.error().text().starts_with(c.prefix)) << c.name << ": " << reaped.error().text();
        EXPECT_FALSE(children.back().try_exit().has_value()) << c.name;
    }
}

}  // namespace
}  // namespace corvane::engines
