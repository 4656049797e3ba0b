// Disk reservations: every large write onto a local disk (staging, import by
// copy, seeding) first reserves its bytes in one process-wide registry keyed
// by device, so concurrent transfers cannot together overrun a file system,
// and the worker always leaves kDiskFreeFloor bytes free.
//
//   auto r = disk_reservation_reserve(dir / "model.safetensors", size);
//   ... each chunk written: disk_reservation_consume(*r, n);
//   dropping the reservation gives back what was not written.
//
// Blocking: the reservation functions that read the file system
// (filesystem_available_bytes, disk_reservation_filesystem_of,
// disk_reservation_reserve) stat and statvfs; call them from the blocking pool.
// The registry's mutex is held only for map updates.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::cache {

inline constexpr std::uint64_t kDiskFreeFloor = 100ull << 20;

struct DiskReservationError {
    enum class Kind { NoFilesystem, NoFreeSpaceReading, RegistryUnavailable, ReserveExhausted, NotEnoughSpace };
    Kind kind;
    std::string text;
};

// The device of the nearest existing ancestor of a path (the path itself when
// it exists), read through links, and that ancestor, which messages name.
struct FilesystemKey {
    std::uint64_t device = 0;
    std::filesystem::path path;
};

// Nothing when no ancestor exists (a relative path whose first component is
// missing) or it cannot be read.
std::optional<FilesystemKey> disk_reservation_filesystem_of(const std::filesystem::path& path);

// f_bavail * f_frsize (f_bsize when f_frsize is 0) of the nearest existing
// ancestor, saturating; nothing when there is no ancestor or statvfs fails.
std::optional<std::uint64_t> filesystem_available_bytes(const std::filesystem::path& path);

// Bytes of one transfer still to be written. Held by the operation that
// reserved; moved, never copied. Dropping it gives the unwritten rest back.
class DiskReservation {
public:
    DiskReservation(std::filesystem::path path, std::uint64_t device, std::uint64_t bytes)
        : path_(std::move(path)), device_(device), remaining_(bytes) {}
    DiskReservation(DiskReservation&& other) noexcept
        : path_(std::move(other.path_)), device_(other.device_), remaining_(other.remaining_.exchange(0)) {}
    DiskReservation& operator=(DiskReservation&&) = delete;
    DiskReservation(const DiskReservation&) = delete;
    ~DiskReservation();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t device() const { return device_; }
    std::uint64_t remaining() const { return remaining_.load(); }

private:
    friend void disk_reservation_consume(DiskReservation& reservation, std::uint64_t bytes);
    friend void disk_reservation_release(DiskReservation& reservation);
    std::filesystem::path path_;
    std::uint64_t device_;
    std::atomic<std::uint64_t> remaining_;
};

// Admits when free >= bytes + already reserved on the device + the floor;
// otherwise "not enough usable disk space on {}: the transfer needs {} bytes
// and Corvane must leave 100 MiB free". Admission failures change nothing.
std::expected<DiskReservation, DiskReservationError> disk_reservation_reserve(const std::filesystem::path& path,
                                                                              std::uint64_t bytes);

// The bytes reserved on a device, 0 when none (or the registry is poisoned).
std::uint64_t disk_reservation_reserved_on(std::uint64_t device);

// Lowers the reservation and the device's entry as data lands; safe against a
// concurrent release, so no byte is given back twice.
void disk_reservation_consume(DiskReservation& reservation, std::uint64_t bytes);
// Gives back what remains; runs when the reservation is dropped.
void disk_reservation_release(DiskReservation& reservation);

// The guard of every written chunk: "disk reserve exhausted on {}: Corvane
// must leave 100 MiB free" when the free space has dropped below what is
// reserved on the device plus the floor (another process filled the disk).
// Blocking: statvfs.
std::expected<void, DiskReservationError> disk_reservation_check_reserve_blocking(const DiskReservation& reservation);

}  // namespace corvane::cache
