// ONC RPC v2 (RFC 5531) messages and TCP record marking, without I/O.
//
// Client half:
//   auto record = encode_call(xid, prog, vers, proc, credential, args);  // framed, ready to send
//   RecordReader in(limit);  in.feed(bytes) ... in.take()                // reassembled replies
//   reply_xid(record) != xid -> discard;  decode_reply(record) -> results or the RPC error text
// Server half (the test server):
//   decode_call(record) -> CallMessage;  encode_success_reply(xid, results) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modules/cache/origin/nfs/nfs3_types.h"

namespace corvane::cache::origin::nfs {

// A malformed or refused message; the text is what the caller reports.
struct CodecError {
    std::string text;
    friend bool operator==(const CodecError&, const CodecError&) = default;
};

inline constexpr std::uint32_t kAuthNone = 0;
inline constexpr std::uint32_t kAuthUnix = 1;

enum class AcceptStat : std::uint32_t {
    Success = 0,
    ProgUnavail = 1,
    ProgMismatch = 2,
    ProcUnavail = 3,
    GarbageArgs = 4,
    SystemErr = 5,
};

enum class AuthStat : std::uint32_t {
    Ok = 0,
    BadCred = 1,
    RejectedCred = 2,
    BadVerf = 3,
    RejectedVerf = 4,
    TooWeak = 5,
    InvalidResp = 6,
    Failed = 7,
};

std::string accept_stat_name(std::uint32_t stat);
std::string auth_stat_name(std::uint32_t stat);

// The authsys_parms body of an AUTH_UNIX credential.
std::vector<std::uint8_t> encode_auth_unix(const Credential& credential);
std::expected<Credential, CodecError> decode_auth_unix(std::span<const std::uint8_t> body);

// One call message in a single last fragment (record mark included).
std::vector<std::uint8_t> encode_call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                                      const Credential& credential, std::span<const std::uint8_t> args);

// The same call with only the first part of its arguments: the record mark
// counts `tail_size` more bytes, which the caller sends right after.
std::vector<std::uint8_t> encode_call_head(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers,
                                           std::uint32_t proc, const Credential& credential,
                                           std::span<const std::uint8_t> args_head, std::size_t tail_size);

// The xid of a reply record, when it holds at least one.
std::optional<std::uint32_t> reply_xid(std::span<const std::uint8_t> record);

// The procedure's results of an accepted, successful reply (a view into
// `record`), or the reason the call failed: "PROG_UNAVAIL",
// "PROG_MISMATCH (server supports versions 4 to 4)", "AUTH_ERROR (AUTH_TOOWEAK)",
// "RPC_MISMATCH (server supports RPC versions 2 to 2)", or a malformed-reply text.
std::expected<std::span<const std::uint8_t>, CodecError> decode_reply(std::span<const std::uint8_t> record);

// Reassembles records from a byte stream. A record whose fragments add up
// to more than `limit` bytes fails as soon as the fragment header announcing
// it is seen, before anything is buffered. After a failure the reader stays
// failed.
class RecordReader {
public:
    explicit RecordReader(std::size_t limit) : limit_(limit) {}
    // Applies to the record being read and every later one.
    void set_limit(std::size_t limit) { limit_ = limit; }

    // Consumes bytes until one record is complete (then stops, so take() can
    // hand it out) or the input is used up. Returns how many bytes it consumed.
    std::expected<std::size_t, CodecError> feed(std::span<const std::uint8_t> bytes);
    // The completed record, once.
    std::optional<std::vector<std::uint8_t>> take();

private:
    std::size_t limit_;
    std::vector<std::uint8_t> record_;
    std::uint8_t header_[4]{};
    std::size_t header_have_ = 0;
    std::size_t fragment_left_ = 0;
    bool in_fragment_ = false;
    bool last_fragment_ = false;
    bool complete_ = false;
    std::optional<CodecError> failed_;
};

// ---- server half -------------------------------------------------------

struct CallMessage {
    std::uint32_t xid = 0;
    std::uint32_t rpcvers = 0;
    std::uint32_t prog = 0;
    std::uint32_t vers = 0;
    std::uint32_t proc = 0;
    std::uint32_t cred_flavor = 0;
    std::vector<std::uint8_t> cred_body;
    std::uint32_t verf_flavor = 0;
    std::vector<std::uint8_t> verf_body;
    std::vector<std::uint8_t> args;
};

std::expected<CallMessage, CodecError> decode_call(std::span<const std::uint8_t> record);

// Framed replies (record mark included).
std::vector<std::uint8_t> encode_success_reply(std::uint32_t xid, std::span<const std::uint8_t> results);
// PROG_UNAVAIL, PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR; PROG_MISMATCH with its range.
std::vector<std::uint8_t> encode_accept_error_reply(std::uint32_t xid, AcceptStat stat, std::uint32_t low = 0,
                                                    std::uint32_t high = 0);
std::vector<std::uint8_t> encode_auth_error_reply(std::uint32_t xid, AuthStat stat);
std::vector<std::uint8_t> encode_rpc_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high);

// Puts one last-fragment record mark in front of `message`.
std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> message);

}  // namespace corvane::cache::origin::nfs
