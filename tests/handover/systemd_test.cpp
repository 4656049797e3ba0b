// The readiness check and the acknowledged MainPID transfer, against a fake
// systemctl first on PATH and a datagram socket standing in for systemd.
#include "handover/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fixtures/notify_socket.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace corvane::handover {
namespace {

using test::NotifySocket;
using test::write_text;

// Every test gets its own directory, environment and fake systemctl. The three paths are built
// from dir.path(), so dir has to stay declared ahead of them.
struct SystemdFixture : ::testing::Test {
    test::TempDir dir;
    test::ScopedEnv env;
    std::filesystem::path cgroup = dir.path() / "cgroup";
    std::filesystem::path fake_bin = dir.path() / "bin";
    std::filesystem::path argv_log = dir.path() / "argv";

    void SetUp() override {
        // The fake directory goes first so that its systemctl wins the lookup, while the rest of
        // PATH stays usable because one fake body runs sleep. An unset PATH falls back to
        // /usr/bin:/bin.
        env.set("PATH", fake_bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        // Both variables may be inherited when the tests themselves run under systemd. With them
        // cleared, each test starts as an unsupervised worker and opts in by setting
        // INVOCATION_ID.
        env.unset("INVOCATION_ID");
        env.unset("NOTIFY_SOCKET");
        write_text(cgroup, "0::/system.slice/corvane-worker.service\n");
        systemctl("echo all");
    }
    // A fake systemctl: logs its arguments, then runs `body`.
    void systemctl(const std::string& body) {
        // The redirection truncates the log, so it holds the last call only, and it is written
        // before the body runs. printf repeats its format for each argument: "show" and "--value"
        // are logged as "show --value " with a trailing space.
        write_text(fake_bin / "systemctl",
                   fmt::format("#!/bin/sh\nprintf '%s ' \"$@\" > '{}'\n{}\n", argv_log.string(), body));
        // The script is started as a program, so it needs the execute bit.
        std::filesystem::permissions(fake_bin / "systemctl", std::filesystem::perms::owner_all);
    }
    // The real bound is 10 s; only the hanging systemctl gets a short one.
    SystemdHandoverCheck check(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return systemd_handover_readiness(
            {.cgroup_path = cgroup, .systemctl = "systemctl", .systemctl_deadline = deadline});
    }
};

// The rows build on each other: each keeps the environment left by the one before and changes what
// the next answer depends on, so they cannot be reordered freely.
TEST_F(SystemdFixture, ReadinessRows) {
    using C = SystemdHandoverCheck;
    EXPECT_EQ(check(), (C{false, true, "worker is not supervised by systemd; MainPID transfer is not required"}));
    // Set but empty still counts as supervised.
    env.set("INVOCATION_ID", "");
    EXPECT_EQ(check(),
              (C{true, false, "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"}));
    env.set("NOTIFY_SOCKET", "");
    EXPECT_EQ(check(), (C{true, false, "systemd exposed an empty NOTIFY_SOCKET"}));
    env.set("NOTIFY_SOCKET", "\xff");
    EXPECT_EQ(check(), (C{true, false, "NOTIFY_SOCKET is not valid UTF-8"}));

    // A real socket stays bound from here on, so the failures that follow come from the cgroup
    // file or systemctl and not from connecting.
    NotifySocket manager(dir.path() / "notify.sock");
    env.set("NOTIFY_SOCKET", manager.path);
    write_text(cgroup, "1:name=systemd:/user.slice/session-1.scope\n");
    EXPECT_EQ(check(), (C{true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"}));
    // A missing cgroup file gives the same answer as one that names no service.
    std::filesystem::remove(cgroup);
    EXPECT_EQ(check(), (C{true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"}));
    // The first line ends in .scope and is passed over; the second supplies x.service, which must
    // then appear in the systemctl arguments and in the messages.
    write_text(cgroup, "1:name=systemd:/x.scope\n0::/system.slice/x.service\n");

    EXPECT_EQ(check(), (C{true, true, "systemd notification socket is available for acknowledged MainPID transfer"}));
    EXPECT_EQ(test::read_text(argv_log), "show --property=NotifyAccess --value x.service ");

    // Blanks and the newline around the value are trimmed before it is compared with "all".
    systemctl("printf '  all \\n'");
    EXPECT_TRUE(check().ready);
    systemctl("echo main");
    EXPECT_EQ(check(),
              (C{true, false, "systemd unit x.service has NotifyAccess=main; reinstall it with NotifyAccess=all"}));
    // When systemctl exits with a failure, its trimmed stderr becomes the reason.
    systemctl("echo '  no such unit  ' >&2; exit 1");
    EXPECT_EQ(check(), (C{true, false, "cannot inspect NotifyAccess for systemd unit x.service: no such unit"}));
    // exec makes sleep take over the shell's process, so no separate child is left running once
    // that process is ended.
    systemctl("exec sleep 30");
    EXPECT_EQ(check(std::chrono::milliseconds(300)),
              (C{true, false,
                 "cannot inspect NotifyAccess for systemd unit x.service: systemctl did not finish within 300ms"}));
    std::filesystem::remove(fake_bin / "systemctl");
    // PATH shrinks to the emptied directory; otherwise a real systemctl on the machine could be
    // found instead.
    env.set("PATH", fake_bin.string());
    const auto missing = check();
    EXPECT_FALSE(missing.ready);
    EXPECT_TRUE(missing.detail.starts_with("cannot inspect NotifyAccess for systemd unit x.service: systemctl: "))
        << missing.detail;

    env.set("PATH", fake_bin.string() + ":/usr/bin:/bin");
    systemctl("echo all");
    // No socket exists at this path. NotifyAccess passes again, so the failure shows that
    // readiness really tries to connect.
    env.set("NOTIFY_SOCKET", (dir.path() / "nobody.sock").string());
    const auto refused = check();
    EXPECT_FALSE(refused.ready);
    EXPECT_TRUE(refused.detail.starts_with("connect systemd notify socket: ")) << refused.detail;
}

TEST_F(SystemdFixture, TransferOnPathAndAbstractSockets) {
    env.set("INVOCATION_ID", "abc");
    // Abstract names do not live in the temporary directory, so the process id keeps concurrent
    // test runs apart.
    for (const std::string& address :
         {(dir.path() / "notify.sock").string(), fmt::format("@corvane-test-mainpid-{}", ::getpid())}) {
        SCOPED_TRACE(address);
        NotifySocket manager(address);
        // Closing the received descriptor is the acknowledgement, so the manager must be serving
        // before the transfer starts waiting for it.
        manager.serve_barriers(NotifySocket::Barrier::Close);
        env.set("NOTIFY_SOCKET", address);
        const auto sent = systemd_main_pid_handover(4242);
        ASSERT_TRUE(sent) << sent.error().to_string();
        // The order matters: the barrier follows the MAINPID message, so its acknowledgement also
        // covers that message.
        EXPECT_EQ(manager.datagrams(2),
                  (std::vector<std::string>{"MAINPID=4242\nSTATUS=Worker handover generation active", "BARRIER=1"}));
        EXPECT_EQ(manager.descriptors(), 1u);
    }
}

TEST_F(SystemdFixture, BarrierKeptOrAnsweredWithDataFails) {
    env.set("INVOCATION_ID", "abc");
    NotifySocket kept(dir.path() / "kept.sock");
    // The manager holds the descriptor open, so the transfer can end only by timing out; the 50 ms
    // passed below keeps that short.
    kept.serve_barriers(NotifySocket::Barrier::Keep);
    env.set("NOTIFY_SOCKET", kept.path);
    EXPECT_EQ(systemd_main_pid_handover(1, std::chrono::milliseconds(50)).error().to_string(),
              "systemd did not acknowledge the MainPID notification within 5s");

    NotifySocket writer(dir.path() / "write.sock");
    // Only end of file with no data counts as an acknowledgement, so a manager that writes into
    // the pipe makes the transfer fail.
    writer.serve_barriers(NotifySocket::Barrier::Write);
    env.set("NOTIFY_SOCKET", writer.path);
    EXPECT_EQ(systemd_main_pid_handover(1).error().to_string(), "systemd barrier pipe returned unexpected data");
}

TEST_F(SystemdFixture, UnsupervisedTransferTouchesNoSocket) {
    // A socket that ignores barriers would fail the transfer; without
    // INVOCATION_ID nothing is sent to it at all.
    NotifySocket stray(dir.path() / "stray.sock");
    env.set("NOTIFY_SOCKET", stray.path);
    EXPECT_TRUE(systemd_main_pid_handover(1));
    EXPECT_EQ(stray.received(), std::nullopt);

    env.set("INVOCATION_ID", "abc");
    env.unset("NOTIFY_SOCKET");
    EXPECT_EQ(systemd_main_pid_handover(1).error().to_string(),
              "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
    // 200 characters exceed the 108 bytes Linux allows for a socket address path, so the name is
    // rejected before any connect.
    env.set("NOTIFY_SOCKET", "@" + std::string(200, 'n'));
    EXPECT_TRUE(systemd_main_pid_handover(1).error().to_string().starts_with("parse abstract NOTIFY_SOCKET: "));
}

TEST(SystemdUnit, LastComponentEndingInService) {
    EXPECT_EQ(systemd_unit_from_cgroup("0::/system.slice/corvane-worker.service\n"), "corvane-worker.service");
    EXPECT_EQ(systemd_unit_from_cgroup("1:a:/x/y.scope\n2:b:/z/w.service"), "w.service");
    // A service higher up the path does not count: the last component here is b.scope.
    EXPECT_EQ(systemd_unit_from_cgroup("0::/a.service/b.scope\n"), std::nullopt);
    EXPECT_EQ(systemd_unit_from_cgroup(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::handover
