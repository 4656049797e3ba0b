/*
 * Brings one raw-weights folder into the primary hub as a private repository: it is hashed, staged
 * under a temporary name and renamed into place. import_private_model takes the repository lock,
 * proves the content, checks what the destination already holds and hands the rest to
 * import_private_files, which stages by mode, writes the verification marker and publishes. A
 * failure there goes through roll_back, which for a move tries to put the folder back. A move also
 * keeps a mark file beside its staging from before the rename until the folder is published or
 * restored. recover_moved_private_models reads the marks left by interrupted moves and restores,
 * publishes or keeps each folder.
 */
#include "modules/model_import/private_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "fs/dir_walk.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "fs/open_no_links.h"
#include "json/parse.h"
#include "json/write.h"
#include "log.h"
#include "modules/cache/copy_io.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/hub.h"
#include "modules/cache/import_copy.h"
#include "modules/cache/in_use.h"
#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "modules/cache/private_metadata.h"
#include "modules/cache/publish.h"
#include "modules/manifest.h"
#include "modules/model_import/import_source.h"
#include "modules/model_import/source_walk.h"
#include "modules/weights/marker.h"
#include "modules/weights/verify.h"
#include "rt/blocking.h"

namespace corvane::model_import {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::model_import";
constexpr std::string_view kCopyingPrivatePhase = "copying private model files";
constexpr std::string_view kLinkingPrivatePhase = "linking private model files";
constexpr std::string_view kMovingPrivatePhase = "moving private model folder";
constexpr std::string_view kMaterialisingPhase = "materialising private model files";
// Bounds what is read from a mark file, which normally holds just three short strings.
constexpr std::size_t kMarkMaxBytes = 65536;

using Outcome = std::expected<ImportRunResult, ModelImportError>;

// The text is more than display: roll_back joins further text to it and import_private_files
// recognises one refusal by its prefix, so messages must pass through unchanged.
ModelImportError failure(std::string text) { return ModelImportError::invalid(std::move(text)); }

// Polled from job threads while the flag may be set elsewhere, hence the atomic load.
bool cancel_requested(const ImportOperation& operation) {
    return operation.cancel_requested.load(std::memory_order_acquire);
}

// Only ENOENT counts as absent. A path that cannot be inspected for another reason, such as
// missing permission, counts as present, so doubt never leads to treating a place as free. lstat
// makes a dangling link count as present too.
bool entry_absent(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Upper-case digits are refused, so one hash has one spelling. Recovery relies on this before it
// uses a revision from a mark as part of a path.
bool is_lower_hex64(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An unknown number is written as null, so the key stays in the JSON.
bj::value optional_number(const std::optional<std::uint64_t>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

// A directory opened without following any link on its path.
std::expected<fs::UniqueFd, IoError> open_real_dir(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
    // The identity from lstat is handed to the open, so a folder swapped between the two calls is
    // noticed. That case is reported as ELOOP, which restore_moved_folder treats like a parent
    // that is no real directory.
    auto fd = open_source_dir_blocking(path, {st.st_dev, st.st_ino});
    if (!fd) return std::unexpected(fd.error().changed ? IoError::from_errno(ELOOP) : fd.error().error);
    return std::move(*fd);
}

// Examples: "/a/b/" gives "/a" and "b", "/a" gives "/" and "a", and a bare "a" gives "." and "a".
// For "/" the name is empty.
std::pair<std::string, std::string> split_parent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return {".", trimmed};
    return {slash == 0 ? std::string("/") : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

// Puts the staged snapshot back at the source path when that path is free
// and its parent is a real directory. False when the path is taken, or its
// parent is gone or no real directory (a link put in its place): the folder
// has nowhere to go back to, so it is published instead.
std::expected<bool, IoError> restore_moved_folder(const stdfs::path& staged_snapshot, const std::string& source) {
    // A cheap early answer only. The path can still be taken before the rename, which is why the
    // rename itself refuses to replace and its EEXIST leads to the same false.
    if (!entry_absent(source)) return false;
    auto [parent_path, name] = split_parent(source);
    auto parent = open_real_dir(parent_path);
    if (!parent) {
        const int code = parent.error().code();
        // These codes mean that there is nowhere to go back to. Others, such as a permission
        // error, are returned as errors, because the parent may well still be there.
        if (code == ENOENT || code == ENOTDIR || code == ELOOP) return false;
        return std::unexpected(parent.error());
    }
    auto from = open_real_dir(staged_snapshot.parent_path().string());
    if (!from) return std::unexpected(from.error());
    if (auto moved = rename_noreplace_blocking(from->get(), staged_snapshot.filename().string(), parent->get(), name);
        !moved) {
        if (moved.error().code() == EEXIST) return false;
        return std::unexpected(moved.error());
    }
    (void)fs::sync_directory(parent_path);
    // A failed sync is ignored: the folder is already back, and returning an error would make
    // callers treat it as still staged.
    return true;
}

std::expected<void, IoError> remove_path_tree(const stdfs::path& path) {
    // The parent is opened first and the tree removed by name relative to that descriptor, so a
    // link put on the path cannot redirect the removal. A missing parent is an error, not an empty
    // success.
    auto parent = open_real_dir(path.parent_path().string());
    if (!parent) return std::unexpected(parent.error());
    return remove_tree_at_blocking(parent->get(), path.filename().string());
}

// Resets a staging folder and its identity file, whatever its mark says:
// only callers that have dealt with the mark use it.
void reset_staging_quietly(const stdfs::path& staging) { (void)cache::reset_import_staging(staging); }

// Everything the blocking steps need, held by value or shared pointer so that it stays alive on
// another thread. import_private_model fills it by position, so the order of the fields matters.
struct PrivateFilesJob {
    std::shared_ptr<const PrivateContentProof> proof;
    ImportMode mode = ImportMode::Copy;
    std::string hf_repo;
    std::string revision;
    std::string node_id;
    std::string source_folder;
    // Device and inode of the source folder, taken before it was hashed. A move uses them to
    // confirm that the folder at that path is still the same one.
    SourceIdentity source_identity;
    stdfs::path staging;
    stdfs::path repo_folder;
    std::shared_ptr<ImportOperation> operation;
    std::shared_ptr<ActivityReporter> reporter;
    CheckpointHook checkpoint;
};

// Places every entry in the staged snapshot by copy or hard link. A source
// whose reading on its descriptor differs from the one taken after its hash
// is refused: what is placed is what was proved.
std::expected<void, ModelImportError> materialise_private_files(const PrivateFilesJob& job, const stdfs::path& snapshot,
                                                                cache::DiskReservation* reservation) {
    // `reservation` must be set for a copy and is null for a link. The first failing entry ends
    // the loop and leaves the files placed so far; the caller decides what becomes of them.
    const auto& proof = *job.proof;
    const ImportOperation& operation = *job.operation;
    const std::uint64_t total = proof.manifest.total_size;
    if (auto safe = cache::ensure_safe_import_dir(snapshot); !safe) return std::unexpected(failure(safe.error().text));
    const std::string_view phase = job.mode == ImportMode::Copy ? kCopyingPrivatePhase : kLinkingPrivatePhase;
    // Returning false makes the copy stop, which comes back below as the Cancelled kind. A call
    // with zero bytes only polls for cancellation and reports nothing.
    const cache::ImportProgress progress = [&](std::uint64_t bytes) {
        if (bytes > 0) job.reporter->add_bytes(phase, bytes, total);
        return !cancel_requested(operation);
    };
    for (const auto& entry : proof.entries) {
        // Adds no bytes, so the phase is announced for each entry without advancing the counter.
        job.reporter->add_bytes(kMaterialisingPhase, 0, total);
        if (cancel_requested(operation)) return std::unexpected(ModelImportError::cancelled());
        auto dir = cache::ensure_safe_import_path(snapshot, entry.relative_path);
        if (!dir) return std::unexpected(failure(dir.error().text));
        const auto destination = snapshot / entry.relative_path;
        // The bytes are read from data_path but land under relative_path, and the two need not
        // correspond. Passing the recorded device and inode catches a file that was replaced since
        // it was hashed.
        auto source = open_source_file_blocking(entry.data_path, {entry.device, entry.inode});
        if (!source) {
            if (source.error().changed)
                return std::unexpected(
                    ModelImportError::source_changed(changed_since_hashed_text(entry.relative_path)));
            return std::unexpected(failure(fmt::format("open import source {}: {}", text::utf8_lossy(entry.data_path),
                                                       source.error().error.text())));
        }
        // Reads through the open descriptor, so it judges the very file that is copied or linked,
        // even if its path now names another one. A failed reading counts as a change.
        const auto unchanged = [&]() -> std::expected<void, ModelImportError> {
            auto now = source_reading_of_fd_blocking(source->get());
            if (now && job.mode == ImportMode::Link) {
                // Every hard link made or removed (this link, another entry
                // of the same file, the reset of an earlier link staging)
                // moves the file's status-change time; only that reading is
                // left out here.
                now->ctime_sec = entry.reading.ctime_sec;
                now->ctime_nsec = entry.reading.ctime_nsec;
            }
            if (!now || !(*now == entry.reading))
                return std::unexpected(
                    ModelImportError::source_changed(changed_since_hashed_text(entry.relative_path)));
            return {};
        };
        // Before anything is placed, this rejects a file that changed since it was hashed. A copy
        // repeats the check afterwards, because the file could be written to while it was being
        // read.
        if (auto same = unchanged(); !same) return same;
        if (job.mode == ImportMode::Copy) {
            if (!reservation) return std::unexpected(failure("copy has no disk reservation"));
            // An empty file has no bytes to copy or resume, so creating the destination completes
            // it.
            if (entry.size == 0) {
                auto created = cache::open_copy_destination_blocking(destination, true);
                if (!created)
                    return std::unexpected(failure(
                        fmt::format("open copy destination {}: {}", destination.string(), created.error().text())));
            } else {
                // Continues from a partial file of an earlier attempt, which stage_private_files
                // has already counted as staged.
                auto copied = cache::copy_file_resumable(source->get(), entry.data_path, destination, entry.size,
                                                         progress, std::nullopt, false, *reservation);
                if (!copied) {
                    if (copied.error().kind == cache::ImportCopyError::Kind::Cancelled)
                        return std::unexpected(ModelImportError::cancelled());
                    return std::unexpected(failure(copied.error().text));
                }
            }
            if (auto same = unchanged(); !same) return same;
        } else {
            // A hard link cannot be created over an existing name, so what an earlier attempt left
            // there has to go first.
            if (auto removed = cache::remove_stale_import_entry(destination); !removed)
                return std::unexpected(failure(removed.error().text));
            // Both ends are held by descriptor: the link is made from the file just checked, not
            // from whatever its path names now, and into a directory opened without following a
            // link.
            fs::UniqueFd dir_fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            std::expected<void, IoError> made =
                dir_fd.valid() ? fs::link_opened_file_blocking(source->get(), dir_fd.get(), destination.filename().string())
                               : std::expected<void, IoError>(std::unexpected(IoError::last_os_error()));
            // A link that cannot be made, for example across file systems, fails the import. It
            // does not turn into a copy, which would need disk space that was not reserved.
            if (!made)
                return std::unexpected(failure(fmt::format("hardlink {} without fallback: {}",
                                                           text::utf8_lossy(entry.data_path), made.error().text())));
            // Linking moves no data, so the whole size is reported in one step to let the counter
            // still reach the total.
            job.reporter->add_bytes(kLinkingPrivatePhase, entry.size, total);
        }
        checkpoint(job.checkpoint, "private-file-placed");
    }
    return {};
}

// A link's text read through descriptors from the moved folder, each folder
// on the way opened without following links.
std::optional<std::string> moved_link_text(const stdfs::path& snapshot, const std::string& relative) {
    fs::UniqueFd dir(::open(snapshot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string_view rest = relative;
    // For "a/b/c" this opens "a", then "b" inside it, and leaves "c" for readlinkat. The openat
    // runs before reset closes the previous descriptor, and a folder that cannot be opened ends
    // the loop.
    for (auto slash = rest.find('/'); dir.valid() && slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        dir.reset(fs::openat_retrying(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir.valid()) return std::nullopt;
    std::array<char, 4096> text{};
    const ssize_t n = ::readlinkat(dir.get(), std::string(rest).c_str(), text.data(), text.size());
    // readlinkat does not report truncation, so a result that fills the buffer is refused. The
    // longest text accepted is 4095 bytes.
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
    return std::string(text.data(), static_cast<std::size_t>(n));
}

// Every regular entry of a moved folder must still be the file that was
// hashed, and every link must still say what it said then; the rename
// itself changes none of them.
std::expected<void, ModelImportError> check_moved_entries(const PrivateContentProof& proof,
                                                          const stdfs::path& snapshot) {
    // Runs when the folder already lies in the staging, so an error here means that the caller has
    // to put it back.
    for (const auto& entry : proof.entries) {
        if (entry.is_link) {
            if (moved_link_text(snapshot, entry.relative_path) != entry.link_text)
                return std::unexpected(
                    ModelImportError::source_changed(changed_since_hashed_text(entry.relative_path)));
            continue;
        }
        // Unlike the check for links, this compares the complete reading, status-change time
        // included, because renaming the parent folder leaves the files inside untouched.
        auto now = source_reading_of_path_blocking((snapshot / entry.relative_path).string());
        if (!now || !(*now == entry.reading))
            return std::unexpected(ModelImportError::source_changed(changed_since_hashed_text(entry.relative_path)));
    }
    return {};
}

std::expected<void, ModelImportError> write_moved_mark(const PrivateFilesJob& job) {
    // What recovery needs: where the folder goes back to, and the two values from which the
    // staging path is computed again. The mark lies beside the staging and not in it, so removing
    // the staging does not take it along.
    bj::object mark{{"source", job.source_folder}, {"repo", job.hf_repo}, {"revision", job.revision}};
    fs::AtomicWriteOptions options;
    options.mode = 0644;
    if (auto written = fs::atomic_write(moved_mark_path(job.staging), json::to_compact(mark), options); !written)
        return std::unexpected(failure(fmt::format("write moved model folder mark: {}", written.error().text())));
    return {};
}

void remove_moved_mark(const stdfs::path& staging) {
    // Call this only once the moved folder has left the staging or been published, since the mark
    // is what tells a later run that the staging holds someone's files. Errors are ignored; a mark
    // that survives is dealt with by the next recovery.
    const auto mark = moved_mark_path(staging);
    ::unlink(mark.c_str());
    (void)fs::sync_parent_dir(mark);
}

// The steps up to the publish; an error here is undone by the caller.
std::expected<void, ModelImportError> stage_private_files(const PrivateFilesJob& job, const stdfs::path& snapshot) {
    // Each mode has its own block, and copy and link return from theirs, so everything after the
    // two blocks is the move.
    const auto& proof = *job.proof;
    const std::uint64_t total = proof.manifest.total_size;
    if (job.mode == ImportMode::Copy) {
        job.reporter->emit_phase(kCopyingPrivatePhase);
        // Only a copy passes its revision, because partial files of the same content are worth
        // resuming. The other two modes pass none.
        if (auto prepared = import_staging_prepare(job.staging, job.revision); !prepared)
            return std::unexpected(failure(prepared.error()));
        if (auto written = write_private_repository_metadata(job.staging, proof); !written)
            return std::unexpected(failure(written.error()));
        checkpoint(job.checkpoint, "staging-prepared");
        // Counts what an earlier attempt left, at most entry.size per file. With files of 60 and
        // 40 bytes and 25 bytes of the first present, 25 are staged, 75 are reserved and progress
        // starts at 25 of 100. Missing entries and anything other than regular files count as
        // nothing.
        std::uint64_t staged = 0;
        for (const auto& entry : proof.entries) {
            struct stat st {};
            const auto partial = snapshot / entry.relative_path;
            if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const auto have = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), entry.size);
            // Tested before the addition, because the unsigned sum would wrap without a sign.
            if (staged > UINT64_MAX - have) return std::unexpected(failure("private copy progress overflow"));
            staged += have;
        }
        // The comparison keeps the unsigned subtraction from wrapping if `staged` should exceed
        // the total.
        auto reservation = cache::disk_reservation_reserve(job.staging, total > staged ? total - staged : 0);
        if (!reservation) return std::unexpected(failure(reservation.error().text));
        if (staged > 0) job.reporter->add_bytes(kCopyingPrivatePhase, staged, total);
        return materialise_private_files(job, snapshot, &*reservation);
    }
    if (job.mode == ImportMode::Link) {
        job.reporter->emit_phase(kLinkingPrivatePhase);
        if (auto prepared = import_staging_prepare(job.staging, std::nullopt); !prepared)
            return std::unexpected(failure(prepared.error()));
        // Linked files take no new data blocks, so nothing is reserved for them, but a refused
        // reservation still stops the import.
        auto reservation = cache::disk_reservation_reserve(job.staging, 0);
        if (!reservation) return std::unexpected(failure(reservation.error().text));
        if (auto written = write_private_repository_metadata(job.staging, proof); !written)
            return std::unexpected(failure(written.error()));
        checkpoint(job.checkpoint, "staging-prepared");
        return materialise_private_files(job, snapshot, nullptr);
    }
    job.reporter->emit_phase(kMovingPrivatePhase);
    // An absolute link inside the folder would go on naming the old location after the move.
    // Refused before the staging is prepared.
    if (proof.has_absolute_symlink)
        return std::unexpected(
            failure("raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy"));
    if (auto prepared = import_staging_prepare(job.staging, std::nullopt); !prepared)
        return std::unexpected(failure(prepared.error()));
    auto reservation = cache::disk_reservation_reserve(job.staging, 0);
    if (!reservation) return std::unexpected(failure(reservation.error().text));
    if (auto written = write_private_repository_metadata(job.staging, proof); !written)
        return std::unexpected(failure(written.error()));
    checkpoint(job.checkpoint, "staging-prepared");
    job.reporter->add_bytes(kMovingPrivatePhase, 0, total);
    // The last point at which a move can be cancelled. After the rename the publish runs with
    // observe_cancel off, so the folder is not left half way.
    if (cancel_requested(*job.operation)) return std::unexpected(ModelImportError::cancelled());
    // Opens the parent and confirms that the entry in it is still the hashed folder, so that the
    // rename works from a descriptor and a name instead of the full path.
    auto source = open_source_parent_blocking(job.source_folder, job.source_identity);
    if (!source) {
        if (source.error().changed) return std::unexpected(failure(source_changed_text(job.source_folder)));
        return std::unexpected(failure(fmt::format("move private model folder: {}", source.error().error.text())));
    }
    auto snapshots = open_real_dir(snapshot.parent_path().string());
    if (!snapshots)
        return std::unexpected(failure(fmt::format("move private model folder: {}", snapshots.error().text())));
    // Recorded before the rename, so neither a crash nor a failed restore
    // can leave the only copy of the folder in a staging that a later
    // import would reset.
    if (auto marked = write_moved_mark(job); !marked) return marked;
    checkpoint(job.checkpoint, "moved-mark-written");
    // Fails rather than replacing an existing snapshot, and also when the source is on another
    // file system; neither case falls back to copying.
    if (auto moved = rename_noreplace_blocking(source->parent.get(), source->name, snapshots->get(),
                                               snapshot.filename().string());
        !moved)
        return std::unexpected(failure(fmt::format("move private model folder: {}", moved.error().text())));
    checkpoint(job.checkpoint, "private-moved");
    // Catches files changed between the hash and the rename. The error sends the caller into
    // roll_back, which returns the folder to its old path.
    if (auto same = check_moved_entries(proof, snapshot); !same) return same;
    job.reporter->add_bytes(kMovingPrivatePhase, total, total);
    return {};
}

// Undoes what stage_private_files and a failed publish left, as far as it
// can; returns the error to report.
ModelImportError roll_back(const PrivateFilesJob& job, const stdfs::path& snapshot, ModelImportError error) {
    // Comes first because in a move the snapshot is the user's own folder, and the marker must not
    // travel back with it.
    weights::verification_marker_remove(snapshot);
    // A copy or link never touched the source, so its staging may stay for the next attempt.
    if (job.mode != ImportMode::Move) return error;
    // The joined error is of the invalid kind whatever the first one was, so a cancelled move that
    // also fails to restore no longer reports itself as cancelled.
    const auto combine = [&](std::string_view more) {
        return ModelImportError::invalid(fmt::format("{}; {}", error.text(), more));
    };
    bool snapshot_gone = entry_absent(snapshot);
    if (!snapshot_gone) {
        auto restored = restore_moved_folder(snapshot, job.source_folder);
        if (!restored)
            return combine(fmt::format("restore private source after failed publication: {}", restored.error().text()));
        // Like the failure above, this returns with the mark still in place, so recovery finds the
        // folder later.
        if (!*restored) return combine(fmt::format("the moved files are kept in {}", snapshot.string()));
        checkpoint(job.checkpoint, "private-restored");
        snapshot_gone = true;
    }
    // With the folder back at its source, the staging holds only files written by the import. The
    // mark goes last: if the removal fails, it still points at what is left.
    if (!entry_absent(job.staging)) {
        if (auto removed = remove_path_tree(job.staging); !removed)
            return combine(fmt::format("remove failed private import staging: {}", removed.error().text()));
    }
    remove_moved_mark(job.staging);
    return error;
}

// Blocking: stages, proves and publishes the private repository.
std::expected<void, ModelImportError> import_private_files(const PrivateFilesJob& job) {
    // stage_private_files, roll_back and the marker all work on this one path, named after the
    // root hash of the content.
    const stdfs::path snapshot = job.staging / "snapshots" / job.revision;
    auto staged = stage_private_files(job, snapshot);
    if (!staged) {
        // A staging refused for its mark holds another attempt's moved
        // folder: it stays exactly as it is.
        if (staged.error().text().starts_with(kMovedFolderKeptPrefix)) return std::unexpected(staged.error());
        return std::unexpected(roll_back(job, snapshot, std::move(staged.error())));
    }
    // Written while still in the staging, so the repository appears under its final name with the
    // marker already inside.
    if (auto marked = weights::write_verification_marker(snapshot, job.proof->manifest, job.node_id); !marked)
        return std::unexpected(roll_back(job, snapshot, failure(marked.error().display())));
    checkpoint(job.checkpoint, "private-marker-written");
    // Cancellation is observed for copy and link only; for a move the source path is already empty
    // by now.
    auto published = publish_staged_repository(job.staging, job.repo_folder, job.hf_repo, job.revision, job.node_id,
                                               job.mode != ImportMode::Move, *job.operation, job.checkpoint);
    if (!published) return std::unexpected(roll_back(job, snapshot, std::move(published.error())));
    // Only after a successful publish. A stop between the two leaves a mark without a staging,
    // which recovery simply removes.
    if (job.mode == ImportMode::Move) {
        remove_moved_mark(job.staging);
        checkpoint(job.checkpoint, "moved-mark-removed");
    }
    if (job.mode == ImportMode::Copy) {
        // Only now: a failed publish leaves a staging that the next copy of
        // the same content resumes.
        if (auto identity = cache::staging_identity_path(job.staging)) ::unlink(identity->c_str());
    }
    return {};
}

// Gives two levels of result: the outer error means that the job did not run to its end, the inner
// value is what the job returned. Callers have to check both. The job is taken by value, so it
// outlives the suspension.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_blocking_job(F job) {
    auto joined = co_await rt::spawn_blocking(std::move(job));
    if (!joined) co_return std::unexpected(joined.error().message);
    co_return std::move(*joined);
}

// --- recovery --------------------------------------------------------------

struct FoundMark {
    // `staging` is derived from the mark's file name, and `mark` is what the file says; both have
    // been found to agree before an entry is made.
    stdfs::path staging;
    MovedMark mark;
};

// Blocking: lists the hub and reads each mark.
std::vector<FoundMark> list_moved_marks_blocking(const stdfs::path& hub) {
    std::vector<FoundMark> out;
    auto names = cache::list_directory_names(hub.string());
    // A hub that cannot be listed gives an empty list, not an error, so recovery then does
    // nothing.
    if (!names) return out;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (!name.starts_with(".") || !name.ends_with(kMovedMarkSuffix) || name.find(".crvn-import-") == name.npos)
            continue;
        const stdfs::path staging = hub / name.substr(0, name.size() - kMovedMarkSuffix.size());
        auto mark = read_moved_mark(staging);
        // Repo and revision are checked before they are used to build a path, which the order of
        // the && guarantees. The staging path computed from them must equal the one taken from the
        // file name, so a mark that was edited or copied under another name cannot steer recovery
        // to a different folder.
        const bool sound = mark && cache::private_repo_id_is_valid(mark->repo) && is_lower_hex64(mark->revision) &&
                           mark->source.starts_with('/') &&
                           import_staging_path(hub / cache::hf_repo_folder_name(mark->repo), mark->revision) == staging;
        if (!sound) {
            CRVN_ERROR(kLogTarget, "moved model folder mark is not readable; left in place",
                       {"mark", moved_mark_path(staging).string()});
            continue;
        }
        out.push_back({staging, std::move(*mark)});
    }
    return out;
}

// Each caller returns right after this without touching the folder or its mark, so the next
// recovery tries again.
void log_kept(const stdfs::path& snapshot, const MovedMark& mark, std::string_view why) {
    CRVN_ERROR(kLogTarget, "moved model folder kept", {"folder", snapshot.string()}, {"source", mark.source},
               {"repo", mark.repo}, {"reason", why});
}

// Blocking: one mark, under its repository's lock.
void recover_mark_blocking(const stdfs::path& hub, const FoundMark& found, const std::string& node_id,
                           const CheckpointHook& hook) {
    // Tries the mildest outcome first: clear a mark that protects nothing, put the folder back,
    // publish it, and otherwise keep it and log why. The mark is removed last on each path that
    // finishes.
    const auto& mark = found.mark;
    const stdfs::path& staging = found.staging;
    const stdfs::path snapshot = staging / "snapshots" / mark.revision;
    const stdfs::path repo_folder = hub / cache::hf_repo_folder_name(mark.repo);
    // The staging was renamed into place or removed, and only the removal of the mark was still to
    // come.
    if (entry_absent(staging)) {
        remove_moved_mark(staging);
        return;
    }
    // The run stopped before the folder was moved in, or after it was put back. The staging then
    // holds no moved files and can be reset.
    if (entry_absent(snapshot)) {
        reset_staging_quietly(staging);
        remove_moved_mark(staging);
        return;
    }
    auto restored = restore_moved_folder(snapshot, mark.source);
    if (!restored) {
        log_kept(snapshot, mark, restored.error().text());
        return;
    }
    if (*restored) {
        checkpoint(hook, "private-restored");
        reset_staging_quietly(staging);
        // publish_staged_repository writes the ownership lock before its rename, so an interrupted
        // publish can leave a lock without a repository. If the folder exists, the lock may be its
        // own and stays.
        if (entry_absent(repo_folder)) cache::remove_ownership_lock(repo_folder);
        remove_moved_mark(staging);
        return;
    }
    // The source path could not be used, so publishing is next, and it needs a free repository
    // folder. Choosing between two occupied places is left to a person.
    if (!entry_absent(repo_folder)) {
        log_kept(snapshot, mark, "its source path and its repository folder are both taken");
        return;
    }
    auto text = fs::read_regular_file_no_follow_at_most(staging / cache::kPrivateMetadataName,
                                                        static_cast<std::size_t>(cache::kPrivateMetadataMaxBytes));
    auto metadata = text ? cache::parse_private_model_metadata(*text) : std::nullopt;
    // The staged metadata must name the same repository and revision as the mark, as both go into
    // the publish.
    if (!metadata || !cache::private_metadata_is_valid(*metadata, mark.repo, mark.revision)) {
        log_kept(snapshot, mark, "its staged metadata is absent or incoherent");
        return;
    }
    weights::VerifyWeightsRequest verify{snapshot, metadata->manifest, node_id, true, nullptr, nullptr};
    // An unknown time has passed since the files were hashed, so they are checked against the
    // staged manifest again before they are published.
    if (auto verified = weights::verify_weights_task_blocking(verify); !verified) {
        log_kept(snapshot, mark, verified.error().display());
        return;
    }
    // Only fills the parameter: observe_cancel is false, so its cancel flag is not read.
    const ImportOperation never;
    if (auto published =
            publish_staged_repository(staging, repo_folder, mark.repo, mark.revision, node_id, false, never, hook);
        !published) {
        log_kept(snapshot, mark, published.error().text());
        return;
    }
    remove_moved_mark(staging);
}

}  // namespace

std::string private_metadata_text(const PrivateContentProof& proof) {
    // These key names are read back by parse_private_model_metadata, among others during recovery,
    // so renaming one makes metadata already on disk unreadable.
    const auto& a = proof.architecture;
    bj::object architecture;
    architecture["numAttentionHeads"] = optional_number(a.num_attention_heads);
    architecture["numKeyValueHeads"] = optional_number(a.num_key_value_heads);
    architecture["maxPositionEmbeddings"] = optional_number(a.max_position_embeddings);
    architecture["hiddenSize"] = optional_number(a.hidden_size);
    architecture["numHiddenLayers"] = optional_number(a.num_hidden_layers);
    bj::object metadata;
    metadata["version"] = proof.metadata_version;
    metadata["handle"] = proof.handle;
    metadata["manifest"] = weights::weights_manifest_to_json(proof.manifest);
    metadata["architecture"] = std::move(architecture);
    return json::to_pretty(metadata);
}

std::expected<void, std::string> write_private_repository_metadata(const stdfs::path& staging,
                                                                   const PrivateContentProof& proof) {
    // Parents come before children in this list. "snapshots" has to exist even for a move, which
    // opens it as the target of its rename.
    for (const auto& dir : {staging, staging / "refs", staging / "snapshots"})
        if (auto safe = cache::ensure_safe_import_dir(dir); !safe)
            return std::unexpected(fmt::format("create private repository staging: {}", safe.error().text));
    std::string text;
    // Building the JSON can throw, while the callers expect errors as values, so exceptions are
    // turned into text here.
    try {
        text = private_metadata_text(proof);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("serialize private model metadata: {}", e.what()));
    }
    fs::AtomicWriteStep step = fs::AtomicWriteStep::Stage;
    fs::AtomicWriteOptions options;
    options.mode = 0644;
    // Receives the step that failed, which picks the verb in the message: "publish" if the rename
    // failed, "write" otherwise. `step` must outlive both writes, as they share the options.
    options.failed_step = &step;
    if (auto written = fs::atomic_write(staging / cache::kPrivateMetadataName, text, options); !written)
        return std::unexpected(fmt::format("{} private model metadata: {}",
                                           step == fs::AtomicWriteStep::Rename ? "publish" : "write",
                                           written.error().text()));
    // The ref holds the root hash, which is also the name of the folder under "snapshots", so a
    // lookup through "main" leads to the staged files.
    if (auto written = fs::atomic_write(staging / "refs" / "main", proof.manifest.root_sha256, options); !written)
        return std::unexpected(fmt::format("write private model revision: {}", written.error().text()));
    return {};
}

std::expected<void, ModelImportError> publish_staged_repository(
    const stdfs::path& staging, const stdfs::path& repo_folder, std::string_view hf_repo, std::string_view revision,
    std::string_view node_id, bool observe_cancel, const ImportOperation& operation, const CheckpointHook& hook) {
    // Checked once at the start; nothing below looks at the flag again.
    if (observe_cancel && cancel_requested(operation)) return std::unexpected(ModelImportError::cancelled());
    // Held open for the whole call, so that removing a leftover and the final rename act on the
    // same directory even if its path changes in between.
    auto hub = open_real_dir(repo_folder.parent_path().string());
    if (!hub) return std::unexpected(failure(fmt::format("publish imported repository: {}", hub.error().text())));
    const std::string name = repo_folder.filename().string();
    if (!entry_absent(repo_folder)) {
        const bool complete = cache::hf_repo_has_snapshot(repo_folder);
        const auto found = cache::hf_repo_ref_revision(repo_folder);
        // The same revision is already complete, so the call succeeds and drops the staging. For a
        // move that includes the moved folder.
        if (complete && found == revision) {
            (void)remove_path_tree(staging);
            return {};
        }
        // A complete repository at another revision is never replaced; the caller gets a conflict
        // naming the revision found.
        if (complete)
            return std::unexpected(failure(
                fmt::format("publish conflict: destination already holds revision {}", found.value_or("unknown"))));
        // Only a leftover of our own, or nothing at all, is replaced.
        std::error_code ec;
        // symlink_status does not follow a link, so a link to an empty directory does not pass as
        // an empty folder.
        const bool empty =
            stdfs::is_directory(stdfs::symlink_status(repo_folder, ec)) && stdfs::is_empty(repo_folder, ec);
        if (!cache::has_ownership_lock(repo_folder) && !empty)
            return std::unexpected(failure(std::string(cache::kNotOwnedByCorvane)));
        if (auto removed = remove_tree_at_blocking(hub->get(), name); !removed)
            return std::unexpected(
                failure(fmt::format("remove incomplete import destination: {}", removed.error().text())));
    }
    const auto contents = cache::ownership_lock_contents(hf_repo, std::string(revision), node_id, kMoveLockSource);
    // Comes before the rename, so the repository does not appear under its final name without its
    // lock. If the rename then fails, the lock stays behind.
    if (auto written = cache::write_ownership_lock_blocking(repo_folder, contents); !written)
        return std::unexpected(failure(fmt::format("write import ownership marker: {}", written.error().text())));
    checkpoint(hook, "ownership-marker-written");
    checkpoint(hook, "before-publish-rename");
    auto staging_parent = open_real_dir(staging.parent_path().string());
    if (!staging_parent)
        return std::unexpected(failure(fmt::format("publish imported repository: {}", staging_parent.error().text())));
    // Refuses to replace, so a folder that appeared at the destination since the check above leads
    // to an error and is not overwritten.
    if (auto renamed = rename_noreplace_blocking(staging_parent->get(), staging.filename().string(), hub->get(), name);
        !renamed)
        return std::unexpected(failure(fmt::format("publish imported repository: {}", renamed.error().text())));
    (void)fs::sync_directory(repo_folder.parent_path());
    checkpoint(hook, "published");
    return {};
}

stdfs::path moved_mark_path(const stdfs::path& staging) {
    // A sibling of the staging: the same parent, with the suffix added to the folder's name.
    // list_moved_marks_blocking cuts that suffix off to get back to the staging.
    return staging.parent_path() / (staging.filename().string() + std::string(kMovedMarkSuffix));
}

// A missing file, broken JSON and a field that is missing or no string all give nullopt. Code that
// must tell "no mark" from "damaged mark" has to ask moved_mark_present.
std::optional<MovedMark> read_moved_mark(const stdfs::path& staging) {
    auto text = fs::read_regular_file_no_follow_at_most(moved_mark_path(staging), kMarkMaxBytes);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed->get_object();
    MovedMark mark;
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"source", &mark.source},
                              {"repo", &mark.repo},
                              {"revision", &mark.revision}}) {
        const auto* value = object.if_contains(key);
        if (!value || !value->is_string()) return std::nullopt;
        *field = std::string(value->get_string());
    }
    return mark;
}

// Also true for a mark that cannot be read or inspected, so a damaged mark is not taken for a
// missing one.
bool moved_mark_present(const stdfs::path& staging) { return !entry_absent(moved_mark_path(staging)); }

asio::awaitable<Outcome> import_private_model(const ImportModelFolderPayload& request, const PreflightResult& fresh,
                                              const PrivateImportScope& scope) {
    if (!request.slug) co_return std::unexpected(ModelImportError::invalid("raw model import has no slug"));
    const std::string hf_repo = fmt::format("crvn/{}", *request.slug);
    const stdfs::path repo_folder = scope.primary_hub / cache::hf_repo_folder_name(hf_repo);
    // `guard` and `in_use` live until the coroutine ends, so hashing, checking and publishing all
    // happen under the same lock.
    auto locking = acquire_repository_lock(hf_repo, scope.operation);
    auto guard = co_await std::move(locking);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    auto in_use = cache::cache_in_use_acquire(hf_repo);
    auto reporter = std::make_shared<ActivityReporter>(
        activity_reporter_new(*scope.context, request.operation_id, "model", hf_repo));

    const std::string source = fresh.response.canonical_path;
    // Captures copies and shared pointers, because the job runs on another thread. `request` is
    // copied for the same reason.
    auto hash_job =
        [source, request, operation = scope.operation, reporter,
         hook = scope.checkpoint]() -> std::expected<std::pair<PrivateContentProof, SourceIdentity>, ModelImportError> {
        struct stat st {};
        // The identity is taken before the hash, so a folder swapped in while hashing no longer
        // matches when it is to be moved or removed.
        if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected(ModelImportError::source_changed(source_changed_text(source)));
        auto proof = hash_private_model(source, request, *operation, reporter.get(), hook);
        if (!proof) return std::unexpected(std::move(proof.error()));
        return std::make_pair(std::move(*proof), SourceIdentity{st.st_dev, st.st_ino});
    };
    auto hashed = co_await run_blocking_job(std::move(hash_job));
    if (!hashed)
        co_return std::unexpected(ModelImportError::job_failed("private model hash task failed", hashed.error()));
    // The outer check above dealt with a job that did not finish; this one passes on the error
    // that the hashing itself returned.
    if (!*hashed) co_return std::unexpected(std::move(hashed->error()));
    auto proof = std::make_shared<const PrivateContentProof>(std::move((*hashed)->first));
    const SourceIdentity source_identity = (*hashed)->second;
    const std::string revision = proof->manifest.root_sha256;

    // Sent before the comparison with expected_root_sha256, so the receiver learns the computed
    // root even when the import is refused right after.
    Activity ready;
    ready.kind = "model";
    ready.name = hf_repo;
    ready.detail = std::string(kPrivateProofReadyPhase);
    ready.root_sha256 = revision;
    ready.updated_at = unix_time_millis();
    activity_send_event(scope.context->outbound, scope.context->worker_id, request.operation_id, std::move(ready));
    checkpoint(scope.checkpoint, "private-proof");

    // Applies only when the request carries a root from an earlier attempt: content that has
    // changed since then is refused, not imported under a new revision.
    if (request.expected_root_sha256 && *request.expected_root_sha256 != revision)
        co_return std::unexpected(ModelImportError::source_changed(fmt::format(
            "private model content root is {}, expected persisted proof {}", revision, *request.expected_root_sha256)));

    std::vector<PublishedRepository> published;
    std::vector<FailedRepository> failed;
    // The revision is the root just computed, while the size comes from the probe echoed in the
    // request.
    const ExpectedDestination expected{hf_repo, revision, request.expected.total_bytes, true};
    auto verify_job = [repo_folder, expected] { return verify_imported_destination(repo_folder, expected); };
    auto state = co_await run_blocking_job(std::move(verify_job));
    if (!state)
        co_return std::unexpected(ModelImportError::job_failed("private model import task failed", state.error()));
    if (state->kind == DestinationState::Kind::Failed) {
        // From here on a problem with the repository becomes a failed entry in a normal outcome.
        // Error returns are left for jobs that did not run and for a staging path that could not
        // be formed.
        failed.push_back({hf_repo, state->failure});
        co_return build_import_outcome(request.operation_id, std::move(published), std::move(failed));
    }
    if (state->kind == DestinationState::Kind::Verified) {
        // The content is already in place, so the move has only its source left to remove, checked
        // by the identity taken before hashing. If that fails the repository is reported as
        // failed, although the destination is intact.
        if (request.mode == ImportMode::Move) {
            auto remove_job = [source, source_identity, operation = scope.operation] {
                return remove_source_after_idempotent_move(source, source_identity, *operation);
            };
            auto removed = co_await run_blocking_job(std::move(remove_job));
            if (!removed)
                co_return std::unexpected(
                    ModelImportError::job_failed("private model import task failed", removed.error()));
            if (!*removed) {
                failed.push_back({hf_repo, removed->error().text()});
                co_return build_import_outcome(request.operation_id, std::move(published), std::move(failed));
            }
        }
        published.push_back({hf_repo, revision, proof->manifest.total_size, ImportOutcome::AlreadyPresent});
        co_return build_import_outcome(request.operation_id, std::move(published), std::move(failed));
    }

    // The path depends on the revision, so changed content gets a staging of its own and does not
    // resume files of another version.
    auto staging = import_staging_path(repo_folder, revision);
    if (!staging) co_return std::unexpected(failure(std::move(staging.error())));
    // Initialised by position: this order must match the fields of PrivateFilesJob, where several
    // neighbours share a type and a swap would still compile.
    PrivateFilesJob job{proof,    request.mode,    hf_repo,  revision,    scope.context->worker_id,
                        source,   source_identity, *staging, repo_folder, scope.operation,
                        reporter, scope.checkpoint};
    auto files_job = [job = std::move(job)] {
        cache::remove_ownership_lock(job.repo_folder);
        weights::verification_marker_remove(job.repo_folder / "snapshots" / job.revision);
        return import_private_files(job);
    };
    auto placed = co_await run_blocking_job(std::move(files_job));
    if (!placed)
        co_return std::unexpected(ModelImportError::job_failed("private model import task failed", placed.error()));
    if (*placed)
        published.push_back({hf_repo, revision, proof->manifest.total_size, ImportOutcome::Published});
    else
        failed.push_back({hf_repo, placed->error().text()});
    co_return build_import_outcome(request.operation_id, std::move(published), std::move(failed));
}

// The parameters are taken by value because the coroutine uses them again after each suspension.
asio::awaitable<std::expected<void, ModelImportError>> recover_moved_private_models(
    stdfs::path primary_hub, std::string node_id, std::shared_ptr<ImportOperation> operation, CheckpointHook hook) {
    auto list_job = [primary_hub] { return list_moved_marks_blocking(primary_hub); };
    auto listed = co_await run_blocking_job(std::move(list_job));
    if (!listed)
        co_return std::unexpected(ModelImportError::job_failed("model move recovery task failed", listed.error()));
    // One mark at a time, each under the lock of its own repository. The list was read before that
    // lock was held, so recover_mark_blocking looks at the disk again instead of relying on it.
    for (const auto& found : *listed) {
        auto locking = acquire_repository_lock(found.mark.repo, operation);
        auto guard = co_await std::move(locking);
        // A lock that cannot be had ends the whole recovery, with the remaining marks untouched
        // for a later run. A folder that is merely kept does not: it is logged and the loop goes
        // on.
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        auto job = [primary_hub, found, node_id, hook] { recover_mark_blocking(primary_hub, found, node_id, hook); };
        auto ran = co_await rt::spawn_blocking(std::move(job));
        if (!ran)
            co_return std::unexpected(
                ModelImportError::job_failed("model move recovery task failed", ran.error().message));
    }
    co_return std::expected<void, ModelImportError>{};
}

std::optional<stdfs::path> primary_hub_for_recovery_blocking(const stdfs::path& manifest_path) {
    std::optional<manifest::Manifest> manifest;
    // A manifest that cannot be loaded is not fatal; the paths are then resolved without one.
    if (auto loaded = manifest::manifest_load_or_message(manifest_path)) manifest = std::move(*loaded);
    auto paths = cache::model_cache_paths_with_manifest(manifest);
    if (!paths) return std::nullopt;
    std::error_code ec;
    // canonical fails when the hub does not exist, and nullopt tells the caller that there is no
    // hub to recover in. Resolving links here matters because open_real_dir refuses a hub path
    // that is itself a link.
    auto hub = stdfs::canonical(stdfs::path(paths->primary.host_path) / "hub", ec);
    if (ec) return std::nullopt;
    return hub;
}

}  // namespace corvane::model_import
