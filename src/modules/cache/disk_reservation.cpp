/*
 * Bounds what concurrent transfers may write to one file system by keeping a process-wide map from
 * device number to bytes promised but not yet written. A reservation resolves its path to a
 * device, compares the free space with the promises already made there, and then raises the
 * device's entry. Consuming and releasing lower the reservation's own atomic count first and the
 * shared entry second, by the amount actually taken off. An entry is thus lowered by no more than
 * its reservations added to it.
 */
#include "modules/cache/disk_reservation.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "rt/guarded.h"

namespace corvane::cache {

namespace {

using Registry = rt::Guarded<std::map<std::uint64_t, std::uint64_t>>;

Registry& registry() {
    static Registry instance;
    return instance;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against max - b because a + b could wrap before it was tested: with a = max - 5 and
    // b = 10, a exceeds max - 10 and the result is max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The zero test also keeps the division defined. A product past the range becomes max instead
    // of wrapping to a small number.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Lowers a device's entry by `amount`, removing it when nothing is left.
void lower_entry(std::uint64_t device, std::uint64_t amount) {
    auto guard = registry().lock();
    if (!guard) return;
    auto& map = **guard;
    auto it = map.find(device);
    if (it == map.end()) return;
    // Covers equality as well as excess, so the subtraction below cannot wrap and no zero entry
    // stays in the map.
    if (amount >= it->second) {
        map.erase(it);
    } else {
        it->second -= amount;
    }
}

}  // namespace

std::optional<FilesystemKey> disk_reservation_filesystem_of(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    // Climbs until something exists: with only /data present, /data/a/b fails twice with ENOENT
    // and /data answers. ENOTDIR climbs too, ending at the file that stands where a directory was
    // expected. Other errors, such as EACCES, stop the search, since a parent might lie on a
    // different device.
    while (!current.empty()) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) return FilesystemKey{static_cast<std::uint64_t>(st.st_dev), current};
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        auto parent = current.parent_path();
        // The root is its own parent, so without this test a failing stat on it would loop
        // forever.
        if (parent == current) return std::nullopt;
        current = std::move(parent);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> filesystem_available_bytes(const std::filesystem::path& path) {
    auto key = disk_reservation_filesystem_of(path);
    if (!key) return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(key->path.c_str(), &vfs) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize, so 1000 available blocks of 4096 bytes give
    // 4096000. f_bavail leaves out blocks kept for privileged users.
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return saturating_mul(static_cast<std::uint64_t>(vfs.f_bavail), unit);
}

DiskReservation::~DiskReservation() { disk_reservation_release(*this); }

std::expected<DiskReservation, DiskReservationError> disk_reservation_reserve(const std::filesystem::path& path,
                                                                              std::uint64_t bytes) {
    using Kind = DiskReservationError::Kind;
    auto key = disk_reservation_filesystem_of(path);
    if (!key)
        return std::unexpected(
            DiskReservationError{Kind::NoFilesystem, fmt::format("cannot resolve filesystem for {}", path.string())});
    auto free = filesystem_available_bytes(key->path);
    if (!free)
        return std::unexpected(DiskReservationError{Kind::NoFreeSpaceReading,
                                                    fmt::format("cannot read free space for {}", key->path.string())});
    // Held from the lookup to the update, so two callers cannot both be admitted against the same
    // old entry.
    auto guard = registry().lock();
    if (!guard)
        return std::unexpected(
            DiskReservationError{Kind::RegistryUnavailable, "disk reservation registry is unavailable"});
    auto& map = **guard;
    auto it = map.find(key->device);
    const std::uint64_t reserved = it == map.end() ? 0 : it->second;
    // With 500 MiB free and 150 MiB already reserved, a request for 250 MiB just passes, because
    // 250 + 150 + 100 equals 500; one byte more is refused. Saturation turns a huge request into a
    // refusal instead of a small wrapped sum.
    if (*free < saturating_add(saturating_add(bytes, reserved), kDiskFreeFloor))
        return std::unexpected(DiskReservationError{
            Kind::NotEnoughSpace,
            fmt::format("not enough usable disk space on {}: the transfer needs {} bytes and Corvane must leave "
                        "100 MiB free",
                        key->path.string(), bytes)});
    // A request for zero bytes still has to pass the check but creates no entry, and its release
    // later finds nothing to give back.
    if (bytes > 0) map[key->device] = saturating_add(reserved, bytes);
    return DiskReservation(std::move(key->path), key->device, bytes);
}

std::uint64_t disk_reservation_reserved_on(std::uint64_t device) {
    auto guard = registry().lock();
    if (!guard) return 0;
    auto it = (*guard)->find(device);
    return it == (*guard)->end() ? 0 : it->second;
}

void disk_reservation_consume(DiskReservation& reservation, std::uint64_t bytes) {
    if (bytes == 0) return;
    std::uint64_t old = reservation.remaining_.load();
    // A failed exchange reloads old, and a successful one leaves the previous value in it. With 5
    // remaining and 8 consumed, 0 is stored, old stays 5, and the entry drops by 5 rather than 8.
    while (!reservation.remaining_.compare_exchange_weak(old, old > bytes ? old - bytes : 0)) {
    }
    if (old == 0) return;
    lower_entry(reservation.device_, std::min(bytes, old));
}

void disk_reservation_release(DiskReservation& reservation) {
    // The exchange claims the whole remainder in one step, so a second release, or the destructor
    // after an explicit one, gets 0 and leaves the entry alone.
    const std::uint64_t old = reservation.remaining_.exchange(0);
    if (old > 0) lower_entry(reservation.device_, old);
}

std::expected<void, DiskReservationError> disk_reservation_check_reserve_blocking(const DiskReservation& reservation) {
    using Kind = DiskReservationError::Kind;
    auto free = filesystem_available_bytes(reservation.path());
    if (!free)
        return std::unexpected(DiskReservationError{
            Kind::NoFreeSpaceReading, fmt::format("cannot read free space for {}", reservation.path().string())});
    // The reserved figure includes this reservation's own unwritten bytes: with 300 MiB reserved
    // on the device, at least 400 MiB must be free. Consuming a written chunk lowers that
    // threshold by the chunk's size.
    if (*free < saturating_add(disk_reservation_reserved_on(reservation.device()), kDiskFreeFloor))
        return std::unexpected(DiskReservationError{
            Kind::ReserveExhausted,
            fmt::format("disk reserve exhausted on {}: Corvane must leave 100 MiB free", reservation.path().string())});
    return {};
}

}  // namespace corvane::cache
