/*
 * Turns NFS v3 and MOUNT v3 status codes into the protocols' symbolic names for error texts. The
 * spelling is more than display: nfs_origin_lookup in origin.cpp compares a status text with
 * "NFS3ERR_NOENT" to tell a missing name from a failure.
 */
#include "modules/cache/origin/nfs/nfs3_types.h"

#include <fmt/format.h>

namespace corvane::cache::origin::nfs {

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator added without a name here. Values matching no case fall through to the line after it.
std::string nfsstat3_name(Nfsstat3 status) {
    switch (status) {
        case Nfsstat3::Ok: return "NFS3_OK";
        case Nfsstat3::Perm: return "NFS3ERR_PERM";
        case Nfsstat3::Noent: return "NFS3ERR_NOENT";
        case Nfsstat3::Io: return "NFS3ERR_IO";
        case Nfsstat3::Nxio: return "NFS3ERR_NXIO";
        case Nfsstat3::Acces: return "NFS3ERR_ACCES";
        case Nfsstat3::Exist: return "NFS3ERR_EXIST";
        case Nfsstat3::Xdev: return "NFS3ERR_XDEV";
        case Nfsstat3::Nodev: return "NFS3ERR_NODEV";
        case Nfsstat3::Notdir: return "NFS3ERR_NOTDIR";
        case Nfsstat3::Isdir: return "NFS3ERR_ISDIR";
        case Nfsstat3::Inval: return "NFS3ERR_INVAL";
        case Nfsstat3::Fbig: return "NFS3ERR_FBIG";
        case Nfsstat3::Nospc: return "NFS3ERR_NOSPC";
        case Nfsstat3::Rofs: return "NFS3ERR_ROFS";
        case Nfsstat3::Mlink: return "NFS3ERR_MLINK";
        case Nfsstat3::Nametoolong: return "NFS3ERR_NAMETOOLONG";
        case Nfsstat3::Notempty: return "NFS3ERR_NOTEMPTY";
        case Nfsstat3::Dquot: return "NFS3ERR_DQUOT";
        case Nfsstat3::Stale: return "NFS3ERR_STALE";
        case Nfsstat3::Remote: return "NFS3ERR_REMOTE";
        case Nfsstat3::Badhandle: return "NFS3ERR_BADHANDLE";
        case Nfsstat3::NotSync: return "NFS3ERR_NOT_SYNC";
        case Nfsstat3::BadCookie: return "NFS3ERR_BAD_COOKIE";
        case Nfsstat3::Notsupp: return "NFS3ERR_NOTSUPP";
        case Nfsstat3::Toosmall: return "NFS3ERR_TOOSMALL";
        case Nfsstat3::Serverfault: return "NFS3ERR_SERVERFAULT";
        case Nfsstat3::Badtype: return "NFS3ERR_BADTYPE";
        case Nfsstat3::Jukebox: return "NFS3ERR_JUKEBOX";
    }
    // A status is kept as the server sent it, so it can hold a number with no enumerator: 10009
    // gives "NFS3ERR_UNKNOWN(10009)".
    return fmt::format("NFS3ERR_UNKNOWN({})", static_cast<std::uint32_t>(status));
}

// The two protocols share numbers but not prefixes: 13 is MNT3ERR_ACCES here and NFS3ERR_ACCES
// above, which shows whether the mount or a file call was refused.
std::string mountstat3_name(Mountstat3 status) {
    switch (status) {
        case Mountstat3::Ok: return "MNT3_OK";
        case Mountstat3::Perm: return "MNT3ERR_PERM";
        case Mountstat3::Noent: return "MNT3ERR_NOENT";
        case Mountstat3::Io: return "MNT3ERR_IO";
        case Mountstat3::Acces: return "MNT3ERR_ACCES";
        case Mountstat3::Notdir: return "MNT3ERR_NOTDIR";
        case Mountstat3::Inval: return "MNT3ERR_INVAL";
        case Mountstat3::Nametoolong: return "MNT3ERR_NAMETOOLONG";
        case Mountstat3::Notsupp: return "MNT3ERR_NOTSUPP";
        case Mountstat3::Serverfault: return "MNT3ERR_SERVERFAULT";
    }
    // The list is shorter than nfsstat3's, so 70, a stale handle there, comes out here as
    // "MNT3ERR_UNKNOWN(70)".
    return fmt::format("MNT3ERR_UNKNOWN({})", static_cast<std::uint32_t>(status));
}

}  // namespace corvane::cache::origin::nfs
