// The codec against vectors built by hand from the XDR of RFC 5531 (RPC),
// RFC 1833 (portmapper) and RFC 1813 (NFS v3, MOUNT v3): each call's
// encoding, each reply's decoding, and every truncation and trailing byte.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <variant>

#include "modules/cache/origin/nfs/nfs3_codec.h"
#include "modules/cache/origin/nfs/rpc.h"

namespace corvane::cache::origin::nfs {
namespace {

// Builds XDR by hand: numbers are 4-byte big-endian words, strings are
// spelled out as length word, bytes and zero padding.
struct V {
    // Holds the message alone; a record mark is present only where a test writes one with w.
    std::vector<std::uint8_t> b;
    // Appends each word high byte first, so w({3}) adds 00 00 00 03. Returning the object lets a
    // vector be chained in wire order.
    V& w(std::initializer_list<std::uint32_t> words) {
        for (auto x : words)
            b.insert(b.end(), {std::uint8_t(x >> 24), std::uint8_t(x >> 16), std::uint8_t(x >> 8), std::uint8_t(x)});
        return *this;
    }
    V& s(std::string_view text) {
        w({std::uint32_t(text.size())});
        b.insert(b.end(), text.begin(), text.end());
        // The outer modulo matters for lengths that are already a multiple of four: five bytes get
        // three of padding, while four bytes get none instead of four.
        b.insert(b.end(), (4 - text.size() % 4) % 4, 0);
        return *this;
    }
    // A handle goes out like a string, as a length and padded bytes. Three bytes therefore take
    // eight: the length word, the bytes and one zero.
    V& fh(std::initializer_list<std::uint8_t> bytes) {
        w({std::uint32_t(bytes.size())});
        b.insert(b.end(), bytes);
        b.insert(b.end(), (4 - bytes.size() % 4) % 4, 0);
        return *this;
    }
    // Writes the 21 words (84 bytes) of an NFS v3 attribute block. Only type and size vary; the
    // rest are fixed values that the checks rely on, such as uid 1234, fileid 77 and a ctime of 5
    // seconds and 6 nanoseconds. 64-bit fields take two words, high word first.
    V& fattr(std::uint32_t type, std::uint64_t size) {
        return w(
            {type, 0644, 1, 1234, 1234, std::uint32_t(size >> 32), std::uint32_t(size), 0, 4096, 0, 0, 0, 9, 0, 77, 1,
             2,    3,    4, 5,    6});
    }
    // Copies the other vector's bytes as they are, with no length word, so a body can be built
    // first and measured before its header is written.
    V& then(const V& other) {
        b.insert(b.end(), other.b.begin(), other.b.end());
        return *this;
    }
};

// Three bytes is deliberately not a multiple of four, so each vector with this handle also covers
// padding.
const FileHandle kFh{{0xF0, 0x0D, 0x01}};

TEST(NfsCodec, CallArgumentsMatchTheRfcLayout) {
    struct Case {
        const char* name;
        Bytes got;
        V want;
    };
    // Only the mode is set, so CREATE must send flag 1 and 0644, then zero flags for uid, gid,
    // size and the two times.
    Sattr3 mode644;
    mode644.mode = 0644;
    // 64-bit values are split into two words, so READ at offset 0x100000002 expects 1, 2. WRITE
    // sends its byte count twice: once as the count argument and again as the length of the data.
    // An exclusive CREATE carries an eight-byte verifier where the other modes carry attributes.
    // SYMLINK puts the attributes ahead of the target path.
    std::vector<Case> cases{
        {"GETPORT", encode_getport_args(100005, 3, 6), V().w({100005, 3, 6, 0})},
        {"MNT", encode_mnt_args("/export"), V().s("/export")},
        {"GETATTR", encode_fh_args(kFh), V().fh({0xF0, 0x0D, 0x01})},
        {"LOOKUP", encode_diropargs(kFh, "abcde"), V().fh({0xF0, 0x0D, 0x01}).s("abcde")},
        {"READ", encode_read_args(kFh, 0x100000002ull, 4096), V().fh({0xF0, 0x0D, 0x01}).w({1, 2, 4096})},
        {"WRITE", encode_write_args(kFh, 8, StableHow::FileSync, std::vector<std::uint8_t>{'x', 'y', 'z'}),
         V().fh({0xF0, 0x0D, 0x01}).w({0, 8, 3, 2}).s("xyz")},
        {"CREATE", encode_create_args(kFh, "f", CreateMode::Unchecked, mode644),
         V().fh({0xF0, 0x0D, 0x01}).s("f").w({0, 1, 0644, 0, 0, 0, 0, 0})},
        {"CREATE EXCLUSIVE", encode_create_args(kFh, "f", CreateMode::Exclusive, {}),
         V().fh({0xF0, 0x0D, 0x01}).s("f").w({2, 0, 0})},
        {"MKDIR", encode_mkdir_args(kFh, "d", Sattr3{.mode = 0755, .uid = 7, .gid = 8, .size = 9}),
         V().fh({0xF0, 0x0D, 0x01}).s("d").w({1, 0755, 1, 7, 1, 8, 1, 0, 9, 0, 0})},
        {"SYMLINK", encode_symlink_args(kFh, "l", "../blobs/x", {}),
         V().fh({0xF0, 0x0D, 0x01}).s("l").w({0, 0, 0, 0, 0, 0}).s("../blobs/x")},
        {"REMOVE", encode_diropargs(kFh, "gone"), V().fh({0xF0, 0x0D, 0x01}).s("gone")},
        {"RENAME", encode_rename_args(kFh, "a", FileHandle{{9}}, "bb"),
         V().fh({0xF0, 0x0D, 0x01}).s("a").fh({9}).s("bb")},
        {"READDIRPLUS", encode_readdirplus_args(kFh, 5, CookieVerf{1, 2, 3, 4, 5, 6, 7, 8}, 65536, 524288),
         V().fh({0xF0, 0x0D, 0x01}).w({0, 5, 0x01020304, 0x05060708, 65536, 524288})},
        {"COMMIT", encode_commit_args(kFh, 0, 0), V().fh({0xF0, 0x0D, 0x01}).w({0, 0, 0})},
    };
    // A mismatch does not stop the loop, so one run reports each call whose layout is off.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want.b) << c.name;
}

TEST(NfsCodec, CallMessageCarriesAuthUnixAndAuthNone) {
    Credential cred;
    cred.uid = 5;
    cred.gid = 6;
    auto got = encode_call(0x01020304, kNfsProgram, 3, 1, cred, V().fh({1}).b);
    // Built apart from its record mark, because the mark holds the length of everything after it.
    V body;
    // The credential length 36 is the stamp (4), the name's length word (4), its 14 bytes padded
    // to 16, and three words for uid, gid and the empty group list (12). A different machine name
    // changes this number.
    body.w({0x01020304, 0, 2, 100003, 3, 1})  // xid CALL rpcvers prog vers proc
        .w({1, 36, 0x6372766E})               // AUTH_UNIX, body length, stamp
        .s("corvane-worker")
        .w({5, 6, 0})  // uid gid no gids
        .w({0, 0})     // verifier AUTH_NONE
        .fh({1});
    V want;
    // The top bit marks the last fragment of a record and the low 31 bits give its length, so the
    // whole call travels as one fragment.
    want.w({0x80000000u | std::uint32_t(body.b.size())}).then(body);
    EXPECT_EQ(got, want.b);

    // The decoder takes a message without its record mark, hence the four bytes skipped.
    auto call = decode_call(std::span(got).subspan(4));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->xid, 0x01020304u);
    EXPECT_EQ(call->proc, 1u);
    // Decoding must give back the same credential, including fields this test left at their
    // defaults.
    EXPECT_EQ(decode_auth_unix(call->cred_body), cred);
    EXPECT_EQ(call->args, V().fh({1}).b);
}

// A reply vector: how to decode it, and a check of the decoded value.
struct ReplyCase {
    const char* name;
    V bytes;
    // Type-erased so that decoders with different result types fit in one table. The truncation
    // checks need only to tell empty from non-empty.
    std::function<std::string(std::span<const std::uint8_t>)> decode;  // "" on success, else what went wrong
};

// Decoded has two layers: the outer one fails when the bytes are malformed, the inner one when the
// reply is well formed but carries an NFS error status. Callers name T explicitly, since it cannot
// be deduced from a lambda passed as a std::function.
template <class T>
std::string outcome(const Decoded<T>& d, std::function<bool(const T&)> check) {
    if (!d) return "codec: " + d.error().text;
    if (!*d) return "status " + nfsstat3_name(d->error());
    // Both layers are known to hold a value here, so the double dereference is valid.
    return check(**d) ? "" : "value mismatch";
}

std::vector<ReplyCase> reply_cases() {
    // How to read the vectors: NFS and MOUNT replies start with a status word. Optional parts are
    // preceded by a word that is 1 when they follow and 0 when they do not. Replies to changes
    // also carry the directory's or file's attributes before and after, each with its own flag, so
    // the shortest form of that pair is 0, 0.
    return {
        {"GETPORT", V().w({2049}),
         [](auto r) -> std::string {
             // A GETPORT reply has no status word, just the port, so there is a single layer to
             // check.
             auto p = decode_getport_res(r);
             return !p ? p.error().text : *p == 2049 ? "" : "value";
         }},
        {"MNT", V().w({0}).fh({1, 2, 3, 4}).w({2, 1, 0}),
         [](auto r) -> std::string {
             auto m = decode_mnt_res(r);
             if (!m || !*m) return std::string("failed");
             return (*m)->root == FileHandle{{1, 2, 3, 4}} && (*m)->auth_flavors == std::vector<std::uint32_t>{1, 0}
                        ? ""
                        : "value";
         }},
        {"MNT status", V().w({13}),
         [](auto r) -> std::string {
             auto m = decode_mnt_res(r);
             // The outer layer must succeed and the inner one fail: a refusal by the server is not
             // a decoding error.
             return m && !*m && m->error() == Mountstat3::Acces ? "" : "value";
         }},
        {"GETATTR", V().w({0}).fattr(2, 0x100000003ull),
         [](auto r) -> std::string {
             return outcome<Fattr3>(decode_getattr_res(r), [](const Fattr3& a) {
                 // The size needs both of its words, so dropping or swapping the halves shows up
                 // here.
                 return a.type == Ftype3::Dir && a.size == 0x100000003ull && a.uid == 1234 && a.fileid == 77 &&
                        a.ctime == NfsTime{5, 6};
             });
         }},
        {"LOOKUP", V().w({0}).fh({7, 7}).w({1}).fattr(1, 10).w({0}),
         [](auto r) -> std::string {
             return outcome<LookupOk>(decode_lookup_res(r), [](const LookupOk& ok) {
                 // The vector's last word says that the directory's attributes are absent; it
                 // still has to be consumed.
                 return ok.object == FileHandle{{7, 7}} && ok.attributes && ok.attributes->size == 10;
             });
         }},
        {"LOOKUP NOENT with dir attributes", V().w({2, 1}).fattr(2, 0),
         [](auto r) -> std::string {
             auto d = decode_lookup_res(r);
             // Attributes of the directory follow even an error status. The decoder has to read
             // past them, or it would take them for trailing bytes.
             return d && !*d && d->error() == Nfsstat3::Noent ? "" : "value";
         }},
        {"READLINK", V().w({0, 0}).s("../x"),
         [](auto r) -> std::string {
             return outcome<ReadlinkOk>(decode_readlink_res(r),
                                        [](const ReadlinkOk& ok) { return ok.target == "../x"; });
         }},
        {"READ", V().w({0, 0, 3, 1}).s("abc"),
         [](auto r) -> std::string {
             // The second argument is how many bytes the call asked for, which bounds what the
             // reply may return.
             return outcome<ReadView>(decode_read_res(r, 3), [](const ReadView& v) {
                 return v.count == 3 && v.eof && std::string(v.data.begin(), v.data.end()) == "abc";
             });
         }},
        {"WRITE", V().w({0, 1, 0, 5, 1, 2, 3, 4, 0, 5, 2, 0xAABBCCDD, 0x11223344}),
         [](auto r) -> std::string {
             return outcome<WriteOk>(decode_write_res(r), [](const WriteOk& ok) {
                 // After the status come flag 1 and the old size, mtime and ctime (0, 5, 1, 2, 3,
                 // 4), then flag 0 for the new attributes. Next are count 5, stability 2 and the
                 // verifier, whose first and last bytes are checked to pin its order.
                 return ok.count == 5 && ok.committed == StableHow::FileSync && ok.verf[0] == 0xAA &&
                        ok.verf[7] == 0x44;
             });
         }},
        {"CREATE", V().w({0, 1}).fh({3}).w({0, 0, 0}),
         [](auto r) -> std::string {
             return outcome<NewObjectOk>(decode_new_object_res(r), [](const NewObjectOk& ok) {
                 return ok.object == FileHandle{{3}} && !ok.attributes;
             });
         }},
        {"MKDIR without handle", V().w({0, 0, 1}).fattr(2, 0).w({0, 0}),
         [](auto r) -> std::string {
             // A server may create the object and return no handle. That is a success with an
             // empty handle, so callers must be ready to look the name up.
             return outcome<NewObjectOk>(decode_new_object_res(r),
                                         [](const NewObjectOk& ok) { return !ok.object && ok.attributes; });
         }},
        {"MKDIR EXIST", V().w({17, 0, 0}),
         [](auto r) -> std::string {
             auto d = decode_new_object_res(r);
             return d && !*d && d->error() == Nfsstat3::Exist ? "" : "value";
         }},
        {"REMOVE", V().w({0, 0, 1}).fattr(2, 0),
         [](auto r) -> std::string { return outcome<std::monostate>(decode_wcc_res(r), [](auto&) { return true; }); }},
        {"RENAME", V().w({0, 0, 0, 0, 0}),
         [](auto r) -> std::string {
             // RENAME reports on two directories, which makes four absent-flags after the status.
             return outcome<std::monostate>(decode_rename_res(r), [](auto&) { return true; });
         }},
        {"READDIRPLUS",
         V().w({0, 0, 0x01020304, 0x05060708})
             .w({1, 0, 11})
             .s("a")
             .w({0, 1, 1})
             .fattr(1, 6)
             .w({1})
             .fh({5, 5})
             .w({1, 0, 12})
             .s("..")
             .w({0, 2, 0, 0})
             .w({0, 1}),
         [](auto r) -> std::string {
             // Each entry is a 1, a 64-bit fileid, the name, a 64-bit cookie, and then optional
             // attributes and handle. A 0 ends the list and the eof word follows it. The second
             // entry has neither optional part, which must leave both fields empty rather than
             // fail the page.
             return outcome<ReaddirplusOk>(decode_readdirplus_res(r), [](const ReaddirplusOk& ok) {
                 return ok.eof && ok.cookieverf[3] == 4 && ok.entries.size() == 2 && ok.entries[0].name == "a" &&
                        ok.entries[0].cookie == 1 && ok.entries[0].attributes->size == 6 &&
                        ok.entries[0].handle == FileHandle{{5, 5}} && ok.entries[1].name == ".." &&
                        !ok.entries[1].attributes && !ok.entries[1].handle && ok.entries[1].cookie == 2;
             });
         }},
        {"READDIRPLUS empty page", V().w({0, 0, 0, 0, 0, 0}),
         [](auto r) -> std::string {
             // A page with no entries and eof unset is valid on the wire, so the decoder passes it
             // on and leaves the caller to decide.
             return outcome<ReaddirplusOk>(decode_readdirplus_res(r),
                                           [](const ReaddirplusOk& ok) { return ok.entries.empty() && !ok.eof; });
         }},
        {"FSINFO", V().w({0, 0, 4194304, 1048576, 4096, 0, 1048576, 512, 8192, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 0x1B}),
         [](auto r) -> std::string {
             return outcome<FsinfoOk>(decode_fsinfo_res(r), [](const FsinfoOk& ok) {
                 // The zero wtmax comes through unchanged: the decoder reports what the server
                 // sent and does not replace it with a usable size.
                 return ok.rtmax == 4194304 && ok.wtmax == 0 && ok.wtpref == 1048576 && ok.dtpref == 8192 &&
                        ok.maxfilesize == ~0ull && ok.time_delta == NfsTime{0, 1} && ok.properties == 0x1B;
             });
         }},
        {"FSSTAT", V().w({0, 0, 0, 100, 0, 50, 0, 40, 0, 10, 0, 5, 0, 4, 0}),
         [](auto r) -> std::string {
             return outcome<FsstatOk>(decode_fsstat_res(r), [](const FsstatOk& ok) {
                 // The six 64-bit totals come as total, free and available, first for bytes and
                 // then for files, so abytes is the third and afiles the sixth.
                 return ok.tbytes == 100 && ok.abytes == 40 && ok.afiles == 4 && ok.invarsec == 0;
             });
         }},
        {"COMMIT", V().w({0, 0, 0, 9, 9}),
         [](auto r) -> std::string {
             // Two absent-flags stand between the status and the verifier. Byte 3 is the low byte
             // of the verifier's first word.
             return outcome<CommitOk>(decode_commit_res(r), [](const CommitOk& ok) { return ok.verf[3] == 9; });
         }},
    };
}

TEST(NfsCodec, RepliesDecodeAndEveryTruncationOrTrailingByteFails) {
    for (const auto& c : reply_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.decode(c.bytes.b), "");
        // Starts with the empty reply and stops one byte short of the full one, so a missing
        // optional tail can never pass for an absent one.
        for (std::size_t n = 0; n < c.bytes.b.size(); ++n) {
            auto cut = std::span(c.bytes.b).first(n);
            EXPECT_NE(c.decode(cut), "") << "prefix of " << n << " bytes";
        }
        // One byte breaks the four-byte alignment; four make a whole zero word, which a decoder
        // checking only alignment would miss.
        for (std::size_t extra : {1, 4}) {
            auto longer = c.bytes.b;
            longer.insert(longer.end(), extra, 0);
            EXPECT_NE(c.decode(longer), "") << extra << " trailing bytes";
        }
    }
}

TEST(NfsCodec, HandlesOverSixtyFourBytesAndHugeLengthsFail) {
    V handle65;
    // The 65 bytes are padded to 68 and the rest of the reply is complete, so nothing but the
    // 64-byte limit on handles can reject it.
    handle65.w({0, 65});
    handle65.b.insert(handle65.b.end(), 68, 1);
    handle65.w({0, 0});
    EXPECT_FALSE(decode_lookup_res(handle65.b));
    // The same reply with a handle of exactly 64 bytes shows that the limit is inclusive.
    V handle64;
    handle64.w({0, 64});
    handle64.b.insert(handle64.b.end(), 64, 1);
    handle64.w({0, 0});
    EXPECT_TRUE(decode_lookup_res(handle64.b));
    // Rounded up to a multiple of four in 32 bits, this length would wrap to 0, so it has to be
    // checked against the bytes left before any such rounding.
    EXPECT_FALSE(decode_readlink_res(V().w({0, 0, 0xFFFFFFFF}).b));
    EXPECT_FALSE(decode_read_res(V().w({0, 0, 4, 0, 4}).s("abcd").b, 3));  // more than asked
    EXPECT_FALSE(decode_read_res(V().w({0, 0, 5, 0}).s("abcd").b, 8));     // count disagrees with the data
    // A success status followed by three words, where the attributes need 21.
    EXPECT_FALSE(decode_getattr_res(V().w({0, 0, 0, 0}).b));
    EXPECT_FALSE(decode_readdirplus_res(V().w({0, 0, 0, 0, 2}).b));  // a bool that is neither 0 nor 1
}

TEST(NfsCodec, RpcReplyHeaders) {
    struct Case {
        const char* name;
        V bytes;
        // Compared in full, so a change of wording in the decoder fails here.
        std::string error;  // "" for success
    };
    // Each header is xid 7, message type 1 for a reply, then 0 for accepted or 1 for denied. An
    // accepted reply goes on with the verifier's flavor, length and body, then the accept status:
    // in 7, 1, 0, 1, 4, 9, 0, 42 the verifier body is 9, the status is 0 and the result is 42.
    std::vector<Case> cases{
        {"success", V().w({7, 1, 0, 0, 0, 0, 42}), ""},
        {"success with a verifier body", V().w({7, 1, 0, 1, 4, 9, 0, 42}), ""},
        {"PROG_UNAVAIL", V().w({7, 1, 0, 0, 0, 1}), "PROG_UNAVAIL"},
        {"PROG_MISMATCH", V().w({7, 1, 0, 0, 0, 2, 4, 4}), "PROG_MISMATCH (server supports versions 4 to 4)"},
        {"PROC_UNAVAIL", V().w({7, 1, 0, 0, 0, 3}), "PROC_UNAVAIL"},
        {"GARBAGE_ARGS", V().w({7, 1, 0, 0, 0, 4}), "GARBAGE_ARGS"},
        {"SYSTEM_ERR", V().w({7, 1, 0, 0, 0, 5}), "SYSTEM_ERR"},
        {"AUTH_TOOWEAK", V().w({7, 1, 1, 1, 5}), "AUTH_ERROR (AUTH_TOOWEAK)"},
        {"AUTH_BADCRED", V().w({7, 1, 1, 1, 1}), "AUTH_ERROR (AUTH_BADCRED)"},
        {"RPC_MISMATCH", V().w({7, 1, 1, 0, 2, 2}), "RPC_MISMATCH (server supports RPC versions 2 to 2)"},
        {"a call, not a reply", V().w({7, 0, 0, 0, 0, 0}), "malformed RPC reply: not a reply"},
        {"unknown reply_stat", V().w({7, 1, 2}), "malformed RPC reply: unknown reply_stat 2"},
        {"verifier past the end", V().w({7, 1, 0, 0, 500}), "malformed RPC reply: truncated header"},
        {"truncated", V().w({7, 1}), "malformed RPC reply: truncated header"},
        {"PROG_MISMATCH truncated", V().w({7, 1, 0, 0, 0, 2, 4}), "malformed RPC reply: bad PROG_MISMATCH body"},
        {"AUTH_ERROR trailing", V().w({7, 1, 1, 1, 5, 0}), "malformed RPC reply: bad AUTH_ERROR body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The xid is the first word and is read on its own, so even a reply with a malformed
        // header can be matched to its call.
        EXPECT_EQ(reply_xid(c.bytes.b), 7u);
        auto r = decode_reply(c.bytes.b);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            // What remains after the header is the procedure's result, here the single word 42.
            // The verifier must be skipped whatever its length.
            EXPECT_EQ(std::vector<std::uint8_t>(r->begin(), r->end()), V().w({42}).b);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
    // Three bytes cannot hold an xid, and the function reports that instead of returning a partial
    // number.
    EXPECT_FALSE(reply_xid(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(NfsCodec, RecordsReassembleFromFragmentsFedInAnyPieces) {
    // Two records: the first in two fragments, the second in one.
    V stream;
    // A clear top bit says that more fragments follow. Fragment bytes are not padded. C++17
    // evaluates the object before the arguments, so end() is taken after w has grown the vector.
    stream.w({3}).b.insert(stream.b.end(), {'a', 'b', 'c'});
    stream.w({0x80000002}).b.insert(stream.b.end(), {'d', 'e'});
    stream.w({0x80000001}).b.insert(stream.b.end(), {'z'});
    // The stream is 18 bytes long. Pieces of 1 to 3 split the four-byte headers, 5 straddles
    // header and data, and 64 delivers both records in one chunk.
    for (std::size_t piece : {1, 2, 3, 5, 64}) {
        SCOPED_TRACE(piece);
        // The limit of 16 leaves room for the longer record, which is five bytes.
        RecordReader reader(16);
        std::vector<std::vector<std::uint8_t>> records;
        std::size_t pos = 0;
        while (pos < stream.b.size()) {
            auto chunk = std::span(stream.b).subspan(pos, std::min(piece, stream.b.size() - pos));
            std::size_t off = 0;
            while (off < chunk.size()) {
                // feed may use fewer bytes than it is offered. With piece 64 both records are in
                // one chunk and a single take follows each feed, so feed has to stop where a
                // record ends and the loop offers it the rest.
                auto used = reader.feed(chunk.subspan(off));
                ASSERT_TRUE(used);
                off += *used;
                if (auto r = reader.take()) records.push_back(*r);
            }
            pos += chunk.size();
        }
        ASSERT_EQ(records.size(), 2u);
        // The two fragments are joined with no trace of the header between them.
        EXPECT_EQ(std::string(records[0].begin(), records[0].end()), "abcde");
        EXPECT_EQ(std::string(records[1].begin(), records[1].end()), "z");
    }
}

TEST(NfsCodec, RecordsOverTheLimitFailOnTheirHeader) {
    RecordReader huge(65536);
    // The header alone claims 0x7FFFFFFF bytes. It must be refused at once, before memory is set
    // aside or data awaited.
    auto r = huge.feed(V().w({0xFFFFFFFF}).b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "reply record of more than 2147483647 bytes exceeds the 65536 bytes the call can return");
    // A one-byte record would fit the limit, so this failure comes from the earlier one. After a
    // bad header there is no telling where the next record starts.
    EXPECT_FALSE(huge.feed(V().w({0x80000001}).b));  // stays failed

    // Fragments that add up to more than the limit fail at the fragment that crosses it.
    RecordReader sum(8);
    V two;
    two.w({6}).b.insert(two.b.end(), 6, 'x');
    // Six bytes and three more make nine, over the limit of eight, though each fragment fits by
    // itself. No data follows this header, so the failure has to come from the header.
    two.w({0x80000003});
    auto used = sum.feed(two.b);
    ASSERT_FALSE(used);

    // Exactly eight bytes pass, so the limit is the largest size allowed.
    RecordReader exact(8);
    V fits;
    fits.w({0x80000008}).b.insert(fits.b.end(), 8, 'y');
    ASSERT_TRUE(exact.feed(fits.b));
    EXPECT_EQ(exact.take()->size(), 8u);
}

TEST(NfsCodec, ServerHalfReadsBackEveryCall) {
    // The Create and Mkdir checks capture this by reference, so it must outlive the table.
    Sattr3 attrs;
    attrs.mode = 0755;
    struct Case {
        NfsProc proc;
        Bytes args;
        // One argument struct serves all procedures, and each fills just its own fields.
        // READDIRPLUS shares some with READ: its cookie arrives in offset and its maximum reply
        // size in count.
        std::function<bool(const NfsArgs&)> check;
    };
    std::vector<Case> cases{
        {NfsProc::Lookup, encode_diropargs(kFh, "n"), [](auto& a) { return a.object == kFh && a.name == "n"; }},
        {NfsProc::Read, encode_read_args(kFh, 9, 10), [](auto& a) { return a.offset == 9 && a.count == 10; }},
        {NfsProc::Write, encode_write_args(kFh, 1, StableHow::DataSync, std::vector<std::uint8_t>{1, 2}),
         [](auto& a) {
             // Comparing the whole vector also shows that no padding was kept: the two bytes
             // travel as four.
             return a.stable == StableHow::DataSync && a.data == Bytes{1, 2};
         }},
        {NfsProc::Create, encode_create_args(kFh, "c", CreateMode::Guarded, attrs),
         [&](auto& a) { return a.create_mode == CreateMode::Guarded && a.attributes == attrs; }},
        {NfsProc::Mkdir, encode_mkdir_args(kFh, "m", attrs), [&](auto& a) { return a.attributes == attrs; }},
        {NfsProc::Symlink, encode_symlink_args(kFh, "s", "t", {}), [](auto& a) { return a.target == "t"; }},
        {NfsProc::Rename, encode_rename_args(kFh, "a", FileHandle{{1}}, "b"),
         [](auto& a) { return a.to_dir == FileHandle{{1}} && a.to_name == "b"; }},
        {NfsProc::Readdirplus, encode_readdirplus_args(kFh, 3, CookieVerf{9}, 4, 5),
         [](auto& a) { return a.offset == 3 && a.cookieverf[0] == 9 && a.dircount == 4 && a.count == 5; }},
        {NfsProc::Commit, encode_commit_args(kFh, 0, 0), [](auto& a) { return a.count == 0; }},
        {NfsProc::Fsinfo, encode_fh_args(kFh), [](auto& a) { return a.object == kFh; }},
    };
    for (const auto& c : cases) {
        // The bytes do not say which call they belong to, so the procedure number chooses the
        // layout.
        auto a = decode_nfs_args(c.proc, c.args);
        ASSERT_TRUE(a) << static_cast<int>(c.proc);
        EXPECT_TRUE(c.check(*a)) << static_cast<int>(c.proc);
        auto longer = c.args;
        // Arguments have to be used up exactly, as replies do; one spare zero byte is enough to
        // reject the call.
        longer.push_back(0);
        EXPECT_FALSE(decode_nfs_args(c.proc, longer));
    }
}

}  // namespace
}  // namespace corvane::cache::origin::nfs
