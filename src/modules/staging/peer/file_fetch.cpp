/*
 * Fetches one planned model file into the staging directory, trying its sources in order until one
 * delivers bytes that pass verification. The file's folder is opened first, and the transfers and
 * checks then name the file through that descriptor. A failed transfer or check is recorded and
 * the next source is tried, but a verification that was cancelled or not admitted ends the fetch
 * at once. The attempts share one destination, so a later source may build on what an earlier one
 * left, unless the bytes were proven wrong and removed. The bandwidth limiter, the connection gate
 * and any extra sources come from the stage operation, when the request has one.
 */
#include "modules/staging/peer/file_fetch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/dir_walk.h"
#include "fs/fd.h"
#include "http/url.h"
#include "log.h"
#include "modules/staging/chunked_download.h"
#include "modules/staging/chunked_plan.h"
#include "modules/staging/file_progress_sink.h"
#include "modules/staging/peer/file_hash.h"
#include "modules/staging/peer/origin_fetch.h"
#include "rt/blocking.h"

namespace corvane::staging {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using args_map::ModelSourceRef;

constexpr std::string_view kLogTarget = "corvane_worker::staging::file_fetch";

// A completed transfer and the download's SHA-256 when it computed one.
using Transfer = std::expected<std::optional<std::string>, StagingTransferError>;
using Verified = std::expected<void, StagingTransferError>;

// Whatever is neither origin nor peer counts as upstream, whereas transfer_from falls back to the
// origin. A new alternative in the source variant therefore needs its own case in both.
FetchSourceKind kind_of(const ModelSourceRef& source) {
    if (std::holds_alternative<args_map::OriginSource>(source)) return FetchSourceKind::Origin;
    if (std::holds_alternative<args_map::PeerSource>(source)) return FetchSourceKind::Peer;
    return FetchSourceKind::Upstream;
}

// The label stored with a recorded failure; progress uses the separate texts of progress_name.
// Upstream shares the final return, which also covers a value outside the enumerators.
std::string_view failure_label(FetchSourceKind kind) {
    switch (kind) {
        case FetchSourceKind::Origin: return "origin";
        case FetchSourceKind::Peer: return "peer";
        case FetchSourceKind::Upstream: break;
    }
    return "upstream";
}

// A peer may carry its own display name; without one it is reported under the general LAN peer
// name.
std::string progress_name(const ModelSourceRef& source) {
    if (std::holds_alternative<args_map::OriginSource>(source)) return std::string(kSharedSource);
    if (const auto* peer = std::get_if<args_map::PeerSource>(&source))
        return peer->source ? *peer->source : std::string(kLanPeerSource);
    return std::string(kUpstreamSource);
}

// What every attempt of one fetch shares.
struct FetchScope {
    // A reference, so the request must outlive the scope. It does, because fetch_model_file takes
    // the request by value and its coroutine frame keeps it until the fetch ends.
    const FileFetchRequest& request;
    // A path that goes through the opened folder's descriptor, so it is usable only while that
    // descriptor stays open.
    stdfs::path destination;

    const args_map::ModelSourcePlanFile& file() const { return request.file; }
    // Null without an operation, as is the gate: such a fetch hands the download no shared limiter
    // or gate.
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter() const {
        return request.operation ? request.operation->limiter : nullptr;
    }
    std::shared_ptr<ConnectionGate> gate() const { return request.operation ? request.operation->gate : nullptr; }
};

// The authorization is the complete header value, scheme included, and none is passed when absent.
// Peers are called with redirects off, upstream with redirects on.
FileDownload download_of(const FetchScope& scope, std::string url, std::optional<std::string> authorization,
                         std::shared_ptr<const FileProgressSink> sink, bool follow_redirects) {
    return FileDownload{.destination = scope.destination,
                        .url = std::move(url),
                        .authorization = std::move(authorization),
                        .planned_size = scope.file().size_bytes,
                        .client = scope.request.client,
                        .limiter = scope.limiter(),
                        .gate = scope.gate(),
                        .sink = std::move(sink),
                        .follow_redirects = follow_redirects};
}

// The sink is asked before the error is used, so a download that ended after a cancel is reported
// as cancelled whatever error it returned.
StagingTransferError download_failure(const ChunkedDownloadError& error, const FileProgressSink& sink) {
    if (sink.is_cancelled()) return StagingTransferError::cancelled();
    return StagingTransferError::source(error);
}

asio::awaitable<DownloadResult> download(FileDownload request) {
    auto download_op = download_chunked(std::move(request));
    co_return co_await std::move(download_op);
}

// --- sources -------------------------------------------------------------------

asio::awaitable<Transfer> from_origin(const FetchScope& scope, std::shared_ptr<const FileProgressSink> sink) {
    // Without a shared origin this source fails before touching the destination, and the caller
    // moves on to the next one.
    if (!scope.request.shared_origin) co_return std::unexpected(StagingTransferError::origin_unavailable());
    OriginFileFetch fetch{.origin = *scope.request.shared_origin,
                          .hf_repo = scope.request.hf_repo,
                          .revision = scope.request.revision,
                          .rel_path = scope.file().rel_path,
                          .size_bytes = scope.file().size_bytes,
                          .destination = scope.destination,
                          .sink = std::move(sink),
                          .limiter = scope.limiter(),
                          .operation = scope.request.operation};
    auto copy_op = fetch_from_origin(std::move(fetch));
    auto copied = co_await std::move(copy_op);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    // The copy reports no digest, so verify has to hash the file from disk.
    co_return std::optional<std::string>();
}

// Null means the grant cannot be renewed: the request has no grant table or no context, or the
// table has no entry for the grant written in the plan. That planned grant stays the lookup key
// even after a renewal.
std::shared_ptr<GrantRefreshTarget> renewal_target(const FetchScope& scope, const args_map::PeerSource& peer) {
    if (!scope.request.grants || !scope.request.context) return nullptr;
    const auto found = scope.request.grants->find(peer.grant);
    return found == scope.request.grants->end() ? nullptr : found->second;
}

// Without a renewal target there is one download with the planned grant. With one, the URL is
// checked first, and a rejected grant is then renewed once and the download repeated.
asio::awaitable<Transfer> from_peer(const FetchScope& scope, const args_map::PeerSource& peer,
                                    std::shared_ptr<const FileProgressSink> sink) {
    std::string url = peer_file_url(peer.base_url, scope.file().rel_path);
    const std::shared_ptr<GrantRefreshTarget> target = renewal_target(scope, peer);
    if (!target) {
        auto got_op = download(download_of(scope, url, fmt::format("Bearer {}", peer.grant), sink, false));
        auto got = co_await std::move(got_op);
        if (!got) co_return std::unexpected(download_failure(got.error(), *sink));
        co_return std::move(*got);
    }

    // A renewed grant is only ever sent in the clear to a peer on the LAN.
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return std::unexpected(StagingTransferError::invalid_source(std::string(kPeerUrlInvalid)));
    // The comparison ignores case, so "HTTP" passes and "https" is refused. This runs before the
    // grant is read, so a refused URL causes no request.
    if (!text::iequals_ascii(parsed->scheme(), "http"))
        co_return std::unexpected(StagingTransferError::invalid_source(std::string(kPeerNeedsPlainHttp)));

    // The target's current grant is sent rather than peer.grant, which served only to find the
    // target.
    std::string grant = read_grant(*target);
    // At most two downloads and one renewal: if grant A is rejected it is renewed to B, and if B
    // is rejected too, the loop ends in the grant error below.
    for (int round = 0; round < 2; ++round) {
        // A second round resumes from the record the first one kept.
        auto got_op = download(download_of(scope, url, fmt::format("Bearer {}", grant), sink, false));
        auto got = co_await std::move(got_op);
        if (got) co_return std::move(*got);
        if (sink->is_cancelled()) co_return std::unexpected(StagingTransferError::cancelled());
        // Only a rejected grant is worth a renewal. Any other failure ends this source at once,
        // and a cancel has already been sorted out above.
        if (got.error().kind() != ChunkedDownloadError::Kind::GrantRejected)
            co_return std::unexpected(StagingTransferError::source(got.error()));
        // Leaves before renewing, since no third round would use the new grant.
        if (round == 1) break;
        auto renewed_op = refresh_grant(target, grant, scope.request.context);
        auto renewed = co_await std::move(renewed_op);
        if (!renewed) co_return std::unexpected(StagingTransferError::grant(std::move(renewed.error())));
        grant = std::move(*renewed);
    }
    co_return std::unexpected(StagingTransferError::grant(std::string(kGrantRejected)));
}

asio::awaitable<Transfer> from_upstream(const FetchScope& scope, const args_map::UpstreamSource& upstream,
                                        std::shared_ptr<const FileProgressSink> sink) {
    std::optional<std::string> authorization;
    // Without a token the request goes out with no authorization at all.
    if (scope.request.hf_token) authorization = fmt::format("Bearer {}", *scope.request.hf_token);
    auto got_op = download(download_of(scope, upstream.url, std::move(authorization), sink, true));
    auto got = co_await std::move(got_op);
    if (got) co_return std::move(*got);
    if (got.error().kind() == ChunkedDownloadError::Kind::GrantRejected) {
        // The rendering names a grant, as for peers; the host tells a refused
        // hub token apart in the log.
        const auto location = http::parse_url(upstream.url);
        // Only the host is logged, not the full URL or the token, and it is empty when the URL
        // does not parse.
        CRVN_WARN(kLogTarget, kUpstreamUnauthorizedWarning, {"file", scope.file().rel_path},
                  {"host", location ? location->address.host : std::string()});
    }
    co_return std::unexpected(download_failure(got.error(), *sink));
}

// The source is held by reference across the transfer, so it must stay alive until this completes;
// the caller's source list lives in its coroutine frame. The origin is the fallback for what is
// neither peer nor upstream.
asio::awaitable<Transfer> transfer_from(const FetchScope& scope, const ModelSourceRef& source,
                                        std::shared_ptr<const FileProgressSink> sink) {
    if (const auto* peer = std::get_if<args_map::PeerSource>(&source)) {
        auto peer_op = from_peer(scope, *peer, std::move(sink));
        co_return co_await std::move(peer_op);
    }
    if (const auto* upstream = std::get_if<args_map::UpstreamSource>(&source)) {
        auto upstream_op = from_upstream(scope, *upstream, std::move(sink));
        co_return co_await std::move(upstream_op);
    }
    auto origin_op = from_origin(scope, std::move(sink));
    co_return co_await std::move(origin_op);
}

// --- verification ----------------------------------------------------------------

asio::awaitable<Verified> verify(const FetchScope& scope, const std::optional<std::string>& digest) {
    // The checks run from cheap to costly: length on disk, then the digest computed while
    // downloading, then a full read and hash. Only the last one asks the operation for admission.
    const auto& file = scope.file();
    if (scope.request.progress)
        scope.request.progress->mark_verifying(file.rel_path, file.size_bytes > kVerifyingNowAbove);
    // Owns a copy of the path because it runs on a blocking thread. lstat does not follow links,
    // so a link, a directory or a missing file counts as length 0.
    auto length_job = [path = scope.destination]() -> std::uint64_t {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        return static_cast<std::uint64_t>(st.st_size);
    };
    auto length_op = rt::spawn_blocking(std::move(length_job));
    auto length = co_await std::move(length_op);
    if (!length || *length != file.size_bytes)
        co_return std::unexpected(StagingTransferError::integrity("file size differs from the plan"));
    // The download's digest is SHA-256 and can only stand in when the plan uses the same
    // algorithm; otherwise the file is hashed below. Hex case does not matter: "AB12" equals
    // "ab12".
    if (file.integrity.algorithm == HashAlgorithm::Sha256 && digest) {
        if (text::iequals_ascii(*digest, file.integrity.digest)) co_return Verified{};
        co_return std::unexpected(StagingTransferError::integrity("sha256 mismatch"));
    }
    // The permit is moved into the hash job, so the operation counts the hashing as admitted work.
    // A refusal becomes an admission error, which makes fetch_model_file stop instead of trying
    // another source.
    std::optional<TransferPermit> permit;
    if (scope.request.operation) {
        auto entered = stage_operation_try_enter(scope.request.operation);
        if (!entered) co_return std::unexpected(StagingTransferError::admission(std::move(entered.error())));
        permit.emplace(std::move(*entered));
    }
    HashJob job{.path = scope.destination,
                .algorithm = file.integrity.algorithm,
                .expected_digest = file.integrity.digest,
                .size = file.size_bytes,
                .progress = scope.request.progress,
                .progress_path = file.rel_path,
                .operation = scope.request.operation,
                .permit = std::move(permit)};
    auto hash_op = hash_and_verify(std::move(job));
    co_return co_await std::move(hash_op);
}

// A file that failed its check must not be resumed by the next source.
asio::awaitable<void> discard(const FetchScope& scope, const FileProgressSink& sink) {
    auto remove_job = [path = scope.destination] { (void)reset_partial_file(path); };
    auto remove_op = rt::spawn_blocking(std::move(remove_job));
    (void)co_await std::move(remove_op);
    // The resumed count is cleared once the removal has been attempted, so progress does not go on
    // counting bytes of the discarded file.
    sink.set_resumed(0);
}

// The file's folder below the staging directory, walked by descriptor: a
// link or file planted at a component is replaced by a real directory, so
// the transfer's writes never leave the staging directory.
using OpenedParent = std::expected<std::shared_ptr<const fs::UniqueFd>, StagingTransferError>;

// Creates what is missing and returns the descriptor of the innermost folder. The parent is cut
// from the relative path as text: "a/b/c.bin" gives "a/b", and "c.bin" gives an empty parent.
asio::awaitable<OpenedParent> open_parent(const stdfs::path& staging_dir, const std::string& rel_path) {
    auto open_job = [root = staging_dir.string(), parent = stdfs::path(rel_path).parent_path().string()]()
        -> std::expected<std::shared_ptr<const fs::UniqueFd>, IoError> {
        auto base = fs::open_directory(root);
        // Only a missing directory is created. Any other open error, such as denied access, is
        // returned as it is.
        if (!base && base.error().code() == ENOENT) {
            // The caller's own directory, missing yet: made as given.
            std::error_code ec;
            stdfs::create_directories(root, ec);
            // Only the error code is tested. create_directories also returns false when the
            // directory already exists, for instance because a parallel fetch has just made it,
            // and that is no failure.
            if (ec) return std::unexpected(IoError::from_errno(ec.value()));
            base = fs::open_directory(root);
        }
        if (!base) return std::unexpected(base.error());
        // Walks from the opened base one component at a time, creating missing ones. The base
        // descriptor closes when the job returns, and only the innermost folder's is kept.
        auto opened = fs::open_directories_at(base->get(), parent, true, fs::NotADirectory::Replace);
        if (!opened) return std::unexpected(opened.error());
        return std::make_shared<const fs::UniqueFd>(std::move(*opened));
    };
    auto open_op = rt::spawn_blocking(std::move(open_job));
    auto opened = co_await std::move(open_op);
    // Two layers can fail: the outer one when the blocking job itself did not complete, the inner
    // one when the job reported an I/O error. Both come out as the same kind of error, with their
    // own text.
    if (!opened)
        co_return std::unexpected(
            StagingTransferError::io(fmt::format("create staging subdirectory: {}", opened.error().message)));
    if (!*opened)
        co_return std::unexpected(
            StagingTransferError::io(fmt::format("create staging subdirectory: {}", opened->error().text())));
    co_return std::move(**opened);
}

// Returns a copy made while the lock is held, so the caller can iterate and suspend without
// holding it. Without an operation, or when the lock is not obtained, there are no extra sources.
std::vector<ModelSourceRef> extra_sources_of(const FileFetchRequest& request) {
    if (!request.operation) return {};
    auto extra = request.operation->extra_sources->lock();
    if (!extra) return {};
    return **extra;
}

}  // namespace

std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url(base_url);
    // Room for the worst case, where each path byte becomes three characters, plus the joining
    // slash.
    url.reserve(url.size() + 1 + rel_path.size() * 3);
    url += '/';
    for (const char c : rel_path) {
        // char may be signed, and a byte above 0x7F would then be negative and give a wrong table
        // index. As unsigned, the two UTF-8 bytes of "é" become %C3%A9.
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        if (keep || c == '/') {
            url += c;
        } else {
            url += '%';
            url += kHex[byte >> 4];
            url += kHex[byte & 0x0F];
        }
    }
    return url;
}

// Places the extra sources after the planned ones that precede the first upstream: origin, peer,
// upstream with an extra peer2 gives origin, peer, peer2, upstream. Without an upstream they go at
// the end. Duplicates are kept and would be tried twice.
std::vector<ModelSourceRef> fetch_source_order(const std::vector<ModelSourceRef>& planned,
                                               const std::vector<ModelSourceRef>& extra) {
    std::vector<ModelSourceRef> out = planned;
    // Searches the copy, not the planned list, because the insert below needs an iterator into the
    // vector it changes.
    const auto first_upstream = std::find_if(out.begin(), out.end(), [](const ModelSourceRef& s) {
        return std::holds_alternative<args_map::UpstreamSource>(s);
    });
    out.insert(first_upstream, extra.begin(), extra.end());
    return out;
}

// Succeeds only after verification, returning the kind of source that delivered and the planned
// size. An empty source list ends in the all-sources-failed error with no failures in it.
asio::awaitable<std::expected<FileFetchResult, StagingTransferError>> fetch_model_file(FileFetchRequest request) {
    const auto& file = request.file;
    auto parent_op = open_parent(request.staging_dir, file.rel_path);
    auto parent = co_await std::move(parent_op);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    // Every step below names the file through its opened folder; the
    // descriptor outlives this fetch, also a dropped one.
    const std::shared_ptr<const fs::UniqueFd> parent_dir = std::move(*parent);
    // A destructor rather than a call at the end, so the folder is handed over on each exit path,
    // including when the coroutine is destroyed while suspended.
    struct Retire {
        std::shared_ptr<const fs::UniqueFd> dir;
        ~Retire() { fs::retire_directory(std::move(dir)); }
    } retire{parent_dir};
    // Only the last path component is appended, since the descriptor already stands for the
    // parent: "a/b/c.bin" contributes "c.bin".
    const FetchScope scope{request,
                           fs::path_in_directory(parent_dir->get(), stdfs::path(file.rel_path).filename().string())};

    // Taken once per file: a source added to the operation while this loop runs is not tried for
    // this file.
    const std::vector<ModelSourceRef> sources = fetch_source_order(file.sources, extra_sources_of(request));
    std::vector<SourceFailure> failures;
    for (const ModelSourceRef& source : sources) {
        const FetchSourceKind kind = kind_of(source);
        const std::string label(failure_label(kind));
        const std::string name = progress_name(source);
        if (request.progress) request.progress->start_attempt(file.rel_path, name);
        // A new sink for each attempt, tied to this source's name, so progress is credited to the
        // source that is being tried.
        auto sink = std::make_shared<const FileProgressSink>(request.progress, request.operation, file.rel_path, name,
                                                             file.size_bytes);
        auto transfer_op = transfer_from(scope, source, sink);
        Transfer transferred = co_await std::move(transfer_op);
        if (!transferred) {
            // The last field tells the stage of the failure: false for the transfer, true for the
            // check further down. What the transfer left on disk is not removed here.
            failures.push_back(SourceFailure{label, std::move(transferred.error()), false});
            continue;
        }
        auto verify_op = verify(scope, *transferred);
        Verified verified = co_await std::move(verify_op);
        if (verified) {
            if (request.progress) request.progress->mark_done(file.rel_path, name);
            // The planned size can be returned without another look at the file, because verify
            // has compared it with the length on disk.
            co_return FileFetchResult{kind, file.size_bytes};
        }
        // A cancelled stage says nothing about the bytes: they stay for the
        // next attempt, and no further source is asked. Only a file proven
        // wrong is removed; one that could not be read is kept, and the next
        // source starts from what it finds there: a file of the planned
        // length with no download record is checked again without a fetch,
        // anything else is resumed or fetched again by that source's rules.
        const auto outcome = verified.error().kind();
        if (outcome == StagingTransferError::Kind::Cancelled || outcome == StagingTransferError::Kind::Admission)
            co_return std::unexpected(std::move(verified.error()));
        if (outcome == StagingTransferError::Kind::Integrity) {
            auto discard_op = discard(scope, *sink);
            co_await std::move(discard_op);
        }
        failures.push_back(SourceFailure{label, std::move(verified.error()), true});
    }
    // One warning per file with just the number of failures; the individual errors travel in the
    // returned error, in the order the sources were tried.
    CRVN_WARN(kLogTarget, kAllSourcesFailedWarning, {"file", file.rel_path},
              {"failures", static_cast<std::uint64_t>(failures.size())});
    co_return std::unexpected(StagingTransferError::all_sources_failed(file.rel_path, std::move(failures)));
}

}  // namespace corvane::staging
