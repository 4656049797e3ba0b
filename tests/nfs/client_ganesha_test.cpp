// The client against nfs-ganesha: a mount through the portmapper from
// reserved ports, reads, and a listing that needs more than one page.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "fixtures/nfs_ganesha.h"
#include "fixtures/runtime.h"
#include "fixtures/subprocess.h"
#include "modules/cache/origin/nfs/client.h"

namespace corvane::cache::origin::nfs {
namespace {

// Sets no ports and no source-port choice, so those stay at their defaults; tests that need others
// change the returned copy.
MountOptions ganesha_options() {
    MountOptions o;
    o.server = "127.0.0.1";
    o.export_path = "/export";
    return o;
}

// ganesha registers NFS with rpcbind a moment before MOUNT; a server handed
// out between the two fails the reserved-port mount (PROG_UNAVAIL), and the
// ephemeral retry then mounts into AUTH_TOOWEAK. Each start must be whole.
TEST(NfsClientGanesha, TheServerIsUpOnlyOnceNfsAndMountAreBothRegistered) {
    // The registration gap is a race, so one good start proves little. The server is destroyed at
    // the end of each pass, which makes every pass a fresh start.
    for (int start = 0; start < 5; ++start) {
        test::NfsGanesha server;
        auto listed = test::run_process({"/bin/sh", "-c", "rpcinfo -p 127.0.0.1"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        // Program 100003 is NFS and 100005 below is MOUNT, both at version 3 over TCP. The match
        // includes rpcinfo's column spacing.
        EXPECT_NE(listed.out.find("100003    3   tcp"), std::string::npos) << "start " << start << "\n" << listed.out;
        EXPECT_NE(listed.out.find("100005    3   tcp"), std::string::npos) << "start " << start << "\n" << listed.out;
    }
}

TEST(NfsClientGanesha, MountsThroughThePortmapperReadsAndPagesALargeDirectory) {
    test::NfsGanesha server;
    {
        // The temporary stream closes at the end of the statement, so all 14 bytes are written
        // before the client looks.
        std::ofstream(server.export_dir() / "hello.txt") << "hello, origin\n";
        auto big = server.export_dir() / "big";
        std::filesystem::create_directory(big);
        // Each name is 42 bytes, so 3000 of them take 126000 bytes, well over the 65536 bytes of
        // directory information asked for per page below.
        for (int i = 0; i < 3000; ++i)
            std::ofstream(big / fmt::format("entry-{:04}-padding-to-forty-bytes-xxxxxxxx", i)) << i;
    }
    auto mount = test::run(Mount::connect(ganesha_options()));
    ASSERT_TRUE(mount) << mount.error().text;
    EXPECT_EQ(mount->nfs_port(), 2049);
    EXPECT_EQ(mount->mount_port(), 20048);
    // Ports below 1024 are the reserved ones that this server insists on for NFS calls.
    EXPECT_GE(mount->nfs_source_port(), 512);
    EXPECT_LE(mount->nfs_source_port(), 1023);

    auto info = test::run(mount->fsinfo(mount->root()));
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_GE(info->rtmax, 1048576u);

    auto file = test::run(mount->lookup(mount->root(), "hello.txt"));
    ASSERT_TRUE(file) << file.error().text;
    // Attributes are optional in a LOOKUP reply, so their presence is checked before they are
    // dereferenced.
    ASSERT_TRUE(file->attributes);
    EXPECT_EQ(file->attributes->type, Ftype3::Reg);
    EXPECT_EQ(file->attributes->size, 14u);
    // Five of 14 bytes leave nine unread, so eof has to be false here.
    auto head = test::run(mount->read(file->object, 0, 5));
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(std::string(head->data.begin(), head->data.end()), "hello");
    EXPECT_FALSE(head->eof);
    // The buffer is far larger than the nine bytes left, so the read must come back short and with
    // eof set.
    std::vector<std::byte> rest(1 << 20);
    auto tail = test::run(mount->read_into(file->object, 5, rest));
    ASSERT_TRUE(tail) << tail.error().text;
    EXPECT_EQ(tail->count, 9u);
    EXPECT_TRUE(tail->eof);

    auto missing = test::run(mount->lookup(mount->root(), "absent"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_status(Nfsstat3::Noent)) << missing.error().text;
    EXPECT_EQ(missing.error().text, "NFS3ERR_NOENT");

    auto dir = test::run(mount->lookup(mount->root(), "big"));
    ASSERT_TRUE(dir) << dir.error().text;
    std::set<std::string> names;
    std::uint64_t cookie = 0;
    // A listing starts with cookie 0 and a zero verifier. Later requests send back the last
    // entry's cookie and the verifier from the same reply.
    CookieVerf verf{};
    int pages = 0;
    // The cap of 100 ends the loop if eof never comes. The increment also runs after the last
    // page, so pages counts the replies.
    for (bool eof = false; !eof && pages < 100; ++pages) {
        auto page = test::run(mount->readdirplus(dir->object, cookie, verf, 65536, 524288));
        ASSERT_TRUE(page) << page.error().text;
        for (const auto& e : page->entries) {
            if (e.name != "." && e.name != "..") {
                EXPECT_TRUE(e.handle && e.attributes) << e.name;
                names.insert(e.name);
            }
            // Taken from the dot entries too, since a page may end on one and the next request
            // must resume after it.
            cookie = e.cookie;
        }
        verf = page->cookieverf;
        eof = page->eof;
    }
    // A set counts a repeated name once, so 3000 means that each file was seen.
    EXPECT_EQ(names.size(), 3000u);
    EXPECT_GE(pages, 2);
    test::run(mount->unmount());
}

TEST(NfsClientGanesha, EphemeralPortsMountButNfsCallsAreTooWeak) {
    test::NfsGanesha server;
    auto o = ganesha_options();
    o.privileged_source_port = false;
    auto mount = test::run(Mount::connect(o));
    ASSERT_TRUE(mount) << mount.error().text;
    EXPECT_GE(mount->nfs_source_port(), 1024);
    auto attrs = test::run(mount->getattr(mount->root()));
    ASSERT_FALSE(attrs);
    // The server rejects the RPC message itself, so there is no NFS status to report and the error
    // is of the transport kind.
    EXPECT_EQ(attrs.error().kind, Error::Kind::Transport);
    EXPECT_EQ(attrs.error().text, "AUTH_ERROR (AUTH_TOOWEAK)");
}

TEST(NfsClientGanesha, AnNfsV4OnlyServerOffersNoVersionThreeService) {
    test::NfsGanesha server({.protocols = 4});
    auto via_portmapper = test::run(Mount::connect(ganesha_options()));
    ASSERT_FALSE(via_portmapper);
    EXPECT_NE(via_portmapper.error().text.find("PROG_UNAVAIL"), std::string::npos) << via_portmapper.error().text;

    auto o = ganesha_options();
    // Sends MOUNT to the NFS port as well, where this server is listening.
    o.mount_port = 2049;
    o.nfs_port = 2049;
    auto direct = test::run(Mount::connect(o));
    ASSERT_FALSE(direct);
    const auto& text = direct.error().text;
    // A server may answer that it lacks the program, or that it has it in other versions only;
    // either is a correct refusal.
    EXPECT_TRUE(text.find("PROG_UNAVAIL") != std::string::npos || text.find("PROG_MISMATCH") != std::string::npos)
        << text;
}

}  // namespace
}  // namespace corvane::cache::origin::nfs
