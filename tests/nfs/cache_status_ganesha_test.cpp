// Cache and origin status against real file systems: small tmpfs roots
// mounted in this binary's private mount namespace, and an NFS origin
// served by nfs-ganesha or refusing connections.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/nfs_ganesha.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/status.h"

namespace corvane::cache {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using test::TempDir;

// A tmpfs of `mib` MiB on a directory of its own, unmounted at the end.
class SmallTmpfs {
public:
    // Throws when the mount fails, so a constructed object always stands for a mounted file
    // system. The option string for 50 reads "size=50m".
    explicit SmallTmpfs(int mib) {
        const std::string options = "size=" + std::to_string(mib) + "m";
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            throw std::runtime_error("mount tmpfs failed");
    }
    // Runs before dir_ is destroyed, so the tmpfs is gone by the time its mount point goes.
    // MNT_DETACH lets the unmount go through even while a file on it is still open.
    ~SmallTmpfs() { ::umount2(dir_.path().c_str(), MNT_DETACH); }
    const fsys::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

CacheRoot root_at(const fsys::path& path) {
    CacheRoot root;
    root.host_path = path.string();
    root.primary = true;
    return root;
}

// Runs the status query for this one root with no NFS origin and returns its entry by value, since
// the array is local. An error result makes value() throw, which fails the test.
bj::object disk_of(const fsys::path& path) {
    auto disks = test::run(cache_disk_status_json({root_at(path)}, std::nullopt)).value();
    return disks.at(0).as_object();
}

// 50 MiB is 50/1024 = 0.0488 GiB, shown as 0.05. It lies wholly under the 100 MiB floor, so free
// space is reported while available space is zero and the disk counts as critical.
TEST(CacheStatusTmpfs, FiftyMibAvailableIsCriticalWithNothingUsable) {
    SmallTmpfs disk(50);
    const auto entry = disk_of(disk.path());
    EXPECT_EQ(entry.at("exists"), true);
    EXPECT_EQ(entry.at("writable"), true);
    EXPECT_EQ(entry.at("total_gb"), 0.05);
    EXPECT_EQ(entry.at("free_gb"), 0.05);
    EXPECT_EQ(entry.at("available_gb"), 0.0);
    EXPECT_EQ(entry.at("used_by_models_gb"), 0.0);
    EXPECT_EQ(entry.at("critical"), true);
}

// 300 MiB less the 100 MiB floor leaves 200, so a reservation of 150 fits at first. Once 120 MiB
// are taken, the sum is 180 - 100 - 150 = -70, which must come out as 0 and not wrap in the
// unsigned result.
TEST(CacheStatusTmpfs, ReservationsBeyondTheSpaceAboveTheFloorLeaveZeroNeverLess) {
    SmallTmpfs disk(300);
    auto reserved = disk_reservation_reserve(disk.path() / "incoming", 150ull << 20);
    ASSERT_TRUE(reserved) << reserved.error().text;
    // Someone else fills the disk meanwhile: 180 MiB stay free, 80 above
    // the floor, against 150 reserved.
    const int fd = ::open((disk.path() / "other").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Allocates real blocks; merely setting the file's length would leave it sparse and the free
    // space unchanged. The call returns the error number itself, hence the comparison with 0.
    ASSERT_EQ(::posix_fallocate(fd, 0, 120ll << 20), 0);
    ::close(fd);
    // Comparing with an engaged optional keeps "zero bytes usable" apart from "no answer".
    EXPECT_EQ(cache_usable_bytes(disk.path()), std::optional<std::uint64_t>(0));
    const auto entry = disk_of(disk.path());
    EXPECT_EQ(entry.at("available_gb"), 0.0);
    // Critical goes by the space really free, 180 MiB and so above the floor, not by what
    // reservations leave over.
    EXPECT_EQ(entry.at("critical"), false);
}

// One argument sets both ports. Without it both stay empty and no port is prescribed for either
// service.
manifest::NfsOrigin nfs_settings(std::optional<std::uint16_t> port = std::nullopt) {
    manifest::NfsOrigin s;
    s.host = "127.0.0.1";
    s.export_path = "/export";
    s.nfs_port = port;
    s.mount_port = port;
    return s;
}

// The entry is marked read_only although the write probe succeeds: the first describes the kind of
// origin, the second what the server allows.
TEST(CacheStatusNfs, GaneshaOriginIsReadOnlyInKindButWritableWithItsSizes) {
    test::NfsGanesha server;
    ::chmod(server.export_dir().c_str(), 0755);
    // A link planted under the probe's name must not lead the probe astray.
    const fsys::path target = server.export_dir() / "precious";
    test::write_text(target, "keep");
    // The link's text is relative, so it resolves to the file beside it inside the export. A probe
    // that wrote through the link would change "keep".
    fsys::create_symlink("precious", server.export_dir() / kWriteProbeName);

    auto disks = test::run(cache_disk_status_json({}, nfs_settings())).value();
    ASSERT_EQ(disks.size(), 1u);
    const auto& entry = disks[0].as_object();
    EXPECT_EQ(entry.at("id"), 0);
    EXPECT_EQ(entry.at("path"), "nfs://127.0.0.1/export");
    EXPECT_EQ(entry.at("label"), "models-shared");
    EXPECT_EQ(entry.at("shared"), true);
    EXPECT_EQ(entry.at("read_only"), true);
    for (const char* flag : {"exists", "readable", "writable"}) EXPECT_EQ(entry.at(flag), true) << flag;
    struct statvfs st {};
    ASSERT_EQ(::statvfs(server.export_dir().c_str(), &st), 0);
    // The total is checked against the exported directory's own file system. Widening f_blocks
    // first keeps the product in 64 bits. Free space is checked only for its type, as it may
    // change between the two readings.
    EXPECT_EQ(entry.at("total_gb"), gib_rounded(std::uint64_t{st.f_blocks} * st.f_frsize));
    EXPECT_TRUE(entry.at("free_gb").is_double()) << json::to_compact(entry);
    EXPECT_EQ(entry.at("available_gb"), nullptr);
    EXPECT_EQ(entry.at("critical"), false);
    // symlink_status looks at the link itself, so even a dangling link would count as existing.
    // The probe has to leave nothing under its name.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(server.export_dir() / kWriteProbeName)));
    EXPECT_EQ(test::read_text(target), "keep");
}

// A dead origin is still one entry, not an error and not a gap in the list. Comparing the whole
// text also fixes the key order and that unknown sizes are null, not 0.
TEST(CacheStatusNfs, AnOriginRefusingConnectionsIsListedWithEveryFlagFalse) {
    // Nothing listens on this port in the test's own network namespace.
    auto disks = test::run(cache_disk_status_json({}, nfs_settings(9))).value();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(json::to_compact(disks[0]),
              R"({"id":0,"path":"nfs://127.0.0.1/export","label":"models-shared","shared":true,"read_only":true,)"
              R"("is_default_download":false,"enabled":true,"budget_gb":null,"exists":false,"readable":false,)"
              R"("writable":false,"total_gb":null,"free_gb":null,"available_gb":null,"used_by_models_gb":null,)"
              R"("critical":false})");
}

}  // namespace
}  // namespace corvane::cache
