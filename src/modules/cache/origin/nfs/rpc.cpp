/*
 * Encodes and decodes ONC RPC version 2 messages with AUTH_UNIX credentials, and frames them for a
 * byte stream with record marks. On the calling side, encode_call or encode_call_head yields bytes
 * ready to send. RecordReader gathers the answering bytes into one record, reply_xid tells which
 * call it answers, and decode_reply strips the header down to the procedure's results or turns a
 * refusal into an error text. The answering side mirrors this with decode_call and the reply
 * encoders, whose output is already framed. The decoders expect a record without its mark, as
 * RecordReader::take returns it.
 */
#include "modules/cache/origin/nfs/rpc.h"

#include <fmt/format.h>

#include <algorithm>

#include "modules/cache/origin/nfs/xdr.h"

namespace corvane::cache::origin::nfs {
namespace {

constexpr std::uint32_t kRpcVersion = 2;
constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kMsgDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0;
constexpr std::uint32_t kAuthError = 1;
// The top bit of a record mark flags the last fragment and the other 31 bits hold the fragment's
// length, so 0x8000001C means a final fragment of 28 bytes.
constexpr std::uint32_t kLastFragment = 0x80000000u;
// Bounds every credential and verifier body read here, so a length field sent by the peer cannot
// demand more than this.
constexpr std::size_t kMaxAuthBody = 400;
constexpr std::size_t kMaxMachineName = 255;
constexpr std::size_t kMaxGids = 16;

CodecError malformed(std::string_view what) { return CodecError{fmt::format("malformed RPC reply: {}", what)}; }

}  // namespace

std::string accept_stat_name(std::uint32_t stat) {
    switch (stat) {
        case 0: return "SUCCESS";
        case 1: return "PROG_UNAVAIL";
        case 2: return "PROG_MISMATCH";
        case 3: return "PROC_UNAVAIL";
        case 4: return "GARBAGE_ARGS";
        case 5: return "SYSTEM_ERR";
    }
    return fmt::format("accept_stat {}", stat);
}

// decode_reply passes the peer's number on unchecked, so the numeric fallback is reachable: 99 is
// reported as "AUTH_ERROR (auth_stat 99)".
std::string auth_stat_name(std::uint32_t stat) {
    switch (stat) {
        case 0: return "AUTH_OK";
        case 1: return "AUTH_BADCRED";
        case 2: return "AUTH_REJECTEDCRED";
        case 3: return "AUTH_BADVERF";
        case 4: return "AUTH_REJECTEDVERF";
        case 5: return "AUTH_TOOWEAK";
        case 6: return "AUTH_INVALIDRESP";
        case 7: return "AUTH_FAILED";
        case 8: return "AUTH_KERB_GENERIC";
        case 9: return "AUTH_TIMEEXPIRE";
        case 10: return "AUTH_TKT_FILE";
        case 11: return "AUTH_DECODE";
        case 12: return "AUTH_NET_ADDR";
        case 13: return "RPCSEC_GSS_CREDPROBLEM";
        case 14: return "RPCSEC_GSS_CTXPROBLEM";
    }
    return fmt::format("auth_stat {}", stat);
}

// Produces only the credential body; encode_call_head adds the flavor and the length in front. A
// caller must keep to 16 gids and a 255-byte machine name, the most that decode_auth_unix accepts.
std::vector<std::uint8_t> encode_auth_unix(const Credential& c) {
    std::vector<std::uint8_t> out;
    XdrWriter w(out);
    w.u32(c.stamp);
    w.string(c.machine_name);
    w.u32(c.uid);
    w.u32(c.gid);
    w.u32(static_cast<std::uint32_t>(c.gids.size()));
    for (auto g : c.gids) w.u32(g);
    return out;
}

std::expected<Credential, CodecError> decode_auth_unix(std::span<const std::uint8_t> body) {
    XdrReader r(body);
    Credential c;
    c.stamp = r.u32();
    c.machine_name = r.string(kMaxMachineName);
    c.uid = r.u32();
    c.gid = r.u32();
    std::uint32_t n = r.u32();
    // The count is judged before any gid is read: failing the reader also stops the loop below, so
    // a huge count costs no iterations or memory.
    if (n > kMaxGids) r.fail();
    for (std::uint32_t i = 0; r.ok() && i < n; ++i) c.gids.push_back(r.u32());
    // One check covers a short body, a limit exceeded above and bytes left over after the last
    // gid.
    if (!r.at_end()) return std::unexpected(CodecError{"malformed AUTH_UNIX credential"});
    return c;
}

// Sends the message as a single, final fragment. Its size must fit in 31 bits, because the top bit
// of the mark is the flag.
std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out;
    out.reserve(message.size() + 4);
    XdrWriter w(out);
    w.u32(kLastFragment | static_cast<std::uint32_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

std::vector<std::uint8_t> encode_call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                                      const Credential& credential, std::span<const std::uint8_t> args) {
    return encode_call_head(xid, prog, vers, proc, credential, args, 0);
}

// Builds a call whose last tail_size argument bytes are not in the buffer: the mark already counts
// them, so the caller must send exactly that many right after the returned bytes, or the peer
// loses the record boundary. This lets a large payload go out without being copied here. If the
// arguments end in padded opaque data, the padding belongs to the tail or its count too.
std::vector<std::uint8_t> encode_call_head(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers,
                                           std::uint32_t proc, const Credential& credential,
                                           std::span<const std::uint8_t> args_head, std::size_t tail_size) {
    auto cred = encode_auth_unix(credential);
    std::vector<std::uint8_t> out;
    // 4 bytes of mark plus 40 of fixed fields: six header words, then flavor and length for both
    // the credential and the empty verifier.
    out.reserve(4 + 40 + cred.size() + args_head.size());
    XdrWriter w(out);
    w.u32(0);  // record mark, filled in below
    w.u32(xid);
    w.u32(kCall);
    w.u32(kRpcVersion);
    w.u32(prog);
    w.u32(vers);
    w.u32(proc);
    w.u32(kAuthUnix);
    w.opaque(cred);
    w.u32(kAuthNone);
    w.u32(0);
    out.insert(out.end(), args_head.begin(), args_head.end());
    // The mark does not count its own 4 bytes. With a 36-byte credential, 20 bytes of args_head
    // and a 4096-byte tail, the length is 40 + 36 + 20 + 4096 = 4192, giving the mark 0x80001060.
    std::uint32_t mark = kLastFragment | static_cast<std::uint32_t>(out.size() - 4 + tail_size);
    out[0] = std::uint8_t(mark >> 24);
    out[1] = std::uint8_t(mark >> 16);
    out[2] = std::uint8_t(mark >> 8);
    out[3] = std::uint8_t(mark);
    return out;
}

std::optional<std::uint32_t> reply_xid(std::span<const std::uint8_t> record) {
    XdrReader r(record);
    std::uint32_t xid = r.u32();
    if (!r.ok()) return std::nullopt;
    return xid;
}

// On success the result is a view into `record`, not a copy, so the record must outlive it. Errors
// own their text.
std::expected<std::span<const std::uint8_t>, CodecError> decode_reply(std::span<const std::uint8_t> record) {
    XdrReader r(record);
    r.u32();  // xid: matched by the caller
    std::uint32_t mtype = r.u32();
    std::uint32_t stat = r.u32();
    if (!r.ok()) return std::unexpected(malformed("truncated header"));
    if (mtype != kReply) return std::unexpected(malformed("not a reply"));
    if (stat == kMsgAccepted) {
        r.u32();  // verifier flavor
        // The verifier is skipped without being examined, but it has to be read because its length
        // decides where the accept status lies.
        r.opaque_view(kMaxAuthBody);
        std::uint32_t accept = r.u32();
        if (!r.ok()) return std::unexpected(malformed("truncated header"));
        switch (accept) {
            case 0: {
                // The results start wherever the reader stopped. With an empty verifier the header
                // is six words, so a 124-byte record leaves 100 bytes of results.
                std::size_t header = record.size() - r.remaining();
                return record.subspan(header);
            }
            case 2: {
                std::uint32_t low = r.u32();
                std::uint32_t high = r.u32();
                if (!r.at_end()) return std::unexpected(malformed("bad PROG_MISMATCH body"));
                return std::unexpected(
                    CodecError{fmt::format("PROG_MISMATCH (server supports versions {} to {})", low, high)});
            }
            // These statuses carry no body, so anything after them marks the reply as malformed
            // instead of being reported as a plain refusal.
            case 1:
            case 3:
            case 4:
            case 5:
                if (!r.at_end()) return std::unexpected(malformed("trailing bytes"));
                return std::unexpected(CodecError{accept_stat_name(accept)});
            default: return std::unexpected(malformed(fmt::format("unknown accept_stat {}", accept)));
        }
    }
    // A denied reply has no verifier; the reject status follows directly.
    if (stat == kMsgDenied) {
        std::uint32_t reject = r.u32();
        if (reject == kRpcMismatch) {
            std::uint32_t low = r.u32();
            std::uint32_t high = r.u32();
            if (!r.at_end()) return std::unexpected(malformed("bad RPC_MISMATCH body"));
            return std::unexpected(
                CodecError{fmt::format("RPC_MISMATCH (server supports RPC versions {} to {})", low, high)});
        }
        if (reject == kAuthError) {
            std::uint32_t why = r.u32();
            if (!r.at_end()) return std::unexpected(malformed("bad AUTH_ERROR body"));
            return std::unexpected(CodecError{fmt::format("AUTH_ERROR ({})", auth_stat_name(why))});
        }
        if (!r.ok()) return std::unexpected(malformed("truncated header"));
        return std::unexpected(malformed(fmt::format("unknown reject_stat {}", reject)));
    }
    return std::unexpected(malformed(fmt::format("unknown reply_stat {}", stat)));
}

// Takes stream bytes in pieces of any size and returns how many it used. It stops at the end of a
// record, so a smaller count than given means the rest belongs to the next record: the caller
// calls take() and then feeds the remainder. Until take() is called, a complete record makes
// further calls use 0 bytes. A failure is kept and returned by every later call, since the
// position in the stream is lost.
std::expected<std::size_t, CodecError> RecordReader::feed(std::span<const std::uint8_t> bytes) {
    if (failed_) return std::unexpected(*failed_);
    std::size_t used = 0;
    while (used < bytes.size() && !complete_) {
        if (!in_fragment_) {
            // The 4-byte mark may itself be split across calls, so header_ and header_have_ keep
            // the part already received.
            std::size_t n = std::min<std::size_t>(4 - header_have_, bytes.size() - used);
            std::copy_n(bytes.data() + used, n, header_ + header_have_);
            header_have_ += n;
            used += n;
            if (header_have_ < 4) break;
            header_have_ = 0;
            std::uint32_t mark = std::uint32_t(header_[0]) << 24 | std::uint32_t(header_[1]) << 16 |
                                 std::uint32_t(header_[2]) << 8 | std::uint32_t(header_[3]);
            last_fragment_ = (mark & kLastFragment) != 0;
            std::size_t length = mark & ~kLastFragment;
            // The limit covers the whole record, not one fragment, and is checked before any
            // memory is reserved. Testing length first keeps the subtraction from wrapping: with a
            // limit of 100, 60 bytes held and a fragment of 50, 60 > 50 fails.
            if (length > limit_ || record_.size() > limit_ - length) {
                failed_ = CodecError{
                    fmt::format("reply record of more than {} bytes exceeds the {} bytes the call can return",
                                record_.size() + length, limit_)};
                return std::unexpected(*failed_);
            }
            // Only the first fragment sizes the buffer: reserving per fragment
            // would copy the record again for every small fragment that follows.
            if (record_.empty()) record_.reserve(length);
            fragment_left_ = length;
            in_fragment_ = true;
        }
        std::size_t n = std::min(fragment_left_, bytes.size() - used);
        record_.insert(record_.end(), bytes.begin() + used, bytes.begin() + used + n);
        used += n;
        fragment_left_ -= n;
        // Also reached for a zero-length fragment straight after its mark, so an empty final
        // fragment completes the record without waiting for more bytes.
        if (fragment_left_ == 0) {
            in_fragment_ = false;
            if (last_fragment_) complete_ = true;
        }
    }
    return used;
}

std::optional<std::vector<std::uint8_t>> RecordReader::take() {
    if (!complete_) return std::nullopt;
    complete_ = false;
    std::vector<std::uint8_t> out;
    // The swap leaves record_ empty, so the next record's size check and reservation start from
    // zero.
    out.swap(record_);
    return out;
}

// The RPC version, program and credential flavor are returned unjudged, so the caller can choose
// the fitting error reply. Unlike decode_reply, it copies the arguments, and the message does not
// depend on `record` afterwards.
std::expected<CallMessage, CodecError> decode_call(std::span<const std::uint8_t> record) {
    XdrReader r(record);
    CallMessage m;
    m.xid = r.u32();
    std::uint32_t mtype = r.u32();
    m.rpcvers = r.u32();
    m.prog = r.u32();
    m.vers = r.u32();
    m.proc = r.u32();
    m.cred_flavor = r.u32();
    m.cred_body = r.opaque(kMaxAuthBody);
    m.verf_flavor = r.u32();
    m.verf_body = r.opaque(kMaxAuthBody);
    if (!r.ok()) return std::unexpected(CodecError{"malformed RPC call: truncated header"});
    if (mtype != kCall) return std::unexpected(CodecError{"malformed RPC call: not a call"});
    auto rest = record.subspan(record.size() - r.remaining());
    m.args.assign(rest.begin(), rest.end());
    return m;
}

namespace {
// Writes the six words that open an accepted reply, with an empty verifier; whatever the status
// calls for must follow directly.
void accepted_header(XdrWriter& w, std::uint32_t xid, std::uint32_t accept) {
    w.u32(xid);
    w.u32(kReply);
    w.u32(kMsgAccepted);
    w.u32(kAuthNone);
    w.u32(0);
    w.u32(accept);
}
}  // namespace

// `results` must already be XDR-encoded, as the bytes are appended unchanged.
std::vector<std::uint8_t> encode_success_reply(std::uint32_t xid, std::span<const std::uint8_t> results) {
    std::vector<std::uint8_t> msg;
    XdrWriter w(msg);
    accepted_header(w, xid, 0);
    msg.insert(msg.end(), results.begin(), results.end());
    return frame_record(msg);
}

// `low` and `high` are sent only with ProgMismatch and ignored otherwise, which matches the bodies
// decode_reply insists on.
std::vector<std::uint8_t> encode_accept_error_reply(std::uint32_t xid, AcceptStat stat, std::uint32_t low,
                                                    std::uint32_t high) {
    std::vector<std::uint8_t> msg;
    XdrWriter w(msg);
    accepted_header(w, xid, static_cast<std::uint32_t>(stat));
    if (stat == AcceptStat::ProgMismatch) {
        w.u32(low);
        w.u32(high);
    }
    return frame_record(msg);
}

std::vector<std::uint8_t> encode_auth_error_reply(std::uint32_t xid, AuthStat stat) {
    std::vector<std::uint8_t> msg;
    XdrWriter w(msg);
    w.u32(xid);
    w.u32(kReply);
    w.u32(kMsgDenied);
    w.u32(kAuthError);
    w.u32(static_cast<std::uint32_t>(stat));
    return frame_record(msg);
}

// The message is six words, 24 bytes, so its mark is 0x80000018.
std::vector<std::uint8_t> encode_rpc_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high) {
    std::vector<std::uint8_t> msg;
    XdrWriter w(msg);
    w.u32(xid);
    w.u32(kReply);
    w.u32(kMsgDenied);
    w.u32(kRpcMismatch);
    w.u32(low);
    w.u32(high);
    return frame_record(msg);
}

}  // namespace corvane::cache::origin::nfs
