// The values of the NFSv3, MOUNT v3 and portmapper v2 protocols as this
// client sees them, shared by the codec (nfs3_codec.h) and the connection
// driver (client.h). Names and numbers follow RFC 1813 and RFC 1833.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cache::origin::nfs {

inline constexpr std::uint32_t kPortmapProgram = 100000;
inline constexpr std::uint32_t kPortmapVersion = 2;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kMountVersion = 3;
inline constexpr std::uint32_t kNfsProgram = 100003;
inline constexpr std::uint32_t kNfsVersion = 3;

inline constexpr std::uint32_t kPortmapProcGetport = 3;
inline constexpr std::uint32_t kIpprotoTcp = 6;

inline constexpr std::uint32_t kMountProcMnt = 1;
inline constexpr std::uint32_t kMountProcUmnt = 3;

enum class NfsProc : std::uint32_t {
    Getattr = 1,
    Lookup = 3,
    Readlink = 5,
    Read = 6,
    Write = 7,
    Create = 8,
    Mkdir = 9,
    Symlink = 10,
    Remove = 12,
    Rmdir = 13,
    Rename = 14,
    Readdirplus = 17,
    Fsstat = 18,
    Fsinfo = 19,
    Commit = 21,
};

// nfsstat3. Values outside the list are kept as they came.
enum class Nfsstat3 : std::uint32_t {
    Ok = 0,
    Perm = 1,
    Noent = 2,
    Io = 5,
    Nxio = 6,
    Acces = 13,
    Exist = 17,
    Xdev = 18,
    Nodev = 19,
    Notdir = 20,
    Isdir = 21,
    Inval = 22,
    Fbig = 27,
    Nospc = 28,
    Rofs = 30,
    Mlink = 31,
    Nametoolong = 63,
    Notempty = 66,
    Dquot = 69,
    Stale = 70,
    Remote = 71,
    Badhandle = 10001,
    NotSync = 10002,
    BadCookie = 10003,
    Notsupp = 10004,
    Toosmall = 10005,
    Serverfault = 10006,
    Badtype = 10007,
    Jukebox = 10008,
};

// "NFS3_OK", "NFS3ERR_EXIST", ...; "NFS3ERR_UNKNOWN(n)" for a value RFC 1813 does not name.
std::string nfsstat3_name(Nfsstat3 status);

enum class Mountstat3 : std::uint32_t {
    Ok = 0,
    Perm = 1,
    Noent = 2,
    Io = 5,
    Acces = 13,
    Notdir = 20,
    Inval = 22,
    Nametoolong = 63,
    Notsupp = 10004,
    Serverfault = 10006,
};

// "MNT3_OK", "MNT3ERR_ACCES", ...; "MNT3ERR_UNKNOWN(n)" otherwise.
std::string mountstat3_name(Mountstat3 status);

// ftype3: regular file 1, directory 2, symbolic link 5; others as sent.
enum class Ftype3 : std::uint32_t {
    Reg = 1,
    Dir = 2,
    Blk = 3,
    Chr = 4,
    Lnk = 5,
    Sock = 6,
    Fifo = 7,
};

enum class StableHow : std::uint32_t { Unstable = 0, DataSync = 1, FileSync = 2 };

enum class CreateMode : std::uint32_t { Unchecked = 0, Guarded = 1, Exclusive = 2 };

inline constexpr std::size_t kMaxHandleSize = 64;

// nfs_fh3 / fhandle3: at most 64 opaque bytes (longer ones fail decoding).
struct FileHandle {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const FileHandle&, const FileHandle&) = default;
};

struct NfsTime {
    std::uint32_t seconds = 0;
    std::uint32_t nseconds = 0;
    friend bool operator==(const NfsTime&, const NfsTime&) = default;
};

struct Fattr3 {
    Ftype3 type = Ftype3::Reg;
    std::uint32_t mode = 0;
    std::uint32_t nlink = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
    std::uint64_t used = 0;
    std::uint32_t rdev_major = 0;
    std::uint32_t rdev_minor = 0;
    std::uint64_t fsid = 0;
    std::uint64_t fileid = 0;
    NfsTime atime;
    NfsTime mtime;
    NfsTime ctime;
    friend bool operator==(const Fattr3&, const Fattr3&) = default;
};

// sattr3. Unset members are sent as "do not set"; times as DONT_CHANGE.
struct Sattr3 {
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint64_t> size;
    friend bool operator==(const Sattr3&, const Sattr3&) = default;
};

using CookieVerf = std::array<std::uint8_t, 8>;
using WriteVerf = std::array<std::uint8_t, 8>;

// AUTH_UNIX (authsys_parms) credential.
struct Credential {
    std::uint32_t stamp = 0x6372766E;
    std::string machine_name = "corvane-worker";
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> gids;
    friend bool operator==(const Credential&, const Credential&) = default;
};

// ---- results of the NFS procedures (the resok arms) ------------------------

struct LookupOk {
    FileHandle object;
    std::optional<Fattr3> attributes;
};

struct ReadlinkOk {
    std::string target;  // bytes as sent
};

struct ReadOk {
    std::uint32_t count = 0;
    bool eof = false;
    std::vector<std::uint8_t> data;
};

struct WriteOk {
    std::uint32_t count = 0;
    StableHow committed = StableHow::Unstable;
    WriteVerf verf{};
};

// CREATE, MKDIR and SYMLINK: the handle and attributes are optional in the reply.
struct NewObjectOk {
    std::optional<FileHandle> object;
    std::optional<Fattr3> attributes;
};

struct DirEntryPlus {
    std::uint64_t fileid = 0;
    std::string name;  // bytes as sent
    std::uint64_t cookie = 0;
    std::optional<Fattr3> attributes;
    std::optional<FileHandle> handle;
};

struct ReaddirplusOk {
    CookieVerf cookieverf{};
    std::vector<DirEntryPlus> entries;
    bool eof = false;
};

struct FsinfoOk {
    std::uint32_t rtmax = 0;
    std::uint32_t rtpref = 0;
    std::uint32_t rtmult = 0;
    std::uint32_t wtmax = 0;
    std::uint32_t wtpref = 0;
    std::uint32_t wtmult = 0;
    std::uint32_t dtpref = 0;
    std::uint64_t maxfilesize = 0;
    NfsTime time_delta;
    std::uint32_t properties = 0;
};

struct FsstatOk {
    std::uint64_t tbytes = 0;
    std::uint64_t fbytes = 0;
    std::uint64_t abytes = 0;
    std::uint64_t tfiles = 0;
    std::uint64_t ffiles = 0;
    std::uint64_t afiles = 0;
    std::uint32_t invarsec = 0;
};

struct CommitOk {
    WriteVerf verf{};
};

struct MountOk {
    FileHandle root;
    std::vector<std::uint32_t> auth_flavors;
};

}  // namespace corvane::cache::origin::nfs
