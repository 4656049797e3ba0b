/*
 * Checks the bookkeeping of disk space promised to transfers that have not written their bytes
 * yet. A reservation adds its size to a total kept per device number, consuming moves bytes out of
 * that total, and dropping or releasing gives back what is left. The tests compare that total with
 * exact sums, so no other reservation may be alive on the same device in this process. The floor
 * test mounts its own tmpfs, because it also needs free space that nobody else changes.
 */
#include "modules/cache/disk_reservation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "copy_test_support.h"

namespace corvane::cache {
namespace {

using cache_test::SmallTmpfs;
constexpr std::uint64_t kMiB = 1 << 20;

// A failed stat marks the test as failed but does not stop it: the zeroed struct then gives device
// 0.
std::uint64_t device_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_dev;
}

TEST(DiskReservation, AdmitsUpToTheFloorAndNotOneByteMore) {
    SmallTmpfs disk;
    CORVANE_REQUIRE_TMPFS(disk);
    const auto free = filesystem_available_bytes(disk.path());
    ASSERT_TRUE(free);
    // Both sides are unsigned, so without this check the subtraction below could wrap to a huge
    // request.
    ASSERT_GT(*free, kDiskFreeFloor);
    const auto device = device_of(disk.path());
    {
        auto all = disk_reservation_reserve(disk.path() / "model", *free - kDiskFreeFloor);
        ASSERT_TRUE(all) << all.error().text;
        EXPECT_EQ(disk_reservation_reserved_on(device), *free - kDiskFreeFloor);
        // Another file name on the same mount is refused too, because the charge is per device and
        // not per path.
        auto one = disk_reservation_reserve(disk.path() / "other", 1);
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().kind, DiskReservationError::Kind::NotEnoughSpace);
        // The message names the mount point and not "other", since that file does not exist and
        // its nearest existing ancestor is charged.
        EXPECT_EQ(one.error().text, "not enough usable disk space on " + disk.path().string() +
                                        ": the transfer needs 1 bytes and Corvane must leave 100 MiB free");
        // The refusal changed nothing.
        EXPECT_EQ(disk_reservation_reserved_on(device), *free - kDiskFreeFloor);
    }
    EXPECT_EQ(disk_reservation_reserved_on(device), 0u);
    // The room given back at the end of the block can be reserved again.
    EXPECT_TRUE(disk_reservation_reserve(disk.path(), 1));
}

TEST(DiskReservation, ChargesTheNearestExistingAncestor) {
    test::TempDir dir;
    const auto deep = dir.path() / "a" / "b" / "c.safetensors";
    // Neither "a" nor "a/b" exists, so the lookup climbs two levels past the file's parent to the
    // temp dir.
    auto key = disk_reservation_filesystem_of(deep);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->path, dir.path());
    EXPECT_EQ(key->device, device_of(dir.path()));
    {
        // Of 5 MiB reserved, 2 MiB are consumed and 3 MiB remain, so the drop must subtract 3;
        // subtracting the original 5 would eat into other reservations.
        auto reservation = disk_reservation_reserve(deep, 5 * kMiB);
        ASSERT_TRUE(reservation) << reservation.error().text;
        EXPECT_EQ(reservation->path(), dir.path());
        EXPECT_EQ(disk_reservation_reserved_on(key->device), 5 * kMiB);
        // Written in part, then dropped: the device's entry holds nothing of it.
        disk_reservation_consume(*reservation, 2 * kMiB);
        EXPECT_EQ(reservation->remaining(), 3 * kMiB);
        EXPECT_EQ(disk_reservation_reserved_on(key->device), 3 * kMiB);
    }
    EXPECT_EQ(disk_reservation_reserved_on(key->device), 0u);

    // No part of this relative path exists, and the working directory does not serve as a fallback
    // ancestor.
    auto nowhere = disk_reservation_reserve("no-such-dir-for-a-reservation/model", 1);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, DiskReservationError::Kind::NoFilesystem);
    EXPECT_EQ(nowhere.error().text, "cannot resolve filesystem for no-such-dir-for-a-reservation/model");
    EXPECT_FALSE(filesystem_available_bytes("no-such-dir-for-a-reservation"));
}

TEST(DiskReservation, ConsumingPastTheRestAndReleasingNeverGiveBackOtherReservations) {
    test::TempDir dir;
    const auto device = device_of(dir.path());
    auto steady = disk_reservation_reserve(dir.path(), 3 * kMiB);
    ASSERT_TRUE(steady);
    {
        auto short_one = disk_reservation_reserve(dir.path(), 10);
        ASSERT_TRUE(short_one);
        // Only the 10 reserved bytes may leave the total. Subtracting all 25 would take 15 bytes
        // out of the steady reservation.
        disk_reservation_consume(*short_one, 25);  // wrote more than it reserved
        EXPECT_EQ(short_one->remaining(), 0u);
        EXPECT_EQ(disk_reservation_reserved_on(device), 3 * kMiB);
    }
    EXPECT_EQ(disk_reservation_reserved_on(device), 3 * kMiB);
}

// Two threads reserve, consume and drop on one device while a third
// reservation stands: whatever the interleaving, the device ends holding just
// the standing one.
TEST(DiskReservation, TwoThreadsReservingAndConsumingOnOneDevice) {
    test::TempDir dir;
    const auto device = device_of(dir.path());
    auto standing = disk_reservation_reserve(dir.path(), 7 * kMiB);
    ASSERT_TRUE(standing);
    std::atomic<int> failures{0};
    auto worker = [&](unsigned seed) {
        for (unsigned i = 0; i < 2000; ++i) {
            auto r = disk_reservation_reserve(dir.path() / std::to_string(seed), 4096 + i);
            if (!r) {
                ++failures;
                continue;
            }
            // Zero to four parts are consumed, at most 1000 + 1001 + 1002 + 1003 = 4006 bytes.
            // That is below the smallest reservation of 4096, so each drop still has a rest to
            // give back.
            for (unsigned part = 0; part < (i + seed) % 5; ++part) disk_reservation_consume(*r, 1000 + part);
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(disk_reservation_reserved_on(device), 7 * kMiB);

    // A consumer racing the release of the same reservation.
    {
        auto shared = disk_reservation_reserve(dir.path(), 100000);
        ASSERT_TRUE(shared);
        std::thread consumer([&] {
            // The calls ask for 300000 bytes in all against 100000 reserved, so they go on after
            // the reservation is empty, whether consuming or the release emptied it.
            for (int i = 0; i < 100000; ++i) disk_reservation_consume(*shared, 3);
        });
        disk_reservation_release(*shared);
        // The lambda refers to the reservation, so the thread has to end before the block does.
        consumer.join();
        EXPECT_EQ(shared->remaining(), 0u);
    }
    EXPECT_EQ(disk_reservation_reserved_on(device), 7 * kMiB);
}

}  // namespace
}  // namespace corvane::cache
