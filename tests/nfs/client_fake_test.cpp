// The connection driver against the in-process fake server: credentials,
// source ports, bounds on the injected clock, malformed and hostile replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "fixtures/fake_nfs.h"
#include "fixtures/runtime.h"
#include "modules/cache/origin/nfs/client.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::cache::origin::nfs {
namespace {

using test::FakeCall;
using test::FakeNfs;
using test::FakeReply;
using namespace std::chrono_literals;

// Always sets the portmapper's port, but the MOUNT and NFS ports only when `via_portmapper` is
// false. Left empty, they make the client ask with GETPORT, which adds two calls to what the
// server records. The options keep a pointer to `clock`, so it must outlive the mount made from
// them.
MountOptions options_for(const FakeNfs& server, rt::Clock& clock, bool via_portmapper = false) {
    MountOptions o;
    o.server = "127.0.0.1";
    o.export_path = "/export";
    o.credential.uid = 1234;
    o.credential.gid = 4321;
    o.portmap_port = server.portmap_port();
    if (!via_portmapper) {
        o.mount_port = server.mount_port();
        o.nfs_port = server.nfs_port();
    }
    o.clock = &clock;
    return o;
}

// Blocks the calling thread until the mount succeeds or fails. Tests that must move the clock
// during a mount spawn Mount::connect instead, since nobody could advance it while this waits.
Result<Mount> connect(MountOptions o) { return test::run(Mount::connect(std::move(o))); }

// Polls in real time, not on the injected clock, for at least ten seconds before it gives up.
// Tests use it to let the client reach a wait before they advance the clock. It returns void
// because ASSERT_TRUE needs that, and a failure leaves only this helper, not the calling test.
template <class F>
void wait_until(F condition) {
    for (int i = 0; i < 10000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(condition());
}

// The authsys_parms body as RFC 5531 lays it out, built by hand.
std::vector<std::uint8_t> expected_credential(std::uint32_t uid, std::uint32_t gid) {
    // XDR pads the name's 14 bytes with two zeros to 16, a multiple of four. Integers are
    // big-endian, so uid 1234 (0x04D2) becomes 0, 0, 0x04, 0xD2. The body has 4 + 4 + 16 + 4 + 4 +
    // 4 = 36 bytes.
    return {0x63,
            0x72,
            0x76,
            0x6E,  // stamp "crvn"
            0,
            0,
            0,
            14,
            'c',
            'o',
            'r',
            'v',
            'a',
            'n',
            'e',
            '-',
            'w',
            'o',
            'r',
            'k',
            'e',
            'r',
            0,
            0,  // machine
            std::uint8_t(uid >> 24),
            std::uint8_t(uid >> 16),
            std::uint8_t(uid >> 8),
            std::uint8_t(uid),
            std::uint8_t(gid >> 24),
            std::uint8_t(gid >> 16),
            std::uint8_t(gid >> 8),
            std::uint8_t(gid),
            0,
            0,
            0,
            0};  // no supplementary gids
}

// Goes through a whole session, from portmapper to unmount, so that calls to all three programs
// are recorded and can be checked alike for credential, verifier and source port.
TEST(NfsClientFake, EveryProgramCarriesTheCredentialFromAReservedPort) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(NfsProc::Lookup, [](const FakeCall&) {
        // The handle {1, 2} differs from the root handle, so getting it back shows that the result
        // came from this reply.
        return FakeReply::results(encode_lookup_res(LookupOk{FileHandle{{1, 2}}, std::nullopt}));
    });
    auto mount = connect(options_for(server, clock, /*via_portmapper=*/true));
    ASSERT_TRUE(mount) << mount.error().text;
    EXPECT_EQ(mount->root(), FakeNfs::root_handle());
    EXPECT_EQ(mount->nfs_port(), server.nfs_port());
    auto found = test::run(mount->lookup(mount->root(), "models"));
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(found->object, (FileHandle{{1, 2}}));
    test::run(mount->unmount());

    auto calls = server.calls();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (const auto& c : calls) {
        seen.emplace_back(c.prog, c.proc);
        EXPECT_EQ(c.cred_flavor, kAuthUnix);
        EXPECT_EQ(c.cred_body, expected_credential(1234, 4321));
        EXPECT_EQ(c.verf_flavor, kAuthNone);
        // The upper bound 1023 is the last reserved port. The lower bound keeps the client off the
        // well-known service ports below 512.
        EXPECT_GE(c.source_port, 512);
        EXPECT_LE(c.source_port, 1023);
    }
    // The full order matters: two GETPORT calls, then MNT, then LOOKUP (procedure 3), then UMNT.
    // UMNT follows without a further GETPORT, so the port found while mounting is used again.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want{{kPortmapProgram, kPortmapProcGetport},
                                                              {kPortmapProgram, kPortmapProcGetport},
                                                              {kMountProgram, kMountProcMnt},
                                                              {kNfsProgram, 3},
                                                              {kMountProgram, kMountProcUmnt}};
    EXPECT_EQ(seen, want);
}

// The client must not fall back to an ephemeral port by itself. The first attempt fails, and only
// options that ask for an unprivileged port connect.
TEST(NfsClientFake, ResetReservedPortsFailTheFirstAttemptAndEphemeralPortsConnect) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.refuse_reserved_ports(true);
    auto first = connect(options_for(server, clock, true));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, Error::Kind::Transport);
    // The mount goes through the portmapper, so that is the first connection to be reset, and the
    // text has to say at which step it failed.
    EXPECT_NE(first.error().text.find("portmapper"), std::string::npos) << first.error().text;
    EXPECT_GE(server.refused_connections(), 1u);

    auto o = options_for(server, clock, true);
    o.privileged_source_port = false;
    auto second = connect(o);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_GE(second->nfs_source_port(), 1024);
    // The list covers both attempts on the same server, so this also shows that no call of the
    // refused attempt was recorded.
    for (const auto& c : server.calls()) EXPECT_GE(c.source_port, 1024);
}

// Both GETPORT and MNT stay unanswered, and the flag decides which of them the client is stuck on.
// The limit of 8 seconds has to hold in either case.
TEST(NfsClientFake, SilentServerFailsTheMountAfterEightInjectedSeconds) {
    for (bool via_portmapper : {true, false}) {
        rt::ManualClock clock;
        FakeNfs server(clock);
        server.on(kPortmapProgram, kPortmapProcGetport, [](const FakeCall&) { return FakeReply::silence(); });
        server.on(kMountProgram, kMountProcMnt, [](const FakeCall&) { return FakeReply::silence(); });
        // Spawned, not run in place, because this thread has to move the clock while the mount
        // waits.
        auto task =
            rt::spawn(test::test_runtime().executor(), Mount::connect(options_for(server, clock, via_portmapper)));
        // Waits until the call has arrived and one sleeper is registered. Advancing earlier could
        // move the time before the client has set its deadline, which would then lie 7 or 8
        // seconds too late.
        wait_until([&] { return server.calls().size() == 1 && clock.sleepers() == 1; });
        // 7 seconds must not end the mount, and the next one, making 8, must. Together the two
        // steps fix the bound from both sides.
        clock.advance(7s);
        EXPECT_FALSE(task.is_finished());
        clock.advance(1s);
        auto joined = test::run(task.join());
        ASSERT_TRUE(joined);
        // Two layers are checked: `joined` tells whether the task ran to its end, `*joined` is the
        // mount's own result.
        ASSERT_FALSE(*joined);
        EXPECT_EQ(joined->error().kind, Error::Kind::TimedOut);
        EXPECT_EQ(joined->error().text, "no answer after 8s");
    }
}

// After a timeout the reply could still arrive and be taken for a later one, so the connection is
// given up, not reused.
TEST(NfsClientFake, CallBoundTwentySecondsThenTheConnectionIsBroken) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(NfsProc::Getattr, [](const FakeCall&) { return FakeReply::silence(); });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount) << mount.error().text;
    auto task = rt::spawn(test::test_runtime().executor(), mount->getattr(mount->root()));
    // The two calls are MNT and GETATTR. The one sleeper is the bound on the GETATTR, since a
    // silent reply adds no sleeper of the server's own.
    wait_until([&] { return server.calls().size() == 2 && clock.sleepers() == 1; });
    clock.advance(19s);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1s);
    auto joined = test::run(task.join());
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().kind, Error::Kind::TimedOut);
    EXPECT_EQ(joined->error().text, "no answer after 20s");
    auto next = test::run(mount->fsinfo(mount->root()));
    ASSERT_FALSE(next);
    // The later call fails at once with Transport, not TimedOut, with no further advance of the
    // clock. The count below stays at 2, so nothing was sent for it.
    EXPECT_EQ(next.error().kind, Error::Kind::Transport);
    EXPECT_EQ(server.calls().size(), 2u);
}

// Unmounting has a shorter bound than other calls, 2 seconds against 20, so that a dead server
// does not hold up the end of a mount.
TEST(NfsClientFake, UnmountGivesUpAfterTwoInjectedSecondsAndClosesTheConnection) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on(kMountProgram, kMountProcUmnt, [](const FakeCall&) { return FakeReply::silence(); });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount) << mount.error().text;
    auto task = rt::spawn(test::test_runtime().executor(), mount->unmount());
    // Again two calls, here MNT and the unanswered UMNT.
    wait_until([&] { return server.calls().size() == 2 && clock.sleepers() == 1; });
    EXPECT_EQ(server.calls().back().proc, kMountProcUmnt);
    EXPECT_EQ(decode_mnt_args(server.calls().back().args), "/export");
    clock.advance(2s);
    // The task has to end normally although UMNT got no answer. Only the following GETATTR shows
    // that the connection is closed.
    ASSERT_TRUE(test::run(task.join()));
    auto after = test::run(mount->getattr(mount->root()));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, Error::Kind::Transport);
}

// 19 seconds stay one short of the 20-second bound, so the reply must win.
TEST(NfsClientFake, DelayedReplyWithinTheBoundArrives) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(NfsProc::Getattr, [](const FakeCall&) {
        Fattr3 a;
        a.size = 77;
        // The delay runs on the injected clock as well, so a single advance releases the reply
        // without any real waiting.
        return FakeReply::results(encode_getattr_res(a)).after(19s);
    });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount) << mount.error().text;
    auto task = rt::spawn(test::test_runtime().executor(), mount->getattr(mount->root()));
    wait_until([&] { return clock.sleepers() == 2; });  // the call bound and the server's delay
    clock.advance(19s);
    auto joined = test::run(task.join());
    // The message expression checks the same layers before it reads the error, because error() may
    // only be called on a result that holds one.
    ASSERT_TRUE(joined && *joined) << (joined && !*joined ? (*joined).error().text : "");
    EXPECT_EQ((*joined)->size, 77u);
}

// The size must be judged from the record mark alone, before memory is reserved or the body
// awaited. The limit depends on the call, so the test takes one large and one small reply.
TEST(NfsClientFake, RecordAnnouncingTwoGibibytesIsATransportError) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(NfsProc::Readdirplus, [](const FakeCall& c) {
        // In a record mark the top bit means "last fragment" and the other 31 bits give the
        // length, so four 0xFF bytes announce 2147483647 bytes. Only the matching xid follows; a
        // client that waited for the rest would hang, as the clock stands still.
        return FakeReply::raw({0xFF, 0xFF, 0xFF, 0xFF, std::uint8_t(c.xid >> 24), std::uint8_t(c.xid >> 16),
                               std::uint8_t(c.xid >> 8), std::uint8_t(c.xid)});
    });
    server.on_nfs(NfsProc::Getattr, [](const FakeCall& c) {
        // 64 KiB of results plus one byte: over what a GETATTR can return.
        return FakeReply::raw(encode_success_reply(c.xid, std::vector<std::uint8_t>(65536 + 1)));
    });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount) << mount.error().text;
    auto page = test::run(mount->readdirplus(mount->root(), 0, CookieVerf{}, 65536, 524288));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, Error::Kind::Transport);
    // The limit follows what was asked for: 524288 bytes of listing plus 4096 for the headers make
    // 528384.
    EXPECT_NE(page.error().text.find("exceeds the 528384 bytes"), std::string::npos) << page.error().text;

    // The second case gets a mount of its own, so its outcome does not depend on what the first
    // left behind.
    auto again = connect(options_for(server, clock));
    ASSERT_TRUE(again);
    auto attrs = test::run(again->getattr(again->root()));
    ASSERT_FALSE(attrs);
    EXPECT_NE(attrs.error().text.find("exceeds the 65536 bytes"), std::string::npos) << attrs.error().text;
}

// A reply to some other call must be skipped in full, and reading must go on at the next record.
TEST(NfsClientFake, RepliesWithAnotherXidAreDiscarded) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(NfsProc::Getattr, [](const FakeCall& c) {
        Fattr3 wrong, right;
        wrong.size = 1;
        right.size = 2;
        // Both records go out in one piece, the foreign one first. Were it accepted, the size
        // would be 1 and not 2.
        auto out = encode_success_reply(c.xid + 7, encode_getattr_res(wrong));
        auto good = encode_success_reply(c.xid, encode_getattr_res(right));
        out.insert(out.end(), good.begin(), good.end());
        return FakeReply::raw(out);
    });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount);
    auto attrs = test::run(mount->getattr(mount->root()));
    ASSERT_TRUE(attrs) << attrs.error().text;
    EXPECT_EQ(attrs->size, 2u);
}

// Two tables are run, one for failures while mounting and one for failures of a call on a good
// mount. In both, a status from MOUNT or NFS itself gives Kind::Status, while a refusal at the RPC
// level gives Kind::Transport.
TEST(NfsClientFake, ErrorTextsNameTheStatus) {
    struct Case {
        const char* name;
        std::uint32_t prog;
        std::uint32_t proc;
        FakeReply reply;
        Error::Kind kind;
        std::string text;
    };
    // Port 0 is the portmapper's way of saying that a program is not registered, so it becomes an
    // error and is not connected to. RPC failures of the MNT call start with "MOUNT: ", which
    // tells them from the same failure of an NFS call.
    std::vector<Case> cases{
        {"portmapper port 0", kPortmapProgram, kPortmapProcGetport, FakeReply::results(encode_getport_res(0)),
         Error::Kind::Transport, "program 100005 version 3 is not registered (PROG_UNAVAIL)"},
        {"MNT PROG_UNAVAIL", kMountProgram, kMountProcMnt, FakeReply::accept_error(AcceptStat::ProgUnavail),
         Error::Kind::Transport, "MOUNT: PROG_UNAVAIL"},
        {"MNT PROG_MISMATCH", kMountProgram, kMountProcMnt, FakeReply::accept_error(AcceptStat::ProgMismatch, 1, 2),
         Error::Kind::Transport, "MOUNT: PROG_MISMATCH (server supports versions 1 to 2)"},
        {"MNT status", kMountProgram, kMountProcMnt, FakeReply::results(encode_mnt_res(Mountstat3::Acces)),
         Error::Kind::Status, "MNT3ERR_ACCES"},
        {"MNT auth", kMountProgram, kMountProcMnt, FakeReply::auth_error(AuthStat::TooWeak), Error::Kind::Transport,
         "MOUNT: AUTH_ERROR (AUTH_TOOWEAK)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        FakeNfs server(clock);
        // Each case has its own server and clock, so no connection or handler carries over. The
        // handler keeps its own copy of the reply.
        auto reply = c.reply;
        server.on(c.prog, c.proc, [reply](const FakeCall&) { return reply; });
        // Only the portmapper case needs the lookup. The others get their ports directly, so that
        // MNT is the first call made.
        auto mount = connect(options_for(server, clock, c.prog == kPortmapProgram));
        ASSERT_FALSE(mount);
        EXPECT_EQ(mount.error().kind, c.kind);
        EXPECT_EQ(mount.error().text, c.text);
    }

    struct CallCase {
        FakeReply reply;
        Error::Kind kind;
        std::string text;
    };
    // These texts carry no program prefix. The last case uses a number that is no known status: it
    // must stay a Status error and keep the number in its text.
    std::vector<CallCase> calls{
        {FakeReply::status(NfsProc::Mkdir, Nfsstat3::Exist), Error::Kind::Status, "NFS3ERR_EXIST"},
        {FakeReply::auth_error(AuthStat::TooWeak), Error::Kind::Transport, "AUTH_ERROR (AUTH_TOOWEAK)"},
        {FakeReply::accept_error(AcceptStat::ProcUnavail), Error::Kind::Transport, "PROC_UNAVAIL"},
        {FakeReply::accept_error(AcceptStat::GarbageArgs), Error::Kind::Transport, "GARBAGE_ARGS"},
        {FakeReply::accept_error(AcceptStat::SystemErr), Error::Kind::Transport, "SYSTEM_ERR"},
        {FakeReply::results(encode_nfs_failure(NfsProc::Mkdir, static_cast<Nfsstat3>(12345))), Error::Kind::Status,
         "NFS3ERR_UNKNOWN(12345)"},
    };
    for (auto& c : calls) {
        SCOPED_TRACE(c.text);
        rt::ManualClock clock;
        FakeNfs server(clock);
        auto reply = c.reply;
        server.on_nfs(NfsProc::Mkdir, [reply](const FakeCall&) { return reply; });
        auto mount = connect(options_for(server, clock));
        ASSERT_TRUE(mount);
        auto made = test::run(mount->mkdir(mount->root(), "x", Sattr3{}));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, c.kind);
        EXPECT_EQ(made.error().text, c.text);
        if (c.kind == Error::Kind::Status) {
            // 17 is the protocol's number for NFS3ERR_EXIST. The check shows that the code can be
            // tested as a number too, even for the unknown 12345.
            EXPECT_TRUE(made.error().is_status(static_cast<Nfsstat3>(c.text == "NFS3ERR_EXIST" ? 17 : 12345)));
        }
    }
}

// Each body is a LOOKUP result broken in one way, inside a sound RPC reply. The decoder has to
// refuse it as a whole with the same text, whichever way it is broken.
TEST(NfsClientFake, MalformedRepliesAreTransportErrors) {
    // "truncated" announces a handle of 4 bytes and holds 2. "length past the end" announces
    // 0x7FFFFFFF with 4 bytes left, which must be compared with the bytes that remain before
    // anything is copied or reserved.
    std::vector<std::pair<const char*, std::function<std::vector<std::uint8_t>()>>> bodies{
        {"handle of 65 bytes",
         [] {
             auto r = encode_lookup_res(LookupOk{FileHandle{std::vector<std::uint8_t>(64, 7)}, std::nullopt});
             // Bytes 0 to 3 are the status and 4 to 7 the big-endian length, so index 7 is its
             // lowest byte and goes from 64 to 65.
             r[7] = 65;  // the handle's length
             // The 65th byte goes right behind the 64 others, followed by three zeros of padding.
             // The encoding is otherwise consistent, so only the limit of 64 bytes on an NFSv3
             // handle can reject it.
             r.insert(r.begin() + 8 + 64, {7, 0, 0, 0});
             return r;
         }},
        {"truncated", [] { return std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 4, 1, 2}; }},
        {"length past the end",
         [] { return std::vector<std::uint8_t>{0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}; }},
        {"trailing bytes",
         [] {
             auto r = encode_lookup_res(LookupOk{FileHandle{{1}}, std::nullopt});
             // The four extra zeros keep the body a multiple of four, so it is not the alignment
             // that gives them away but the data left after a complete result.
             r.insert(r.end(), {0, 0, 0, 0});
             return r;
         }},
    };
    for (auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        rt::ManualClock clock;
        FakeNfs server(clock);
        auto bytes = body();
        server.on_nfs(NfsProc::Lookup, [bytes](const FakeCall&) { return FakeReply::results(bytes); });
        auto mount = connect(options_for(server, clock));
        ASSERT_TRUE(mount);
        auto found = test::run(mount->lookup(mount->root(), "x"));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, Error::Kind::Transport);
        EXPECT_EQ(found.error().text, "malformed LOOKUP reply: truncated, oversized or trailing XDR");
    }
}

// WRITEs sent ahead: the server answers the first two in reverse order, a
// given-up one late, and a call made meanwhile gets its own reply, not one
// kept for a write.
TEST(NfsClientFake, WritesSentAheadTakeTheirOwnRepliesInWhateverOrderTheyCome) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    // The offset selects the behaviour: 0 gets no answer of its own, 4 answers two writes at once,
    // and other offsets are answered normally.
    server.on_nfs(NfsProc::Write, [](const FakeCall& c) {
        auto a = decode_nfs_args(NfsProc::Write, c.args);
        const auto reply = [](std::uint32_t xid, std::uint32_t count) {
            return encode_success_reply(xid, encode_write_res(WriteOk{count, StableHow::FileSync, {}}));
        };
        if (a->offset == 0) return FakeReply::silence();
        if (a->offset == 4) {  // the second one's reply first, then the first one's
            auto out = reply(c.xid, 2);
            // Relies on the two writes having consecutive xids. The counts 2 and 1 are marks to
            // tell the replies apart, not the 4 bytes each write carried.
            auto first = reply(c.xid - 1, 1);
            out.insert(out.end(), first.begin(), first.end());
            return FakeReply::raw(out);
        }
        return FakeReply::results(encode_write_res(WriteOk{std::uint32_t(a->data.size()), StableHow::FileSync, {}}));
    });
    server.on_nfs(NfsProc::Getattr, [](const FakeCall&) {
        Fattr3 a;
        a.size = 77;
        return FakeReply::results(encode_getattr_res(a));
    });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount);
    const std::vector<std::byte> data(4, std::byte{'d'});
    // All three are sent before any reply is read. The returned xid is the caller's claim on the
    // reply and is handed to receive_write or forget_write later.
    auto first = test::run(mount->send_write(mount->root(), 0, data, StableHow::FileSync));
    auto second = test::run(mount->send_write(mount->root(), 4, data, StableHow::FileSync));
    auto third = test::run(mount->send_write(mount->root(), 8, data, StableHow::FileSync));
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(mount->writes_ahead(), 3u);
    // Asks for the first write although the second one's reply comes first on the stream. That
    // reply has to be set aside, and the next receive_write must find it.
    auto first_reply = test::run(mount->receive_write(*first));
    ASSERT_TRUE(first_reply) << first_reply.error().text;
    EXPECT_EQ(first_reply->count, 1u);
    auto second_reply = test::run(mount->receive_write(*second));
    ASSERT_TRUE(second_reply) << second_reply.error().text;
    EXPECT_EQ(second_reply->count, 2u);
    // The third's reply is on its way when it is given up.
    mount->forget_write(*third);
    // A write that was given up no longer counts as in flight, although its reply has not been
    // read yet.
    EXPECT_EQ(mount->writes_ahead(), 0u);
    // The abandoned write's reply comes before the GETATTR's on the stream and has to be dropped
    // on the way.
    auto attrs = test::run(mount->getattr(mount->root()));
    ASSERT_TRUE(attrs) << attrs.error().text;
    EXPECT_EQ(attrs->size, 77u);

    // The bound on writes in flight refuses before sending and leaves the
    // connection usable.
    std::vector<std::uint32_t> sent;
    // Offsets start at 100, so none of these writes meets the special cases for 0 and 4, and each
    // is answered with its full 4 bytes.
    for (std::size_t i = 0; i < kMaxWritesAhead; ++i) {
        auto xid = test::run(mount->send_write(mount->root(), 100 + 4 * i, data, StableHow::FileSync));
        ASSERT_TRUE(xid) << xid.error().text;
        sent.push_back(*xid);
    }
    // All 64 places are taken, so this one is turned away. It is a Transport error, yet unlike a
    // timeout it does not break the connection.
    auto refused = test::run(mount->send_write(mount->root(), 0, data, StableHow::FileSync));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Transport);
    EXPECT_EQ(refused.error().text, "more than 64 writes in flight");
    // Having been turned away, the extra write must not have cost any of the 64 earlier ones its
    // reply.
    for (auto xid : sent) {
        auto reply = test::run(mount->receive_write(xid));
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->count, 4u);
    }
    std::size_t writes = 0;
    for (const auto& c : server.calls()) writes += c.proc == static_cast<std::uint32_t>(NfsProc::Write);
    // 3 + 64 = 67 writes reached the server. One more would mean that the refused write had been
    // sent after all.
    EXPECT_EQ(writes, 3 + kMaxWritesAhead);
    auto again = test::run(mount->getattr(mount->root()));
    ASSERT_TRUE(again) << again.error().text;
}

// A reply kept for a write sent ahead that never comes within the bound
// breaks the connection for every call after it.
TEST(NfsClientFake, AWriteSentAheadWithoutAnswerTimesOutAndBreaksTheConnection) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(NfsProc::Write, [](const FakeCall&) { return FakeReply::silence(); });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount);
    const std::vector<std::byte> data(4, std::byte{'d'});
    auto xid = test::run(mount->send_write(mount->root(), 0, data, StableHow::FileSync));
    ASSERT_TRUE(xid);
    // Holds an error from the start, so a reply that was never assigned fails the checks below as
    // well.
    Result<WriteOk> reply = std::unexpected(Error{});
    // receive_write blocks its thread until the reply or the deadline, so it runs on a second one
    // while this thread moves the clock.
    std::thread caller([&] { reply = test::run(mount->receive_write(*xid)); });
    wait_until([&] { return clock.sleepers() > 0; });
    // The clock has not moved since the write was sent, so 20 seconds reach the bound whether it
    // counts from sending or from receiving.
    clock.advance(20s);
    // The join comes before `reply` is read, as the other thread writes to it.
    caller.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().timed_out());
    auto after = test::run(mount->getattr(mount->root()));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, Error::Kind::Transport);
}

// The handlers compute their answers from the decoded arguments, so wrong arguments show up in the
// results. The recorded calls are decoded again at the end for the values that no answer reflects.
TEST(NfsClientFake, ReadsWritesAndListingsCarryTheirArguments) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(NfsProc::Read, [](const FakeCall& c) {
        auto a = decode_nfs_args(NfsProc::Read, c.args);
        // Asked for 10 bytes, the server returns min(10, 6) = 6 with end of file set, which is a
        // short read and not an error.
        std::uint32_t n = std::min<std::uint32_t>(a->count, 6);  // a 6-byte file
        ReadOk ok{n, true, std::vector<std::uint8_t>(n, 'z')};
        return FakeReply::results(encode_read_res(ok));
    });
    server.on_nfs(NfsProc::Write, [](const FakeCall& c) {
        auto a = decode_nfs_args(NfsProc::Write, c.args);
        return FakeReply::results(
            encode_write_res(WriteOk{std::uint32_t(a->data.size() / 2), StableHow::Unstable, {}}));
    });
    server.on_nfs(NfsProc::Readdirplus, [](const FakeCall& c) {
        auto a = decode_nfs_args(NfsProc::Readdirplus, c.args);
        ReaddirplusOk ok;
        ok.cookieverf = {1, 2, 3, 4, 5, 6, 7, 8};
        // The cookie is the requested one plus one, so 41 in the call must come back as 42.
        ok.entries.push_back(DirEntryPlus{9, "a", a->offset + 1, std::nullopt, std::nullopt});
        ok.eof = true;
        return FakeReply::results(encode_readdirplus_res(ok));
    });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount);

    std::vector<std::byte> into(10);
    auto got = test::run(mount->read_into(mount->root(), 0, into));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->count, 6u);
    EXPECT_TRUE(got->eof);
    // Index 5 is the last of the six bytes received.
    EXPECT_EQ(into[5], std::byte{'z'});

    std::vector<std::byte> data(8, std::byte{1});
    auto wrote = test::run(mount->write(mount->root(), 4, data, StableHow::FileSync));
    ASSERT_TRUE(wrote);
    // Of 8 bytes the server took only 4, and as Unstable although FileSync was asked for. The
    // client hands both on unchanged, so the caller has to look at them and send the rest.
    EXPECT_EQ(wrote->count, 4u);
    EXPECT_EQ(wrote->committed, StableHow::Unstable);

    auto page = test::run(mount->readdirplus(mount->root(), 41, CookieVerf{}, 65536, 524288));
    ASSERT_TRUE(page) << page.error().text;
    ASSERT_EQ(page->entries.size(), 1u);
    EXPECT_EQ(page->entries[0].cookie, 42u);
    EXPECT_EQ(page->cookieverf, (CookieVerf{1, 2, 3, 4, 5, 6, 7, 8}));

    auto calls = server.calls();
    // The calls are recorded in order, so the listing is the last one and the WRITE the one before
    // it.
    auto write_args = decode_nfs_args(NfsProc::Write, calls[calls.size() - 2].args);
    ASSERT_TRUE(write_args);
    EXPECT_EQ(write_args->offset, 4u);
    EXPECT_EQ(write_args->stable, StableHow::FileSync);
    EXPECT_EQ(write_args->data.size(), 8u);
    auto list_args = decode_nfs_args(NfsProc::Readdirplus, calls.back().args);
    EXPECT_EQ(list_args->dircount, 65536u);
    EXPECT_EQ(list_args->count, 524288u);
}

// The reply is well formed in itself, 8 bytes with a count of 8, but only 4 were asked for. It is
// refused, not cut down to 4.
TEST(NfsClientFake, ReadWithMoreDataThanAskedIsRefused) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(NfsProc::Read, [](const FakeCall&) {
        return FakeReply::results(encode_read_res(ReadOk{8, false, std::vector<std::uint8_t>(8, 1)}));
    });
    auto mount = connect(options_for(server, clock));
    ASSERT_TRUE(mount);
    auto got = test::run(mount->read(mount->root(), 0, 4));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Error::Kind::Transport);
}

// A READ reply whose head checks out is received straight into the
// caller's buffer; every other record goes through the common reader. Both
// paths must give the same verdicts and leave the stream where the next
// reply begins.
TEST(NfsClientFake, ReadIntoLandsWellFormedRepliesAndJudgesTheRestAsEveryReply) {
    // Byte i is (i * 7 + seed) mod 256. With a different seed in each case, shifted data or bytes
    // from another reply do not match what is expected.
    auto pattern = [](std::size_t n, std::uint8_t seed) {
        std::vector<std::uint8_t> data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return data;
    };
    auto reply_of = [](std::uint32_t xid, std::vector<std::uint8_t> results) {
        return encode_success_reply(xid, results);
    };
    auto read_res = [](std::uint32_t count, bool eof, std::vector<std::uint8_t> data) {
        return encode_read_res(ReadOk{count, eof, std::move(data)});
    };
    // `data` decides how a case is judged: when set, the read must succeed with these bytes and
    // `eof`; when empty, it must fail with `kind` and `error`.
    struct Case {
        const char* name;
        std::size_t asked;
        // The raw bytes answering the call with this xid.
        std::function<std::vector<std::uint8_t>(std::uint32_t)> answer;
        // The data expected in the buffer, or the error expected instead.
        std::optional<std::vector<std::uint8_t>> data;
        bool eof = false;
        Error::Kind kind = Error::Kind::Transport;
        std::string error;
    };
    const std::string malformed = "malformed READ reply: truncated, oversized or trailing XDR";
    // The good cases vary the shape of the reply: 7 bytes need one byte of XDR padding that must
    // be consumed but not delivered, and 200000 bytes arrive in several reads. The bad ones break
    // a single rule each, such as a count of 5 over 8 bytes of data.
    const std::vector<Case> cases{
        {"a short tail with padding", 16,
         [&](std::uint32_t xid) { return reply_of(xid, read_res(7, true, pattern(7, 1))); }, pattern(7, 1), true,
         Error::Kind::Transport, ""},
        {"more than the receive buffer holds", 200000,
         [&](std::uint32_t xid) { return reply_of(xid, read_res(200000, false, pattern(200000, 2))); },
         pattern(200000, 2), false, Error::Kind::Transport, ""},
        {"a stale reply of another xid first", 4096,
         [&](std::uint32_t xid) {
             // The stale reply has the same length and count as the right one, so only the xid and
             // the seed, 9 against 3, tell them apart.
             auto out = reply_of(xid - 1, read_res(4096, false, pattern(4096, 9)));
             auto right = reply_of(xid, read_res(4096, false, pattern(4096, 3)));
             out.insert(out.end(), right.begin(), right.end());
             return out;
         },
         pattern(4096, 3), false, Error::Kind::Transport, ""},
        {"a reply in two fragments", 3000,
         [&](std::uint32_t xid) {
             // The first 4 bytes of the encoded reply are its record mark. They are dropped so
             // that the message can be split and framed anew.
             auto framed = reply_of(xid, read_res(3000, true, pattern(3000, 4)));
             std::vector<std::uint8_t> message(framed.begin() + 4, framed.end());
             const std::size_t first = 1000;
             // 1000 is 0x03E8, so the mark is 0, 0, 0x03, 0xE8. With the top bit clear, it tells
             // the reader that another fragment follows.
             std::vector<std::uint8_t> out{0, 0, std::uint8_t(first >> 8), std::uint8_t(first)};
             out.insert(out.end(), message.begin(), message.begin() + first);
             const std::size_t rest = message.size() - first;
             // 0x80 sets the top bit and marks the last fragment. Two bytes are enough for its
             // length, since the rest of the message is far below 65536.
             out.insert(out.end(), {0x80, 0, std::uint8_t(rest >> 8), std::uint8_t(rest)});
             out.insert(out.end(), message.begin() + first, message.end());
             return out;
         },
         pattern(3000, 4), true, Error::Kind::Transport, ""},
        {"more data than asked", 8,
         [&](std::uint32_t xid) { return reply_of(xid, read_res(16, false, pattern(16, 5))); }, std::nullopt, false,
         Error::Kind::Transport, malformed},
        {"a count other than the data's length", 8,
         [&](std::uint32_t xid) { return reply_of(xid, read_res(5, false, pattern(8, 6))); }, std::nullopt, false,
         Error::Kind::Transport, malformed},
        {"bytes after the data", 8,
         [&](std::uint32_t xid) {
             auto results = read_res(8, false, pattern(8, 7));
             // The record mark is computed after these four bytes are added, so the record is
             // complete and only the READ result inside it is too long.
             results.insert(results.end(), {0, 0, 0, 0});
             return reply_of(xid, results);
         },
         std::nullopt, false, Error::Kind::Transport, malformed},
        {"an NFS status", 8,
         [&](std::uint32_t xid) { return reply_of(xid, encode_nfs_failure(NfsProc::Read, Nfsstat3::Io)); },
         std::nullopt, false, Error::Kind::Status, "NFS3ERR_IO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        FakeNfs server(clock);
        auto answer = c.answer;
        // The raw answer is built when the call arrives, since it has to carry that call's xid.
        server.on_nfs(NfsProc::Read, [answer](const FakeCall& call) { return FakeReply::raw(answer(call.xid)); });
        auto mount = connect(options_for(server, clock));
        ASSERT_TRUE(mount);
        // The filler 0xEE makes bytes that were not received stand out when the buffer is compared
        // with the pattern.
        std::vector<std::byte> buffer(c.asked, std::byte{0xEE});
        auto got = test::run(mount->read_into(mount->root(), 0, buffer));
        if (c.data) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->count, c.data->size());
            EXPECT_EQ(got->eof, c.eof);
            // The bytes are in the caller's buffer alone; the result's own vector stays empty and
            // callers must not look there.
            EXPECT_TRUE(got->data.empty());
            EXPECT_EQ(std::memcmp(buffer.data(), c.data->data(), c.data->size()), 0);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, c.kind);
            EXPECT_EQ(got.error().text, c.error);
        }
        // The stream stands at the next reply: the fake's default GETATTR
        // answer arrives as itself.
        auto next = test::run(mount->getattr(mount->root()));
        ASSERT_FALSE(next);
        // A status from the server, and not a Transport error, is what proves the connection
        // alive. That holds after the malformed replies too: they fail their own call only.
        EXPECT_TRUE(next.error().is_status(Nfsstat3::Notsupp)) << next.error().text;
    }
}

}  // namespace
}  // namespace corvane::cache::origin::nfs
