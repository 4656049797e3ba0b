/*
 * Speaks NFS version 3 over TCP from coroutines. Connecting asks the portmapper for the ports it
 * was not given, gets the export's root handle from the MOUNT service, and then opens the one NFS
 * connection that the file operations share. An operation encodes its arguments, sends them under
 * a fresh xid, reads records until the reply with that xid arrives, and decodes it, all within a
 * time bound. The operations share one receive buffer and record reader, so they have to run one
 * after another; only writes sent ahead overlap on the wire. Once a transport failure or time-out
 * leaves the stream position unknown, the connection is closed and marked broken, and later calls
 * on it fail with the stored text.
 */
#include "modules/cache/origin/nfs/client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <variant>

#include "modules/cache/origin/nfs/nfs3_codec.h"
#include "modules/cache/origin/nfs/rpc.h"
#include "rt/select.h"

namespace corvane::cache::origin::nfs {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Bound for replies that carry no bulk data. READ and READDIRPLUS derive their own limit from the
// size they ask for.
constexpr std::size_t kSmallReplyLimit = 64 * 1024;
// Room for the RPC header and the fields around the payload: a READ of 65536 bytes accepts a
// record of up to 69632.
constexpr std::size_t kReplySlack = 4 * 1024;
constexpr std::size_t kMaxCallsAhead = kMaxWritesAhead;
// Both ends are included, which makes 512 ports. Unix systems ask for privilege to bind ports
// below 1024, and an NFS server may insist on such a source port.
constexpr std::uint16_t kReservedLow = 512;
constexpr std::uint16_t kReservedHigh = 1023;

// The status field is only a filler here and in timed_out: Nfsstat3::Ok in an error of these kinds
// does not mean that the server reported success. Look at the kind first.
Error transport(std::string text) { return Error{Error::Kind::Transport, std::move(text), Nfsstat3::Ok}; }
Error timed_out(std::chrono::seconds bound) {
    return Error{Error::Kind::TimedOut, fmt::format("no answer after {}s", bound.count()), Nfsstat3::Ok};
}
Error nfs_status(Nfsstat3 s) { return Error{Error::Kind::Status, nfsstat3_name(s), s}; }

// One generator per thread, so callers need no lock. It serves to spread xids and ports and is not
// meant for secrets.
std::uint32_t random_u32() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint32_t>(gen());
}

// One TCP connection to one RPC program: the socket, the reassembly state and
// the bytes read but not yet fed to it.
struct Conn {
    // Takes over a connected socket. The buffer and the reader start empty, so the first byte
    // received has to be the start of a record.
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    RecordReader reader{kSmallReplyLimit};
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64 * 1024);
    // The bytes from `pos` up to `len` are received but not yet used. They may already belong to
    // the next record, so they must survive from one call to the next.
    std::size_t pos = 0;
    std::size_t len = 0;
    // Counts up from a random start, which makes it unlikely that a reconnect from the same port
    // repeats xids the server still remembers.
    std::uint32_t next_xid = random_u32();
    // Set on the first failure and not cleared again; a new connection is the only way on.
    std::optional<std::string> broken;
    // Calls sent ahead whose replies are still awaited, each with its reply
    // once it has arrived while another one was being waited for.
    std::map<std::uint32_t, std::optional<std::vector<std::uint8_t>>> ahead;
};

// Ends the connection with a reset rather than a FIN, so a reserved source
// port is free again at once instead of sitting in TIME_WAIT.
void close_hard(tcp::socket& socket) {
    boost::system::error_code ec;
    // Closing twice does nothing the second time, so error paths may call this without knowing
    // whether the socket was closed before.
    if (!socket.is_open()) return;
    // Lingering for zero seconds is what turns the close into a reset; it has to be set before the
    // close.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// Connects to `peer`. Without `privileged` there is one attempt and the system picks the source
// port. With it, the reserved range is walked once from a random start, and only errors that point
// at the chosen port lead to the next one; others end the search at once.
awaitable<Result<tcp::socket>> open_socket(const tcp::endpoint& peer, bool privileged, std::string_view what) {
    auto executor = co_await asio::this_coro::executor;
    const std::string where = fmt::format("{} {}:{}", what, peer.address().to_string(), peer.port());
    constexpr int kRange = kReservedHigh - kReservedLow + 1;
    const int start = static_cast<int>(random_u32() % kRange);
    // Several reserved ports may be tried: one may be free to bind yet clash
    // with a connection still known to the peer.
    for (int i = 0; i < (privileged ? kRange : 1); ++i) {
        // A fresh socket for each attempt: the one from a failed attempt is closed as it goes out
        // of scope, since a bound socket cannot be bound to another port.
        tcp::socket socket(executor);
        boost::system::error_code ec;
        socket.open(peer.protocol(), ec);
        if (ec) co_return std::unexpected(transport(fmt::format("{}: socket: {}", where, ec.message())));
        if (privileged) {
            // Wraps round within the range: with start 510 the attempts use ports 1022, 1023, 512,
            // 513 and so on.
            auto port = static_cast<std::uint16_t>(kReservedLow + (start + i) % kRange);
            socket.bind(tcp::endpoint(peer.protocol(), port), ec);
            if (ec == boost::system::errc::address_in_use) continue;
            if (ec)
                co_return std::unexpected(
                    transport(fmt::format("{}: bind reserved source port: {}", where, ec.message())));
        }
        co_await socket.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
        if (privileged && ec == boost::system::errc::address_not_available) continue;
        if (ec) co_return std::unexpected(transport(fmt::format("{}: connect: {}", where, ec.message())));
        // Sends small calls at once instead of letting them wait for earlier data to be
        // acknowledged. A failure here is ignored, since the connection works without the option.
        socket.set_option(tcp::no_delay(true), ec);
        co_return socket;
    }
    co_return std::unexpected(transport(fmt::format("{}: no free reserved source port (512-1023)", where)));
}

// Reads records until the one carrying `xid`. A record for a call sent ahead
// and not yet received is kept for it (one per call); any other is dropped.
awaitable<Result<std::vector<std::uint8_t>>> receive_record(Conn& conn, std::uint32_t xid, std::size_t limit) {
    // Comes before the look at kept replies: once the connection is broken, even a reply that had
    // already arrived is no longer handed out.
    if (conn.broken) co_return std::unexpected(transport(*conn.broken));
    // The reply may have come in while another call was waiting. It is handed out once and its
    // slot is freed, without touching the socket.
    if (auto it = conn.ahead.find(xid); it != conn.ahead.end() && it->second) {
        auto record = std::move(*it->second);
        conn.ahead.erase(it);
        co_return record;
    }
    // A reply kept for a call sent ahead may come first: those are WRITE
    // replies, within the small limit.
    conn.reader.set_limit(conn.ahead.empty() ? limit : std::max(limit, kSmallReplyLimit));
    boost::system::error_code ec;
    for (;;) {
        // Uses up what earlier reads left behind before asking the socket for more; the wanted
        // reply may already be there, and then nothing further would arrive to wake a read.
        while (conn.pos < conn.len) {
            auto used = conn.reader.feed(std::span(conn.buffer.data() + conn.pos, conn.len - conn.pos));
            if (!used) co_return std::unexpected(transport(used.error().text));
            conn.pos += *used;
            if (auto record = conn.reader.take()) {
                const auto got = reply_xid(*record);
                // A record too short to hold an xid gives none, which equals no xid, so it falls
                // through to be dropped.
                if (got == xid) {
                    // Does nothing for an ordinary call, which has no entry; for a call sent ahead
                    // it frees the slot.
                    conn.ahead.erase(xid);
                    co_return std::move(*record);
                }
                if (!got) continue;
                // The first reply for an xid stays; a second one with the same xid does not
                // overwrite it.
                if (auto it = conn.ahead.find(*got); it != conn.ahead.end() && !it->second)
                    it->second = std::move(*record);
            }
        }
        // The buffer is used up, and the next read fills it from the front. A record that is only
        // partly here lives on in the reader, not in the buffer.
        conn.pos = conn.len = 0;
        std::size_t n = co_await conn.socket.async_read_some(asio::buffer(conn.buffer),
                                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return std::unexpected(transport("connection closed by the server"));
        if (ec) co_return std::unexpected(transport(fmt::format("receive: {}", ec.message())));
        conn.len = n;
    }
}

// One call and its reply record.
awaitable<Result<std::vector<std::uint8_t>>> exchange(Conn& conn, std::uint32_t prog, std::uint32_t vers,
                                                      std::uint32_t proc, const Credential& credential,
                                                      std::span<const std::uint8_t> args, std::size_t limit) {
    // Leaves it to `call` to break the connection when something fails here.
    if (conn.broken) co_return std::unexpected(transport(*conn.broken));
    const std::uint32_t xid = conn.next_xid++;
    auto call = encode_call(xid, prog, vers, proc, credential, args);
    boost::system::error_code ec;
    co_await asio::async_write(conn.socket, asio::buffer(call), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(transport(fmt::format("send: {}", ec.message())));
    auto record = co_await receive_record(conn, xid, limit);
    co_return record;
}

// Puts a call whose arguments end in `tail` on the wire without copying the
// tail, and marks it as awaited; its xid.
awaitable<Result<std::uint32_t>> send_ahead(Conn& conn, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                                            const Credential& credential, std::span<const std::uint8_t> args_head,
                                            std::span<const std::uint8_t> tail, std::size_t padding) {
    if (conn.broken) co_return std::unexpected(transport(*conn.broken));
    const std::uint32_t xid = conn.next_xid++;
    // The head is told how many bytes follow it, because the record's length must cover the data
    // and its padding as well, although they are sent as separate pieces.
    auto head = encode_call_head(xid, prog, vers, proc, credential, args_head, tail.size() + padding);
    // Static, so it outlives every suspension of the write. XDR pads to a multiple of 4, so at
    // most 3 of these bytes are needed.
    static constexpr std::uint8_t kZeros[4] = {};
    // These only point at `head` and at the caller's data. Both must stay unchanged until the
    // write below has finished, but not until the reply comes.
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(head), asio::buffer(tail.data(), tail.size()),
                                                   asio::buffer(kZeros, padding)};
    // Awaited from here on: a reply can only come once the call is complete.
    conn.ahead.emplace(xid, std::nullopt);
    boost::system::error_code ec;
    co_await asio::async_write(conn.socket, pieces, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // No reply can be expected for a call that was not sent whole, so its slot is given back.
        conn.ahead.erase(xid);
        co_return std::unexpected(transport(fmt::format("send: {}", ec.message())));
    }
    co_return xid;
}

// Receives until `n` bytes (at most the buffer's size) are buffered from
// `conn.pos` on, moving what is buffered to the front first.
awaitable<Result<std::monostate>> fill(Conn& conn, std::size_t n) {
    // With `n` 0 this returns at once, so a READ without padding does not touch the socket.
    if (conn.len - conn.pos >= n) co_return std::monostate{};
    // Moving the rest to the front makes the whole buffer available, but pointers into the buffer
    // taken before this call no longer point at the same bytes.
    if (conn.pos > 0) {
        std::memmove(conn.buffer.data(), conn.buffer.data() + conn.pos, conn.len - conn.pos);
        conn.len -= conn.pos;
        conn.pos = 0;
    }
    // One read may bring less than asked or run into the next record; the surplus stays buffered.
    while (conn.len < n) {
        boost::system::error_code ec;
        std::size_t got = co_await conn.socket.async_read_some(
            asio::buffer(conn.buffer.data() + conn.len, conn.buffer.size() - conn.len),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return std::unexpected(transport("connection closed by the server"));
        if (ec) co_return std::unexpected(transport(fmt::format("receive: {}", ec.message())));
        conn.len += got;
    }
    co_return std::monostate{};
}

// Enough of a READ reply to reach its data: the RPC header with the largest
// verifier, the status, the attributes, count, eof and the data's length.
constexpr std::size_t kReadHeadPeek = 1024;
// In RPC over TCP each fragment starts with a 4-byte mark: the top bit says it is the last one,
// the other 31 bits give its length.
constexpr std::uint32_t kLastFragmentBit = 0x80000000u;

// Rounds up to a multiple of 4, as XDR does: 5 gives 5 + 3 = 8. The outer remainder keeps 8 at 8
// instead of 12.
std::size_t xdr_padded(std::size_t n) { return n + (4 - n % 4) % 4; }

// A READ reply: either its data already landed in the destination (`landed`),
// or the whole record, for the decoders to judge as any other reply.
struct ReadReceived {
    // When this is set, `record` is empty and the data is in the caller's span; its own data
    // member stays empty.
    std::optional<ReadOk> landed;
    std::vector<std::uint8_t> record;
};

// One READ call. A reply in a single fragment whose head says it succeeded
// and whose length adds up exactly has its data received straight into
// `into`, with no copy through the record buffer; every other record (another
// xid, several fragments, an error, anything malformed) takes the common
// path, so it is judged, discarded or refused exactly as before.
awaitable<Result<ReadReceived>> exchange_read(Conn& conn, const Credential& credential,
                                              std::span<const std::uint8_t> args, std::span<std::byte> into) {
    if (conn.broken) co_return std::unexpected(transport(*conn.broken));
    const std::uint32_t xid = conn.next_xid++;
    auto call = encode_call(xid, kNfsProgram, kNfsVersion, static_cast<std::uint32_t>(NfsProc::Read), credential, args);
    boost::system::error_code ec;
    co_await asio::async_write(conn.socket, asio::buffer(call), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(transport(fmt::format("send: {}", ec.message())));
    // A reply cannot be longer than the data asked for plus the fields around it.
    const std::size_t limit = into.size() + kReplySlack;
    conn.reader.set_limit(limit);
    for (;;) {
        // A record boundary is at `conn.pos` here, because the common reader returns only after a
        // whole record and the direct path below consumes its padding too.
        auto marked = co_await fill(conn, 4);
        if (!marked) co_return std::unexpected(std::move(marked.error()));
        const std::uint8_t* at = conn.buffer.data() + conn.pos;
        // Big-endian: the bytes 80 00 00 88 mean a last fragment of 136 bytes.
        const std::uint32_t mark =
            std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | std::uint32_t(at[3]);
        const std::size_t length = mark & ~kLastFragmentBit;
        if ((mark & kLastFragmentBit) != 0 && length <= limit) {
            // A record shorter than the peek is fetched whole; asking for more would wait for
            // bytes that may never come.
            const std::size_t peek = std::min(length, kReadHeadPeek);
            auto peeked = co_await fill(conn, 4 + peek);
            if (!peeked) co_return std::unexpected(std::move(peeked.error()));
            // Taken after the fill, which may have moved the bytes. Peeking leaves `conn.pos` at
            // the mark, so when a check below fails, the common reader still sees the record from
            // its first byte.
            const std::span<const std::uint8_t> front(conn.buffer.data() + conn.pos + 4, peek);
            // With writes in flight the next record may be a WRITE reply. The common reader then
            // keeps it for its own call, and this READ goes through the record buffer.
            if (reply_xid(front) == xid) {
                auto results = decode_reply(front);
                std::optional<ReadHead> head;
                std::size_t rpc_header = 0;
                if (results) {
                    head = decode_read_res_head(*results);
                    // The results lie inside `front`, so the distance between the two is the
                    // length of the RPC header, which varies with the verifier.
                    rpc_header = static_cast<std::size_t>(results->data() - front.data());
                }
                // Every length has to agree before a byte reaches the destination. For 5 bytes of
                // data with an empty verifier and attributes present: 24 for the RPC header, 104
                // for the READ head and 8 for the padded data must make a length of 136.
                if (head && head->data_length <= into.size() && head->count == head->data_length &&
                    rpc_header + head->size + xdr_padded(head->data_length) == length) {
                    // Steps over the mark, the RPC header and the READ head. These were decoded
                    // from the peeked bytes, so the position cannot pass `conn.len`.
                    conn.pos += 4 + rpc_header + head->size;
                    const std::size_t n = head->data_length;
                    // The peek may have fetched part of the data, all of it, or bytes of the next
                    // record too; only the first `n` belong here.
                    const std::size_t buffered = std::min(n, conn.len - conn.pos);
                    if (buffered > 0) std::memcpy(into.data(), conn.buffer.data() + conn.pos, buffered);
                    conn.pos += buffered;
                    if (buffered < n) {
                        // Reads exactly the missing bytes, so nothing of the padding or of the
                        // next record ends up in the destination.
                        co_await asio::async_read(conn.socket, asio::buffer(into.data() + buffered, n - buffered),
                                                  asio::redirect_error(asio::use_awaitable, ec));
                        if (ec == asio::error::eof)
                            co_return std::unexpected(transport("connection closed by the server"));
                        if (ec) co_return std::unexpected(transport(fmt::format("receive: {}", ec.message())));
                    }
                    // The padding has to be consumed although it means nothing; otherwise the next
                    // record mark would be read from the wrong place.
                    const std::size_t pad = xdr_padded(n) - n;
                    auto padded = co_await fill(conn, pad);
                    if (!padded) co_return std::unexpected(std::move(padded.error()));
                    conn.pos += pad;
                    ReadReceived received;
                    received.landed = ReadOk{head->count, head->eof, {}};
                    co_return received;
                }
            }
        }
        // Anything else goes through the common reader up to this call's reply.
        auto record = co_await receive_record(conn, xid, limit);
        if (!record) co_return std::unexpected(std::move(record.error()));
        ReadReceived received;
        received.record = std::move(*record);
        co_return received;
    }
}

// A reply's record and where the procedure's results begin in it.
struct Reply {
    // The reply owns its bytes, and results() is a view into them that is valid only while the
    // reply lives.
    std::vector<std::uint8_t> record;
    // An offset rather than a view, so it stays right when the reply is moved or copied.
    std::size_t offset = 0;
    std::span<const std::uint8_t> results() const { return std::span(record).subspan(offset); }
};

// The reply a record carries, once its RPC header checks out.
Result<Reply> reply_from(std::vector<std::uint8_t> record) {
    auto results = decode_reply(record);
    if (!results) return std::unexpected(transport(results.error().text));
    Reply reply;
    // Worked out before the move, which empties `record`.
    reply.offset = static_cast<std::size_t>(results->data() - record.data());
    reply.record = std::move(record);
    return reply;
}

// One call; a failure in transport closes the connection, since its stream
// position is then unknown.
awaitable<Result<Reply>> call(Conn& conn, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                              const Credential& credential, std::span<const std::uint8_t> args, std::size_t limit) {
    // Only a failed exchange closes the connection. A reply whose RPC header is refused was still
    // read whole, so the stream stands at a record boundary and can be used further.
    auto record = co_await exchange(conn, prog, vers, proc, credential, args, limit);
    if (!record) {
        conn.broken = record.error().text;
        close_hard(conn.socket);
        co_return std::unexpected(record.error());
    }
    co_return reply_from(std::move(*record));
}

// Bounds `body` by `bound` on `clock`; the body is abandoned when time runs out.
template <class T>
awaitable<Result<T>> bounded(rt::Clock& clock, std::chrono::seconds bound, awaitable<Result<T>> body) {
    // Time runs on the mount's clock, so a test clock can make a call time out without real
    // waiting.
    auto sleep = clock.sleep_for(bound);
    auto outcome = co_await rt::race_biased(std::move(body), std::move(sleep));
    // Index 1 means the sleep won. The body may have stopped anywhere, and code after its last
    // await does not run, so callers must treat the stream as lost themselves.
    if (outcome.index() == 1) co_return std::unexpected(timed_out(bound));
    co_return std::move(std::get<0>(outcome));
}

// Folds two levels of failure into one: a reply that cannot be decoded becomes a transport error,
// while a well-formed refusal by the server becomes a status error. Neither closes the connection,
// because the record was read whole.
template <class T>
auto unwrap_nfs(Decoded<T>&& d) -> Result<T> {
    if (!d) return std::unexpected(transport(d.error().text));
    if (!*d) return std::unexpected(nfs_status(d->error()));
    return std::move(**d);
}

// Only a view: the bytes stay the caller's.
std::span<const std::uint8_t> as_u8(std::span<const std::byte> data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

}  // namespace

// Lives on the heap behind Mount, so its address stays the same when the Mount is moved and
// coroutines holding a reference to it keep working.
struct Mount::State {
    MountOptions options;
    rt::Clock* clock = nullptr;
    // Holds the address with port 0; `at` supplies the port of the service wanted.
    tcp::endpoint server;
    std::uint16_t mount_port = 0;
    std::uint16_t nfs_port = 0;
    FileHandle root;
    // Filled as the last step of mounting, so an empty value means not connected yet or already
    // unmounted.
    std::optional<Conn> nfs;

    ~State() {
        if (nfs) close_hard(nfs->socket);
    }

    tcp::endpoint at(std::uint16_t port) const { return tcp::endpoint(server.address(), port); }

    // An NFS call under the call bound. A time-out leaves the stream mid-record,
    // so the connection is closed.
    awaitable<Result<Reply>> nfs_call(NfsProc proc, Bytes args, std::size_t limit) {
        if (!nfs) co_return std::unexpected(transport("not connected"));
        // `body` holds only a view of the arguments and does not start before it is awaited. They
        // are therefore taken by value, to live in this frame until it ends.
        auto body =
            call(*nfs, kNfsProgram, kNfsVersion, static_cast<std::uint32_t>(proc), options.credential, args, limit);
        auto result = co_await bounded<Reply>(*clock, kCallBound, std::move(body));
        // Other transport failures were already dealt with in `call`; after a time-out that code
        // no longer runs, so it is done here.
        if (!result && result.error().timed_out()) {
            nfs->broken = "connection abandoned after a call timed out";
            close_hard(nfs->socket);
        }
        co_return result;
    }

    // A READ under the call bound, breaking the connection as nfs_call does.
    awaitable<Result<ReadReceived>> nfs_read(Bytes args, std::span<std::byte> into) {
        if (!nfs) co_return std::unexpected(transport("not connected"));
        auto body = read_call(*nfs, options.credential, args, into);
        auto result = co_await bounded<ReadReceived>(*clock, kCallBound, std::move(body));
        if (!result && result.error().timed_out()) {
            nfs->broken = "connection abandoned after a call timed out";
            close_hard(nfs->socket);
        }
        co_return result;
    }

    // Breaks the connection for failures that exchange_read reports itself; time-outs are left to
    // nfs_read, which sees them when this coroutine has been abandoned.
    static awaitable<Result<ReadReceived>> read_call(Conn& conn, const Credential& credential, Bytes args,
                                                     std::span<std::byte> into) {
        auto received = co_await exchange_read(conn, credential, args, into);
        if (!received) {
            conn.broken = received.error().text;
            close_hard(conn.socket);
        }
        co_return received;
    }

    // A failure of a half-done send or receive leaves the stream position
    // unknown: the connection goes, as for a call.
    void abandon(const Error& error) {
        // The caller must have checked that there is a connection. Other writes in flight are lost
        // with it: their replies are refused from now on.
        nfs->broken = error.timed_out() ? "connection abandoned after a call timed out" : error.text;
        close_hard(nfs->socket);
    }

    // The limit counts replies that have arrived but were not collected as well as those still on
    // their way, so a caller that sends without collecting is stopped.
    awaitable<Result<std::uint32_t>> nfs_send_ahead(NfsProc proc, Bytes args_head, std::span<const std::uint8_t> tail,
                                                    std::size_t padding) {
        if (!nfs) co_return std::unexpected(transport("not connected"));
        // Refused before anything is sent, so the connection stays usable.
        if (nfs->ahead.size() >= kMaxCallsAhead)
            co_return std::unexpected(transport(fmt::format("more than {} writes in flight", kMaxCallsAhead)));
        auto body = send_ahead(*nfs, kNfsProgram, kNfsVersion, static_cast<std::uint32_t>(proc), options.credential,
                               args_head, tail, padding);
        auto result = co_await bounded<std::uint32_t>(*clock, kCallBound, std::move(body));
        if (!result) abandon(result.error());
        co_return result;
    }

    // The bound runs from the moment of collecting, not from when the write was sent.
    awaitable<Result<Reply>> nfs_receive(std::uint32_t xid, std::size_t limit) {
        if (!nfs) co_return std::unexpected(transport("not connected"));
        auto body = receive_record(*nfs, xid, limit);
        auto record = co_await bounded<std::vector<std::uint8_t>>(*clock, kCallBound, std::move(body));
        if (!record) {
            abandon(record.error());
            co_return std::unexpected(record.error());
        }
        co_return reply_from(std::move(*record));
    }
};

namespace {

awaitable<Result<std::uint16_t>> getport(Conn& pmap, const Credential& credential, std::uint32_t prog) {
    // Version 3 suits both callers, since the MOUNT and NFS programs used here both have that
    // version.
    auto args = encode_getport_args(prog, 3, kIpprotoTcp);
    auto reply =
        co_await call(pmap, kPortmapProgram, kPortmapVersion, kPortmapProcGetport, credential, args, kSmallReplyLimit);
    if (!reply) co_return std::unexpected(Error{reply.error().kind, "portmapper: " + reply.error().text, Nfsstat3::Ok});
    auto port = decode_getport_res(reply->results());
    if (!port) co_return std::unexpected(transport("portmapper: " + port.error().text));
    // The portmapper has no error reply for an unknown program; port 0 is its way of saying so.
    if (*port == 0)
        co_return std::unexpected(
            transport(fmt::format("program {} version 3 is not registered (PROG_UNAVAIL)", prog)));
    // The port travels as a 32-bit number, so 70000 could arrive and would be cut to 4464 by the
    // cast below.
    if (*port > 65535) co_return std::unexpected(transport(fmt::format("portmapper: invalid port {}", *port)));
    co_return static_cast<std::uint16_t>(*port);
}

awaitable<Result<std::monostate>> mount_flow(Mount::State& s) {
    const auto& o = s.options;
    // From here on 0 stands for "still to be asked".
    s.mount_port = o.mount_port.value_or(0);
    s.nfs_port = o.nfs_port.value_or(0);
    // With both ports given the portmapper is not contacted at all, so it need not be reachable.
    if (!o.mount_port || !o.nfs_port) {
        auto socket = co_await open_socket(s.at(o.portmap_port), o.privileged_source_port, "portmapper");
        if (!socket) co_return std::unexpected(socket.error());
        Conn pmap(std::move(*socket));
        // The pairs carry pointers into the state, so the answer lands there directly. With only
        // the MOUNT port given, the first round is skipped and one question is sent.
        for (auto [prog, port] : {std::pair{kMountProgram, &s.mount_port}, std::pair{kNfsProgram, &s.nfs_port}}) {
            if (*port != 0) continue;
            auto p = co_await getport(pmap, o.credential, prog);
            if (!p) {
                close_hard(pmap.socket);
                co_return std::unexpected(p.error());
            }
            *port = *p;
        }
        // The portmapper connection is no longer needed; the reset frees its reserved port before
        // the next connection looks for one.
        close_hard(pmap.socket);
    }

    auto msocket = co_await open_socket(s.at(s.mount_port), o.privileged_source_port, "MOUNT");
    if (!msocket) co_return std::unexpected(msocket.error());
    Conn mnt(std::move(*msocket));
    auto args = encode_mnt_args(o.export_path);
    auto reply = co_await call(mnt, kMountProgram, kMountVersion, kMountProcMnt, o.credential, args, kSmallReplyLimit);
    // Closed before the outcome is looked at, so every exit below is covered. The reply owns its
    // bytes and stays readable.
    close_hard(mnt.socket);
    if (!reply) co_return std::unexpected(Error{reply.error().kind, "MOUNT: " + reply.error().text, Nfsstat3::Ok});
    auto root = decode_mnt_res(reply->results());
    if (!root) co_return std::unexpected(transport("MOUNT: " + root.error().text));
    // MOUNT has status codes of its own, which do not fit the NFS status field, so only the text
    // names the refusal.
    if (!*root) co_return std::unexpected(Error{Error::Kind::Status, mountstat3_name(root->error()), Nfsstat3::Ok});
    s.root = std::move((*root)->root);

    auto nsocket = co_await open_socket(s.at(s.nfs_port), o.privileged_source_port, "NFS");
    if (!nsocket) co_return std::unexpected(nsocket.error());
    // Comes last: a failure in any earlier step leaves the state without an NFS connection.
    s.nfs.emplace(std::move(*nsocket));
    co_return std::monostate{};
}

}  // namespace

Mount::Mount(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is complete only in this file. A moved-from Mount has no state:
// forget_write, writes_ahead and unmount accept that, while the other operations must not be
// called on it.
Mount::Mount(Mount&&) noexcept = default;
Mount& Mount::operator=(Mount&&) noexcept = default;
Mount::~Mount() = default;

awaitable<Result<Mount>> Mount::connect(MountOptions options) {
    auto state = std::make_unique<State>();
    state->clock = options.clock ? options.clock : &rt::system_clock();
    boost::system::error_code ec;
    // Accepts a numeric address only; host names are not resolved.
    auto address = asio::ip::make_address(options.server, ec);
    if (ec) co_return std::unexpected(transport(fmt::format("invalid server address {}", options.server)));
    state->server = tcp::endpoint(address, 0);
    // Moved only now, since the clock, the address and the error text above still read from it.
    state->options = std::move(options);
    auto flow = mount_flow(*state);
    // One bound covers the port questions, MOUNT and the NFS connection together. The flow works
    // on `*state`, which stays in this frame until the flow is done.
    auto done = co_await bounded<std::monostate>(*state->clock, kMountBound, std::move(flow));
    if (!done) co_return std::unexpected(done.error());
    co_return Mount(std::move(state));
}

const FileHandle& Mount::root() const { return state_->root; }
std::uint16_t Mount::mount_port() const { return state_->mount_port; }
std::uint16_t Mount::nfs_port() const { return state_->nfs_port; }
// Gives 0 both without a connection and when the socket can no longer name its local end, for
// example after it was closed.
std::uint16_t Mount::nfs_source_port() const {
    boost::system::error_code ec;
    if (!state_->nfs) return 0;
    auto local = state_->nfs->socket.local_endpoint(ec);
    return ec ? 0 : local.port();
}

// Each call: the bounded exchange, then the procedure's decoder. The
// decoders run after the await, so no coroutine frame holds them.
#define CORVANE_NFS_CALL(proc, args, limit)                    \
    auto reply = co_await state_->nfs_call(proc, args, limit); \
    if (!reply) co_return std::unexpected(std::move(reply.error()));

awaitable<Result<Fattr3>> Mount::getattr(const FileHandle& object) {
    CORVANE_NFS_CALL(NfsProc::Getattr, encode_fh_args(object), kSmallReplyLimit)
    co_return unwrap_nfs(decode_getattr_res(reply->results()));
}

awaitable<Result<LookupOk>> Mount::lookup(const FileHandle& dir, std::string_view name) {
    CORVANE_NFS_CALL(NfsProc::Lookup, encode_diropargs(dir, name), kSmallReplyLimit)
    co_return unwrap_nfs(decode_lookup_res(reply->results()));
}

awaitable<Result<ReadlinkOk>> Mount::readlink(const FileHandle& link) {
    CORVANE_NFS_CALL(NfsProc::Readlink, encode_fh_args(link), kSmallReplyLimit)
    co_return unwrap_nfs(decode_readlink_res(reply->results()));
}

// Returns the data in a buffer of its own; read_into can spare that copy.
awaitable<Result<ReadOk>> Mount::read(const FileHandle& file, std::uint64_t offset, std::uint32_t count) {
    CORVANE_NFS_CALL(NfsProc::Read, encode_read_args(file, offset, count), std::size_t{count} + kReplySlack)
    auto view = unwrap_nfs(decode_read_res(reply->results(), count));
    if (!view) co_return std::unexpected(std::move(view.error()));
    ReadOk ok;
    ok.count = view->count;
    ok.eof = view->eof;
    // The view points into the reply, which ends with this coroutine, so the bytes have to be
    // copied out.
    ok.data.assign(view->data.begin(), view->data.end());
    co_return ok;
}

// The span must stay valid until this completes, and its size has to fit the 32-bit count of the
// call. After a failure part of it may already be overwritten. On success the result's own data is
// empty: `count` tells how many bytes at the front of the span are valid.
awaitable<Result<ReadOk>> Mount::read_into(const FileHandle& file, std::uint64_t offset, std::span<std::byte> into) {
    auto count = static_cast<std::uint32_t>(into.size());
    auto read_op = state_->nfs_read(encode_read_args(file, offset, count), into);
    auto received = co_await std::move(read_op);
    if (!received) co_return std::unexpected(std::move(received.error()));
    if (received->landed) co_return std::move(*received->landed);
    // Reached when the reply did not take the direct path, including replies that carry an NFS
    // error, which are turned into a status here.
    auto results = decode_reply(received->record);
    if (!results) co_return std::unexpected(transport(results.error().text));
    auto view = unwrap_nfs(decode_read_res(*results, count));
    if (!view) co_return std::unexpected(std::move(view.error()));
    // Relies on decode_read_res holding the data to the count it was given, which is the size of
    // the span.
    if (!view->data.empty()) std::memcpy(into.data(), view->data.data(), view->data.size());
    ReadOk ok;
    ok.count = view->count;
    ok.eof = view->eof;
    co_return ok;
}

// Puts the data into the encoded arguments and waits for the answer, whereas send_write hands the
// data to the socket as a separate piece.
awaitable<Result<WriteOk>> Mount::write(const FileHandle& file, std::uint64_t offset, std::span<const std::byte> data,
                                        StableHow stable) {
    CORVANE_NFS_CALL(NfsProc::Write, encode_write_args(file, offset, stable, as_u8(data)), kSmallReplyLimit)
    co_return unwrap_nfs(decode_write_res(reply->results()));
}

// Returns the xid as soon as the call is sent; pass it to receive_write or forget_write later, or
// its slot stays taken. Five bytes of data are followed by 3 bytes of padding.
awaitable<Result<std::uint32_t>> Mount::send_write(const FileHandle& file, std::uint64_t offset,
                                                   std::span<const std::byte> data, StableHow stable) {
    auto head = encode_write_args_head(file, offset, stable, static_cast<std::uint32_t>(data.size()));
    auto sent =
        co_await state_->nfs_send_ahead(NfsProc::Write, std::move(head), as_u8(data), write_args_padding(data.size()));
    co_return sent;
}

// Replies may be collected in another order than the writes were sent. Collect each xid only once:
// a second attempt finds nothing kept, waits for a reply that will not come, and costs the
// connection when the bound runs out.
awaitable<Result<WriteOk>> Mount::receive_write(std::uint32_t xid) {
    auto reply = co_await state_->nfs_receive(xid, kSmallReplyLimit);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return unwrap_nfs(decode_write_res(reply->results()));
}

// Gives up the slot, not the write: the server may still carry it out. A reply that comes later is
// read and dropped as unknown, so the stream stays in step.
void Mount::forget_write(std::uint32_t xid) {
    if (state_ && state_->nfs) state_->nfs->ahead.erase(xid);
}

std::size_t Mount::writes_ahead() const { return state_ && state_->nfs ? state_->nfs->ahead.size() : 0; }

// Nothing here repeats a call. After a time-out the object may exist on the server all the same,
// and the same holds for the other operations that change something.
awaitable<Result<NewObjectOk>> Mount::create(const FileHandle& dir, std::string_view name, CreateMode mode,
                                             const Sattr3& attributes) {
    CORVANE_NFS_CALL(NfsProc::Create, encode_create_args(dir, name, mode, attributes), kSmallReplyLimit)
    co_return unwrap_nfs(decode_new_object_res(reply->results()));
}

awaitable<Result<NewObjectOk>> Mount::mkdir(const FileHandle& dir, std::string_view name, const Sattr3& attributes) {
    CORVANE_NFS_CALL(NfsProc::Mkdir, encode_mkdir_args(dir, name, attributes), kSmallReplyLimit)
    co_return unwrap_nfs(decode_new_object_res(reply->results()));
}

awaitable<Result<NewObjectOk>> Mount::symlink(const FileHandle& dir, std::string_view name, std::string_view target,
                                              const Sattr3& attributes) {
    CORVANE_NFS_CALL(NfsProc::Symlink, encode_symlink_args(dir, name, target, attributes), kSmallReplyLimit)
    co_return unwrap_nfs(decode_new_object_res(reply->results()));
}

namespace {
// Drops the empty value of a success and keeps the error as it is.
Result<void> to_void(Decoded<std::monostate>&& d) {
    auto v = unwrap_nfs(std::move(d));
    if (!v) return std::unexpected(std::move(v.error()));
    return {};
}
}  // namespace

awaitable<Result<void>> Mount::remove(const FileHandle& dir, std::string_view name) {
    CORVANE_NFS_CALL(NfsProc::Remove, encode_diropargs(dir, name), kSmallReplyLimit)
    co_return to_void(decode_wcc_res(reply->results()));
}

awaitable<Result<void>> Mount::rmdir(const FileHandle& dir, std::string_view name) {
    CORVANE_NFS_CALL(NfsProc::Rmdir, encode_diropargs(dir, name), kSmallReplyLimit)
    co_return to_void(decode_wcc_res(reply->results()));
}

awaitable<Result<void>> Mount::rename(const FileHandle& from_dir, std::string_view from_name, const FileHandle& to_dir,
                                      std::string_view to_name) {
    CORVANE_NFS_CALL(NfsProc::Rename, encode_rename_args(from_dir, from_name, to_dir, to_name), kSmallReplyLimit)
    co_return to_void(decode_rename_res(reply->results()));
}

// `maxcount` also sets how long a reply may be: 32768 accepts up to 36864 bytes. A listing starts
// with cookie 0 and a zero verifier; each further page takes the cookie of the last entry and the
// verifier from the reply before.
awaitable<Result<ReaddirplusOk>> Mount::readdirplus(const FileHandle& dir, std::uint64_t cookie,
                                                    const CookieVerf& cookieverf, std::uint32_t dircount,
                                                    std::uint32_t maxcount) {
    CORVANE_NFS_CALL(NfsProc::Readdirplus, encode_readdirplus_args(dir, cookie, cookieverf, dircount, maxcount),
                     std::size_t{maxcount} + kReplySlack)
    co_return unwrap_nfs(decode_readdirplus_res(reply->results()));
}

awaitable<Result<FsinfoOk>> Mount::fsinfo(const FileHandle& root) {
    CORVANE_NFS_CALL(NfsProc::Fsinfo, encode_fh_args(root), kSmallReplyLimit)
    co_return unwrap_nfs(decode_fsinfo_res(reply->results()));
}

awaitable<Result<FsstatOk>> Mount::fsstat(const FileHandle& root) {
    CORVANE_NFS_CALL(NfsProc::Fsstat, encode_fh_args(root), kSmallReplyLimit)
    co_return unwrap_nfs(decode_fsstat_res(reply->results()));
}

// In NFS a count of 0 means everything from `offset` to the end of the file.
awaitable<Result<CommitOk>> Mount::commit(const FileHandle& file, std::uint64_t offset, std::uint32_t count) {
    CORVANE_NFS_CALL(NfsProc::Commit, encode_commit_args(file, offset, count), kSmallReplyLimit)
    co_return unwrap_nfs(decode_commit_res(reply->results()));
}

#undef CORVANE_NFS_CALL

namespace {
// Opens a new connection to the MOUNT port remembered from mounting, since the first one was
// closed after its single call.
awaitable<Result<std::monostate>> umnt_flow(Mount::State& s) {
    auto socket = co_await open_socket(s.at(s.mount_port), s.options.privileged_source_port, "MOUNT");
    if (!socket) co_return std::unexpected(socket.error());
    Conn mnt(std::move(*socket));
    // UMNT takes the same argument as MNT, the export path, so the encoder is shared. Its reply
    // has no results to decode.
    auto args = encode_mnt_args(s.options.export_path);
    auto reply =
        co_await call(mnt, kMountProgram, kMountVersion, kMountProcUmnt, s.options.credential, args, kSmallReplyLimit);
    close_hard(mnt.socket);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::monostate{};
}
}  // namespace

// Collect outstanding writes first, because their replies go with the connection. Afterwards
// operations report "not connected".
awaitable<void> Mount::unmount() {
    if (!state_) co_return;
    auto flow = umnt_flow(*state_);
    // The outcome is ignored on purpose: a server that is gone can delay the local close by the
    // bound, but cannot prevent it.
    co_await bounded<std::monostate>(*state_->clock, kUnmountBound, std::move(flow));
    if (state_->nfs) close_hard(state_->nfs->socket);
    state_->nfs.reset();
}

}  // namespace corvane::cache::origin::nfs
