// The NFS origin layer, walks and write operations against nfs-ganesha: state
// is arranged and checked in the export's backing directory, and libnfs's
// own tools read back what the worker wrote.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/hub_names.h"
#include "fixtures/nfs_ganesha.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/walks.h"
#include "modules/cache/origin/nfs/write.h"
#include "modules/cache/origin/shared_origin.h"
#include "rt/clock.h"

namespace corvane::cache::origin {
namespace {

namespace fsys = std::filesystem;
namespace onfs = corvane::cache::origin::nfs;
using test::NfsGanesha;
using test::TempDir;
using test::write_text;
using test::read_text;

using corvane::test::kRev;

// One id fills both uid and gid, so a test that passes 1234 acts as user 1234 in group 1234.
// Without it both stay unset. No port is filled in either, which leaves the ports to be discovered
// when connecting.
manifest::NfsOrigin origin_settings(std::optional<std::string> subpath = std::nullopt,
                                    std::optional<std::uint32_t> uid = std::nullopt) {
    manifest::NfsOrigin s;
    s.host = "127.0.0.1";
    s.export_path = "/export";
    s.subpath = std::move(subpath);
    s.uid = uid;
    s.gid = uid;
    return s;
}

// The export's root stays root-owned but searchable, as a real export is.
void open_export(const NfsGanesha& server) { ::chmod(server.export_dir().c_str(), 0755); }

// Throws instead of returning the error, so a test that needs a working origin stops at once with
// the message. Tests that expect the connection to fail call nfs_origin_connect themselves and
// look at its result.
onfs::NfsOrigin connect_origin(manifest::NfsOrigin s = origin_settings()) {
    auto origin = test::run(onfs::nfs_origin_connect(std::move(s)));
    if (!origin) throw std::runtime_error(origin.error());
    return std::move(*origin);
}

// Takes the origin by value, so the caller has to move it in and must not use its own variable
// afterwards. Where an operation is expected to fail, the tests close before their ASSERT, because
// a failed ASSERT returns from the test on the spot.
void close(onfs::NfsOrigin origin) { test::run(onfs::nfs_origin_close(std::move(origin))); }

// Standard output of a shell command; fails the test on a non-zero exit.
std::string shell(const std::string& command) {
    // Only standard output is captured; the command's standard error goes wherever the test's own
    // does. The output is read to its end before pclose, which waits for the command: a command
    // still writing into a full pipe could not finish.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The value is a wait status, as waitpid gives it, so 0 means a normal exit with code 0, and
    // death by a signal also counts as a failure. EXPECT rather than ASSERT lets the function
    // still return what was printed.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// Relative path -> "d" for a directory, "l:<target>" for a link, "f:<bytes>"
// for a file.
std::map<std::string, std::string> tree_of(const fsys::path& root) {
    // Paths are relative to the root, so the maps of two trees in different places can be compared
    // directly. The iterator does not descend through links to directories by default, so each
    // link is one entry and a link cycle cannot trap the walk.
    std::map<std::string, std::string> tree;
    for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        // The link test has to come first: is_directory follows links, so a link to a directory
        // would otherwise be recorded as "d" and its target lost.
        if (it->is_symlink())
            tree[rel] = "l:" + fsys::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[rel] = "d";
        else
            tree[rel] = "f:" + read_text(it->path());
    }
    return tree;
}

// A hub repository as a node's cache holds it: refs, a snapshot of links
// into blobs, nested directories and an empty file.
void make_local_repo(const fsys::path& repo) {
    // The newline after the revision is deliberate: readers of the ref have to strip it before
    // they compare or use the value.
    write_text(repo / "refs" / "main", kRev + "\n");
    // The 17 bytes over 3 MiB keep the size from being a multiple of 1048576, the transfer size
    // the connection test expects, so whole units of that size alone cannot carry this file.
    write_text(repo / "blobs" / "b1", std::string(3 * 1048576 + 17, 'w'));
    write_text(repo / "blobs" / "b2", "{\"a\":1}");
    const fsys::path snap = repo / "snapshots" / kRev;
    fsys::create_directories(snap / "nested" / "deeper");
    // A target is relative to the directory that holds the link. From snapshots/<revision> two
    // steps up reach the repository; from nested, one level lower, it takes three.
    fsys::create_symlink("../../blobs/b1", snap / "model.safetensors");
    fsys::create_symlink("../../../blobs/b2", snap / "nested" / "config.json");
    write_text(snap / "nested" / "deeper" / "empty", "");
}

TEST(NfsOriginGanesha, ConnectsThroughThePortmapperFromReservedPortsWithServerSizes) {
    // Declared before the origin in each test that holds both, so it is destroyed after it, and
    // the server outlives the connection even when an ASSERT leaves early.
    NfsGanesha server;
    open_export(server);
    auto origin = connect_origin();
    // The server offers far more than this, so 1048576 shows that the origin settles on a smaller
    // size of its own and does not take the offer as it stands.
    EXPECT_EQ(origin.read_size(), 1048576u);  // ganesha's rtmax is 64 MiB
    EXPECT_EQ(origin.write_size(), 1048576u);
    // The settings name no port, so both of these numbers had to be learned from the server's
    // portmapper.
    EXPECT_EQ(origin.mount().nfs_port(), 2049);
    EXPECT_EQ(origin.mount().mount_port(), 20048);
    // Ports below 1024 are reserved for privileged processes on Unix, and many NFS servers refuse
    // clients that come from higher ones. The lower bound of 512 is the start of the range the
    // origin is expected to pick from.
    EXPECT_GE(origin.mount().nfs_source_port(), 512);
    EXPECT_LE(origin.mount().nfs_source_port(), 1023);
    close(std::move(origin));
}

TEST(NfsOriginGanesha, LargeDirectoryListsWholeAcrossPages) {
    NfsGanesha server;
    open_export(server);
    const fsys::path big = server.export_dir() / "big";
    fsys::create_directories(big);
    // Each name is 41 bytes long, so the names alone come to 123000 bytes before any handles or
    // attributes. The five-digit padding makes the sorted order equal the numeric one, which the
    // checks of the first and last name rely on.
    for (int i = 0; i < 3000; ++i) write_text(big / fmt::format("entry-with-a-name-about-forty-bytes-{:05}", i), "");
    auto origin = connect_origin(origin_settings("big"));
    auto entries = test::run(onfs::nfs_origin_readdirplus_all(origin, origin.root_handle()));
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    // The exact count also shows that "." and ".." are not returned. It has to be an ASSERT,
    // because front and back below are undefined on an empty vector.
    ASSERT_EQ(names.size(), 3000u);
    // The count alone would miss an entry lost at one page boundary and another repeated at the
    // next; together with this check for duplicates it cannot.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.front(), "entry-with-a-name-about-forty-bytes-00000");
    EXPECT_EQ(names.back(), "entry-with-a-name-about-forty-bytes-02999");
    close(std::move(origin));
}

TEST(NfsOriginGanesha, UploadedTreeEqualsItsSourceAndOtherUidsReadIt) {
    NfsGanesha server;
    open_export(server);
    TempDir local;
    const fsys::path repo = local.path() / "models--org--m";
    make_local_repo(repo);

    auto origin = connect_origin();
    // A successful mkdir yields the new directory's handle, which is the parent for the next step:
    // the root gives hub, hub gives the repository folder, and the upload fills that folder.
    auto hub = test::run(onfs::nfs_origin_mkdir(origin, origin.root_handle(), "hub"));
    ASSERT_TRUE(hub) << hub.error().display();
    auto folder = test::run(onfs::nfs_origin_mkdir(origin, *hub, "models--org--m"));
    ASSERT_TRUE(folder) << folder.error().display();
    // The null pointer stands where the link-swapping test passes its limiter, so this upload runs
    // without pacing.
    auto uploaded = test::run(onfs::nfs_origin_upload_tree(origin, repo, *folder, nullptr, 0));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    // The folder is looked up by name under hub, and its refs/main is read back through NFS. The
    // stored text ends in a newline, so equality with kRev shows that it was stripped.
    auto revision = test::run(onfs::nfs_origin_folder_revision(origin, *hub, "models--org--m"));
    ASSERT_TRUE(revision) << revision.error().display();
    EXPECT_EQ(*revision, kRev);
    close(std::move(origin));

    const fsys::path seeded = server.export_dir() / "hub" / "models--org--m";
    // Links are compared by their target text, so this also fails if the upload had copied a blob
    // in place of the link, or had rewritten a relative target.
    EXPECT_EQ(tree_of(seeded), tree_of(repo));
    struct stat st {};
    ASSERT_EQ(::stat((seeded / "snapshots").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    // Read for others on files, and read plus search on directories, are what let uid 1234 in
    // below.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((seeded / "blobs" / "b2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Another node's uid reads every directory and file.
    const std::string url = "nfs://127.0.0.1/export/hub/models--org--m";
    // The single quotes are needed: unquoted, the shell would take the & in the URL as the end of
    // a background command and lose the gid.
    const std::string listing = shell("nfs-ls -R '" + url + "?uid=1234&gid=1234'");
    EXPECT_NE(listing.find("model.safetensors"), std::string::npos) << listing;
    EXPECT_NE(listing.find("empty"), std::string::npos) << listing;
    EXPECT_EQ(shell("nfs-cat '" + url + "/blobs/b2?uid=1234&gid=1234'"), "{\"a\":1}");

    // And the listing of the seeded snapshot resolves the links into blobs.
    auto listed = test::run(shared_origin_list_snapshots(origin_settings(), "org/m"));
    ASSERT_TRUE(listed) << listed.error();
    // There are two layers to check: the outer result fails on an error, while the inner one is
    // empty when there is simply nothing to list.
    ASSERT_TRUE(*listed);
    std::map<std::string, std::uint64_t> files;
    for (const auto& f : (*listed)->files) files[f.path] = f.size;
    // Links appear under their own path in the snapshot but with the size of the blob they lead
    // to: config.json counts 7 bytes, the length of {"a":1}, not the length of its target text.
    EXPECT_EQ(files,
              (std::map<std::string, std::uint64_t>{
                  {"model.safetensors", 3 * 1048576 + 17}, {"nested/config.json", 7}, {"nested/deeper/empty", 0}}));
    EXPECT_EQ((*listed)->revision, kRev);
    // The sum over the files: 3 MiB + 17 for the model, 7 for the config and 0 for the empty file,
    // hence 3 MiB + 24.
    EXPECT_EQ((*listed)->total, 3u * 1048576 + 24);
}

TEST(NfsOriginGanesha, UploadResumesShorterSkipsEqualReplacesLongerAndLinksReplaceEntries) {
    NfsGanesha server;
    open_export(server);
    TempDir local;
    // What happens to each file depends on the two lengths: 5 of 10 bytes present is continued, 6
    // of 6 is left alone, and 23 against 3 is written anew.
    write_text(local.path() / "short", "0123456789");
    write_text(local.path() / "equal", "abcdef");
    write_text(local.path() / "long", "new");
    fsys::create_symlink("short", local.path() / "was-file");
    fsys::create_symlink("short", local.path() / "was-dir");
    const fsys::path exported = server.export_dir();
    write_text(exported / "short", "01234");   // resumed from byte 5
    write_text(exported / "equal", "XXXXXX");  // as long: left untouched
    write_text(exported / "long", "much longer old content");
    write_text(exported / "was-file", "file");
    // The directory holds a subtree, so removing just the directory itself would fail; everything
    // below has to go before the link can take its name.
    write_text(exported / "was-dir" / "inner" / "f", "x");

    auto origin = connect_origin();
    auto uploaded = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    close(std::move(origin));
    EXPECT_EQ(read_text(exported / "short"), "0123456789");
    // Same length but different content, and the old bytes survive: the upload compares sizes, not
    // contents, so a changed file of equal size is not sent again.
    EXPECT_EQ(read_text(exported / "equal"), "XXXXXX");
    // Exact equality matters here: overwriting from the start without cutting the file would leave
    // "new" followed by the old tail.
    EXPECT_EQ(read_text(exported / "long"), "new");
    // read_symlink throws when the path is not a link, so these two lines also prove that the file
    // and the directory are gone.
    EXPECT_EQ(fsys::read_symlink(exported / "was-file"), "short");
    EXPECT_EQ(fsys::read_symlink(exported / "was-dir"), "short");
}

TEST(NfsOriginGanesha, LocalTreeDepthSixteenUploadsAndSeventeenFails) {
    NfsGanesha server;
    open_export(server);
    // The two values sit on either side of the limit. Each round has its own local tree,
    // connection and target directory, so nothing of the first can affect the second.
    for (int levels : {16, 17}) {
        TempDir local;
        fsys::path deep = local.path();
        // The uploaded directory itself is not counted: with levels at 16, the file lies below 16
        // nested directories named d.
        for (int i = 0; i < levels; ++i) deep /= "d";
        write_text(deep / "f", "1");
        auto origin = connect_origin();
        const std::string name = "depth" + std::to_string(levels);
        auto dir = test::run(onfs::nfs_origin_mkdir(origin, origin.root_handle(), name));
        ASSERT_TRUE(dir) << dir.error().display();
        auto uploaded = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), *dir, nullptr, 0));
        close(std::move(origin));
        if (levels == 16) {
            ASSERT_TRUE(uploaded) << uploaded.error().display();
            EXPECT_EQ(read_text(server.export_dir() / name / deep.lexically_relative(local.path()) / "f"), "1");
        } else {
            ASSERT_FALSE(uploaded);
            // The kind is Local because the local tree is at fault, not the server, although part
            // of the tree may have been sent by then.
            EXPECT_EQ(uploaded.error().kind(), onfs::NfsOriginError::Kind::Local);
            EXPECT_EQ(uploaded.error().display(), "nfs origin: local tree too deep");
        }
    }
}

TEST(NfsOriginGanesha, UploadRefusesAFifoWithoutBlocking) {
    NfsGanesha server;
    open_export(server);
    TempDir local;
    // Opening a FIFO for reading normally waits until something opens it for writing. Nothing here
    // ever does, so a plain blocking open would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((local.path() / "pipe").c_str(), 0644), 0);
    auto origin = connect_origin();
    auto uploaded = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0));
    close(std::move(origin));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().kind(), onfs::NfsOriginError::Kind::Local);
    EXPECT_EQ(uploaded.error().display(), "open local file: not a regular file");
    // The refusal has to come before the remote entry is created, or an empty "pipe" would be left
    // in the export.
    EXPECT_FALSE(fsys::exists(server.export_dir() / "pipe"));

    // The first origin was moved into close, so the second case needs a connection of its own. A
    // missing root fails while its directory is read, hence the other prefix in the message.
    auto origin2 = connect_origin();
    auto missing =
        test::run(onfs::nfs_origin_upload_tree(origin2, local.path() / "absent", origin2.root_handle(), nullptr, 0));
    close(std::move(origin2));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), onfs::NfsOriginError::Kind::Local);
    EXPECT_EQ(missing.error().display(), "read local dir: No such file or directory (os error 2)");
}

// A clock whose sleeps end at once, running `on_sleep` the first time: the
// limiter's pause between chunks is where the local tree is changed.
class SwapOnFirstSleepClock final : public rt::Clock {
public:
    explicit SwapOnFirstSleepClock(std::function<void()> on_sleep) : on_sleep_(std::move(on_sleep)) {}
    // Time stands still for the limiter: the clock reads the same before and after a sleep.
    time_point now() const override { return time_point{}; }
    std::int64_t unix_millis() const override { return 1'700'000'000'000; }
    boost::asio::awaitable<void> sleep_until(time_point) override {
        // The callback is taken out of the field before it runs, so later sleeps, or one started
        // from within it, find nothing to run. The swap must happen once only, since it removes
        // the original entries.
        if (auto run = std::exchange(on_sleep_, nullptr)) run();
        // Returning without awaiting anything completes the sleep at once, whatever deadline was
        // asked for.
        co_return;
    }

private:
    // Empty after the first sleep.
    std::function<void()> on_sleep_;
};

// Entries listed as files and a directory are swapped for links to a secret
// file and a secret directory while the upload waits for its second chunk:
// what the upload opens afterwards is refused, nothing is read through a link.
TEST(NfsOriginGanesha, EntriesSwappedForLinksDuringTheUploadAreNeverReadThrough) {
    NfsGanesha server;
    open_export(server);
    TempDir local;
    TempDir elsewhere;
    write_text(elsewhere.path() / "secret", "SECRET");
    write_text(elsewhere.path() / "dir" / "inner", "SECRET");
    const fsys::path tree = local.path() / "tree";
    // Directory order is not fixed, so which entry goes first is unknown. With five files and a
    // directory, plenty are still unopened when the swap happens, whatever the order.
    const std::vector<std::string> files{"a", "b", "c", "d", "e"};
    for (const auto& name : files) write_text(tree / name, "content-" + name);
    write_text(tree / "sub" / "f", "content-f");
    // The lambda refers to files, tree and elsewhere, so these have to be declared before the
    // clock and stay alive as long as the upload can sleep.
    SwapOnFirstSleepClock clock([&] {
        for (const auto& name : files) {
            fsys::remove(tree / name);
            fsys::create_symlink(elsewhere.path() / "secret", tree / name);
        }
        fsys::remove_all(tree / "sub");
        fsys::create_symlink(elsewhere.path() / "dir", tree / "sub");
    });
    // The swap runs only from a sleep, so the rate has to be low enough that the limiter pauses
    // within an upload of a few dozen bytes.
    auto limiter = bandwidth::bandwidth_limiter_new(1, clock);

    auto origin = connect_origin();
    auto uploaded = test::run(onfs::nfs_origin_upload_tree(origin, tree, origin.root_handle(), limiter, 0));
    close(std::move(origin));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error().kind(), onfs::NfsOriginError::Kind::Local);
    // Either message is right: it depends on whether the next entry after the pause is one of the
    // files or the directory sub.
    EXPECT_TRUE(uploaded.error().display().starts_with("open local file: ") ||
                uploaded.error().display().starts_with("read local dir: "))
        << uploaded.error().display();
    // Whatever was sent before the pause may remain in the export, so the check is on content, not
    // on the export being empty.
    for (const auto& e : fsys::recursive_directory_iterator(server.export_dir())) {
        if (!e.is_regular_file()) continue;
        EXPECT_NE(read_text(e.path()), "SECRET") << e.path();
    }
}

TEST(NfsOriginGanesha, NonUtf8LocalNamesAndTargetsGoAsBytes) {
    NfsGanesha server;
    open_export(server);
    TempDir local;
    // A lone byte e9 at the end of a name is not valid UTF-8, and ff never occurs in it. Both the
    // name and the link target must pass through unchanged, since any conversion would replace or
    // reject them.
    write_text(local.path() / "caf\xe9", "bytes");
    fsys::create_symlink("caf\xe9", local.path() / "link\xff");
    auto origin = connect_origin();
    auto uploaded = test::run(onfs::nfs_origin_upload_tree(origin, local.path(), origin.root_handle(), nullptr, 0));
    close(std::move(origin));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(read_text(server.export_dir() / "caf\xe9"), "bytes");
    EXPECT_EQ(fsys::read_symlink(server.export_dir() / "link\xff"), "caf\xe9");
}

TEST(NfsOriginGanesha, StatusErrorsNameTheOperationObjectAndStatus) {
    NfsGanesha server;
    open_export(server);
    fsys::create_directories(server.export_dir() / "exists");
    auto origin = connect_origin();
    // Creating a directory that is there already is an error for mkdir, so a caller that wants to
    // reuse one has to handle NFS3ERR_EXIST itself.
    auto again = test::run(onfs::nfs_origin_mkdir(origin, origin.root_handle(), "exists"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "nfs origin mkdir exists: NFS3ERR_EXIST");
    EXPECT_EQ(again.error().category(), ErrorCategory::StorageOrigin);
    close(std::move(origin));

    // The export's root belongs to root; another uid may not create there.
    auto as_user = connect_origin(origin_settings(std::nullopt, 1234));
    auto created = test::run(onfs::nfs_origin_create_file(as_user, as_user.root_handle(), "probe"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), "nfs origin create probe: NFS3ERR_ACCES");
    close(std::move(as_user));
}

TEST(NfsOriginGanesha, ProbeOfAnUnreadableSubpathFailsWithTheReaddirStatus) {
    NfsGanesha server;
    open_export(server);
    const fsys::path locked = server.export_dir() / "locked";
    fsys::create_directories(locked);
    ::chmod(locked.c_str(), 0);
    // Finding "locked" needs only search permission on the export's root, which 0755 grants. The
    // refusal comes when the probe lists the directory itself, so a probe checks more than that
    // the path exists.
    auto probed = test::run(shared_origin_probe(origin_settings("locked", 1234)));
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), "nfs origin readdir: NFS3ERR_ACCES");
    EXPECT_TRUE(test::run(shared_origin_probe(origin_settings("locked"))));  // root reads it
}

TEST(NfsOriginGanesha, SubpathDescendsComponentsAndRefusesAFile) {
    NfsGanesha server;
    open_export(server);
    write_text(server.export_dir() / "models" / "weights" / "marker", "m");
    write_text(server.export_dir() / "models" / "file", "f");
    // Empty components are dropped, so this means models, then weights. The single entry "marker"
    // below shows that root_handle is the subpath's directory and not the export's root.
    auto origin = connect_origin(origin_settings("//models//weights/"));
    auto entries = test::run(onfs::nfs_origin_readdirplus_all(origin, origin.root_handle()));
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "marker");
    close(std::move(origin));

    // "file" exists but is no directory, so the descent stops there and the message names it, not
    // the later "x", followed by the whole requested path.
    auto refused = test::run(onfs::nfs_origin_connect(origin_settings("models/file/x")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "nfs origin: subpath component \"file\" not found under nfs://127.0.0.1/export/models/file/x");
}

TEST(NfsOriginGanesha, SnapshotWalkResolvesLinksInsideTheRepositoryOnly) {
    NfsGanesha server;
    open_export(server);
    const fsys::path repo = server.export_dir() / "hub" / "models--org--m";
    const fsys::path snap = repo / "snapshots" / kRev;
    write_text(repo / "refs" / "main", kRev);
    write_text(repo / "blobs" / "h", "blob!");
    write_text(snap / "sub" / "real", "r");
    write_text(snap / "plain", "p");
    // Links to a directory or to nothing are left out without failing the listing, unlike those
    // that leave the repository.
    fsys::create_symlink("sub", snap / "dir-link");          // left out: a directory
    fsys::create_symlink("plain/x", snap / "below-a-file");  // absent
    fsys::create_symlink("../../blobs/none", snap / "dangling");
    // Two steps up from snapshots/<revision>/sub give snapshots, so the target becomes
    // snapshots/blobs/h, which does not exist. The next link takes one more step and reaches the
    // real blob.
    fsys::create_symlink("../../blobs/h", snap / "sub" / "via-blob-up");  // from sub: ../../ ends in snapshots
    fsys::create_symlink("../../../blobs/h", snap / "sub" / "blob");
    // A chain of 8 links resolves.
    for (int i = 0; i < 8; ++i)
        fsys::create_symlink(i == 7 ? std::string("plain") : "c" + std::to_string(i + 1),
                             snap / ("c" + std::to_string(i)));

    auto listed = test::run(shared_origin_list_snapshots(origin_settings(), "org/m"));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    std::map<std::string, std::uint64_t> files;
    for (const auto& f : (*listed)->files) files[f.path] = f.size;
    // Each of c0 to c7 has size 1, that of "plain" at the end of the chain, and sub/blob has the 5
    // bytes of "blob!". The four links marked above as leading nowhere or to a directory are
    // absent.
    std::map<std::string, std::uint64_t> want{{"plain", 1}, {"sub/real", 1}, {"sub/blob", 5}};
    for (int i = 0; i < 8; ++i) want["c" + std::to_string(i)] = 1;
    EXPECT_EQ(files, want);
}

// A repository "org/<name>" whose snapshot holds `links` (name -> target).
void make_linked_repo(const fsys::path& exported, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& links) {
    const fsys::path repo = exported / "hub" / ("models--org--" + name);
    write_text(repo / "refs" / "main", kRev);
    write_text(repo / "blobs" / "h", "blob!");
    // create_symlink does not make parent directories, so the snapshot has to exist before the
    // links are placed in it.
    fsys::create_directories(repo / "snapshots" / kRev);
    for (const auto& [link, target] : links) fsys::create_symlink(target, repo / "snapshots" / kRev / link);
}

TEST(NfsOriginGanesha, SnapshotLinksThatLeaveLoopOrRunTooLongFailTheListing) {
    NfsGanesha server;
    open_export(server);
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> links;
        std::string error;
    };
    // c0 leads to c1 and so on up to c8, which points at the blob: nine links, one more than the
    // chain that resolves in the test above. The blob exists, so only the length can cause the
    // failure.
    std::vector<std::pair<std::string, std::string>> nine;
    for (int i = 0; i < 9; ++i)
        nine.emplace_back("c" + std::to_string(i), i == 8 ? "../../blobs/h" : "c" + std::to_string(i + 1));
    // For "escape", three steps up from snapshots/<revision> pass snapshots and the repository and
    // end in hub, so the target is hub/x. The loop gives the same error as the long chain: it is
    // caught by the limit on links followed.
    const std::vector<Case> cases{
        {"escape", {{"l", "../../../x"}}, "nfs origin: symlink escapes the repository"},
        {"absolute", {{"l", "/etc/passwd"}}, "nfs origin: absolute symlink target refused"},
        {"loop", {{"a", "b"}, {"b", "a"}}, "nfs origin: symlink chain too deep"},
        {"nine", nine, "nfs origin: symlink chain too deep"},
    };
    // Arranged before the first listing: the server caches what it listed.
    for (const auto& c : cases) make_linked_repo(server.export_dir(), c.name, c.links);
    for (const auto& c : cases) {
        auto failed = test::run(shared_origin_list_snapshots(origin_settings(), "org/" + c.name));
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error(), c.error) << c.name;
    }
}

TEST(NfsOriginGanesha, DepthLimitsOfTheSnapshotWalkAndTreeSize) {
    NfsGanesha server;
    open_export(server);
    // org/ok nests 16 directories in its snapshot, org/deep 17.
    for (const std::string name : {"ok", "deep"}) {
        const fsys::path repo = server.export_dir() / "hub" / ("models--org--" + name);
        write_text(repo / "refs" / "main", kRev);
        fsys::path deep = repo / "snapshots" / kRev;
        // Both repositories get 16 levels with a 4-byte file; only "deep" gets a 17th, holding 6
        // bytes more.
        for (int i = 0; i < 16; ++i) deep /= "d";
        write_text(deep / "f", "1234");
        if (name == "deep") write_text(deep / "d" / "g", "123456");
    }
    auto listed = test::run(shared_origin_list_snapshots(origin_settings(), "org/ok"));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->total, 4u);
    auto too_deep = test::run(shared_origin_list_snapshots(origin_settings(), "org/deep"));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "nfs origin: snapshot tree too deep");

    // The tree size of the deeper one just stops counting below level 16.
    auto origin = connect_origin(origin_settings("hub/models--org--deep/snapshots/" + kRev));
    auto size = test::run(onfs::nfs_origin_tree_size(origin, origin.root_handle(), 0));
    ASSERT_TRUE(size) << size.error();
    // The full tree holds 4 + 6 = 10 bytes. Getting 4 without an error shows that the size can be
    // too low for deep trees, where the listing fails instead.
    EXPECT_EQ(*size, 4u);
    close(std::move(origin));
}

TEST(NfsOriginGanesha, RepoWalkListsHandlesDirectoriesAndLinkTargets) {
    NfsGanesha server;
    open_export(server);
    const fsys::path repo = server.export_dir() / "repo";
    write_text(repo / "blobs" / "h", "blob!");
    fsys::create_directories(repo / "snapshots" / kRev);
    fsys::create_symlink("../../blobs/h", repo / "snapshots" / kRev / "m");
    auto origin = connect_origin(origin_settings("repo"));
    onfs::RepoTreeListing listing;
    // The walk adds its findings to the listing passed in. With an empty starting path, all
    // recorded paths are relative to the handle it starts from, and that directory itself is not
    // listed.
    auto walked = test::run(onfs::nfs_origin_walk_repo_tree(origin, origin.root_handle(), "", 0, listing));
    ASSERT_TRUE(walked) << walked.error();
    // Only the blob is a file here. This walk records the link with its raw target, where the
    // snapshot listing resolves it.
    ASSERT_EQ(listing.files.size(), 1u);
    EXPECT_EQ(listing.files[0].path, "blobs/h");
    EXPECT_EQ(listing.files[0].size, 5u);
    // Offset 1 and length 4 of "blob!" give "lob!", which ends exactly at the end of the file.
    auto bytes = test::run(onfs::nfs_origin_read_range(origin, listing.files[0].handle, 1, 4));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "lob!");
    // Asking for 10 bytes of a 5-byte file is an error, not a short result, so a caller never
    // mistakes a shrunken file for a complete read.
    auto past_end = test::run(onfs::nfs_origin_read_range(origin, listing.files[0].handle, 0, 10));
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error(), "origin file ended before the planned size");
    std::vector<std::string> dirs = listing.directories;
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"blobs", "snapshots", "snapshots/" + kRev}));
    ASSERT_EQ(listing.symlinks.size(), 1u);
    EXPECT_EQ(listing.symlinks[0].path, "snapshots/" + kRev + "/m");
    EXPECT_EQ(listing.symlinks[0].target, "../../blobs/h");
    close(std::move(origin));
}

TEST(NfsOriginGanesha, RemovalsSucceedOnAbsentNamesAndNeverFollowLinks) {
    NfsGanesha server;
    open_export(server);
    const fsys::path exported = server.export_dir();
    write_text(exported / "keep" / "precious", "p");
    write_text(exported / "tree" / "a" / "f", "1");
    // From tree/a the target is the keep directory beside tree, and the link below reaches it from
    // one level higher. A removal that followed either would delete "precious".
    fsys::create_directory_symlink("../../keep", exported / "tree" / "a" / "to-keep");
    fsys::create_symlink("../keep", exported / "tree" / "top-link");
    auto origin = connect_origin();
    // An absent name counts as removed, so a removal can be repeated.
    EXPECT_TRUE(test::run(onfs::nfs_origin_remove_entry(origin, origin.root_handle(), "absent")));
    EXPECT_TRUE(test::run(onfs::nfs_origin_remove_tree(origin, origin.root_handle(), "absent")));
    auto removed = test::run(onfs::nfs_origin_remove_tree(origin, origin.root_handle(), "tree"));
    ASSERT_TRUE(removed) << removed.error().display();
    auto written = test::run(onfs::nfs_origin_write_file(origin, origin.root_handle(), "small", "content"));
    ASSERT_TRUE(written) << written.error().display();
    close(std::move(origin));
    EXPECT_FALSE(fsys::exists(exported / "tree"));
    EXPECT_EQ(read_text(exported / "keep" / "precious"), "p");
    EXPECT_EQ(read_text(exported / "small"), "content");
}

TEST(NfsOriginGanesha, RefsWithoutMainTakeTheFirstAndAcceptATrailingNewline) {
    NfsGanesha server;
    open_export(server);
    const fsys::path repo = server.export_dir() / "models--org--m";
    // A well-formed revision too, so taking the wrong ref would show up as 40 times b. "dev" comes
    // first by name although it is written second.
    write_text(repo / "refs" / "release", std::string(40, 'b'));
    write_text(repo / "refs" / "dev", kRev + "\n");
    write_text(server.export_dir() / "models--org--bad" / "refs" / "main", "zz");
    fsys::create_directories(server.export_dir() / "norefs" / "hub" / "models--org--m" / "snapshots" / kRev);
    auto origin = connect_origin();
    auto revision = test::run(onfs::nfs_origin_folder_revision(origin, origin.root_handle(), "models--org--m"));
    ASSERT_TRUE(revision) << revision.error().display();
    EXPECT_EQ(*revision, kRev);
    auto bad = test::run(onfs::nfs_origin_folder_revision(origin, origin.root_handle(), "models--org--bad"));
    // Text that is no revision, and below it a folder that does not exist, both give success with
    // no value; an error is left for operations that really failed.
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, std::nullopt);
    auto absent = test::run(onfs::nfs_origin_folder_revision(origin, origin.root_handle(), "models--org--none"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, std::nullopt);
    close(std::move(origin));

    // Without "hub", and for a hub without the repository or its ref, the
    // listing is nothing rather than an error.
    auto no_hub = test::run(shared_origin_list_snapshots(origin_settings(), "org/m"));
    ASSERT_TRUE(no_hub) << no_hub.error();
    EXPECT_FALSE(*no_hub);
    auto no_refs = test::run(shared_origin_list_snapshots(origin_settings("norefs"), "org/m"));
    ASSERT_TRUE(no_refs) << no_refs.error();
    EXPECT_FALSE(*no_refs);
}

TEST(NfsOriginGanesha, NfsV4OnlyServerFailsToMountWithTheHint) {
    NfsGanesha server({.protocols = 4});
    const std::string hint =
        " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted path instead)";
    auto via_portmapper = test::run(onfs::nfs_origin_connect(origin_settings()));
    ASSERT_FALSE(via_portmapper);
    // Only the start and the end are compared, so the cause in between may differ with the way the
    // mount failed.
    EXPECT_TRUE(via_portmapper.error().starts_with("nfs origin: mount nfs://127.0.0.1/export failed: "))
        << via_portmapper.error();
    EXPECT_TRUE(via_portmapper.error().ends_with(hint)) << via_portmapper.error();

    manifest::NfsOrigin direct = origin_settings();
    // Naming the mount port takes the other route to the same failure: port 2049 is the NFS port,
    // and a server speaking only version 4 has no mount service there. The hint has to appear on
    // both routes.
    direct.mount_port = 2049;
    auto with_port = test::run(onfs::nfs_origin_connect(direct));
    ASSERT_FALSE(with_port);
    EXPECT_TRUE(with_port.error().starts_with("nfs origin: mount nfs://127.0.0.1/export failed: "))
        << with_port.error();
    EXPECT_TRUE(with_port.error().ends_with(hint)) << with_port.error();
}

}  // namespace
}  // namespace corvane::cache::origin
