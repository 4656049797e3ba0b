// The NFSv3 client over TCP: portmapper v2 GETPORT, MOUNT v3 and the NFS v3
// procedures the origin code uses, with an AUTH_UNIX credential on every call.
//
//   nfs::MountOptions o;
//   o.server = "127.0.0.1";  o.export_path = "/export";
//   o.credential.uid = 1234; o.credential.gid = 1234;
//   o.clock = &clock;                         // the bounds below run on it
//   std::expected<nfs::Mount, nfs::Error> m = co_await nfs::Mount::connect(o);
//   auto r = co_await m->lookup(m->root(), "models");    // expected<LookupOk, Error>
//   if (!r && r.error().is_status(nfs::Nfsstat3::Noent)) ...
//   co_await m->unmount();                    // UMNT within 2 s, errors ignored
//
// Errors are values of one type (Error) with three kinds:
//   TimedOut   the bound ran out (8 s for connect, 20 s for a call); text says so
//   Transport  connect/socket/RPC/XDR failure: accept_stat and auth_stat names
//              ("AUTH_ERROR (AUTH_TOOWEAK)", "PROG_UNAVAIL",
//              "PROG_MISMATCH (server supports versions 4 to 4)"), malformed
//              replies, oversized records, a closed connection
//   Status     the server answered with an NFS or MOUNT error status; `text`
//              is its RFC 1813 name ("NFS3ERR_EXIST", "MNT3ERR_ACCES"), and
//              `status` holds the nfsstat3 for NFS calls
//
// Source ports: with `privileged_source_port` every socket (portmapper, MOUNT,
// NFS) binds a free port in 512-1023, starting at a random one; EACCES or no
// free port fails the connect. The caller decides whether to try again with
// ephemeral ports (privileged_source_port = false).
//
// One task uses a Mount at a time; calls are made one after another, but
// WRITEs may be sent ahead and their replies taken later (below). A call
// that times out or fails in transport leaves the connection broken (its
// stream position is unknown), so later calls fail in transport at once.
// Dropping a Mount closes its socket without UMNT. Replies carrying another
// xid than the call's (and than any write sent ahead) are discarded. Records
// larger than the call can return (READ count or READDIRPLUS maxcount +
// 4 KiB, 64 KiB otherwise) are a transport error and are never buffered.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modules/cache/origin/nfs/nfs3_types.h"
#include "rt/clock.h"

namespace corvane::cache::origin::nfs {

inline constexpr std::chrono::seconds kMountBound{8};
inline constexpr std::chrono::seconds kCallBound{20};
inline constexpr std::chrono::seconds kUnmountBound{2};
inline constexpr std::uint16_t kPortmapPort = 111;
// WRITEs one connection lets be sent and not yet received.
inline constexpr std::size_t kMaxWritesAhead = 64;

struct Error {
    enum class Kind { TimedOut, Transport, Status };
    Kind kind = Kind::Transport;
    std::string text;
    // Kind::Status of an NFS call only; Ok otherwise.
    Nfsstat3 status = Nfsstat3::Ok;

    bool is_status(Nfsstat3 s) const { return kind == Kind::Status && status == s; }
    bool timed_out() const { return kind == Kind::TimedOut; }
};

template <class T>
using Result = std::expected<T, Error>;

struct MountOptions {
    std::string server;       // an IP address literal (v4 or v6)
    std::string export_path;  // the MNT dirpath, sent as given
    Credential credential;
    std::uint16_t portmap_port = kPortmapPort;
    std::optional<std::uint16_t> mount_port;  // else asked from the portmapper
    std::optional<std::uint16_t> nfs_port;    // else asked from the portmapper
    bool privileged_source_port = true;
    rt::Clock* clock = nullptr;  // nullptr: rt::system_clock()
};

// A mounted export: the NFS connection, the export's root handle and what
// UMNT needs. Move-only.
class Mount {
public:
    // Portmapper queries (when a port is not given), MNT and the NFS connection,
    // all within kMountBound; TimedOut when it passes.
    static boost::asio::awaitable<Result<Mount>> connect(MountOptions options);

    Mount(Mount&&) noexcept;
    Mount& operator=(Mount&&) noexcept;
    ~Mount();

    const FileHandle& root() const;
    // The ports in use, once connected.
    std::uint16_t mount_port() const;
    std::uint16_t nfs_port() const;
    // The local port of the NFS connection.
    std::uint16_t nfs_source_port() const;

    // Each call below is bounded by kCallBound.
    boost::asio::awaitable<Result<Fattr3>> getattr(const FileHandle& object);
    boost::asio::awaitable<Result<LookupOk>> lookup(const FileHandle& dir, std::string_view name);
    boost::asio::awaitable<Result<ReadlinkOk>> readlink(const FileHandle& link);
    // Asks for `count` bytes; a reply with more data than asked is a transport error.
    boost::asio::awaitable<Result<ReadOk>> read(const FileHandle& file, std::uint64_t offset, std::uint32_t count);
    // Same, but the data lands in `into` (count = into.size()); ReadOk::data stays empty.
    boost::asio::awaitable<Result<ReadOk>> read_into(const FileHandle& file, std::uint64_t offset,
                                                     std::span<std::byte> into);
    boost::asio::awaitable<Result<WriteOk>> write(const FileHandle& file, std::uint64_t offset,
                                                  std::span<const std::byte> data, StableHow stable);
    // The same WRITE in two halves, so several can be in flight: send_write
    // puts the call on the wire (its data is not copied) and gives its xid;
    // receive_write awaits that call's reply, keeping the replies of other
    // writes sent ahead for them, in whatever order they come. Each half is
    // bounded by kCallBound and, failing in transport, breaks the connection.
    // At most kMaxWritesAhead writes may be sent and not received; other
    // calls may be made meanwhile. forget_write gives one up: its reply,
    // when it comes, is dropped like any other stray record.
    boost::asio::awaitable<Result<std::uint32_t>> send_write(const FileHandle& file, std::uint64_t offset,
                                                             std::span<const std::byte> data, StableHow stable);
    boost::asio::awaitable<Result<WriteOk>> receive_write(std::uint32_t xid);
    void forget_write(std::uint32_t xid);
    std::size_t writes_ahead() const;
    boost::asio::awaitable<Result<NewObjectOk>> create(const FileHandle& dir, std::string_view name, CreateMode mode,
                                                       const Sattr3& attributes);
    boost::asio::awaitable<Result<NewObjectOk>> mkdir(const FileHandle& dir, std::string_view name,
                                                      const Sattr3& attributes);
    boost::asio::awaitable<Result<NewObjectOk>> symlink(const FileHandle& dir, std::string_view name,
                                                        std::string_view target, const Sattr3& attributes);
    boost::asio::awaitable<Result<void>> remove(const FileHandle& dir, std::string_view name);
    boost::asio::awaitable<Result<void>> rmdir(const FileHandle& dir, std::string_view name);
    boost::asio::awaitable<Result<void>> rename(const FileHandle& from_dir, std::string_view from_name,
                                                const FileHandle& to_dir, std::string_view to_name);
    boost::asio::awaitable<Result<ReaddirplusOk>> readdirplus(const FileHandle& dir, std::uint64_t cookie,
                                                              const CookieVerf& cookieverf, std::uint32_t dircount,
                                                              std::uint32_t maxcount);
    boost::asio::awaitable<Result<FsinfoOk>> fsinfo(const FileHandle& root);
    boost::asio::awaitable<Result<FsstatOk>> fsstat(const FileHandle& root);
    boost::asio::awaitable<Result<CommitOk>> commit(const FileHandle& file, std::uint64_t offset, std::uint32_t count);

    // UMNT on a fresh MOUNT connection within kUnmountBound, then both sockets
    // close with SO_LINGER {1, 0} so reserved ports do not linger in TIME_WAIT.
    // Failures and time-outs are ignored. The Mount is unusable afterwards.
    boost::asio::awaitable<void> unmount();

    struct State;

private:
    explicit Mount(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace corvane::cache::origin::nfs
