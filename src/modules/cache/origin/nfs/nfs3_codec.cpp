/*
 * Encodes and decodes the XDR bodies of portmapper, MOUNT and NFS version 3 messages, for both the
 * client and the server side. Small put and get helpers handle the shared structures, and the
 * public functions string them together in wire order, which matters because XDR carries no field
 * names. Decoders read straight through and check the reader at the end, relying on at_end being
 * false once a read has failed; the same check turns away leftover bytes. The functions share no
 * state, so they can be called in any order, but an encoder and its decoder must be changed
 * together.
 */
#include "modules/cache/origin/nfs/nfs3_codec.h"

#include <fmt/format.h>

#include "modules/cache/origin/nfs/xdr.h"

namespace corvane::cache::origin::nfs {
namespace {

// Limits of RFC 1813's types, and of what this client accepts.
constexpr std::size_t kMaxName = 65535;    // filename3 is unbounded in XDR; no server sends more
constexpr std::size_t kMaxPath = 65535;    // nfspath3
constexpr std::size_t kMaxDirpath = 1024;  // MNTPATHLEN
// Bounds the flavors kept from a MOUNT reply: 64 are accepted, 65 make the reply malformed.
constexpr std::size_t kMaxAuthFlavors = 64;

void put_fh(XdrWriter& w, const FileHandle& fh) { w.opaque(fh.bytes); }
// The directory and name pair that opens the arguments of LOOKUP, CREATE, MKDIR, SYMLINK, REMOVE
// and RMDIR; RENAME sends two of them.
void put_diropargs(XdrWriter& w, const FileHandle& dir, std::string_view name) {
    put_fh(w, dir);
    w.string(name);
}
// Each optional field is a flag, followed by the value only if it is set. With just the mode set,
// the words are 1, mode, 0, 0, 0, 0, 0: 28 bytes in all.
void put_sattr(XdrWriter& w, const Sattr3& a) {
    w.boolean(a.mode.has_value());
    if (a.mode) w.u32(*a.mode);
    w.boolean(a.uid.has_value());
    if (a.uid) w.u32(*a.uid);
    w.boolean(a.gid.has_value());
    if (a.gid) w.u32(*a.gid);
    w.boolean(a.size.has_value());
    if (a.size) w.u64(*a.size);
    w.u32(0);  // atime DONT_CHANGE
    w.u32(0);  // mtime DONT_CHANGE
}
void put_time(XdrWriter& w, const NfsTime& t) {
    w.u32(t.seconds);
    w.u32(t.nseconds);
}
// Takes 84 bytes whatever the values: five words, two 64-bit sizes, two device words, two 64-bit
// ids and three 8-byte times. get_fattr reads the same order.
void put_fattr(XdrWriter& w, const Fattr3& a) {
    w.u32(static_cast<std::uint32_t>(a.type));
    w.u32(a.mode);
    w.u32(a.nlink);
    w.u32(a.uid);
    w.u32(a.gid);
    w.u64(a.size);
    w.u64(a.used);
    w.u32(a.rdev_major);
    w.u32(a.rdev_minor);
    w.u64(a.fsid);
    w.u64(a.fileid);
    put_time(w, a.atime);
    put_time(w, a.mtime);
    put_time(w, a.ctime);
}
// A false flag is a valid answer that says the attributes are withheld, so leaving them out is not
// an error.
void put_post_op_attr(XdrWriter& w, const std::optional<Fattr3>& a) {
    w.boolean(a.has_value());
    if (a) put_fattr(w, *a);
}
// Weak cache consistency data with neither the "before" nor the "after" attributes: two false
// flags, 8 bytes. The server half sends this form wherever the protocol asks for such data.
void put_empty_wcc(XdrWriter& w) {
    w.boolean(false);
    w.boolean(false);
}
void put_post_op_fh(XdrWriter& w, const std::optional<FileHandle>& fh) {
    w.boolean(fh.has_value());
    if (fh) put_fh(w, *fh);
}

// The length comes from the peer, so it is read against kMaxHandleSize.
FileHandle get_fh(XdrReader& r) { return FileHandle{r.opaque(kMaxHandleSize)}; }
NfsTime get_time(XdrReader& r) {
    NfsTime t;
    t.seconds = r.u32();
    t.nseconds = r.u32();
    return t;
}
// One statement per field keeps the reads in wire order; C++ would not fix the order of reads
// placed in function arguments.
Fattr3 get_fattr(XdrReader& r) {
    Fattr3 a;
    a.type = static_cast<Ftype3>(r.u32());
    a.mode = r.u32();
    a.nlink = r.u32();
    a.uid = r.u32();
    a.gid = r.u32();
    a.size = r.u64();
    a.used = r.u64();
    a.rdev_major = r.u32();
    a.rdev_minor = r.u32();
    a.fsid = r.u64();
    a.fileid = r.u64();
    a.atime = get_time(r);
    a.mtime = get_time(r);
    a.ctime = get_time(r);
    return a;
}
std::optional<Fattr3> get_post_op_attr(XdrReader& r) {
    if (!r.boolean()) return std::nullopt;
    return get_fattr(r);
}
// Nothing is kept, but the bytes must be consumed, because the next field starts where this block
// ends. The "before" part is 24 bytes, a size and two times; the "after" part is an optional
// fattr3.
void skip_wcc(XdrReader& r) {
    if (r.boolean()) {  // pre_op_attr: size, mtime, ctime
        r.u64();
        get_time(r);
        get_time(r);
    }
    get_post_op_attr(r);
}
std::optional<FileHandle> get_post_op_fh(XdrReader& r) {
    if (!r.boolean()) return std::nullopt;
    return get_fh(r);
}
// Starts from zeros so that a failed read still returns a defined value. The copy runs only if the
// view really holds N bytes; otherwise the failed reader gets the message rejected later.
template <std::size_t N>
std::array<std::uint8_t, N> get_fixed(XdrReader& r) {
    std::array<std::uint8_t, N> out{};
    auto v = r.fixed_view(N);
    if (r.ok()) std::copy(v.begin(), v.end(), out.begin());
    return out;
}
// Reads what put_sattr writes, but also accepts the time settings that this client does not send.
Sattr3 get_sattr(XdrReader& r) {
    Sattr3 a;
    if (r.boolean()) a.mode = r.u32();
    if (r.boolean()) a.uid = r.u32();
    if (r.boolean()) a.gid = r.u32();
    if (r.boolean()) a.size = r.u64();
    // One pass for atime, one for mtime. 0 (leave unchanged) and 1 (use the server's time) carry
    // no data; 2 is followed by a time, which is read and dropped because Sattr3 gets no times
    // here. Larger values are invalid.
    for (int i = 0; i < 2; ++i) {
        std::uint32_t how = r.u32();
        if (how == 2)
            get_time(r);
        else if (how > 2)
            r.fail();
    }
    return a;
}

// Names all the causes at once because the final check only shows that something was wrong, not
// what.
CodecError malformed_result(std::string_view what) {
    return CodecError{fmt::format("malformed {} reply: truncated, oversized or trailing XDR", what)};
}

// Runs `body` on the resok arm, `fail` on the resfail arm, and checks the
// reader consumed exactly the input.
template <class T, class Ok, class Fail>
Decoded<T> decode_nfs(std::string_view what, std::span<const std::uint8_t> res, Ok body, Fail fail) {
    XdrReader r(res);
    auto status = static_cast<Nfsstat3>(r.u32());
    // Input shorter than four bytes holds no status, so this has to come before the status is
    // compared.
    if (!r.ok()) return std::unexpected(malformed_result(what));
    if (status == Nfsstat3::Ok) {
        // After a failed read the value may be only partly filled; the check below then discards
        // it.
        T value = body(r);
        if (!r.at_end()) return std::unexpected(malformed_result(what));
        // The inner expected belongs to a well-formed reply and holds the value or the server's
        // status. The outer error is kept for bytes that do not decode, so a caller can tell a
        // refusal such as "no such file" from a broken reply.
        return std::expected<T, Nfsstat3>(std::move(value));
    }
    // A refusal has a body as well, and it is checked just as strictly. A failed LOOKUP without
    // attributes is 8 bytes, status and false flag; a ninth byte would make it malformed.
    fail(r);
    if (!r.at_end()) return std::unexpected(malformed_result(what));
    return std::expected<T, Nfsstat3>(std::unexpected(status));
}

// Fits the resfail arm of replies whose only content after the status is optional attributes.
void fail_post_op_attr(XdrReader& r) { get_post_op_attr(r); }

}  // namespace

// ---- portmapper ----

Bytes encode_getport_args(std::uint32_t prog, std::uint32_t vers, std::uint32_t prot) {
    Bytes out;
    XdrWriter w(out);
    w.u32(prog);
    w.u32(vers);
    w.u32(prot);
    // The port field is part of the mapping structure, but a GETPORT call has no use for it, so it
    // is 0.
    w.u32(0);
    return out;
}

// Port 0 decodes without error. In the portmapper protocol it means that the program is not
// registered, so the caller has to test for it.
std::expected<std::uint32_t, CodecError> decode_getport_res(std::span<const std::uint8_t> res) {
    XdrReader r(res);
    std::uint32_t port = r.u32();
    if (!r.at_end()) return std::unexpected(malformed_result("GETPORT"));
    return port;
}

// ---- MOUNT ----

Bytes encode_mnt_args(std::string_view dirpath) {
    Bytes out;
    XdrWriter w(out);
    w.string(dirpath);
    return out;
}

// Gives the same two layers as decode_nfs, written out because the status is a Mountstat3 and a
// refused mount has no body after it.
std::expected<std::expected<MountOk, Mountstat3>, CodecError> decode_mnt_res(std::span<const std::uint8_t> res) {
    XdrReader r(res);
    auto status = static_cast<Mountstat3>(r.u32());
    if (!r.ok()) return std::unexpected(malformed_result("MNT"));
    if (status != Mountstat3::Ok) {
        if (!r.at_end()) return std::unexpected(malformed_result("MNT"));
        return std::expected<MountOk, Mountstat3>(std::unexpected(status));
    }
    MountOk ok;
    ok.root = get_fh(r);
    std::uint32_t n = r.u32();
    // Failing the reader keeps the loop from starting, so a huge count costs nothing. A count that
    // is within the limit but larger than the data stops at the first missing word and is rejected
    // below.
    if (n > kMaxAuthFlavors) r.fail();
    for (std::uint32_t i = 0; r.ok() && i < n; ++i) ok.auth_flavors.push_back(r.u32());
    if (!r.at_end()) return std::unexpected(malformed_result("MNT"));
    return std::expected<MountOk, Mountstat3>(std::move(ok));
}

// ---- NFS client half ----

Bytes encode_fh_args(const FileHandle& object) {
    Bytes out;
    XdrWriter w(out);
    // The handle is the whole argument of GETATTR, READLINK, FSSTAT and FSINFO.
    put_fh(w, object);
    return out;
}

Bytes encode_diropargs(const FileHandle& dir, std::string_view name) {
    Bytes out;
    XdrWriter w(out);
    put_diropargs(w, dir, name);
    return out;
}

Bytes encode_read_args(const FileHandle& file, std::uint64_t offset, std::uint32_t count) {
    Bytes out;
    XdrWriter w(out);
    put_fh(w, file);
    w.u64(offset);
    w.u32(count);
    return out;
}

// The length goes out twice, once as the count and once as the length word in front of the opaque
// data.
Bytes encode_write_args(const FileHandle& file, std::uint64_t offset, StableHow stable,
                        std::span<const std::uint8_t> data) {
    Bytes out;
    // Saves regrowing the buffer. With a 64-byte handle the fields before the data take 4 + 64 + 8
    // + 4 + 4 + 4 = 88 bytes, and padding adds at most 3.
    out.reserve(data.size() + 96);
    XdrWriter w(out);
    put_fh(w, file);
    w.u64(offset);
    w.u32(static_cast<std::uint32_t>(data.size()));
    w.u32(static_cast<std::uint32_t>(stable));
    w.opaque(data);
    return out;
}

// The same bytes as encode_write_args up to the data, for a caller that sends the data itself.
// That caller must follow with exactly `count` bytes and the XDR padding to a multiple of four: a
// count of 5 needs three zero bytes more.
Bytes encode_write_args_head(const FileHandle& file, std::uint64_t offset, StableHow stable, std::uint32_t count) {
    Bytes out;
    out.reserve(96);
    XdrWriter w(out);
    put_fh(w, file);
    w.u64(offset);
    w.u32(count);
    w.u32(static_cast<std::uint32_t>(stable));
    // The length word of the opaque data, which must equal the count field above.
    w.u32(count);
    return out;
}

Bytes encode_create_args(const FileHandle& dir, std::string_view name, CreateMode mode, const Sattr3& attributes) {
    Bytes out;
    XdrWriter w(out);
    put_diropargs(w, dir, name);
    w.u32(static_cast<std::uint32_t>(mode));
    // In exclusive mode an 8-byte verifier takes the place of the attributes, so `attributes` is
    // not sent and has to be applied by a later call.
    if (mode == CreateMode::Exclusive) {
        std::uint8_t verf[8] = {};
        w.fixed(verf);
    } else {
        put_sattr(w, attributes);
    }
    return out;
}

Bytes encode_mkdir_args(const FileHandle& dir, std::string_view name, const Sattr3& attributes) {
    Bytes out;
    XdrWriter w(out);
    put_diropargs(w, dir, name);
    put_sattr(w, attributes);
    return out;
}

// On the wire the attributes come before the target, unlike in the parameter list.
Bytes encode_symlink_args(const FileHandle& dir, std::string_view name, std::string_view target,
                          const Sattr3& attributes) {
    Bytes out;
    XdrWriter w(out);
    put_diropargs(w, dir, name);
    put_sattr(w, attributes);
    w.string(target);
    return out;
}

// Source first, then destination. Both pairs look alike on the wire, so a swap would decode
// cleanly and rename the wrong way.
Bytes encode_rename_args(const FileHandle& from_dir, std::string_view from_name, const FileHandle& to_dir,
                         std::string_view to_name) {
    Bytes out;
    XdrWriter w(out);
    put_diropargs(w, from_dir, from_name);
    put_diropargs(w, to_dir, to_name);
    return out;
}

// A listing starts with cookie 0 and a zero verifier. To go on, pass the last entry's cookie and
// the verifier from the previous reply. dircount limits the directory information alone, maxcount
// the whole reply.
Bytes encode_readdirplus_args(const FileHandle& dir, std::uint64_t cookie, const CookieVerf& verf,
                              std::uint32_t dircount, std::uint32_t maxcount) {
    Bytes out;
    XdrWriter w(out);
    put_fh(w, dir);
    w.u64(cookie);
    w.fixed(verf);
    w.u32(dircount);
    w.u32(maxcount);
    return out;
}

// In the protocol, a count of 0 means everything from the offset to the end of the file.
Bytes encode_commit_args(const FileHandle& file, std::uint64_t offset, std::uint32_t count) {
    Bytes out;
    XdrWriter w(out);
    put_fh(w, file);
    w.u64(offset);
    w.u32(count);
    return out;
}

// A refused GETATTR carries no body, so the fail arm reads nothing and the input must end right
// after the status.
Decoded<Fattr3> decode_getattr_res(std::span<const std::uint8_t> res) {
    return decode_nfs<Fattr3>(
        "GETATTR", res, [](XdrReader& r) { return get_fattr(r); }, [](XdrReader&) {});
}

Decoded<LookupOk> decode_lookup_res(std::span<const std::uint8_t> res) {
    return decode_nfs<LookupOk>(
        "LOOKUP", res,
        [](XdrReader& r) {
            LookupOk ok;
            ok.object = get_fh(r);
            ok.attributes = get_post_op_attr(r);
            get_post_op_attr(r);  // the directory's
            return ok;
        },
        fail_post_op_attr);
}

Decoded<ReadlinkOk> decode_readlink_res(std::span<const std::uint8_t> res) {
    return decode_nfs<ReadlinkOk>(
        "READLINK", res,
        [](XdrReader& r) {
            // Not used, but read to reach the target behind it.
            get_post_op_attr(r);
            return ReadlinkOk{r.string(kMaxPath)};
        },
        fail_post_op_attr);
}

// The result's data is a view into `res`, so that buffer must outlive it. `asked` is the count of
// the request: more data than that is malformed, while less is a short read that the caller has to
// continue.
Decoded<ReadView> decode_read_res(std::span<const std::uint8_t> res, std::uint32_t asked) {
    return decode_nfs<ReadView>(
        "READ", res,
        [asked](XdrReader& r) {
            ReadView v;
            get_post_op_attr(r);
            v.count = r.u32();
            v.eof = r.boolean();
            v.data = r.opaque_view(asked);
            // The reply states the length twice. A count of 100 with 80 bytes of data is rejected
            // instead of trusting either number.
            if (r.ok() && v.count != v.data.size()) r.fail();
            return v;
        },
        fail_post_op_attr);
}

// Reads the front of a READ reply, whose data may still be missing from `res`, so there is no
// at_end check. A refusal and a head that is cut short both give nullopt; the full decoder tells
// them apart.
std::optional<ReadHead> decode_read_res_head(std::span<const std::uint8_t> res) {
    XdrReader r(res);
    const auto status = static_cast<Nfsstat3>(r.u32());
    if (!r.ok() || status != Nfsstat3::Ok) return std::nullopt;
    get_post_op_attr(r);
    ReadHead head;
    head.count = r.u32();
    head.eof = r.boolean();
    head.data_length = r.u32();
    if (!r.ok()) return std::nullopt;
    // The bytes consumed so far, which is the offset of the data. Without attributes that is five
    // words, 20 bytes; with them it is 20 + 84 = 104.
    head.size = res.size() - r.remaining();
    return head;
}

Decoded<WriteOk> decode_write_res(std::span<const std::uint8_t> res) {
    return decode_nfs<WriteOk>(
        "WRITE", res,
        [](XdrReader& r) {
            WriteOk ok;
            skip_wcc(r);
            // May be less than what was sent; the caller then has to write the rest.
            ok.count = r.u32();
            std::uint32_t committed = r.u32();
            // Only 0 to 2 name a stability level. The cast below still runs for other values, but
            // the failed reader gets the result dropped.
            if (committed > 2) r.fail();
            ok.committed = static_cast<StableHow>(committed);
            ok.verf = get_fixed<8>(r);
            return ok;
        },
        skip_wcc);
}

// Serves CREATE, MKDIR and SYMLINK, whose replies share one layout; the error text says CREATE for
// each of them.
Decoded<NewObjectOk> decode_new_object_res(std::span<const std::uint8_t> res) {
    return decode_nfs<NewObjectOk>(
        "CREATE", res,
        [](XdrReader& r) {
            NewObjectOk ok;
            // The protocol lets a server succeed without returning the handle or the attributes,
            // so a caller must be ready to look the new object up.
            ok.object = get_post_op_fh(r);
            ok.attributes = get_post_op_attr(r);
            skip_wcc(r);
            return ok;
        },
        skip_wcc);
}

// For replies that hold nothing but cache consistency data on success and on failure, as with
// REMOVE and RMDIR.
Decoded<std::monostate> decode_wcc_res(std::span<const std::uint8_t> res) {
    return decode_nfs<std::monostate>(
        "REMOVE", res,
        [](XdrReader& r) {
            skip_wcc(r);
            return std::monostate{};
        },
        skip_wcc);
}

// A rename changes two directories, so both arms carry two blocks; reading only one would leave
// bytes over and fail the reply.
Decoded<std::monostate> decode_rename_res(std::span<const std::uint8_t> res) {
    auto both = [](XdrReader& r) {
        skip_wcc(r);
        skip_wcc(r);
    };
    return decode_nfs<std::monostate>(
        "RENAME", res,
        [both](XdrReader& r) {
            both(r);
            return std::monostate{};
        },
        both);
}

Decoded<ReaddirplusOk> decode_readdirplus_res(std::span<const std::uint8_t> res) {
    return decode_nfs<ReaddirplusOk>(
        "READDIRPLUS", res,
        [](XdrReader& r) {
            ReaddirplusOk ok;
            get_post_op_attr(r);
            // Has to be sent back with the cookie when the listing goes on.
            ok.cookieverf = get_fixed<8>(r);
            // Each entry takes at least 24 bytes, so the input bounds the count.
            while (r.ok() && r.boolean()) {
                DirEntryPlus e;
                e.fileid = r.u64();
                e.name = r.string(kMaxName);
                e.cookie = r.u64();
                e.attributes = get_post_op_attr(r);
                e.handle = get_post_op_fh(r);
                // An entry that was cut short is not stored; the loop then ends and the whole
                // reply is rejected.
                if (r.ok()) ok.entries.push_back(std::move(e));
            }
            // Follows the false flag that closed the list. If it is false, more entries remain
            // after the last cookie.
            ok.eof = r.boolean();
            return ok;
        },
        fail_post_op_attr);
}

// The fields are in the order encode_fsinfo_res writes them; maxfilesize is the one 64-bit value,
// so a misplaced read would shift those after it.
Decoded<FsinfoOk> decode_fsinfo_res(std::span<const std::uint8_t> res) {
    return decode_nfs<FsinfoOk>(
        "FSINFO", res,
        [](XdrReader& r) {
            FsinfoOk ok;
            get_post_op_attr(r);
            ok.rtmax = r.u32();
            ok.rtpref = r.u32();
            ok.rtmult = r.u32();
            ok.wtmax = r.u32();
            ok.wtpref = r.u32();
            ok.wtmult = r.u32();
            ok.dtpref = r.u32();
            ok.maxfilesize = r.u64();
            ok.time_delta = get_time(r);
            ok.properties = r.u32();
            return ok;
        },
        fail_post_op_attr);
}

Decoded<FsstatOk> decode_fsstat_res(std::span<const std::uint8_t> res) {
    return decode_nfs<FsstatOk>(
        "FSSTAT", res,
        [](XdrReader& r) {
            FsstatOk ok;
            get_post_op_attr(r);
            ok.tbytes = r.u64();
            ok.fbytes = r.u64();
            ok.abytes = r.u64();
            ok.tfiles = r.u64();
            ok.ffiles = r.u64();
            ok.afiles = r.u64();
            ok.invarsec = r.u32();
            return ok;
        },
        fail_post_op_attr);
}

// The verifier is to be compared with the one from the WRITE replies. If they differ, the server
// may have lost unstable data, and the client must send it again.
Decoded<CommitOk> decode_commit_res(std::span<const std::uint8_t> res) {
    return decode_nfs<CommitOk>(
        "COMMIT", res,
        [](XdrReader& r) {
            skip_wcc(r);
            return CommitOk{get_fixed<8>(r)};
        },
        skip_wcc);
}

// ---- server half ----

std::expected<NfsArgs, CodecError> decode_nfs_args(NfsProc proc, std::span<const std::uint8_t> args) {
    XdrReader r(args);
    NfsArgs a;
    // The arguments of each procedure handled here start with a handle: the object itself, or the
    // directory in which `name` is meant.
    a.object = get_fh(r);
    switch (proc) {
        case NfsProc::Getattr:
        case NfsProc::Readlink:
        case NfsProc::Fsstat:
        case NfsProc::Fsinfo: break;
        case NfsProc::Lookup:
        case NfsProc::Remove:
        case NfsProc::Rmdir: a.name = r.string(kMaxName); break;
        case NfsProc::Read:
        case NfsProc::Commit:
            a.offset = r.u64();
            a.count = r.u32();
            break;
        case NfsProc::Write: {
            a.offset = r.u64();
            a.count = r.u32();
            std::uint32_t stable = r.u32();
            if (stable > 2) r.fail();
            a.stable = static_cast<StableHow>(stable);
            // The limit is the size of the whole input, so the data is bounded by what actually
            // arrived and not by a fixed maximum.
            a.data = r.opaque(args.size());
            break;
        }
        case NfsProc::Create: {
            a.name = r.string(kMaxName);
            std::uint32_t mode = r.u32();
            if (mode > 2) r.fail();
            a.create_mode = static_cast<CreateMode>(mode);
            // The verifier is stepped over and not kept, and the attributes stay at their
            // defaults.
            if (a.create_mode == CreateMode::Exclusive)
                r.fixed_view(8);
            else
                a.attributes = get_sattr(r);
            break;
        }
        case NfsProc::Mkdir:
            a.name = r.string(kMaxName);
            a.attributes = get_sattr(r);
            break;
        case NfsProc::Symlink:
            a.name = r.string(kMaxName);
            a.attributes = get_sattr(r);
            a.target = r.string(kMaxPath);
            break;
        case NfsProc::Rename:
            a.name = r.string(kMaxName);
            a.to_dir = get_fh(r);
            a.to_name = r.string(kMaxName);
            break;
        // Shares fields with other calls: the cookie is kept in `offset` and maxcount in `count`.
        case NfsProc::Readdirplus:
            a.offset = r.u64();
            a.cookieverf = get_fixed<8>(r);
            a.dircount = r.u32();
            a.count = r.u32();
            break;
    }
    // One check for all cases. It catches short input, values rejected above and trailing bytes,
    // and the partly filled arguments are not returned.
    if (!r.at_end()) return std::unexpected(CodecError{"malformed NFS call arguments"});
    return a;
}

std::expected<std::string, CodecError> decode_mnt_args(std::span<const std::uint8_t> args) {
    XdrReader r(args);
    std::string path = r.string(kMaxDirpath);
    if (!r.at_end()) return std::unexpected(CodecError{"malformed MOUNT call arguments"});
    return path;
}

std::expected<Mapping, CodecError> decode_getport_args(std::span<const std::uint8_t> args) {
    XdrReader r(args);
    Mapping m;
    m.prog = r.u32();
    m.vers = r.u32();
    m.prot = r.u32();
    // Read because it belongs to the structure; without it the at_end check would fail.
    m.port = r.u32();
    if (!r.at_end()) return std::unexpected(CodecError{"malformed GETPORT call arguments"});
    return m;
}

Bytes encode_getport_res(std::uint32_t port) {
    Bytes out;
    XdrWriter w(out);
    w.u32(port);
    return out;
}

// A refusal is the status word alone, and `ok` is then not looked at.
Bytes encode_mnt_res(Mountstat3 status, const MountOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(static_cast<std::uint32_t>(status));
    if (status == Mountstat3::Ok) {
        put_fh(w, ok.root);
        w.u32(static_cast<std::uint32_t>(ok.auth_flavors.size()));
        for (auto f : ok.auth_flavors) w.u32(f);
    }
    return out;
}

// The client parses the body according to the procedure, so its shape must match the fail arms of
// the decoders above. That makes 4 bytes for GETATTR, 8 for LOOKUP, 12 for WRITE and 20 for
// RENAME.
Bytes encode_nfs_failure(NfsProc proc, Nfsstat3 status) {
    Bytes out;
    XdrWriter w(out);
    w.u32(static_cast<std::uint32_t>(status));
    switch (proc) {
        case NfsProc::Getattr: break;
        case NfsProc::Lookup:
        case NfsProc::Readlink:
        case NfsProc::Read:
        case NfsProc::Readdirplus:
        case NfsProc::Fsstat:
        case NfsProc::Fsinfo: w.boolean(false); break;
        case NfsProc::Write:
        case NfsProc::Create:
        case NfsProc::Mkdir:
        case NfsProc::Symlink:
        case NfsProc::Remove:
        case NfsProc::Rmdir:
        case NfsProc::Commit: put_empty_wcc(w); break;
        case NfsProc::Rename:
            put_empty_wcc(w);
            put_empty_wcc(w);
            break;
    }
    return out;
}

Bytes encode_getattr_res(const Fattr3& attributes) {
    Bytes out;
    XdrWriter w(out);
    // 0 is the success status; the success replies below start with it as well.
    w.u32(0);
    put_fattr(w, attributes);
    return out;
}

Bytes encode_lookup_res(const LookupOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    put_fh(w, ok.object);
    put_post_op_attr(w, ok.attributes);
    // Stands for the directory's attributes, which are optional.
    w.boolean(false);
    return out;
}

Bytes encode_readlink_res(const ReadlinkOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    w.boolean(false);
    w.string(ok.target);
    return out;
}

Bytes encode_read_res(const ReadOk& ok) {
    Bytes out;
    // The fields before the data take 20 bytes and the padding at most 3, so 32 covers both.
    out.reserve(ok.data.size() + 32);
    XdrWriter w(out);
    w.u32(0);
    w.boolean(false);
    // Must equal the size of the data, or decode_read_res rejects the reply.
    w.u32(ok.count);
    w.boolean(ok.eof);
    w.opaque(ok.data);
    return out;
}

Bytes encode_write_res(const WriteOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    put_empty_wcc(w);
    w.u32(ok.count);
    w.u32(static_cast<std::uint32_t>(ok.committed));
    w.fixed(ok.verf);
    return out;
}

Bytes encode_new_object_res(const NewObjectOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    put_post_op_fh(w, ok.object);
    put_post_op_attr(w, ok.attributes);
    put_empty_wcc(w);
    return out;
}

// A success without further content: the status and an empty consistency block, 12 bytes.
Bytes encode_wcc_res() {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    put_empty_wcc(w);
    return out;
}

Bytes encode_rename_res() {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    put_empty_wcc(w);
    put_empty_wcc(w);
    return out;
}

// Writes each entry it is given and does not count bytes, so the caller has to keep the reply
// within the maxcount of the call.
Bytes encode_readdirplus_res(const ReaddirplusOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    w.boolean(false);
    w.fixed(ok.cookieverf);
    // XDR sends the list as a chain: true before each entry, false after the last. An empty list
    // is just that false flag, followed by eof.
    for (const auto& e : ok.entries) {
        w.boolean(true);
        w.u64(e.fileid);
        w.string(e.name);
        w.u64(e.cookie);
        put_post_op_attr(w, e.attributes);
        put_post_op_fh(w, e.handle);
    }
    w.boolean(false);
    w.boolean(ok.eof);
    return out;
}

Bytes encode_fsinfo_res(const FsinfoOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    w.boolean(false);
    // A braced list needs one common type, so the 64-bit maxfilesize cannot join it. The order is
    // that of decode_fsinfo_res.
    for (auto v : {ok.rtmax, ok.rtpref, ok.rtmult, ok.wtmax, ok.wtpref, ok.wtmult, ok.dtpref}) w.u32(v);
    w.u64(ok.maxfilesize);
    put_time(w, ok.time_delta);
    w.u32(ok.properties);
    return out;
}

Bytes encode_fsstat_res(const FsstatOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    w.boolean(false);
    // Bytes first, then files, each as total, free and available; decode_fsstat_res expects this
    // order.
    for (auto v : {ok.tbytes, ok.fbytes, ok.abytes, ok.tfiles, ok.ffiles, ok.afiles}) w.u64(v);
    w.u32(ok.invarsec);
    return out;
}

Bytes encode_commit_res(const CommitOk& ok) {
    Bytes out;
    XdrWriter w(out);
    w.u32(0);
    put_empty_wcc(w);
    // Must stay equal to the verifier in the WRITE replies while unstable data is still held,
    // because a change tells clients to write again.
    w.fixed(ok.verf);
    return out;
}

}  // namespace corvane::cache::origin::nfs
