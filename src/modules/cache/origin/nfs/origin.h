// One connected NFSv3 shared origin and the few NFS operations the origin
// code needs, each bounded in time and reporting one fixed text per failure.
//
//   auto origin = co_await nfs_origin_connect(settings);      // mount, subpath, FSINFO
//   auto entries = co_await nfs_origin_readdirplus_all(*origin, origin->root_handle());
//   auto bytes = co_await nfs_origin_read_range(*origin, handle, 0, 4096);
//   co_await nfs_origin_close(std::move(*origin));           // UMNT within 2 s, then drop
//
// Every failure text begins with "nfs origin" (the read-past-end text
// excepted). Calls bounded by 20 s fail with "nfs origin {procedure}: no
// answer after 20s"; transport and RPC failures with "nfs origin
// {procedure}: {client error}"; NFS status errors with each call's own text
// naming the status by its RFC 1813 name. Absent objects (NFS3ERR_NOENT) are
// results, not errors.
//
// One task uses an NfsOrigin at a time; it is move-only, and every operation
// that needs one connects its own (no connection is shared between tasks).
// The 8 s mount, 20 s call and 2 s unmount bounds run on the clock given to
// nfs_origin_connect, so tests drive them with a ManualClock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/resolve.h"
#include "modules/cache/origin/nfs/client.h"
#include "modules/manifest.h"
#include "rt/clock.h"

namespace corvane::cache::origin::nfs {

inline constexpr std::uint32_t kAuthStamp = 0x6372766E;  // "crvn"
inline constexpr std::string_view kAuthMachineName = "corvane-worker";
inline constexpr std::uint16_t kDefaultNfsPort = 2049;
inline constexpr std::uint32_t kMaxTransferSize = 1048576;
inline constexpr std::uint32_t kFallbackTransferSize = 262144;
inline constexpr std::uint32_t kReaddirDircount = 65536;
inline constexpr std::uint32_t kReaddirMaxcount = 524288;
inline constexpr std::size_t kRefReadMaxBytes = 4096;
inline constexpr int kMountBoundSecs = 8;
inline constexpr int kCallBoundSecs = 20;
inline constexpr int kUnmountBoundSecs = 2;

inline constexpr std::string_view kNfsV4Hint =
    " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted path instead)";
inline constexpr std::string_view kOriginFileEnded = "origin file ended before the planned size";
inline constexpr std::string_view kInvalidEntryName = "nfs origin readdir: server returned an invalid entry name";
inline constexpr std::string_view kNoProgress = "nfs origin readdir: server made no progress";
inline constexpr std::string_view kDirectoryTooLarge = "nfs origin readdir: directory too large";
// Entries one listing keeps before it gives up on the directory.
inline constexpr std::size_t kReaddirMaxEntries = 1'000'000;

// NFS file types (ftype3) the origin code tells apart; others pass through.
inline constexpr std::uint32_t kKindRegular = 1;
inline constexpr std::uint32_t kKindDirectory = 2;
inline constexpr std::uint32_t kKindSymlink = 5;

using FileHandle = ::corvane::cache::origin::nfs::FileHandle;
using CookieVerifier = ::corvane::cache::origin::nfs::CookieVerf;

struct ObjectAttributes {
    std::uint32_t kind = kKindRegular;
    std::uint64_t size = 0;
};

struct LookupResult {
    FileHandle handle;
    std::optional<ObjectAttributes> attributes;
};

struct NfsDirEntry {
    // Invalid UTF-8 replaced; for messages and listings.
    std::string name;
    // The bytes the server sent, for calls that name the entry again.
    std::string raw_name;
    std::optional<FileHandle> handle;
    std::uint64_t cookie = 0;
    // From the entry's attributes, 0 without them.
    std::uint64_t size = 0;
    // An entry without attributes counts as a regular file.
    std::uint32_t kind = kKindRegular;
};

struct ReaddirPage {
    // "." and ".." dropped.
    std::vector<NfsDirEntry> entries;
    std::uint64_t next_cookie = 0;
    CookieVerifier verifier{};
    bool eof = false;
    // The reply held no entry at all, "." and ".." included.
    bool reply_empty = false;
    // Entries the reply held, "." and ".." included.
    std::size_t reply_count = 0;
};

// A failed call: `status` holds the NFS status name (NFS3ERR_EXIST) when the
// server answered with one; otherwise `text` is the bound's or the
// transport's complete message.
struct CallError {
    std::optional<std::string> status;
    std::string text;
};
template <class T>
using CallResult = std::expected<T, CallError>;

// The status text of a per-call error: `form` with the object (when the form
// names one) and the status, or the common time-out/transport text.
std::string call_error_text(const CallError& error, std::string_view form);
std::string call_error_text(const CallError& error, std::string_view form, std::string_view object);

class NfsOrigin {
public:
    NfsOrigin(::corvane::cache::origin::nfs::Mount mount, FileHandle root, std::uint32_t read_size,
              std::uint32_t write_size, manifest::NfsOrigin settings);
    NfsOrigin(NfsOrigin&&) noexcept = default;
    NfsOrigin& operator=(NfsOrigin&&) noexcept = default;
    NfsOrigin(const NfsOrigin&) = delete;
    NfsOrigin& operator=(const NfsOrigin&) = delete;

    const FileHandle& root_handle() const { return root_; }
    std::uint32_t read_size() const { return read_size_; }
    std::uint32_t write_size() const { return write_size_; }
    const manifest::NfsOrigin& settings() const { return settings_; }
    ::corvane::cache::origin::nfs::Mount& mount() { return mount_; }

private:
    friend boost::asio::awaitable<std::expected<NfsOrigin, std::string>> nfs_origin_connect(manifest::NfsOrigin,
                                                                                            struct ConnectOptions);
    ::corvane::cache::origin::nfs::Mount mount_;
    FileHandle root_;
    std::uint32_t read_size_ = kFallbackTransferSize;
    std::uint32_t write_size_ = kFallbackTransferSize;
    manifest::NfsOrigin settings_;
};

// "nfs://{host}/{export}[/{subpath}]" with leading and trailing '/' removed
// from export and subpath.
std::string nfs_origin_url(const manifest::NfsOrigin& settings);
std::string nfs_origin_url_owned(manifest::NfsOrigin settings);
// The hint when the client's error says the server has no NFSv3 service.
std::string_view nfs_v4_hint(std::string_view client_error);

struct ConnectOptions {
    // The mount, call and unmount bounds run on it.
    rt::Clock* clock = &rt::system_clock();
    // The portmapper's port; tests point it at a fake server.
    std::uint16_t portmapper_port = ::corvane::cache::origin::nfs::kPortmapPort;
    // Host-name lookups; the system resolver when empty.
    http::HostLookup lookup;
};

// Read and write size from FSINFO's rtmax/wtmax: capped at 1 MiB, 0 becomes
// 256 KiB.
std::uint32_t transfer_size_from_fsinfo(std::uint32_t reported);

// Resolves the host, mounts the export (reserved source ports first, then
// one more attempt from ephemeral ports), descends the subpath and learns
// the transfer sizes.
boost::asio::awaitable<std::expected<NfsOrigin, std::string>> nfs_origin_connect(manifest::NfsOrigin settings,
                                                                                 ConnectOptions options = {});

// UMNT within 2 s, failures ignored; then the connection is dropped.
boost::asio::awaitable<void> nfs_origin_close(NfsOrigin origin);

boost::asio::awaitable<std::expected<std::optional<LookupResult>, std::string>> nfs_origin_lookup(NfsOrigin& origin,
                                                                                                  const FileHandle& dir,
                                                                                                  std::string name);
// As nfs_origin_lookup, but an object with attributes that is not a
// directory counts as absent.
boost::asio::awaitable<std::expected<std::optional<LookupResult>, std::string>> nfs_origin_lookup_dir(
    NfsOrigin& origin, const FileHandle& dir, std::string name);
boost::asio::awaitable<std::expected<ObjectAttributes, std::string>> nfs_origin_getattr(NfsOrigin& origin,
                                                                                        const FileHandle& object);
// The link's target bytes.
boost::asio::awaitable<std::expected<std::string, std::string>> nfs_origin_readlink(NfsOrigin& origin,
                                                                                    const FileHandle& link);

// One READDIRPLUS request. Entry names that are empty or hold '/' or NUL fail
// with kInvalidEntryName, so no path built from a listing leaves its
// directory.
boost::asio::awaitable<std::expected<ReaddirPage, std::string>> nfs_origin_readdirplus_page(NfsOrigin& origin,
                                                                                            const FileHandle& dir,
                                                                                            std::uint64_t cookie,
                                                                                            CookieVerifier verifier);
// Every entry of the directory, page after page. A server that hands out a
// cookie already sent (a repeated page, a cycle) fails with kNoProgress, and
// one listing more than kReaddirMaxEntries entries with kDirectoryTooLarge,
// so no server can keep the listing growing for ever.
boost::asio::awaitable<std::expected<std::vector<NfsDirEntry>, std::string>> nfs_origin_readdirplus_all(
    NfsOrigin& origin, const FileHandle& dir);

// The revision refs/ names ("main", else the bytewise first ref), by the same
// rule as the local cache; absent for anything missing or malformed.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> nfs_origin_read_ref_revision(
    NfsOrigin& origin, const FileHandle& repo_dir);

// Sets the length of `bytes` to `length` without zeroing what it adds, for
// a buffer about to be filled whole. The size comes from `length`, not from
// the count handed to the callback: libstdc++ 12 hands over the capacity.
inline void uninitialized_resize(std::string& bytes, std::size_t length) {
    bytes.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
}

// Exactly `into.size()` bytes from `offset`, received straight into `into`;
// on failure `into` holds an unspecified part of them.
boost::asio::awaitable<std::expected<void, std::string>> nfs_origin_read_range_into(NfsOrigin& origin,
                                                                                    const FileHandle& file,
                                                                                    std::uint64_t offset,
                                                                                    std::span<std::byte> into);
// Exactly `length` bytes from `offset`.
boost::asio::awaitable<std::expected<std::string, std::string>> nfs_origin_read_range(NfsOrigin& origin,
                                                                                      const FileHandle& file,
                                                                                      std::uint64_t offset,
                                                                                      std::uint64_t length);

// The write-side calls, each one bounded NFS call with its result or its
// CallError (labels "mkdir", "create", "write", "commit", "remove", "rmdir",
// "symlink"). `mode` is the permission bits to set; none sends an empty
// attribute set.
struct WriteReply {
    std::uint32_t count = 0;
    bool file_sync = false;
    // Changes when the server restarts: unstable data written under an
    // older one may be lost.
    ::corvane::cache::origin::nfs::WriteVerf verifier{};
};
boost::asio::awaitable<CallResult<std::optional<FileHandle>>> nfs_call_mkdir(NfsOrigin& origin, const FileHandle& dir,
                                                                             std::string name,
                                                                             std::optional<std::uint32_t> mode);
// CREATE UNCHECKED: an existing file is reused, never truncated.
boost::asio::awaitable<CallResult<std::optional<FileHandle>>> nfs_call_create(NfsOrigin& origin, const FileHandle& dir,
                                                                              std::string name,
                                                                              std::optional<std::uint32_t> mode);
// WRITE with stable FILE_SYNC.
boost::asio::awaitable<CallResult<WriteReply>> nfs_call_write(NfsOrigin& origin, const FileHandle& file,
                                                              std::uint64_t offset, std::span<const std::uint8_t> data);
// The same WRITE in two halves (Mount::send_write, receive_write), so that
// several are in flight; both halves report under the label "write".
boost::asio::awaitable<CallResult<std::uint32_t>> nfs_call_write_send(NfsOrigin& origin, const FileHandle& file,
                                                                      std::uint64_t offset,
                                                                      std::span<const std::uint8_t> data);
boost::asio::awaitable<CallResult<WriteReply>> nfs_call_write_receive(NfsOrigin& origin, std::uint32_t xid);
// COMMIT of the whole file (offset 0, count 0); the server's write verifier.
boost::asio::awaitable<CallResult<::corvane::cache::origin::nfs::WriteVerf>> nfs_call_commit(NfsOrigin& origin,
                                                                                             const FileHandle& file);
boost::asio::awaitable<CallResult<void>> nfs_call_remove(NfsOrigin& origin, const FileHandle& dir, std::string name);
boost::asio::awaitable<CallResult<void>> nfs_call_rmdir(NfsOrigin& origin, const FileHandle& dir, std::string name);
// SYMLINK with an empty attribute set.
boost::asio::awaitable<CallResult<void>> nfs_call_symlink(NfsOrigin& origin, const FileHandle& dir, std::string name,
                                                          std::string target);
// RENAME within the export (label "rename").
boost::asio::awaitable<CallResult<void>> nfs_call_rename(NfsOrigin& origin, const FileHandle& from_dir,
                                                         std::string from_name, const FileHandle& to_dir,
                                                         std::string to_name);
// FSSTAT of the object's file system (label "fsstat").
boost::asio::awaitable<CallResult<::corvane::cache::origin::nfs::FsstatOk>> nfs_call_fsstat(NfsOrigin& origin,
                                                                                            const FileHandle& object);
// One READ of at most `count` bytes from `offset` (label "read"); a short
// file gives fewer bytes, never an error.
boost::asio::awaitable<CallResult<std::string>> nfs_call_read(NfsOrigin& origin, const FileHandle& file,
                                                              std::uint64_t offset, std::uint32_t count);

}  // namespace corvane::cache::origin::nfs
