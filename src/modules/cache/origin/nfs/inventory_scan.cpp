/*
 * Connects to an NFS export, lists the "hub" directory below its root and turns each acceptable
 * model folder into an inventory entry. The one connected NfsOrigin is passed by reference from
 * helper to helper, and the calls on it run one after another. A folder goes from checks on its
 * name to its revision, its snapshots, its private metadata where the id asks for it, and last to
 * the walk that sums its size. Results travel up as a Step, which keeps "leave this repository
 * out" apart from "stop the scan".
 */
#include "modules/cache/origin/nfs/inventory_scan.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "modules/cache/hub.h"
#include "modules/cache/origin/nfs/walks.h"
#include "modules/cache/private_metadata.h"

namespace corvane::cache::origin::nfs {
namespace {

using Entries = std::vector<OriginInventoryEntry>;
// A repository's outcome: an error ends the scan, none leaves it out.
template <class T>
using Step = std::expected<std::optional<T>, std::string>;

// Tested on the raw name before a folder costs any NFS call of its own.
constexpr std::string_view kFolderPrefix = "models--";

// The accepted metadata of a private repository, or none.
boost::asio::awaitable<Step<PrivateModelMetadata>> read_private_metadata(NfsOrigin& origin, const FileHandle& repo,
                                                                         const FileHandle& snapshots,
                                                                         const std::string& repo_id,
                                                                         const std::string& revision) {
    using Result = Step<PrivateModelMetadata>;
    auto listing_op = nfs_origin_readdirplus_all(origin, repo);
    auto listing = co_await std::move(listing_op);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    // The listing gives the kind, size and handle together, so the checks that follow need no
    // further call.
    auto file = std::find_if(listing->begin(), listing->end(),
                             [](const NfsDirEntry& e) { return e.raw_name == kPrivateMetadataName; });
    // A directory or link of that name, or an entry listed without a handle, counts as no
    // metadata.
    if (file == listing->end() || file->kind != kKindRegular || !file->handle) co_return Result{std::nullopt};
    // Bounded before a byte is read; read only up to the listed size.
    if (file->size > kPrivateMetadataMaxBytes) co_return Result{std::nullopt};
    auto text_op = nfs_origin_read_range(origin, *file->handle, 0, file->size);
    auto text = co_await std::move(text_op);
    if (!text) {
        // A file that shrank since it was listed is unacceptable data, not a
        // failing origin.
        if (text.error() == kOriginFileEnded) co_return Result{std::nullopt};
        co_return std::unexpected(std::move(text.error()));
    }
    // Parsed before the snapshot is walked, so unparsable text costs no more calls.
    auto metadata = parse_private_model_metadata(*text);
    if (!metadata) co_return Result{std::nullopt};
    auto snapshot_op = nfs_origin_lookup_dir(origin, snapshots, revision);
    auto snapshot = co_await std::move(snapshot_op);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (!*snapshot) co_return Result{std::nullopt};
    std::vector<OriginSnapshotFile> files;
    // The handles run from the outermost directory to the innermost: repository, snapshots,
    // revision.
    DirectoryStack stack{repo, snapshots, (*snapshot)->handle};
    // The walk's own result only tells success from failure; what it finds is collected in
    // `files`, which therefore has to outlive the await.
    auto walked_op = nfs_origin_walk_snapshot(origin, std::move(stack), "", 0, files);
    auto walked = co_await std::move(walked_op);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    if (!private_metadata_matches_files(*metadata, repo_id, revision, files)) co_return Result{std::nullopt};
    co_return Result{std::move(*metadata)};
}

// Turns one hub entry into inventory facts. The checks go from cheap to costly: what the listing
// already holds, then single lookups, then the walks. An empty result skips only this folder,
// while an error makes the caller give up the whole scan.
boost::asio::awaitable<Step<OriginInventoryEntry>> examine_repository(NfsOrigin& origin, const NfsDirEntry& entry) {
    using Result = Step<OriginInventoryEntry>;
    if (entry.kind != kKindDirectory || !entry.handle || !entry.raw_name.starts_with(kFolderPrefix) ||
        !text::is_valid_utf8(entry.raw_name))
        co_return Result{std::nullopt};
    auto repo_id = hf_repo_id_from_hub_dir(entry.raw_name);
    if (!repo_id) co_return Result{std::nullopt};
    const FileHandle repo = *entry.handle;

    auto revision_op = nfs_origin_read_ref_revision(origin, repo);
    auto revision = co_await std::move(revision_op);
    // Two layers: the outer one is a failed call, the inner one is empty when the ref gives no
    // revision. Mixing them up would let one incomplete folder end the scan.
    if (!revision) co_return std::unexpected(std::move(revision.error()));
    if (!*revision) co_return Result{std::nullopt};

    auto snapshots_op = nfs_origin_lookup_dir(origin, repo, "snapshots");
    auto snapshots = co_await std::move(snapshots_op);
    if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
    if (!*snapshots) co_return Result{std::nullopt};
    const FileHandle snapshots_dir = (*snapshots)->handle;
    auto revisions_op = nfs_origin_readdirplus_all(origin, snapshots_dir);
    auto revisions = co_await std::move(revisions_op);
    if (!revisions) co_return std::unexpected(std::move(revisions.error()));
    if (revisions->empty()) co_return Result{std::nullopt};

    // The size stays 0 until the walk below succeeds, and the metadata stays empty for a public
    // id.
    OriginInventoryEntry facts{*repo_id, **revision, 0, std::nullopt};
    if (repo_id->starts_with(kPrivateRepoPrefix)) {
        auto metadata_op = read_private_metadata(origin, repo, snapshots_dir, *repo_id, **revision);
        auto metadata = co_await std::move(metadata_op);
        if (!metadata) co_return std::unexpected(std::move(metadata.error()));
        // For a private id the metadata is required, so a repository without it is dropped, not
        // listed as public.
        if (!*metadata) co_return Result{std::nullopt};
        facts.private_metadata = std::move(**metadata);
    }

    // Left until last because it covers the whole repository folder; a folder rejected above is
    // never measured.
    auto size_op = nfs_origin_tree_size(origin, repo, 0);
    auto size = co_await std::move(size_op);
    if (!size) co_return std::unexpected(std::move(size.error()));
    facts.size_bytes = *size;
    co_return Result{std::move(facts)};
}

// Works on an open connection and does not close it, so each early return here still leads to the
// close in the caller.
boost::asio::awaitable<std::expected<Entries, std::string>> scan_connected(NfsOrigin& origin, std::size_t max) {
    auto hub_op = nfs_origin_lookup_dir(origin, origin.root_handle(), "hub");
    auto hub = co_await std::move(hub_op);
    if (!hub) co_return std::unexpected(std::move(hub.error()));
    if (!*hub) co_return Entries{};
    auto listing_op = nfs_origin_readdirplus_all(origin, (*hub)->handle);
    auto listing = co_await std::move(listing_op);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    // NFS promises no order for a listing, so the sort has to come before the limit. With max 2
    // and folders ending in c, a, b, the scan examines a and b first whatever order the server
    // chose.
    std::sort(listing->begin(), listing->end(),
              [](const NfsDirEntry& a, const NfsDirEntry& b) { return a.raw_name < b.raw_name; });
    Entries out;
    for (const auto& entry : *listing) {
        // Counts accepted repositories, so skipped folders do not use up the limit. A max of 0
        // gives an empty list.
        if (out.size() >= max) break;
        auto examined_op = examine_repository(origin, entry);
        auto examined = co_await std::move(examined_op);
        // Entries gathered so far are dropped: the caller gets an error or a list, not a partial
        // list.
        if (!examined) co_return std::unexpected(std::move(examined.error()));
        if (*examined) out.push_back(std::move(**examined));
    }
    co_return out;
}

}  // namespace

// The settings and options are taken by value because the coroutine's frame must own them while it
// is suspended.
boost::asio::awaitable<std::expected<Entries, std::string>> scan_shared_origin_inventory(manifest::NfsOrigin settings,
                                                                                         std::size_t max,
                                                                                         ConnectOptions options) {
    auto connected_op = nfs_origin_connect(std::move(settings), std::move(options));
    auto connected = co_await std::move(connected_op);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    NfsOrigin origin = std::move(*connected);
    auto scanned_op = scan_connected(origin, max);
    auto scanned = co_await std::move(scanned_op);
    // Runs before the scan's result is looked at, so a failed scan closes the connection too. The
    // origin is moved away here and must not be used afterwards.
    auto closed_op = nfs_origin_close(std::move(origin));
    co_await std::move(closed_op);
    co_return scanned;
}

}  // namespace corvane::cache::origin::nfs
