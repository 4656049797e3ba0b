// The NFS origin layer against the in-process fake server: what a real
// server rarely shows (silence, refused reserved ports, odd transfer sizes,
// pages of only "." and "..", short and unstable writes, replies without
// handles or attributes, hostile entry names), on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_nfs.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/cache/origin/nfs/inventory_scan.h"
#include "modules/cache/origin/nfs/nfs3_codec.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/walks.h"
#include "modules/cache/origin/nfs/write.h"
#include "rt/clock.h"

namespace corvane::cache::origin {
namespace {

namespace fsys = std::filesystem;
namespace onfs = corvane::cache::origin::nfs;
namespace wire = corvane::cache::origin::nfs;
using namespace std::chrono_literals;
using test::FakeCall;
using test::FakeNfs;
using test::FakeReply;

// Begins with a space because it follows directly on the end of the failure text; the tests look
// for it with ends_with.
const std::string kHint =
    " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted path instead)";

// Polls in real time, since a manual clock does not move on its own: up to 10,000 rounds of 1 ms,
// so about ten seconds or more. The fatal assertion leaves this function but not the test that
// called it, which runs on with the failure recorded.
template <class F>
void wait_until(F condition) {
    for (int i = 0; i < 10000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(condition());
}

// The mode is 0755 for files, directories and links alike; these tests depend on the type and the
// size.
wire::Fattr3 attr(wire::Ftype3 type, std::uint64_t size = 0) {
    wire::Fattr3 a;
    a.type = type;
    a.size = size;
    a.mode = 0755;
    return a;
}

// Builds a two-byte handle with the id in byte 1. DeepTreeServer relies on that position to read a
// directory's depth back out of its handle.
wire::FileHandle fh(std::uint8_t id) { return wire::FileHandle{{0x10, id}}; }

// Throws instead of asserting, because gtest's fatal assertions work only in functions returning
// void. The procedure number picks the layout, so the call must belong to the NFS program.
wire::NfsArgs args_of(const FakeCall& call) {
    auto decoded = wire::decode_nfs_args(static_cast<wire::NfsProc>(call.proc), call.args);
    if (!decoded) throw std::runtime_error("fake: undecodable arguments");
    return std::move(*decoded);
}

// Keeps the calls in the order in which the server lists them. The program is compared too,
// because procedure numbers repeat between RPC programs: 1 is GETATTR in NFS and MNT in the mount
// protocol.
std::vector<FakeCall> nfs_calls(const FakeNfs& server, wire::NfsProc proc) {
    std::vector<FakeCall> out;
    for (auto& c : server.calls())
        if (c.prog == wire::kNfsProgram && c.proc == static_cast<std::uint32_t>(proc)) out.push_back(c);
    return out;
}

// Counts connection attempts as the server sees them, as each attempt in these tests sends one
// MNT. The silent-server test uses it to learn which attempt is under way.
std::size_t mount_calls(const FakeNfs& server) {
    std::size_t n = 0;
    for (auto& c : server.calls())
        if (c.prog == wire::kMountProgram && c.proc == wire::kMountProcMnt) ++n;
    return n;
}

// By default both ports are stated, so connecting does not depend on a portmapper answer. With
// `via_portmapper` they stay unset and the client has to ask the portmapper, whose port
// options_for supplies.
manifest::NfsOrigin settings_for(const FakeNfs& server, bool via_portmapper = false) {
    manifest::NfsOrigin s;
    s.host = "127.0.0.1";
    s.export_path = "/export";
    if (!via_portmapper) {
        s.mount_port = server.mount_port();
        s.nfs_port = server.nfs_port();
    }
    return s;
}

// Stores the address of the clock, not a copy, so the clock must outlive the use of these options.
// In the tests it is declared before the server and the origin.
onfs::ConnectOptions options_for(const FakeNfs& server, rt::Clock& clock) {
    onfs::ConnectOptions o;
    o.clock = &clock;
    o.portmapper_port = server.portmap_port();
    return o;
}

std::expected<onfs::NfsOrigin, std::string> connect(const FakeNfs& server, rt::Clock& clock, manifest::NfsOrigin s) {
    return test::run(onfs::nfs_origin_connect(std::move(s), options_for(server, clock)));
}

// For tests where the connection is a precondition and not the subject: a failure throws its text,
// which gtest reports as the failure of the test.
onfs::NfsOrigin connected(const FakeNfs& server, rt::Clock& clock) {
    auto origin = connect(server, clock, settings_for(server));
    if (!origin) throw std::runtime_error(origin.error());
    return std::move(*origin);
}

// Sets just the two transfer limits, from which the client derives its read and write sizes; the
// other fields keep their defaults.
FakeReply fsinfo_reply(std::uint32_t rtmax, std::uint32_t wtmax) {
    wire::FsinfoOk ok;
    ok.rtmax = rtmax;
    ok.wtmax = wtmax;
    return FakeReply::results(wire::encode_fsinfo_res(ok));
}

// Uses the cookie as the file id as well, so one number identifies the entry. Passing nullopt for
// the attributes or the handle imitates a server that leaves them out.
wire::DirEntryPlus entry(std::string name, std::uint64_t cookie, std::optional<wire::Fattr3> attributes,
                         std::optional<wire::FileHandle> handle) {
    wire::DirEntryPlus e;
    e.fileid = cookie;
    e.name = std::move(name);
    e.cookie = cookie;
    e.attributes = std::move(attributes);
    e.handle = std::move(handle);
    return e;
}

// Pages by the cookie they answer; a cookie without a page is a bad cookie.
void serve_pages(FakeNfs& server, std::map<std::uint64_t, wire::ReaddirplusOk> pages) {
    // The decoded arguments carry the READDIRPLUS cookie in `offset`. The directory handle is not
    // looked at, so the same pages are served for whichever directory is listed.
    server.on_nfs(wire::NfsProc::Readdirplus, [pages = std::move(pages)](const FakeCall& c) {
        auto it = pages.find(args_of(c).offset);
        if (it == pages.end()) return FakeReply::status(wire::NfsProc::Readdirplus, wire::Nfsstat3::BadCookie);
        return FakeReply::results(wire::encode_readdirplus_res(it->second));
    });
}

TEST(NfsOriginFake, ServerRefusingReservedPortsIsReachedByTheSecondAttempt) {
    // The clock is never advanced here, so the second attempt must follow from the refusal itself
    // and not from a timeout.
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.refuse_reserved_ports(true);
    auto origin = connect(server, clock, settings_for(server));
    ASSERT_TRUE(origin) << origin.error();
    EXPECT_GE(server.refused_connections(), 1u);
    // Ports below 1024 are the reserved ones. A source port from 1024 up shows that the connection
    // in use came from the attempt that gave up on reserved ports.
    EXPECT_GE(origin->mount().nfs_source_port(), 1024);
    for (const auto& c : server.calls()) EXPECT_GE(c.source_port, 1024) << c.prog << "/" << c.proc;
    test::run(onfs::nfs_origin_close(std::move(*origin)));
}

// An attempt that gets no answer must end by the clock, and the one after it gets its own full
// eight seconds. The manual clock makes those sixteen seconds pass at once.
TEST(NfsOriginFake, SilentServerFailsBothAttemptsAfterEightSecondsEach) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on(wire::kMountProgram, wire::kMountProcMnt, [](const FakeCall&) { return FakeReply::silence(); });
    manifest::NfsOrigin s = settings_for(server);
    // The name "h" exists only in the lookup below, which maps it to loopback. The expected error
    // therefore shows that messages name the host as declared and not the address it resolved to.
    s.host = "h";
    onfs::ConnectOptions o = options_for(server, clock);
    o.lookup = [](const std::string&) -> http::LookupResult {
        return http::Addresses{boost::asio::ip::make_address("127.0.0.1")};
    };
    std::expected<onfs::NfsOrigin, std::string> result = std::unexpected(std::string("not run"));
    // Connecting blocks until the manual clock moves, so it runs on its own thread while this one
    // advances the clock. `result` is read only after join().
    std::thread caller([&] { result = test::run(onfs::nfs_origin_connect(s, o)); });
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        // Both conditions are needed: the MNT of this attempt has arrived, and someone is sleeping
        // on the clock. Advancing before the timer is set would put its deadline eight seconds
        // after the new time, and the join would then wait forever.
        wait_until([&] { return mount_calls(server) == attempt && clock.sleepers() > 0; });
        clock.advance(8s);
    }
    caller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "nfs origin: nfs://h/export did not answer after 8s");
    auto calls = server.calls();
    std::vector<std::uint16_t> mnt_ports;
    for (const auto& c : calls)
        if (c.prog == wire::kMountProgram) mnt_ports.push_back(c.source_port);
    ASSERT_EQ(mnt_ports.size(), 2u);
    // The order of the attempts is fixed: a reserved source port first, an ordinary one second.
    EXPECT_LT(mnt_ports[0], 1024);
    EXPECT_GE(mnt_ports[1], 1024);
}

// The hint fits failures that mean the NFSv3 services are not there: program unavailable, no
// common version, or a portmapper answering port 0. A refusal over credentials comes from a
// service that does exist, so it must not carry the hint.
TEST(NfsOriginFake, MountFailuresCarryTheNfsV4HintOnlyForMissingPrograms) {
    struct Case {
        const char* name;
        bool via_portmapper;
        std::uint32_t prog, proc;
        FakeReply reply;
        bool hinted;
    };
    // In the mismatch case 4 and 4 are the lowest and highest versions the server offers. Only the
    // port 0 case goes through the portmapper, because with stated ports that call would not
    // decide the outcome.
    const std::vector<Case> cases{
        {"mnt prog unavail", false, wire::kMountProgram, wire::kMountProcMnt,
         FakeReply::accept_error(wire::AcceptStat::ProgUnavail), true},
        {"mnt prog mismatch", false, wire::kMountProgram, wire::kMountProcMnt,
         FakeReply::accept_error(wire::AcceptStat::ProgMismatch, 4, 4), true},
        {"portmapper port 0", true, wire::kPortmapProgram, wire::kPortmapProcGetport,
         FakeReply::results(wire::encode_getport_res(0)), true},
        {"mnt too weak", false, wire::kMountProgram, wire::kMountProcMnt,
         FakeReply::auth_error(wire::AuthStat::TooWeak), false},
    };
    for (const auto& c : cases) {
        rt::ManualClock clock;
        FakeNfs server(clock);
        server.on(c.prog, c.proc, [reply = c.reply](const FakeCall&) { return reply; });
        auto origin = connect(server, clock, settings_for(server, c.via_portmapper));
        ASSERT_FALSE(origin) << c.name;
        EXPECT_TRUE(origin.error().starts_with("nfs origin: mount nfs://127.0.0.1/export failed: ")) << origin.error();
        // Comparing the two booleans checks both directions: the hint has to be there in the
        // hinted cases and missing in the other one.
        EXPECT_EQ(origin.error().ends_with(kHint), c.hinted) << origin.error();
    }
}

// The first case offers 4,194,304 for reading, which is cut to 1,048,576, while 65,536 for writing
// is below that and is used as offered. Zero limits and a failed FSINFO both lead to 262,144, so
// neither stops the connection.
TEST(NfsOriginFake, TransferSizesFollowFsinfo) {
    struct Case {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> fsinfo;  // none: FSINFO fails
        std::uint32_t read, write;
    };
    const std::vector<Case> cases{
        {std::pair{4194304u, 65536u}, 1048576, 65536},
        {std::pair{0u, 0u}, 262144, 262144},
        {std::nullopt, 262144, 262144},
    };
    for (const auto& c : cases) {
        rt::ManualClock clock;
        FakeNfs server(clock);
        // Copies the case's value into the handler, where an empty optional stands for an FSINFO
        // that is answered with an error status.
        server.on_nfs(wire::NfsProc::Fsinfo, [f = c.fsinfo](const FakeCall&) {
            if (!f) return FakeReply::status(wire::NfsProc::Fsinfo, wire::Nfsstat3::Serverfault);
            return fsinfo_reply(f->first, f->second);
        });
        auto origin = connected(server, clock);
        EXPECT_EQ(origin.read_size(), c.read);
        EXPECT_EQ(origin.write_size(), c.write);
    }
}

// The name takes three courses: a list with an IPv4 address in second place, an empty list, and a
// failed lookup. The last two must produce different texts.
TEST(NfsOriginFake, HostNamesResolveToTheFirstIpv4AddressOrFailWithTheirTexts) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    manifest::NfsOrigin s = settings_for(server);
    s.host = "origin.example";
    onfs::ConnectOptions o = options_for(server, clock);
    // "::1" comes first but is passed over, as the fake server is reached at 127.0.0.1.
    o.lookup = [](const std::string&) -> http::LookupResult {
        return http::Addresses{boost::asio::ip::make_address("::1"), boost::asio::ip::make_address("127.0.0.1")};
    };
    auto origin = test::run(onfs::nfs_origin_connect(s, o));
    ASSERT_TRUE(origin) << origin.error();

    o.lookup = [](const std::string&) -> http::LookupResult { return http::Addresses{}; };
    auto none = test::run(onfs::nfs_origin_connect(s, o));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "nfs origin: host origin.example has no address");

    // The prefix alone is compared, because the rest of the message is the system's wording for
    // the error code.
    o.lookup = [](const std::string&) -> http::LookupResult {
        return std::unexpected(boost::system::error_code(boost::asio::error::host_not_found));
    };
    auto failed = test::run(onfs::nfs_origin_connect(s, o));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("nfs origin: resolve host origin.example: ")) << failed.error();
}

// The root is listed in three replies. Cookie 0 yields just the dot entries and ends at cookie 2,
// cookie 2 yields "a" and "noattr" and ends at 4, and cookie 4 yields nothing but the end flag. A
// client that took a page without usable names for the end would miss both files.
TEST(NfsOriginFake, ReaddirAdvancesPastDotPagesAndEndsAtTheEndFlag) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    // The cookie verifier of this directory. The first request must carry zeros, as no reply has
    // been seen yet, and the later ones must return this value.
    const wire::CookieVerf v1{1, 1, 1, 1, 1, 1, 1, 1};
    std::map<std::uint64_t, wire::ReaddirplusOk> pages;
    pages[0] = {
        v1, {entry(".", 1, attr(wire::Ftype3::Dir), fh(1)), entry("..", 2, attr(wire::Ftype3::Dir), fh(2))}, false};
    pages[2] = {
        v1, {entry("a", 3, attr(wire::Ftype3::Reg, 7), fh(3)), entry("noattr", 4, std::nullopt, std::nullopt)}, false};
    // An empty page is legitimate here because it carries the end flag. Without the flag the same
    // page is an error, as the next test shows.
    pages[4] = {v1, {}, true};
    serve_pages(server, pages);
    auto origin = connected(server, clock);

    auto all = test::run(onfs::nfs_origin_readdirplus_all(origin, origin.root_handle()));
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].name, "a");
    EXPECT_EQ((*all)[0].size, 7u);
    EXPECT_EQ((*all)[1].kind, onfs::kKindRegular);  // no attributes: a regular file of size 0
    EXPECT_EQ((*all)[1].size, 0u);
    std::vector<std::uint64_t> cookies;
    std::vector<wire::CookieVerf> verifiers;
    for (const auto& c : nfs_calls(server, wire::NfsProc::Readdirplus)) {
        auto a = args_of(c);
        cookies.push_back(a.offset);
        verifiers.push_back(a.cookieverf);
        // Pins the two size limits that go out with each request, 65,536 for the directory data
        // and 524,288 for the whole reply.
        EXPECT_EQ(a.dircount, 65536u);
        EXPECT_EQ(a.count, 524288u);
    }
    // The cookies sent are the last cookie of the page before: 0, then 2 from "..", then 4 from
    // "noattr". The dot entries are dropped from the result but still move the position.
    EXPECT_EQ(cookies, (std::vector<std::uint64_t>{0, 2, 4}));
    EXPECT_EQ(verifiers, (std::vector<wire::CookieVerf>{wire::CookieVerf{}, v1, v1}));

    // One page: "." and ".." dropped but their cookie taken; an empty reply
    // keeps the cookie sent.
    auto first = test::run(onfs::nfs_origin_readdirplus_page(origin, origin.root_handle(), 0, {}));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->entries.empty());
    EXPECT_EQ(first->next_cookie, 2u);
    EXPECT_FALSE(first->eof);
    auto last = test::run(onfs::nfs_origin_readdirplus_page(origin, origin.root_handle(), 4, v1));
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->next_cookie, 4u);
    EXPECT_TRUE(last->eof);
}

// An empty page without the end flag would make the client ask for the same cookie again. Names
// that are empty or hold a slash or a NUL would change meaning once joined to a path, so the whole
// listing fails instead of leaving them out.
TEST(NfsOriginFake, ReaddirFailsOnEmptyPagesWithoutEndAndOnUnsafeNames) {
    struct Case {
        const char* name;
        std::vector<wire::DirEntryPlus> entries;
        bool eof;
        std::string error;
    };
    // The NUL name is built with an explicit length of 3; from the bare literal, std::string would
    // stop at the NUL and yield the harmless name "a".
    const std::vector<Case> cases{
        {"empty page", {}, false, "nfs origin readdir: server made no progress"},
        {"empty name",
         {entry("", 1, std::nullopt, std::nullopt)},
         true,
         "nfs origin readdir: server returned an invalid entry name"},
        {"slash",
         {entry("../../etc", 1, std::nullopt, std::nullopt)},
         true,
         "nfs origin readdir: server returned an invalid entry name"},
        {"nul",
         {entry(std::string("a\0b", 3), 1, std::nullopt, std::nullopt)},
         true,
         "nfs origin readdir: server returned an invalid entry name"},
    };
    for (const auto& c : cases) {
        rt::ManualClock clock;
        FakeNfs server(clock);
        serve_pages(server, {{0, wire::ReaddirplusOk{{}, c.entries, c.eof}}});
        auto origin = connected(server, clock);
        auto all = test::run(onfs::nfs_origin_readdirplus_all(origin, origin.root_handle()));
        ASSERT_FALSE(all) << c.name;
        EXPECT_EQ(all.error(), c.error) << c.name;
    }
    // A refusal by status takes another path than a bad page: the error is the operation followed
    // by the NFS status name.
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(wire::NfsProc::Readdirplus,
                  [](const FakeCall&) { return FakeReply::status(wire::NfsProc::Readdirplus, wire::Nfsstat3::Acces); });
    auto origin = connected(server, clock);
    auto refused = test::run(onfs::nfs_origin_readdirplus_all(origin, origin.root_handle()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "nfs origin readdir: NFS3ERR_ACCES");
}

// Servers that never reach the end: a page answered again and again, cookies
// that come round, and a directory that keeps growing. Each handler ends the
// directory after many calls, so a listing without bounds returns (wrongly)
// instead of running on.
TEST(NfsOriginFake, ReaddirEndsOnRepeatedOrCyclingCookiesAndOnHugeDirectories) {
    struct Case {
        const char* name;
        // The entries' cookies of the page answering `cookie`.
        std::vector<std::uint64_t> (*cookies)(std::uint64_t cookie);
        // The exact number of READDIRPLUS calls expected, which shows that the listing stops at
        // the first sign of repetition and not at some later limit.
        std::size_t calls;
    };
    // The first case moves from 0 to 5 and gets 5 again, so it ends after two calls. The second
    // goes 0, 3, 6 and is sent back to 3, which takes three calls and shows that comparing with
    // just the previous cookie is not enough. The third goes 0, 2 and gets 2 again, with entries
    // that are dropped from the listing.
    const std::vector<Case> cases{
        {"cookie 5 answered forever",
         [](std::uint64_t) {
             return std::vector<std::uint64_t>{4, 5};
         },
         2},
        {"cookies cycling 0 -> 3 -> 6 -> 3",
         [](std::uint64_t c) {
             return c == 3 ? std::vector<std::uint64_t>{4, 5, 6} : std::vector<std::uint64_t>{3};
         },
         3},
        {"only dots, ending where they started",
         [](std::uint64_t c) {
             return c == 0 ? std::vector<std::uint64_t>{1, 2} : std::vector<std::uint64_t>{2};
         },
         2},
    };
    for (const auto& c : cases) {
        rt::ManualClock clock;
        FakeNfs server(clock);
        auto served = std::make_shared<std::atomic<std::size_t>>(0);
        // Derived from the case name, so renaming that case would silently turn its dot entries
        // into ordinary ones.
        const bool dots = std::string_view(c.name).starts_with("only dots");
        // Captures the case by reference; the server is destroyed at the end of the loop body,
        // before the case. With dots on, odd cookies are named "." and even ones "..", otherwise
        // cookie 5 becomes "e5".
        server.on_nfs(wire::NfsProc::Readdirplus, [&c, served, dots](const FakeCall& call) {
            wire::ReaddirplusOk page;
            for (const std::uint64_t cookie : c.cookies(args_of(call).offset))
                page.entries.push_back(
                    entry(dots ? (cookie % 2 ? "." : "..") : "e" + std::to_string(cookie), cookie, std::nullopt, {}));
            // The fiftieth reply ends the directory. A listing without a bound would then succeed
            // and fail the assertion below instead of hanging the test.
            page.eof = ++*served >= 50;
            return FakeReply::results(wire::encode_readdirplus_res(page));
        });
        auto origin = connected(server, clock);
        auto all = test::run(onfs::nfs_origin_readdirplus_all(origin, origin.root_handle()));
        ASSERT_FALSE(all) << c.name << ": " << all->size() << " entries";
        EXPECT_EQ(all.error(), "nfs origin readdir: server made no progress") << c.name;
        EXPECT_EQ(nfs_calls(server, wire::NfsProc::Readdirplus).size(), c.calls) << c.name;
    }

    // Fresh cookies every page, 10,000 entries a page: the listing stops
    // once it passes a million entries.
    rt::ManualClock clock;
    FakeNfs server(clock);
    constexpr std::uint64_t kPerPage = 10'000;
    // Pages continue from the requested cookie: 0 yields e1 to e10000, 10,000 yields e10001 to
    // e20000. No cookie comes round, so only the bound on the number of entries can end this
    // listing early.
    server.on_nfs(wire::NfsProc::Readdirplus, [](const FakeCall& call) {
        const std::uint64_t from = args_of(call).offset;
        wire::ReaddirplusOk page;
        for (std::uint64_t cookie = from + 1; cookie <= from + kPerPage; ++cookie)
            page.entries.push_back(entry("e" + std::to_string(cookie), cookie, std::nullopt, {}));
        // The directory does end, at 110 pages or 1,100,000 entries, which is beyond the limit but
        // finite.
        page.eof = from + kPerPage >= 110 * kPerPage;
        return FakeReply::results(wire::encode_readdirplus_res(page));
    });
    auto origin = connected(server, clock);
    auto huge = test::run(onfs::nfs_origin_readdirplus_all(origin, origin.root_handle()));
    ASSERT_FALSE(huge) << huge->size() << " entries";
    EXPECT_EQ(huge.error(), "nfs origin readdir: directory too large");
    // After 100 pages the listing holds exactly 1,000,000 entries, which is still allowed. The
    // page after that passes the limit, hence 1,000,000 / 10,000 + 1 = 101 calls.
    EXPECT_EQ(nfs_calls(server, wire::NfsProc::Readdirplus).size(), 1'000'000 / kPerPage + 1);
}

// This is the limit for a call on an established connection, apart from the eight seconds allowed
// for connecting.
TEST(NfsOriginFake, CallsWithoutAnswerEndAfterTwentySeconds) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(wire::NfsProc::Lookup, [](const FakeCall&) { return FakeReply::silence(); });
    auto origin = connected(server, clock);
    std::expected<std::optional<onfs::LookupResult>, std::string> result = std::unexpected(std::string("not run"));
    std::thread caller([&] { result = test::run(onfs::nfs_origin_lookup(origin, origin.root_handle(), "x")); });
    // As in the connection test, the clock may move only once the call has arrived and its timer
    // is set; otherwise the deadline would lie beyond the advance and the join would not return.
    wait_until([&] { return nfs_calls(server, wire::NfsProc::Lookup).size() == 1 && clock.sleepers() > 0; });
    clock.advance(20s);
    caller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "nfs origin lookup: no answer after 20s");
}

// A server holding one file "f" in the root: CREATE hands out its handle,
// WRITE runs `write` on each call's arguments.
struct WriteServer {
    // `write` decides how much is accepted, how stably and under which verifier. `wtmax` sets the
    // client's chunk size, so 4 splits even a six-byte file in two.
    explicit WriteServer(rt::Clock& clock, std::function<wire::WriteOk(const wire::NfsArgs&)> write,
                         std::uint32_t wtmax = 1048576)
        : server(clock) {
        server.on_nfs(wire::NfsProc::Fsinfo, [wtmax](const FakeCall&) { return fsinfo_reply(1048576, wtmax); });
        server.on_nfs(wire::NfsProc::Create, [](const FakeCall&) {
            return FakeReply::results(wire::encode_new_object_res({fh(9), attr(wire::Ftype3::Reg)}));
        });
        // The content is not stored. These tests judge the client by the calls it sends, which
        // trace() reads back afterwards.
        server.on_nfs(wire::NfsProc::Write, [write = std::move(write)](const FakeCall& c) {
            return FakeReply::results(wire::encode_write_res(write(args_of(c))));
        });
        // The default reply carries a zero verifier, equal to the one in a WriteOk built with {},
        // so such a commit confirms the write. The verifier test replaces this handler.
        server.on_nfs(wire::NfsProc::Commit,
                      [](const FakeCall&) { return FakeReply::results(wire::encode_commit_res({})); });
    }
    // (offset, data) of every WRITE, and "commit offset/count" entries in
    // call order.
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        for (const auto& c : server.calls()) {
            if (c.prog != wire::kNfsProgram) continue;
            // Arguments are decoded for WRITE and COMMIT alone; the other NFS calls keep empty
            // ones and add nothing to the trace.
            auto a = (c.proc == static_cast<std::uint32_t>(wire::NfsProc::Write) ||
                      c.proc == static_cast<std::uint32_t>(wire::NfsProc::Commit))
                         ? args_of(c)
                         : wire::NfsArgs{};
            if (c.proc == static_cast<std::uint32_t>(wire::NfsProc::Write)) {
                // The client asks for FileSync in each WRITE, so an Unstable answer is the server
                // giving less than was asked, and that is what makes a COMMIT necessary.
                EXPECT_EQ(a.stable, wire::StableHow::FileSync);
                out.push_back(std::to_string(a.offset) + ":" + std::string(a.data.begin(), a.data.end()));
            } else if (c.proc == static_cast<std::uint32_t>(wire::NfsProc::Commit)) {
                out.push_back("commit " + std::to_string(a.offset) + "/" + std::to_string(a.count));
            }
        }
        return out;
    }
    FakeNfs server;
};

// Four servers, each with its own connection: one accepts three bytes at most, one accepts none,
// one keeps the data unstable and one refuses.
TEST(NfsOriginFake, ShortWritesContinueZeroWritesFailUnstableWritesAreCommitted) {
    rt::ManualClock clock;
    {
        // Each reply takes at most three bytes, so the client must resend the rest from the new
        // offset: 0 with eight bytes, 3 with five, 6 with two.
        WriteServer short_writes(clock, [](const wire::NfsArgs& a) {
            return wire::WriteOk{std::min<std::uint32_t>(3, a.count), wire::StableHow::FileSync, {}};
        });
        auto origin = connected(short_writes.server, clock);
        auto written = test::run(onfs::nfs_origin_write_file(origin, origin.root_handle(), "f", "abcdefgh"));
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(short_writes.trace(), (std::vector<std::string>{"0:abcdefgh", "3:defgh", "6:gh"}));
    }
    {
        // A success that accepts nothing gives no progress. Continuing as after a short write
        // would repeat the same call without end, so it has to be an error.
        WriteServer zero(clock, [](const wire::NfsArgs&) { return wire::WriteOk{0, wire::StableHow::FileSync, {}}; });
        auto origin = connected(zero.server, clock);
        auto written = test::run(onfs::nfs_origin_write_file(origin, origin.root_handle(), "f", "abc"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), "nfs origin write: server accepted zero bytes");
        EXPECT_EQ(written.error().kind(), onfs::NfsOriginError::Kind::Remote);
    }
    {
        // The write size of 4 cuts "abcdef" into "abcd" and "ef". Each chunk is committed before
        // the next goes out, so at most one chunk would have to be sent again. In NFSv3 a COMMIT
        // with offset 0 and count 0 covers the file from its start to its end.
        WriteServer unstable(
            clock,
            [](const wire::NfsArgs& a) {
                return wire::WriteOk{a.count, wire::StableHow::Unstable, {}};
            },
            4);
        auto origin = connected(unstable.server, clock);
        ASSERT_EQ(origin.write_size(), 4u);
        auto written = test::run(onfs::nfs_origin_write_file(origin, origin.root_handle(), "f", "abcdef"));
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(unstable.trace(), (std::vector<std::string>{"0:abcd", "commit 0/0", "4:ef", "commit 0/0"}));
    }
    {
        // The callback given here does not come into play, because the handler registered next
        // takes the place of the WRITE handler.
        WriteServer refused(clock, [](const wire::NfsArgs&) { return wire::WriteOk{}; });
        refused.server.on_nfs(wire::NfsProc::Write, [](const FakeCall&) {
            return FakeReply::status(wire::NfsProc::Write, wire::Nfsstat3::Nospc);
        });
        auto origin = connected(refused.server, clock);
        auto written = test::run(onfs::nfs_origin_write_file(origin, origin.root_handle(), "f", "abc"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), "nfs origin write: NFS3ERR_NOSPC");
    }
}

// A server whose tree goes `levels` directories deep below "top", each
// directory holding one directory "d"; handle fh(n) is the directory n levels
// below the root.
struct DeepTreeServer {
    // With `levels` = 16, "top" is at depth 1 and the directories at depths 1 to 16 hold one "d"
    // each. The one at depth 17 is empty, which makes 17 directories in all.
    DeepTreeServer(rt::Clock& clock, std::uint8_t levels) : server(clock) {
        // The root has a handle of its own kind and counts as depth 0; for the others the depth is
        // the id that fh() stored in byte 1.
        auto depth_of = [](const wire::FileHandle& h) -> std::uint8_t {
            return h == FakeNfs::root_handle() ? 0 : h.bytes.at(1);
        };
        // Answers for whatever name is asked, with the directory one level below the given one.
        // "top" in the root is therefore fh(1).
        server.on_nfs(wire::NfsProc::Lookup, [depth_of](const FakeCall& c) {
            const auto d = static_cast<std::uint8_t>(depth_of(args_of(c).object) + 1);
            return FakeReply::results(wire::encode_lookup_res({fh(d), attr(wire::Ftype3::Dir)}));
        });
        server.on_nfs(wire::NfsProc::Readdirplus, [depth_of, levels](const FakeCall& c) {
            const std::uint8_t d = depth_of(args_of(c).object);
            wire::ReaddirplusOk page;
            // The entry carries attributes and a handle, so the listing itself already says that
            // "d" is a directory. Past `levels` the page is empty but still ends the listing.
            if (d <= levels) page.entries.push_back(entry("d", 1, attr(wire::Ftype3::Dir), fh(d + 1)));
            page.eof = true;
            return FakeReply::results(wire::encode_readdirplus_res(page));
        });
        server.on_nfs(wire::NfsProc::Rmdir, [](const FakeCall&) { return FakeReply::results(wire::encode_wcc_res()); });
    }
    FakeNfs server;
};

// 16 levels is the deepest tree that may be removed, 17 the first that is too deep, and 60 shows
// that the cost of refusing does not grow with the tree.
TEST(NfsOriginFake, RemoveTreeGoesSixteenLevelsDeepAndNoFurther) {
    for (const std::uint8_t levels : {std::uint8_t{16}, std::uint8_t{17}, std::uint8_t{60}}) {
        SCOPED_TRACE(levels);
        rt::ManualClock clock;
        DeepTreeServer deep(clock, levels);
        auto origin = connected(deep.server, clock);
        auto removed = test::run(onfs::nfs_origin_remove_tree(origin, origin.root_handle(), "top"));
        const auto rmdirs = nfs_calls(deep.server, wire::NfsProc::Rmdir).size();
        if (levels == 16) {
            ASSERT_TRUE(removed) << removed.error().display();
            // "top" and the sixteen directories below it, one RMDIR each.
            EXPECT_EQ(rmdirs, 17u);
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().display(), "nfs origin: remote tree too deep");
            EXPECT_EQ(removed.error().kind(), onfs::NfsOriginError::Kind::Remote);
            // Nothing goes once the bound is hit: every level stays.
            EXPECT_EQ(rmdirs, 0u);
            // The same count for 17 and 60 levels: the descent stops at the bound and does not
            // explore the rest.
            EXPECT_EQ(nfs_calls(deep.server, wire::NfsProc::Lookup).size(), 17u);
        }
    }
}

// The server's write verifier is its generation; a COMMIT that restarts the
// server answers with the next one, as a server that lost the unstable bytes.
TEST(NfsOriginFake, ACommitUnderAnotherWriteVerifierRewritesTheChunkThreeTimesAtMost) {
    // Several rounds per chunk are possible: a WRITE answered under one verifier and a COMMIT
    // under another mean the bytes may be lost, so the chunk is written again.
    struct Case {
        const char* name;
        // For one restart, the WRITE reports verifier 1 and the COMMIT 2, so "abcd" is resent; now
        // both report 2 and the upload goes on with "ef".
        std::size_t restarts;  // the first COMMITs that restart the server
        std::vector<std::string> trace;
        std::optional<std::string> error;
    };
    // Two restarts use up the third and last try for the chunk and still succeed. With a restart
    // on each commit the third try fails as well, and the trace ends without "ef" having been
    // sent.
    const std::vector<Case> cases{
        {"one restart", 1, {"0:abcd", "commit 0/0", "0:abcd", "commit 0/0", "4:ef", "commit 0/0"}, std::nullopt},
        {"two restarts",
         2,
         {"0:abcd", "commit 0/0", "0:abcd", "commit 0/0", "0:abcd", "commit 0/0", "4:ef", "commit 0/0"},
         std::nullopt},
        {"restarting on every commit",
         1000,
         {"0:abcd", "commit 0/0", "0:abcd", "commit 0/0", "0:abcd", "commit 0/0"},
         "nfs origin commit: server restarted; write verifier changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        // Shared by the WRITE and COMMIT handlers, so that a restart seen by one changes the
        // verifier the other reports.
        auto generation = std::make_shared<std::atomic<std::uint8_t>>(1);
        WriteServer server(
            clock,
            [generation](const wire::NfsArgs& a) {
                return wire::WriteOk{a.count, wire::StableHow::Unstable, wire::WriteVerf{generation->load()}};
            },
            4);
        auto commits = std::make_shared<std::atomic<std::size_t>>(0);
        server.server.on_nfs(wire::NfsProc::Commit, [generation, commits, restarts = c.restarts](const FakeCall&) {
            // The generation rises before the reply is built, so the COMMIT itself already answers
            // under the new verifier.
            if ((*commits)++ < restarts) ++*generation;
            return FakeReply::results(wire::encode_commit_res({wire::WriteVerf{generation->load()}}));
        });
        auto origin = connected(server.server, clock);
        auto written = test::run(onfs::nfs_origin_write_file(origin, origin.root_handle(), "f", "abcdef"));
        if (c.error) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().display(), *c.error);
            EXPECT_EQ(written.error().kind(), onfs::NfsOriginError::Kind::Remote);
        } else {
            ASSERT_TRUE(written) << written.error().display();
        }
        // Checked after failures too: it shows how often the chunk was tried and that nothing
        // followed it.
        EXPECT_EQ(server.trace(), c.trace);
    }
}

// Each kind of object is created once and its arguments are read back from the server. The replies
// hold a handle for the file and the directory, so neither needs another LOOKUP to get one.
TEST(NfsOriginFake, CreateSendsMode0644UncheckedAndMkdir0755) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    server.on_nfs(wire::NfsProc::Create, [](const FakeCall&) {
        return FakeReply::results(wire::encode_new_object_res({fh(9), std::nullopt}));
    });
    server.on_nfs(wire::NfsProc::Mkdir, [](const FakeCall&) {
        return FakeReply::results(wire::encode_new_object_res({fh(8), std::nullopt}));
    });
    server.on_nfs(wire::NfsProc::Symlink, [](const FakeCall&) {
        return FakeReply::results(wire::encode_new_object_res({std::nullopt, std::nullopt}));
    });
    // Reports each name as missing, so the upload finds nothing under "l" and has to create the
    // link.
    server.on_nfs(wire::NfsProc::Lookup,
                  [](const FakeCall&) { return FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Noent); });
    auto origin = connected(server, clock);
    ASSERT_TRUE(test::run(onfs::nfs_origin_create_file(origin, origin.root_handle(), "f")));
    ASSERT_TRUE(test::run(onfs::nfs_origin_mkdir(origin, origin.root_handle(), "d")));
    test::TempDir local;
    // The link dangles on purpose of the check: "target" does not exist locally, so the upload can
    // succeed only by copying the link itself and not what it points to.
    fsys::create_symlink("target", local.path() / "l");
    ASSERT_TRUE(test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0)));

    auto create = args_of(nfs_calls(server, wire::NfsProc::Create).at(0));
    EXPECT_EQ(create.create_mode, wire::CreateMode::Unchecked);
    // Only the mode is set; the three empty fields leave those attributes to the server. Unchecked
    // means that an existing file is no error.
    EXPECT_EQ(create.attributes, (wire::Sattr3{0644, std::nullopt, std::nullopt, std::nullopt}));
    auto mkdir = args_of(nfs_calls(server, wire::NfsProc::Mkdir).at(0));
    EXPECT_EQ(mkdir.attributes, (wire::Sattr3{0755, std::nullopt, std::nullopt, std::nullopt}));
    auto symlink = args_of(nfs_calls(server, wire::NfsProc::Symlink).at(0));
    // No attributes at all are sent for a link, not even a mode.
    EXPECT_EQ(symlink.attributes, wire::Sattr3{});
    EXPECT_EQ(symlink.target, "target");
}

// NFSv3 lets a server leave the handle out of its reply to a creation. The client then has to look
// the new name up, and fails if that finds nothing either.
TEST(NfsOriginFake, RepliesWithoutHandlesFallBackToLookupOrFail) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    // Switches the LOOKUP handler between the two halves of the test: first the fallback finds the
    // object, then it does not.
    std::atomic<bool> lookup_finds{true};
    server.on_nfs(wire::NfsProc::Mkdir, [](const FakeCall&) {
        return FakeReply::results(wire::encode_new_object_res({std::nullopt, std::nullopt}));
    });
    server.on_nfs(wire::NfsProc::Create, [](const FakeCall&) {
        return FakeReply::results(wire::encode_new_object_res({std::nullopt, std::nullopt}));
    });
    server.on_nfs(wire::NfsProc::Lookup, [&lookup_finds](const FakeCall&) {
        if (!lookup_finds) return FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Noent);
        return FakeReply::results(wire::encode_lookup_res({fh(7), attr(wire::Ftype3::Dir)}));
    });
    auto origin = connected(server, clock);
    auto made = test::run(onfs::nfs_origin_mkdir(origin, origin.root_handle(), "d"));
    ASSERT_TRUE(made) << made.error().display();
    // The creation reply held no handle, so fh(7) can only have come from the LOOKUP.
    EXPECT_EQ(*made, fh(7));
    lookup_finds = false;
    auto lost_dir = test::run(onfs::nfs_origin_mkdir(origin, origin.root_handle(), "d"));
    ASSERT_FALSE(lost_dir);
    EXPECT_EQ(lost_dir.error().display(), "nfs origin mkdir d: no handle returned");
    auto lost_file = test::run(onfs::nfs_origin_create_file(origin, origin.root_handle(), "f"));
    ASSERT_FALSE(lost_file);
    EXPECT_EQ(lost_file.error().display(), "nfs origin create f: no handle returned");
}

// The two walks treat a missing handle differently. The repository walk stops with an error that
// depends on the type of the entry, while the snapshot walk passes over a directory it cannot
// enter and goes on.
TEST(NfsOriginFake, RepoWalkRefusesEntriesWithoutHandlesAndSnapshotWalkSkipsSuchDirectories) {
    struct Case {
        wire::Ftype3 type;
        std::string error;
    };
    const std::vector<Case> cases{
        {wire::Ftype3::Reg, "nfs origin: server returned no file handle"},
        {wire::Ftype3::Dir, "nfs origin: server returned no dir handle"},
        {wire::Ftype3::Lnk, "nfs origin: server returned no link handle"},
    };
    for (const auto& c : cases) {
        rt::ManualClock clock;
        FakeNfs server(clock);
        // One entry with a type but no handle. Since the error is expected for a plain file too,
        // the repository walk needs a handle for files and not just for things it must open while
        // walking.
        serve_pages(server, {{0, wire::ReaddirplusOk{{}, {entry("x", 1, attr(c.type), std::nullopt)}, true}}});
        auto origin = connected(server, clock);
        onfs::RepoTreeListing listing;
        auto walked = test::run(onfs::nfs_origin_walk_repo_tree(origin, origin.root_handle(), "", 0, listing));
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error(), c.error);
    }
    rt::ManualClock clock;
    FakeNfs server(clock);
    serve_pages(server, {{0, wire::ReaddirplusOk{{},
                                                 {entry("dir", 1, attr(wire::Ftype3::Dir), std::nullopt),
                                                  entry("file", 2, attr(wire::Ftype3::Reg, 3), fh(2)),
                                                  entry("fifo", 3, attr(wire::Ftype3::Fifo), fh(3))},
                                                 true}}});
    auto origin = connected(server, clock);
    std::vector<OriginSnapshotFile> out;
    // The second argument is the chain of directories down to the one being walked, here just the
    // root. Of the three entries only "file" is listed: "dir" has no handle, and a fifo is neither
    // a file nor a directory.
    auto walked = test::run(onfs::nfs_origin_walk_snapshot(origin, {origin.root_handle()}, "", 0, out));
    ASSERT_TRUE(walked) << walked.error();
    EXPECT_EQ(out, (std::vector<OriginSnapshotFile>{{"file", 3}}));
    // With an empty chain there is no directory to list. That is reported as an error, so it
    // cannot be mistaken for an empty snapshot.
    auto empty_stack = test::run(onfs::nfs_origin_walk_snapshot(origin, {}, "", 0, out));
    ASSERT_FALSE(empty_stack);
    EXPECT_EQ(empty_stack.error(), "nfs origin: empty snapshot walk stack");
}

// Resolving "l" needs its type, which the LOOKUP does not supply, then its target, which is looked
// up in the directory that holds the link.
TEST(NfsOriginFake, LinkResolutionFetchesMissingAttributesAndRefusesNulTargets) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    // "l" is a link whose LOOKUP carries no attributes; GETATTR tells.
    server.on_nfs(wire::NfsProc::Lookup, [](const FakeCall& c) {
        // Handle 1 stands for "l", 3 for "nul" and 2 for "target". Only the target comes with
        // attributes, a regular file of 11 bytes.
        const auto a = args_of(c);
        if (a.name == "l" || a.name == "nul")
            return FakeReply::results(wire::encode_lookup_res({fh(a.name == "l" ? 1 : 3), std::nullopt}));
        if (a.name == "target")
            return FakeReply::results(wire::encode_lookup_res({fh(2), attr(wire::Ftype3::Reg, 11)}));
        return FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Noent);
    });
    server.on_nfs(wire::NfsProc::Getattr, [](const FakeCall&) {
        return FakeReply::results(wire::encode_getattr_res(attr(wire::Ftype3::Lnk)));
    });
    server.on_nfs(wire::NfsProc::Readlink, [](const FakeCall& c) {
        // The explicit length of 11 keeps the NUL and what follows it: six characters, the NUL and
        // "/etc". Cut at the NUL, the target would look like the valid name "target".
        const bool nul = args_of(c).object == fh(3);
        return FakeReply::results(wire::encode_readlink_res({nul ? std::string("target\0/etc", 11) : "target"}));
    });
    auto origin = connected(server, clock);
    auto resolved = test::run(onfs::nfs_origin_resolve_symlink(origin, {origin.root_handle()}, {"l"}, 0));
    ASSERT_TRUE(resolved) << resolved.error();
    ASSERT_TRUE(*resolved);
    EXPECT_EQ((*resolved)->handle, fh(2));
    EXPECT_EQ((*resolved)->attributes.size, 11u);
    // One GETATTR, for the link: the target's LOOKUP had brought its attributes along. The count
    // is taken before the second resolution, which would add to it.
    EXPECT_EQ(nfs_calls(server, wire::NfsProc::Getattr).size(), 1u);

    auto nul = test::run(onfs::nfs_origin_resolve_symlink(origin, {origin.root_handle()}, {"nul"}, 0));
    ASSERT_FALSE(nul);
    // The target does not begin with a slash, but one that holds a NUL is refused with the same
    // text as an absolute one.
    EXPECT_EQ(nul.error(), "nfs origin: absolute symlink target refused");
}

TEST(NfsOriginFake, UploadChargesTheLimiterForEachChunkBeforeItsWrite) {
    rt::ManualClock clock;
    WriteServer writes(
        clock,
        [](const wire::NfsArgs& a) {
            return wire::WriteOk{a.count, wire::StableHow::FileSync, {}};
        },
        4);
    // The file is reported as missing, so the upload starts at offset 0 and not from a partial
    // copy.
    writes.server.on_nfs(wire::NfsProc::Lookup, [](const FakeCall&) {
        return FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Noent);
    });
    test::TempDir local;
    {
        std::ofstream out(local.path() / "f", std::ios::binary);
        // Ten bytes at a write size of 4 make chunks of four, four and two.
        out << "aaaabbbbcc";
    }
    auto origin = connected(writes.server, clock);
    // A clock of its own keeps the limiter's sleepers apart from the call timeouts on `clock`;
    // with one shared clock the waits below could not tell the two.
    rt::ManualClock limiter_clock;
    auto limiter = bandwidth::bandwidth_limiter_new(4, limiter_clock);  // one chunk per second
    onfs::NfsOriginResult<void> result = std::unexpected(onfs::NfsOriginError::local("not run"));
    std::thread caller([&] {
        result = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), limiter, 0));
    });
    // The first chunk is granted at once; each later one waits for its
    // second, and its WRITE has not gone out while it waits.
    for (std::size_t written = 1; written <= 2; ++written) {
        // Once the limiter has a sleeper, the upload is held at the next chunk. In the first round
        // "bbbb" is waiting and one WRITE has gone out, in the second "cc" is waiting and two
        // have.
        wait_until([&] { return limiter_clock.sleepers() > 0; });
        EXPECT_EQ(nfs_calls(writes.server, wire::NfsProc::Write).size(), written);
        limiter_clock.advance(1s);
        // Waits until the sleeper has really woken. Otherwise the next round could take the old
        // sleeper for the next chunk's wait and count the WRITEs too early.
        wait_until([&] { return limiter_clock.sleepers() == 0; });
    }
    caller.join();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(writes.trace(), (std::vector<std::string>{"0:aaaa", "4:bbbb", "8:cc"}));
}

// A server holding the bytes of one file "f" in the root: LOOKUP reports
// its size once created, WRITE stores what `answer` accepts of each call
// (by its index) at its offset, COMMIT answers with the current verifier.
struct StoreServer {
    // A default Answer accepts the whole WRITE and reports it as FileSync, so a case states only
    // what departs from that.
    struct Answer {
        std::optional<wire::Nfsstat3> status{};  // refuse the WRITE
        std::optional<std::uint32_t> count{};    // accept this many bytes, else all
        wire::StableHow stable = wire::StableHow::FileSync;
        bool restart = false;  // the next COMMIT answers under a new verifier
    };
    // The fixed write size of 4 makes a file of 21 bytes go out as six WRITEs. The handlers reach
    // the members through `this`, so the object must stay where it was built.
    StoreServer(rt::Clock& clock, std::function<Answer(std::size_t)> answer) : server(clock) {
        server.on_nfs(wire::NfsProc::Fsinfo, [](const FakeCall&) { return fsinfo_reply(1048576, 4); });
        server.on_nfs(wire::NfsProc::Lookup, [this](const FakeCall& c) {
            std::lock_guard lock(mutex);
            // An empty optional means the file does not exist, which differs from a file of zero
            // bytes: that one is found, with size 0.
            if (args_of(c).name != "f" || !content)
                return FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Noent);
            return FakeReply::results(wire::encode_lookup_res({fh(9), attr(wire::Ftype3::Reg, content->size())}));
        });
        server.on_nfs(wire::NfsProc::Create, [this](const FakeCall&) {
            std::lock_guard lock(mutex);
            // Creating an existing file leaves its content alone, so a repeated upload meets
            // whatever the earlier one left behind.
            if (!content) content.emplace();
            return FakeReply::results(wire::encode_new_object_res({fh(9), std::nullopt}));
        });
        server.on_nfs(wire::NfsProc::Write, [this, answer = std::move(answer)](const FakeCall& c) {
            const auto a = args_of(c);
            std::lock_guard lock(mutex);
            // The index counts WRITEs from zero over the life of the server, across uploads, and a
            // refused WRITE uses up a number too.
            const Answer reply = answer(writes++);
            if (reply.status) return FakeReply::status(wire::NfsProc::Write, *reply.status);
            // A case may ask for more than was sent; the smaller number wins, so no more bytes are
            // accepted than the call carries.
            const std::uint32_t n = std::min<std::uint32_t>(reply.count.value_or(a.count), a.count);
            // A WRITE beyond the current end fills the distance with zeros. This is how a chunk
            // that failed leaves a gap once a later one lands: the size looks right while the
            // bytes are missing.
            if (content->size() < a.offset + n) content->resize(a.offset + n, '\0');
            // A restart loses what was held unstable: only writing the chunk
            // again puts its bytes in place.
            if (!reply.restart) std::copy_n(a.data.begin(), n, content->begin() + static_cast<std::ptrdiff_t>(a.offset));
            // This reply still carries the old verifier. The change shows only at the next COMMIT,
            // which is how the client learns that the bytes are gone.
            if (reply.restart) pending_restart = true;
            return FakeReply::results(wire::encode_write_res({n, reply.stable, wire::WriteVerf{verifier}}));
        });
        server.on_nfs(wire::NfsProc::Commit, [this](const FakeCall&) {
            std::lock_guard lock(mutex);
            // exchange clears the flag, so one restart changes the verifier once, and the COMMIT
            // after the rewrite matches again.
            if (std::exchange(pending_restart, false)) ++verifier;
            return FakeReply::results(wire::encode_commit_res({wire::WriteVerf{verifier}}));
        });
    }
    // A missing file reads as the empty string, and the lock lets the test look while the server
    // may be handling a call.
    std::string bytes() const {
        std::lock_guard lock(mutex);
        return content.value_or("");
    }
    mutable std::mutex mutex;
    std::optional<std::string> content;
    std::size_t writes = 0;
    std::uint8_t verifier = 1;
    bool pending_restart = false;
    // Declared last so that it is destroyed first, while the mutex and the content its handlers
    // use still exist.
    FakeNfs server;
};

// Five chunks of four bytes go out ahead of one another; whatever happens
// to one of them in the middle, the origin ends up with the local bytes or
// the upload fails with that WRITE's text, and the connection still answers
// the next call with its own reply.
TEST(NfsOriginFake, WritesSentAheadEndWithTheLocalBytesOrTheFirstFailure) {
    using Answer = StoreServer::Answer;
    struct Case {
        const char* name;
        Answer second;  // what the second WRITE gets
        std::optional<std::string> error;
    };
    // In the "short" case one byte of the second chunk is stored at offset 4, and the three from
    // offset 5 have to be sent again although later chunks are already under way. The combined
    // case needs both remedies, a rewrite after the restart and a continuation after the short
    // count.
    const std::vector<Case> cases{
        {"all accepted", {}, std::nullopt},
        {"short", {.count = 1}, std::nullopt},
        {"unstable, committed", {.stable = wire::StableHow::Unstable}, std::nullopt},
        {"unstable, server restarted", {.stable = wire::StableHow::Unstable, .restart = true}, std::nullopt},
        {"short and unstable", {.count = 3, .stable = wire::StableHow::Unstable, .restart = true}, std::nullopt},
        {"refused", {.status = wire::Nfsstat3::Nospc}, "nfs origin write: NFS3ERR_NOSPC"},
        {"zero bytes", {.count = 0}, "nfs origin write: server accepted zero bytes"},
    };
    // 21 bytes: five full chunks and a last one of a single byte, so the end of the file is not on
    // a chunk boundary.
    const std::string local_bytes = "aaaabbbbccccddddeeeef";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        // Index 1 is the second WRITE to arrive. Rewrites and continuations get higher numbers and
        // are accepted in full.
        StoreServer store(clock, [second = c.second](std::size_t n) { return n == 1 ? second : Answer{}; });
        test::TempDir local;
        {
            std::ofstream out(local.path() / "f", std::ios::binary);
            out << local_bytes;
        }
        auto origin = connected(store.server, clock);
        auto uploaded = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0));
        if (c.error) {
            ASSERT_FALSE(uploaded);
            EXPECT_EQ(uploaded.error().display(), *c.error);
            EXPECT_EQ(uploaded.error().kind(), onfs::NfsOriginError::Kind::Remote);
        } else {
            ASSERT_TRUE(uploaded) << uploaded.error().display();
            EXPECT_EQ(store.bytes(), local_bytes);
        }
        // Made on the same connection right after the upload, also after a failed one. A reply to
        // an abandoned WRITE that was still outstanding must not be taken as the answer to this
        // call.
        auto found = test::run(onfs::nfs_origin_lookup(origin, origin.root_handle(), "f"));
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->handle, fh(9));
        EXPECT_EQ((*found)->attributes->size, store.bytes().size());
        const bool unstable = c.second.stable == wire::StableHow::Unstable;
        // COMMIT is sent exactly when some reply was unstable; with FileSync answers throughout
        // there is nothing to commit.
        EXPECT_EQ(nfs_calls(store.server, wire::NfsProc::Commit).empty(), !unstable);
    }
}

// An origin file shorter than the local one may lack bytes below its end
// (a WRITE that failed while later ones went through): its last window is
// written again, so the gap is filled rather than kept.
TEST(NfsOriginFake, AResumedFileGetsItsLastWindowWrittenAgain) {
    rt::ManualClock clock;
    StoreServer store(clock, [](std::size_t) { return StoreServer::Answer{}; });
    // Twelve bytes with zeros at offsets 4 to 7, as after a lost second chunk. Resuming from the
    // size alone would append "dddd" at 12 and keep the zeros.
    store.content = std::string("aaaa") + std::string(4, '\0') + "cccc";
    test::TempDir local;
    {
        std::ofstream out(local.path() / "f", std::ios::binary);
        out << "aaaabbbbccccdddd";
    }
    auto origin = connected(store.server, clock);
    auto uploaded = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(store.bytes(), "aaaabbbbccccdddd");
    // The file was found by LOOKUP and continued in place, so no CREATE was sent.
    EXPECT_TRUE(nfs_calls(store.server, wire::NfsProc::Create).empty());
}

TEST(NfsOriginFake, ReadRangeAsksAtMostTheReadSizeAndFailsOnEarlyEnd) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    // A read limit of 4 forces even this ten-byte content to be fetched in several calls.
    server.on_nfs(wire::NfsProc::Fsinfo, [](const FakeCall&) { return fsinfo_reply(4, 4); });
    const std::string content = "0123456789";
    server.on_nfs(wire::NfsProc::Read, [content](const FakeCall& c) {
        const auto a = args_of(c);
        wire::ReadOk ok;
        // Both values are limited to the content: a read from beyond the end yields no bytes, and
        // one across the end yields what is left. The end flag is set as soon as the last byte is
        // included.
        const std::size_t from = std::min<std::size_t>(a.offset, content.size());
        const std::size_t n = std::min<std::size_t>(a.count, content.size() - from);
        ok.data.assign(content.begin() + from, content.begin() + from + n);
        ok.count = static_cast<std::uint32_t>(n);
        ok.eof = from + n == content.size();
        return FakeReply::results(wire::encode_read_res(ok));
    });
    auto origin = connected(server, clock);
    auto bytes = test::run(onfs::nfs_origin_read_range(origin, fh(1), 1, 9));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "123456789");
    std::vector<std::pair<std::uint64_t, std::uint32_t>> asked;
    for (const auto& c : nfs_calls(server, wire::NfsProc::Read))
        asked.emplace_back(args_of(c).offset, args_of(c).count);
    // Nine bytes from offset 1 are asked for as 4, 4 and 1. The last request is cut to what is
    // still wanted and not rounded up to the read size.
    EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 4}, {5, 4}, {9, 1}}));
    // Only four of the ten bytes from offset 6 exist. A range that cannot be filled is an error,
    // so the caller does not get a short result as if it were complete.
    auto past_end = test::run(onfs::nfs_origin_read_range(origin, fh(1), 6, 10));
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error(), "origin file ended before the planned size");
}

}  // namespace
}  // namespace corvane::cache::origin

namespace corvane::cache::origin {
namespace {

// An NFS failure while one repository is examined ends the whole inventory
// scan (no partial listing), and the origin is still unmounted.
TEST(NfsOriginFake, InventoryScanEndsAtTheFirstNfsErrorAndUnmounts) {
    rt::ManualClock clock;
    FakeNfs server(clock);
    // "hub" is found and "refs" fails with an I/O error, which unlike a missing name cannot be
    // read as "there is none". Other names are reported as missing.
    server.on_nfs(wire::NfsProc::Lookup, [](const FakeCall& c) {
        const auto a = args_of(c);
        if (a.name == "hub") return FakeReply::results(wire::encode_lookup_res({fh(1), attr(wire::Ftype3::Dir)}));
        if (a.name == "refs") return FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Io);
        return FakeReply::status(wire::NfsProc::Lookup, wire::Nfsstat3::Noent);
    });
    // Lists "c--d" before "a--b" on purpose of the order check: that the scan begins with fh(2)
    // shows that it sorts the names and does not follow the server's order.
    serve_pages(server, {{0, wire::ReaddirplusOk{{},
                                                 {entry("models--c--d", 1, attr(wire::Ftype3::Dir), fh(3)),
                                                  entry("models--a--b", 2, attr(wire::Ftype3::Dir), fh(2))},
                                                 true}}});
    auto scanned = test::run(onfs::scan_shared_origin_inventory(settings_for(server), 10, options_for(server, clock)));
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), "nfs origin lookup refs: NFS3ERR_IO");
    // The first repository in name order was the last one examined.
    const auto lookups = nfs_calls(server, wire::NfsProc::Lookup);
    // One LOOKUP for "hub" and one for "refs" of the first repository. A third would mean that the
    // scan went on after the error.
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(args_of(lookups[1]).object, fh(2));
    std::size_t unmounts = 0;
    for (const auto& c : server.calls())
        if (c.prog == wire::kMountProgram && c.proc == wire::kMountProcUmnt) ++unmounts;
    // Exactly one unmount: the failure path must not leave out the UMNT, nor send it twice.
    EXPECT_EQ(unmounts, 1u);
}

// A WRITE failing while those after it land must not leave an origin file of
// the full size, which the next upload would take as complete.
TEST(NfsOriginFake, AFailedWriteAheadIsNotTakenAsCompleteNextTime) {
    using Answer = StoreServer::Answer;
    rt::ManualClock clock;
    // Only the second WRITE fails. Index 1 does not come again, so the second upload meets a
    // server that accepts everything.
    StoreServer store(clock, [](std::size_t n) { return n == 1 ? Answer{.status = wire::Nfsstat3::Io} : Answer{}; });
    test::TempDir local;
    const std::string local_bytes = "aaaabbbbccccddddeeeef";
    {
        std::ofstream out(local.path() / "f", std::ios::binary);
        out << local_bytes;
    }
    auto origin = connected(store.server, clock);
    auto first = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0));
    // Had the later chunks been left in place, the file would have its full 21 bytes with zeros at
    // offsets 4 to 7.
    ASSERT_FALSE(first);
    auto second = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0));
    // The second upload must therefore notice that the file is unfinished and write the missing
    // bytes, which the comparison of the content confirms.
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(store.bytes(), local_bytes);
}

// With a small write size the window holds more chunks than the connection
// keeps awaited.
TEST(NfsOriginFake, ASmallWriteSizeStillUploadsInOnePass) {
    rt::ManualClock clock;
    StoreServer store(clock, [](std::size_t) { return StoreServer::Answer{}; });
    test::TempDir local;
    // 400 bytes at a write size of 4 make 100 chunks. The upload has to collect replies while it
    // is still sending, and the content must come out whole at the first try.
    const std::string local_bytes(400, 'z');
    {
        std::ofstream out(local.path() / "f", std::ios::binary);
        out << local_bytes;
    }
    auto origin = connected(store.server, clock);
    auto up = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0));
    ASSERT_TRUE(up) << up.error().display();
    EXPECT_EQ(store.bytes(), local_bytes);
}

}  // namespace
}  // namespace corvane::cache::origin
