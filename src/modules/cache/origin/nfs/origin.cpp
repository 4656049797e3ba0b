/*
 * Connects to an NFS v3 server and reads, lists and changes the tree under one exported directory.
 * nfs_origin_connect resolves the host, mounts the export, walks the subpath and settles the
 * transfer sizes; the NfsOrigin it gives is passed by reference to the other calls and finally
 * consumed by nfs_origin_close. The client_* and nfs_call_* coroutines wrap calls on the mount and
 * turn a failure into a CallError, while the nfs_origin_* ones add paging, loops and plain error
 * texts. A CallError with a status means the server answered and refused; one without means there
 * was no usable answer, and callers here act on that difference.
 */
#include "modules/cache/origin/nfs/origin.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "base/text.h"
#include "log.h"
#include "modules/cache/hub.h"
#include "rt/clock.h"

namespace corvane::cache::origin::nfs {
namespace {

constexpr std::string_view kLogTarget = "corvane_worker::cache::origin::nfs";

// Trims the ends only: "//a/b/" gives "a/b" and "/" gives an empty view. The result points into
// the argument's storage, which has to outlive it.
std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// A name must stand for one path component: a slash would make it a path, and a NUL would end it
// early wherever it is used as a C string. "." and ".." pass this test, so the caller has to drop
// them beforehand.
bool valid_entry_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// Only a refusal is put into the form, which needs one placeholder: "nfs origin getattr: {}" with
// NFS3ERR_STALE gives "nfs origin getattr: NFS3ERR_STALE". Other failures got their "nfs origin"
// prefix in call_error and would carry it twice. The form is checked at run time, so a malformed
// one throws instead of failing to compile.
std::string call_error_text(const CallError& error, std::string_view form) {
    if (!error.status) return error.text;
    return fmt::format(fmt::runtime(form), *error.status);
}

// The form's placeholders are filled in order, the object first and the status second.
std::string call_error_text(const CallError& error, std::string_view form, std::string_view object) {
    if (!error.status) return error.text;
    return fmt::format(fmt::runtime(form), object, *error.status);
}

// The handle is held apart from the mount's own root because a subpath moves it below the export.
// The sizes given here may be provisional: nfs_origin_connect replaces them once FSINFO has
// answered.
NfsOrigin::NfsOrigin(::corvane::cache::origin::nfs::Mount mount, FileHandle root, std::uint32_t read_size,
                     std::uint32_t write_size, manifest::NfsOrigin settings)
    : mount_(std::move(mount)),
      root_(std::move(root)),
      read_size_(read_size),
      write_size_(write_size),
      settings_(std::move(settings)) {}

namespace {

namespace wire = ::corvane::cache::origin::nfs;

// A refusal keeps the bare status text, without label or prefix, so that callers can compare it;
// the label is used only for failures that carry no status.
CallError call_error(const wire::Error& error, std::string_view label) {
    switch (error.kind) {
        case wire::Error::Kind::Status: return CallError{error.text, {}};
        case wire::Error::Kind::TimedOut:
            return CallError{std::nullopt, fmt::format("nfs origin {}: no answer after {}s", label, kCallBoundSecs)};
        case wire::Error::Kind::Transport: break;
    }
    return CallError{std::nullopt, fmt::format("nfs origin {}: {}", label, error.text)};
}

// The kind is the ftype3 number itself, so a directory is 2 and a symbolic link 5, and numbers
// outside the enum pass through unchanged.
ObjectAttributes attributes_of(const wire::Fattr3& attributes) {
    return ObjectAttributes{static_cast<std::uint32_t>(attributes.type), attributes.size};
}

// One READDIRPLUS reply before filtering. The dot entries have to stay at this stage because the
// last entry's cookie, whichever entry that is, says where the next page starts.
struct RawReaddir {
    // Every entry as sent, "." and ".." included; `name` left empty.
    std::vector<NfsDirEntry> entries;
    // Belongs to the cookies of this reply and goes back to the server along with them.
    CookieVerifier verifier{};
    bool eof = false;
};

struct ReadReply {
    std::string data;
    bool eof = false;
};

// The parameters are references and the coroutine suspends during the call, so the caller must
// keep the origin, the handle and the name alive until the await is over. The same holds for the
// reference parameters of the coroutines below.
boost::asio::awaitable<CallResult<LookupResult>> client_lookup(NfsOrigin& origin, const FileHandle& dir,
                                                               const std::string& name) {
    auto reply_op = origin.mount().lookup(dir, name);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "lookup"));
    LookupResult found{std::move(reply->object), std::nullopt};
    // Attributes are optional in a LOOKUP reply. Leaving them unset keeps "not told" apart from a
    // real size of 0.
    if (reply->attributes) found.attributes = attributes_of(*reply->attributes);
    co_return CallResult<LookupResult>{std::move(found)};
}

// Unlike LOOKUP, a successful GETATTR carries the attributes unconditionally, so there is no
// optional to unpack.
boost::asio::awaitable<CallResult<ObjectAttributes>> client_getattr(NfsOrigin& origin, const FileHandle& object) {
    auto reply_op = origin.mount().getattr(object);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "getattr"));
    co_return CallResult<ObjectAttributes>{attributes_of(*reply)};
}

// Hands on the target's bytes as sent, neither resolved nor converted to UTF-8.
boost::asio::awaitable<CallResult<std::string>> client_readlink(NfsOrigin& origin, const FileHandle& link) {
    auto reply_op = origin.mount().readlink(link);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "readlink"));
    co_return CallResult<std::string>{std::move(reply->target)};
}

// Fetches a single page. A cookie above 0 has to come with the verifier of the reply it was taken
// from, or the server may refuse it with NFS3ERR_BAD_COOKIE.
boost::asio::awaitable<CallResult<RawReaddir>> client_readdirplus(NfsOrigin& origin, const FileHandle& dir,
                                                                  std::uint64_t cookie, CookieVerifier verifier) {
    auto reply_op = origin.mount().readdirplus(dir, cookie, verifier, kReaddirDircount, kReaddirMaxcount);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "readdirplus"));
    RawReaddir page{{}, reply->cookieverf, reply->eof};
    page.entries.reserve(reply->entries.size());
    for (auto& entry : reply->entries) {
        NfsDirEntry e;
        // Only the raw name is set; nfs_origin_readdirplus_page derives the readable one after it
        // has checked these bytes.
        e.raw_name = std::move(entry.name);
        e.handle = std::move(entry.handle);
        e.cookie = entry.cookie;
        // A server may leave out an entry's attributes; size and kind then keep their initial
        // values.
        if (entry.attributes) {
            e.size = entry.attributes->size;
            e.kind = static_cast<std::uint32_t>(entry.attributes->type);
        }
        page.entries.push_back(std::move(e));
    }
    co_return CallResult<RawReaddir>{std::move(page)};
}

// Issues one READ, which may return fewer bytes than asked without the file having ended; eof is
// what tells the two apart.
boost::asio::awaitable<CallResult<ReadReply>> client_read(NfsOrigin& origin, const FileHandle& file,
                                                          std::uint64_t offset, std::uint32_t count) {
    auto reply_op = origin.mount().read(file, offset, count);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "read"));
    // This copies the payload from the reply's vector into a string. nfs_origin_read_range_into
    // receives straight into the caller's buffer instead.
    ReadReply out{std::string(reply->data.begin(), reply->data.end()), reply->eof};
    co_return CallResult<ReadReply>{std::move(out)};
}

// Owner, group and size stay unset and go out as "do not set". Without a mode the same happens to
// it, and the server picks one.
wire::Sattr3 mode_only(std::optional<std::uint32_t> mode) {
    wire::Sattr3 attributes;
    attributes.mode = mode;
    return attributes;
}

}  // namespace

// The name is taken by value and so lives in the coroutine frame across the suspension. Success
// does not promise a handle: the reply may omit it, and a caller that needs one must then look the
// name up.
boost::asio::awaitable<CallResult<std::optional<FileHandle>>> nfs_call_mkdir(NfsOrigin& origin, const FileHandle& dir,
                                                                             std::string name,
                                                                             std::optional<std::uint32_t> mode) {
    const wire::Sattr3 attributes = mode_only(mode);
    auto reply_op = origin.mount().mkdir(dir, name, attributes);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "mkdir"));
    co_return CallResult<std::optional<FileHandle>>{std::move(reply->object)};
}

boost::asio::awaitable<CallResult<std::optional<FileHandle>>> nfs_call_create(NfsOrigin& origin, const FileHandle& dir,
                                                                              std::string name,
                                                                              std::optional<std::uint32_t> mode) {
    const wire::Sattr3 attributes = mode_only(mode);
    // Unchecked lets the call succeed on a name that already exists, where Guarded would be
    // refused with NFS3ERR_EXIST. Success therefore does not prove that the file is new.
    auto reply_op = origin.mount().create(dir, name, wire::CreateMode::Unchecked, attributes);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "create"));
    co_return CallResult<std::optional<FileHandle>>{std::move(reply->object)};
}

// One WRITE of the whole span. The server may accept less than it was sent, so the caller has to
// compare the returned count with the size of its data and send the rest.
boost::asio::awaitable<CallResult<WriteReply>> nfs_call_write(NfsOrigin& origin, const FileHandle& file,
                                                              std::uint64_t offset,
                                                              std::span<const std::uint8_t> data) {
    auto reply_op = origin.mount().write(file, offset, std::as_bytes(data), wire::StableHow::FileSync);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "write"));
    // FileSync was asked for, but the reply says what was done. Only FileSync counts as stable
    // here; DataSync and Unstable both give false, which leaves a commit to the caller.
    co_return CallResult<WriteReply>{
        WriteReply{reply->count, reply->committed == wire::StableHow::FileSync, reply->verf}};
}

// First half of a split write: success means that the request was sent, not that the server took
// the data. The number returned is the xid that nfs_call_write_receive needs to find the matching
// reply.
boost::asio::awaitable<CallResult<std::uint32_t>> nfs_call_write_send(NfsOrigin& origin, const FileHandle& file,
                                                                      std::uint64_t offset,
                                                                      std::span<const std::uint8_t> data) {
    auto sent_op = origin.mount().send_write(file, offset, std::as_bytes(data), wire::StableHow::FileSync);
    auto sent = co_await std::move(sent_op);
    if (!sent) co_return std::unexpected(call_error(sent.error(), "write"));
    co_return CallResult<std::uint32_t>{*sent};
}

// Second half of the split write. It gives the same reply as nfs_call_write and uses the same
// "write" label, so errors read alike whichever way the data went.
boost::asio::awaitable<CallResult<WriteReply>> nfs_call_write_receive(NfsOrigin& origin, std::uint32_t xid) {
    auto reply_op = origin.mount().receive_write(xid);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "write"));
    co_return CallResult<WriteReply>{
        WriteReply{reply->count, reply->committed == wire::StableHow::FileSync, reply->verf}};
}

boost::asio::awaitable<CallResult<wire::WriteVerf>> nfs_call_commit(NfsOrigin& origin, const FileHandle& file) {
    // In NFS v3 a count of 0 means from the offset to the end of the file, so 0 and 0 commit the
    // whole file.
    auto reply_op = origin.mount().commit(file, 0, 0);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "commit"));
    // The caller compares this with the verifier of its earlier writes. A different value means
    // the server may have restarted and lost uncommitted data, which then has to be written again.
    co_return CallResult<wire::WriteVerf>{reply->verf};
}

// A missing name is reported as an error with its status, not as success; a caller that does not
// mind has to check for that itself.
boost::asio::awaitable<CallResult<void>> nfs_call_remove(NfsOrigin& origin, const FileHandle& dir, std::string name) {
    auto reply_op = origin.mount().remove(dir, name);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "remove"));
    co_return CallResult<void>{};
}

// The server removes only an empty directory; otherwise its NFS3ERR_NOTEMPTY arrives as the
// error's status.
boost::asio::awaitable<CallResult<void>> nfs_call_rmdir(NfsOrigin& origin, const FileHandle& dir, std::string name) {
    auto reply_op = origin.mount().rmdir(dir, name);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "rmdir"));
    co_return CallResult<void>{};
}

boost::asio::awaitable<CallResult<void>> nfs_call_symlink(NfsOrigin& origin, const FileHandle& dir, std::string name,
                                                          std::string target) {
    // With nothing set, mode and ownership of the link are left to the server.
    const wire::Sattr3 attributes;
    auto reply_op = origin.mount().symlink(dir, name, target, attributes);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "symlink"));
    co_return CallResult<void>{};
}

// Both directories must lie on the same server file system, or the server answers NFS3ERR_XDEV. An
// existing target name can be replaced by the call.
boost::asio::awaitable<CallResult<void>> nfs_call_rename(NfsOrigin& origin, const FileHandle& from_dir,
                                                         std::string from_name, const FileHandle& to_dir,
                                                         std::string to_name) {
    auto reply_op = origin.mount().rename(from_dir, from_name, to_dir, to_name);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "rename"));
    co_return CallResult<void>{};
}

// The figures are copied out as the server reported them, with no scaling or rounding.
boost::asio::awaitable<CallResult<wire::FsstatOk>> nfs_call_fsstat(NfsOrigin& origin, const FileHandle& object) {
    auto reply_op = origin.mount().fsstat(object);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error(reply.error(), "fsstat"));
    co_return CallResult<wire::FsstatOk>{*reply};
}

// One READ whose eof flag is dropped, so a short result does not tell whether the file ended.
// nfs_origin_read_range is the call that keeps asking until the range is full. The count is passed
// on as given, not cut to the origin's read size.
boost::asio::awaitable<CallResult<std::string>> nfs_call_read(NfsOrigin& origin, const FileHandle& file,
                                                              std::uint64_t offset, std::uint32_t count) {
    auto reply_op = client_read(origin, file, offset, count);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return CallResult<std::string>{std::move(reply->data)};
}

std::string nfs_origin_url(const manifest::NfsOrigin& settings) {
    const std::string_view exported = strip_slashes(settings.export_path);
    if (!settings.subpath) return fmt::format("nfs://{}/{}", settings.host, exported);
    return fmt::format("nfs://{}/{}/{}", settings.host, exported, strip_slashes(*settings.subpath));
}

std::string nfs_origin_url_owned(manifest::NfsOrigin settings) { return nfs_origin_url(settings); }

// Looks for either spelling of the two RPC answers that say the program or its version is not
// served. Without a match the result is empty, so it can be appended to a message unconditionally.
std::string_view nfs_v4_hint(std::string_view client_error) {
    for (std::string_view key : {"PROG_UNAVAIL", "ProgUnavail", "PROG_MISMATCH", "ProgMismatch"})
        if (client_error.find(key) != std::string_view::npos) return kNfsV4Hint;
    return {};
}

// A reported 0 is not usable as a request size: the read loop would ask for nothing and make no
// progress. Other values are capped, so the server can lower the size but not raise it past
// kMaxTransferSize.
std::uint32_t transfer_size_from_fsinfo(std::uint32_t reported) {
    if (reported == 0) return kFallbackTransferSize;
    return std::min(reported, kMaxTransferSize);
}

// Has three outcomes: a result, an empty optional for a name that does not exist, and an error
// text for everything else.
boost::asio::awaitable<std::expected<std::optional<LookupResult>, std::string>> nfs_origin_lookup(NfsOrigin& origin,
                                                                                                  const FileHandle& dir,
                                                                                                  std::string name) {
    using Result = std::expected<std::optional<LookupResult>, std::string>;
    auto found_op = client_lookup(origin, dir, name);
    auto found = co_await std::move(found_op);
    if (!found) {
        // Only this status counts as absence. A refusal such as NFS3ERR_ACCES or NFS3ERR_STALE
        // stays an error, so a path that cannot be read is not mistaken for one that is not there.
        if (found.error().status == "NFS3ERR_NOENT") co_return Result{std::nullopt};
        // The request used the name's exact bytes; the message gets a UTF-8 form, since a name may
        // hold bytes that are not valid text.
        co_return std::unexpected(call_error_text(found.error(), "nfs origin lookup {}: {}", text::utf8_lossy(name)));
    }
    co_return Result{std::move(*found)};
}

// Treats a name that exists but is not a directory like a missing one, so callers have a single
// case for "no such directory".
boost::asio::awaitable<std::expected<std::optional<LookupResult>, std::string>> nfs_origin_lookup_dir(
    NfsOrigin& origin, const FileHandle& dir, std::string name) {
    auto found_op = nfs_origin_lookup(origin, dir, std::move(name));
    auto found = co_await std::move(found_op);
    // The three tests peel off the error, the absence and the optional attributes in turn. When
    // the server sent no attributes the entry is kept, and a later call on the handle will show
    // whether it is a directory.
    if (found && *found && (*found)->attributes && (*found)->attributes->kind != kKindDirectory) found->reset();
    co_return found;
}

boost::asio::awaitable<std::expected<ObjectAttributes, std::string>> nfs_origin_getattr(NfsOrigin& origin,
                                                                                        const FileHandle& object) {
    auto attributes_op = client_getattr(origin, object);
    auto attributes = co_await std::move(attributes_op);
    if (!attributes) co_return std::unexpected(call_error_text(attributes.error(), "nfs origin getattr: {}"));
    co_return std::move(*attributes);
}

// The target is returned as the link holds it. It may be relative or point outside the export, and
// interpreting it is up to the caller.
boost::asio::awaitable<std::expected<std::string, std::string>> nfs_origin_readlink(NfsOrigin& origin,
                                                                                    const FileHandle& link) {
    auto target_op = client_readlink(origin, link);
    auto target = co_await std::move(target_op);
    if (!target) co_return std::unexpected(call_error_text(target.error(), "nfs origin readlink: {}"));
    co_return std::move(*target);
}

// Fetches one page and drops "." and "..". The page also reports the unfiltered count and the next
// cookie, because an empty entry list alone does not mean that the directory has ended.
boost::asio::awaitable<std::expected<ReaddirPage, std::string>> nfs_origin_readdirplus_page(NfsOrigin& origin,
                                                                                            const FileHandle& dir,
                                                                                            std::uint64_t cookie,
                                                                                            CookieVerifier verifier) {
    using Result = std::expected<ReaddirPage, std::string>;
    auto reply_op = client_readdirplus(origin, dir, cookie, verifier);
    auto reply = co_await std::move(reply_op);
    if (!reply) co_return std::unexpected(call_error_text(reply.error(), "nfs origin readdir: {}"));
    ReaddirPage page;
    page.verifier = reply->verifier;
    page.eof = reply->eof;
    page.reply_empty = reply->entries.empty();
    page.reply_count = reply->entries.size();
    // Taken from the unfiltered list: a page holding only "." with cookie 1 and ".." with cookie 2
    // yields no entries but still moves on to 2. An empty reply returns the cookie it was asked
    // with, which the full listing recognises as no progress.
    page.next_cookie = reply->entries.empty() ? cookie : reply->entries.back().cookie;
    for (auto& entry : reply->entries) {
        if (entry.raw_name == "." || entry.raw_name == "..") continue;
        // One bad name fails the whole page. Skipping it would give a listing that looks complete
        // but is not.
        if (!valid_entry_name(entry.raw_name)) co_return std::unexpected(std::string(kInvalidEntryName));
        // Both forms are kept: the raw bytes to address the entry on the server, this one to show.
        // Two different raw names can turn into the same readable one.
        entry.name = text::utf8_lossy(entry.raw_name);
        page.entries.push_back(std::move(entry));
    }
    co_return Result{std::move(page)};
}

// Pages through the directory until the server reports its end. The result is all entries or an
// error, never a partial list.
boost::asio::awaitable<std::expected<std::vector<NfsDirEntry>, std::string>> nfs_origin_readdirplus_all(
    NfsOrigin& origin, const FileHandle& dir) {
    using Result = std::expected<std::vector<NfsDirEntry>, std::string>;
    std::vector<NfsDirEntry> all;
    // Cookie 0 asks for the start of the directory.
    std::uint64_t cookie = 0;
    CookieVerifier verifier{};
    // Every cookie sent: a server may only ever move forward to new ones.
    std::unordered_set<std::uint64_t> sent;
    // "." and ".." are free once each; every other entry sent counts, kept
    // or not, so pages of only dots cannot run on either.
    std::size_t received = 0;
    while (true) {
        // Recorded before the request, so a reply that points back to its own cookie is caught
        // too. With next cookies 5, 9 and then 5 again, the third page is refused because 5 was
        // already sent.
        sent.insert(cookie);
        auto page_op = nfs_origin_readdirplus_page(origin, dir, cookie, verifier);
        auto page = co_await std::move(page_op);
        if (!page) co_return std::unexpected(std::move(page.error()));
        received += page->reply_count;
        // Tested before the page is appended, so the list never grows past the limit. If the limit
        // were 10, ten names plus the two dot entries would make 12 received and pass, and a 13th
        // entry would fail.
        if (all.size() + page->entries.size() > kReaddirMaxEntries || received > kReaddirMaxEntries + 2)
            co_return std::unexpected(std::string(kDirectoryTooLarge));
        for (auto& entry : page->entries) all.push_back(std::move(entry));
        // The end is tested before the progress check because a last page may be empty and so
        // repeat its cookie.
        if (page->eof) break;
        // "." and ".." count as progress: a page of only those moves the
        // cookie on. An empty page leaves it where it was.
        if (sent.contains(page->next_cookie)) co_return std::unexpected(std::string(kNoProgress));
        // Cookie and verifier move on together, as each cookie is valid only with the verifier of
        // its own reply.
        cookie = page->next_cookie;
        verifier = page->verifier;
    }
    co_return Result{std::move(all)};
}

// Looks for a "refs" directory, picks one entry and reads the revision from it. An empty optional
// covers a missing directory, no suitable entry, an entry that is gone or refused, and content
// that is not accepted; errors are kept for calls that failed otherwise.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> nfs_origin_read_ref_revision(
    NfsOrigin& origin, const FileHandle& repo_dir) {
    using Result = std::expected<std::optional<std::string>, std::string>;
    auto refs_op = nfs_origin_lookup_dir(origin, repo_dir, "refs");
    auto refs = co_await std::move(refs_op);
    if (!refs) co_return std::unexpected(std::move(refs.error()));
    if (!*refs) co_return Result{std::nullopt};
    const FileHandle refs_dir = (*refs)->handle;
    auto entries_op = nfs_origin_readdirplus_all(origin, refs_dir);
    auto entries = co_await std::move(entries_op);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::vector<std::string> names;
    // The raw bytes are used because the chosen name goes back to the server in a lookup and has
    // to match exactly.
    for (const auto& entry : *entries) names.push_back(entry.raw_name);
    auto chosen = hf_ref_choose(std::move(names));
    if (!chosen) co_return Result{std::nullopt};
    // The listing's handle is optional, while a successful lookup returns one. If the entry was
    // removed after the listing, this gives an empty optional and so no revision.
    auto ref_op = nfs_origin_lookup(origin, refs_dir, *chosen);
    auto ref = co_await std::move(ref_op);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    if (!*ref) co_return Result{std::nullopt};
    // A single READ with a fixed bound keeps a large file from being fetched whole; the content is
    // judged on what this one reply holds.
    auto content_op = client_read(origin, (*ref)->handle, 0, kRefReadMaxBytes);
    auto content = co_await std::move(content_op);
    if (!content) {
        // A ref the server refuses to hand over (its mode, its owner) is an
        // unreadable ref, so the repository has no revision; a server that
        // did not answer is a failure of the whole listing.
        if (content.error().status) co_return Result{std::nullopt};
        co_return std::unexpected(std::move(content.error().text));
    }
    co_return Result{hf_ref_revision_accept(content->data)};
}

// Fills the whole buffer or fails; after a failure the buffer may be partly written. An empty
// buffer succeeds without any call to the server.
boost::asio::awaitable<std::expected<void, std::string>> nfs_origin_read_range_into(NfsOrigin& origin,
                                                                                    const FileHandle& file,
                                                                                    std::uint64_t offset,
                                                                                    std::span<std::byte> into) {
    using Result = std::expected<void, std::string>;
    const std::uint64_t length = into.size();
    std::uint64_t got = 0;
    while (got < length) {
        // Each request is limited by the read size and by what is left: with a read size of 4 and
        // a length of 10 the requests are 4, 4 and 2 bytes. The minimum cannot exceed the 32-bit
        // read size, so the cast loses nothing.
        const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(origin.read_size(), length - got));
        auto piece = into.subspan(got, want);
        auto reply_op = origin.mount().read_into(file, offset + got, piece);
        auto reply = co_await std::move(reply_op);
        if (!reply)
            co_return std::unexpected(call_error_text(call_error(reply.error(), "read"), "nfs origin read: {}"));
        // The client refuses a reply holding more than was asked.
        if (reply->count == 0) co_return std::unexpected(std::string(kOriginFileEnded));
        // A short reply is normal. If 60 of 100 bytes arrive, the next request asks for 40 bytes
        // starting 60 further on.
        got += reply->count;
        // Reaching the end exactly with the last wanted byte is success; only an end before that
        // is an error. Testing it here saves a further request that could return nothing.
        if (reply->eof && got < length) co_return std::unexpected(std::string(kOriginFileEnded));
    }
    co_return Result{};
}

// Memory for the full length is taken before the first READ, so the length should come from a
// caller that knows it to be reasonable.
boost::asio::awaitable<std::expected<std::string, std::string>> nfs_origin_read_range(NfsOrigin& origin,
                                                                                      const FileHandle& file,
                                                                                      std::uint64_t offset,
                                                                                      std::uint64_t length) {
    using Result = std::expected<std::string, std::string>;
    // Every byte is written before the result is handed out, so it is not
    // zeroed first.
    std::string out;
    uninitialized_resize(out, length);
    // The view is taken after the resize, which may have moved the string's storage. The string
    // must not change size while the read is running.
    auto into = std::as_writable_bytes(std::span(out.data(), out.size()));
    auto read_op = nfs_origin_read_range_into(origin, file, offset, into);
    auto read = co_await std::move(read_op);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return Result{std::move(out)};
}

namespace {

// Splits on slashes and skips empty parts, so "/a//b/" gives "a" and "b", and a missing or
// slash-only subpath gives nothing to walk. The parts are copies and do not depend on the settings
// afterwards.
std::vector<std::string> subpath_components(const std::optional<std::string>& subpath) {
    std::vector<std::string> parts;
    if (!subpath) return parts;
    std::string_view rest = *subpath;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        // Without a further slash the position is npos, and the part is all that remains.
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty()) parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

// Gives the server's address as text. It needs options.clock to be set, since it is dereferenced
// for the lookup deadline.
boost::asio::awaitable<std::expected<std::string, std::string>> server_address(const manifest::NfsOrigin& settings,
                                                                               const ConnectOptions& options) {
    using Result = std::expected<std::string, std::string>;
    boost::system::error_code ec;
    // A host that is already an address skips name resolution. The overload with an error code is
    // needed because an ordinary host name fails to parse here and must not throw.
    const auto literal = boost::asio::ip::make_address(settings.host, ec);
    if (!ec) co_return Result{literal.to_string()};
    rt::Clock& clock = *options.clock;
    const auto deadline = rt::deadline_after(clock.now(), std::chrono::seconds(kMountBoundSecs));
    auto found_op = http::resolve_host(settings.host, deadline, clock, options.lookup);
    auto found = co_await std::move(found_op);
    if (!found)
        co_return std::unexpected(
            fmt::format("nfs origin: resolve host {}: {}", settings.host, found.error().message()));
    if (found->empty()) co_return std::unexpected(fmt::format("nfs origin: host {} has no address", settings.host));
    // The first IPv4 address wins wherever it stands in the answer: an IPv6 address followed by an
    // IPv4 one gives the latter. The first address of all is used only when none is IPv4.
    for (const auto& address : *found)
        if (address.is_v4()) co_return Result{address.to_string()};
    co_return Result{found->front().to_string()};
}

}  // namespace

// Runs in a fixed order: resolve, mount, walk the subpath, then ask for transfer sizes on the
// directory reached. A failure up to the walk fails the connection; one in the last step does not.
boost::asio::awaitable<std::expected<NfsOrigin, std::string>> nfs_origin_connect(manifest::NfsOrigin settings,
                                                                                 ConnectOptions options) {
    using Result = std::expected<NfsOrigin, std::string>;
    // Has to come before server_address and the mount options, which both take the clock from
    // here.
    if (options.clock == nullptr) options.clock = &rt::system_clock();
    // Built while the settings are still whole, as they are moved into the origin further down. It
    // is used only in messages.
    const std::string url = nfs_origin_url_owned(settings);
    auto server_op = server_address(settings, options);
    auto server = co_await std::move(server_op);
    if (!server) co_return std::unexpected(std::move(server.error()));

    wire::MountOptions mount_options;
    mount_options.server = *server;
    mount_options.export_path = settings.export_path;
    // Without a configured user or group the calls are made as 0. What that identity may do is
    // decided by the server's export rules.
    mount_options.credential.uid = settings.uid.value_or(0);
    mount_options.credential.gid = settings.gid.value_or(0);
    mount_options.portmap_port = options.portmapper_port;
    mount_options.mount_port = settings.mount_port;
    mount_options.nfs_port = settings.nfs_port;
    mount_options.clock = options.clock;

    std::optional<wire::Mount> mount;
    std::string failure;
    // Servers that insist on reserved ports get them first; a host where
    // they cannot be bound (no privilege, none free) or a server that turns
    // them away still gets one plain attempt.
    for (const bool privileged : {true, false}) {
        mount_options.privileged_source_port = privileged;
        auto connected_op = wire::Mount::connect(mount_options);
        auto connected = co_await std::move(connected_op);
        if (connected) {
            mount.emplace(std::move(*connected));
            break;
        }
        const wire::Error& error = connected.error();
        // A timeout means there was no answer to search for the NFS v4 hint, so only the other
        // branch appends it. If both attempts fail, the caller sees the text of the second.
        failure = error.timed_out()
                      ? fmt::format("nfs origin: {} did not answer after {}s", url, kMountBoundSecs)
                      : fmt::format("nfs origin: mount {} failed: {}{}", url, error.text, nfs_v4_hint(error.text));
        // The retry hides the first failure from the caller; the log keeps it.
        if (privileged)
            CRVN_WARN(kLogTarget,
                      "nfs origin mount from a reserved source port failed; retrying from an ephemeral port",
                      {"origin", url}, {"error", failure});
    }
    if (!mount) co_return std::unexpected(std::move(failure));

    // Copied out first, because the mount is moved from in the next statement and the order in
    // which arguments are evaluated is not fixed.
    FileHandle root = mount->root();
    // The fallback sizes stand until FSINFO answers; the lookups in between do not use them. From
    // here on the settings live in the origin.
    NfsOrigin origin(std::move(*mount), root, kFallbackTransferSize, kFallbackTransferSize, std::move(settings));
    // Each lookup starts from the current root, which then moves one level down: for "a/b" it goes
    // from the export to "a" and then to "a/b". With no components it stays at the export.
    for (const std::string& component : subpath_components(origin.settings_.subpath)) {
        auto found_op = nfs_origin_lookup_dir(origin, origin.root_, component);
        auto found = co_await std::move(found_op);
        std::optional<std::string> error;
        if (!found)
            error = std::move(found.error());
        else if (!*found)
            error = fmt::format("nfs origin: subpath component \"{}\" not found under {}", component, url);
        if (error) {
            // The export was mounted; leave no mount entry behind on the server.
            auto awaited_op = nfs_origin_close(std::move(origin));
            co_await std::move(awaited_op);
            co_return std::unexpected(std::move(*error));
        }
        // Replaced only after the lookup has finished, since that call holds a reference to the
        // old handle.
        origin.root_ = std::move((*found)->handle);
    }

    auto fsinfo_op = origin.mount_.fsinfo(origin.root_);
    auto fsinfo = co_await std::move(fsinfo_op);
    // A failed FSINFO is not an error: the mount works, and the fallback sizes stay in place.
    // Otherwise reading and writing each get their own limit.
    if (fsinfo) {
        origin.read_size_ = transfer_size_from_fsinfo(fsinfo->rtmax);
        origin.write_size_ = transfer_size_from_fsinfo(fsinfo->wtmax);
    }
    co_return Result{std::move(origin)};
}

// Takes the origin by value, so the mount lives in this coroutine's frame until the unmount is
// done and is destroyed afterwards.
boost::asio::awaitable<void> nfs_origin_close(NfsOrigin origin) { co_await origin.mount().unmount(); }

}  // namespace corvane::cache::origin::nfs
