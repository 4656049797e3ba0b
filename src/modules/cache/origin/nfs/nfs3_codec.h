// Arguments and results of portmapper v2 GETPORT, MOUNT v3 and the NFS v3
// procedures (RFC 1833, RFC 1813), without I/O.
//
// Client half: encode_*_args build a call's argument bytes; decode_*_res
// take the results of a successful RPC reply and give
//   CodecError                    malformed: truncated, a length past the end or
//                                 over its bound, a handle over 64 bytes,
//                                 trailing bytes
//   Status (nfsstat3/mountstat3)  the server refused
//   the resok value
// Server half (the test server): decode_nfs_args reads any of the calls,
// encode_*_res and encode_nfs_failure build results.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/cache/origin/nfs/nfs3_types.h"
#include "modules/cache/origin/nfs/rpc.h"

namespace corvane::cache::origin::nfs {

using Bytes = std::vector<std::uint8_t>;

template <class T>
using Decoded = std::expected<std::expected<T, Nfsstat3>, CodecError>;

// ---- portmapper ----
Bytes encode_getport_args(std::uint32_t prog, std::uint32_t vers, std::uint32_t prot);
std::expected<std::uint32_t, CodecError> decode_getport_res(std::span<const std::uint8_t> res);

// ---- MOUNT ----
Bytes encode_mnt_args(std::string_view dirpath);  // also UMNT's
std::expected<std::expected<MountOk, Mountstat3>, CodecError> decode_mnt_res(std::span<const std::uint8_t> res);

// ---- NFS client half ----
Bytes encode_fh_args(const FileHandle& object);                        // GETATTR, READLINK, FSSTAT, FSINFO
Bytes encode_diropargs(const FileHandle& dir, std::string_view name);  // LOOKUP, REMOVE, RMDIR
Bytes encode_read_args(const FileHandle& file, std::uint64_t offset, std::uint32_t count);
Bytes encode_write_args(const FileHandle& file, std::uint64_t offset, StableHow stable,
                        std::span<const std::uint8_t> data);
// WRITE's arguments up to the data's length word: the data and its
// write_args_padding() follow on the wire, so a sender need not copy them.
Bytes encode_write_args_head(const FileHandle& file, std::uint64_t offset, StableHow stable, std::uint32_t count);
inline std::size_t write_args_padding(std::size_t count) { return (4 - count % 4) % 4; }
Bytes encode_create_args(const FileHandle& dir, std::string_view name, CreateMode mode, const Sattr3& attributes);
Bytes encode_mkdir_args(const FileHandle& dir, std::string_view name, const Sattr3& attributes);
Bytes encode_symlink_args(const FileHandle& dir, std::string_view name, std::string_view target,
                          const Sattr3& attributes);
Bytes encode_rename_args(const FileHandle& from_dir, std::string_view from_name, const FileHandle& to_dir,
                         std::string_view to_name);
Bytes encode_readdirplus_args(const FileHandle& dir, std::uint64_t cookie, const CookieVerf& verf,
                              std::uint32_t dircount, std::uint32_t maxcount);
Bytes encode_commit_args(const FileHandle& file, std::uint64_t offset, std::uint32_t count);

Decoded<Fattr3> decode_getattr_res(std::span<const std::uint8_t> res);
Decoded<LookupOk> decode_lookup_res(std::span<const std::uint8_t> res);
Decoded<ReadlinkOk> decode_readlink_res(std::span<const std::uint8_t> res);
// The data stays a view into `res`; ReadOk::data is left empty.
struct ReadView {
    std::uint32_t count = 0;
    bool eof = false;
    std::span<const std::uint8_t> data;
};
Decoded<ReadView> decode_read_res(std::span<const std::uint8_t> res, std::uint32_t asked);
// The front of a successful READ reply up to the data (status, attributes,
// count, eof, the data's length), from results that may stop anywhere after
// it, so the data can be received straight into its destination. None for
// anything else, which decode_read_res then judges on the whole reply.
struct ReadHead {
    std::uint32_t count = 0;
    bool eof = false;
    std::uint32_t data_length = 0;
    // Bytes of `res` the head takes.
    std::size_t size = 0;
};
std::optional<ReadHead> decode_read_res_head(std::span<const std::uint8_t> res);
Decoded<WriteOk> decode_write_res(std::span<const std::uint8_t> res);
// CREATE, MKDIR, SYMLINK.
Decoded<NewObjectOk> decode_new_object_res(std::span<const std::uint8_t> res);
// REMOVE, RMDIR (wcc_data) and RENAME (two wcc_data).
Decoded<std::monostate> decode_wcc_res(std::span<const std::uint8_t> res);
Decoded<std::monostate> decode_rename_res(std::span<const std::uint8_t> res);
Decoded<ReaddirplusOk> decode_readdirplus_res(std::span<const std::uint8_t> res);
Decoded<FsinfoOk> decode_fsinfo_res(std::span<const std::uint8_t> res);
Decoded<FsstatOk> decode_fsstat_res(std::span<const std::uint8_t> res);
Decoded<CommitOk> decode_commit_res(std::span<const std::uint8_t> res);

// ---- server half ----

// Every argument any of the procedures above carries; the procedure says
// which members are meaningful.
struct NfsArgs {
    FileHandle object;  // the file, or the directory of a diropargs3
    std::string name;
    FileHandle to_dir;  // RENAME
    std::string to_name;
    std::uint64_t offset = 0;  // READ, WRITE, COMMIT; the cookie of READDIRPLUS
    std::uint32_t count = 0;   // READ, WRITE, COMMIT; READDIRPLUS maxcount
    std::uint32_t dircount = 0;
    CookieVerf cookieverf{};
    StableHow stable = StableHow::Unstable;
    CreateMode create_mode = CreateMode::Unchecked;
    Sattr3 attributes;
    std::string target;  // SYMLINK
    Bytes data;          // WRITE
};

std::expected<NfsArgs, CodecError> decode_nfs_args(NfsProc proc, std::span<const std::uint8_t> args);
std::expected<std::string, CodecError> decode_mnt_args(std::span<const std::uint8_t> args);
struct Mapping {
    std::uint32_t prog = 0, vers = 0, prot = 0, port = 0;
};
std::expected<Mapping, CodecError> decode_getport_args(std::span<const std::uint8_t> args);

Bytes encode_getport_res(std::uint32_t port);
Bytes encode_mnt_res(Mountstat3 status, const MountOk& ok = {});
// The status and the procedure's failure arm (no attributes, empty wcc_data).
Bytes encode_nfs_failure(NfsProc proc, Nfsstat3 status);
Bytes encode_getattr_res(const Fattr3& attributes);
Bytes encode_lookup_res(const LookupOk& ok);
Bytes encode_readlink_res(const ReadlinkOk& ok);
Bytes encode_read_res(const ReadOk& ok);
Bytes encode_write_res(const WriteOk& ok);
Bytes encode_new_object_res(const NewObjectOk& ok);
Bytes encode_wcc_res();  // REMOVE, RMDIR success
Bytes encode_rename_res();
Bytes encode_readdirplus_res(const ReaddirplusOk& ok);
Bytes encode_fsinfo_res(const FsinfoOk& ok);
Bytes encode_fsstat_res(const FsstatOk& ok);
Bytes encode_commit_res(const CommitOk& ok);

}  // namespace corvane::cache::origin::nfs
