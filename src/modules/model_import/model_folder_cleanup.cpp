/*
 * Deletes selected units from a probed model folder once the folder is shown to match the probe.
 * The command waits for the lock, moves to the blocking pool and branches: a raw weights folder is
 * preflighted again and removed whole, a folder of repositories is replanned and compared before
 * the first removal. Cleanup records carry the plans, with their device and inode numbers, from
 * comparison to removal. Removal works through directory descriptors and takes either a whole
 * repository or single snapshot entries plus the blobs no snapshot link reaches any more. Units
 * already gone are reported apart from deleted ones.
 */
#include "modules/model_import/model_folder_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "fs/fd.h"
#include "fs/open_no_links.h"
#include "fs/path_within.h"
#include "modules/host_paths/paths.h"
#include "modules/model_import/import_plan.h"
#include "modules/model_import/import_source.h"
#include "modules/model_import/move_reconciliation.h"
#include "modules/model_import/preflight.h"
#include "modules/model_import/source_walk.h"
#include "rt/blocking.h"

namespace corvane::model_import {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

// Only folders with this prefix are examined as possible new repositories; other names beside the
// expected ones are ignored.
constexpr std::string_view kHubPrefix = "models--";

// The leading flag picks the module error that to_module_error builds: false for a failed cleanup,
// true for a request that makes no sense.
CleanupError failed(std::string text) { return {false, std::move(text)}; }
CleanupError bad_payload(std::string text) { return {true, std::move(text)}; }

// A path may hold bytes that are not valid UTF-8. Error texts get this lossy form, while file
// operations must keep using the raw path.
std::string shown(std::string_view path) { return text::utf8_lossy(path); }

// "gguf/q4/a.gguf" gives "a.gguf", and a name without a slash comes back whole. The result points
// into the argument and must not outlive it.
std::string_view file_name(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

bool contains(const std::set<std::string>& selection, const std::string& id) { return selection.contains(id); }

// A folder opened through the source-access layer, and what lies below it
// reached one component at a time without following a link.
class RootedDir {
public:
    RootedDir(fs::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    // For messages and for calls that need a full path. Removals do not use this text; they start
    // from the descriptor.
    std::string path_of(std::string_view relative) const {
        return relative.empty() ? path_ : path_ + "/" + std::string(relative);
    }

    // The directory `relative` ("/"-separated, "" for the root itself).
    std::expected<fs::UniqueFd, IoError> open_dir(std::string_view relative) const {
        // The walk works on a duplicate, so replacing `current` never closes the root's own
        // descriptor. For "" the duplicate itself is the answer.
        fs::UniqueFd current(::dup(fd_.get()));
        if (!current.valid()) return std::unexpected(IoError::last_os_error());
        std::size_t start = 0;
        // For "snapshots/abc" the first round opens "snapshots" below the root and moves start to
        // 10, the second opens "abc" below that and moves start to 14, past the length of 13,
        // which ends the loop.
        while (start < relative.size()) {
            std::size_t end = relative.find('/', start);
            if (end == std::string_view::npos) end = relative.size();
            const std::string part(relative.substr(start, end - start));
            start = end + 1;
            // Doubled or trailing slashes give empty components, which stand for no directory of
            // their own.
            if (part.empty()) continue;
            // O_NOFOLLOW stops links but not "..", which would climb out of the root, so dot
            // components are refused before the open.
            if (part == "." || part == "..") return std::unexpected(IoError::from_errno(EXDEV));
            const int next =
                fs::openat_retrying(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return std::unexpected(IoError::last_os_error());
            // The parent's descriptor is given up only now, after the child was opened relative to
            // it, so the walk keeps one descriptor whatever the depth.
            current.reset(next);
        }
        return current;
    }

    // unlinkat on the last component of `relative`, in its parent opened as
    // above.
    std::expected<void, IoError> unlink(std::string_view relative, int flags) const {
        // "blobs/ab" splits into parent "blobs" and name "ab"; without a slash the parent is "",
        // which open_dir answers with the root. With flags 0 a file or a link goes, with
        // AT_REMOVEDIR an empty directory.
        const auto slash = relative.rfind('/');
        const std::string_view parent =
            slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
        const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
        auto dir = open_dir(parent);
        if (!dir) return std::unexpected(dir.error());
        if (::unlinkat(dir->get(), name.c_str(), flags) != 0) return std::unexpected(IoError::last_os_error());
        return {};
    }

private:
    // Each walk starts here, so renaming or replacing the folder at path_ after the open does not
    // move the removals to another directory.
    fs::UniqueFd fd_;
    std::string path_;
};

// Walking up from `start` to `stop` (both relative to the root), every
// directory that is empty is removed; the first that is not ends the walk.
std::expected<void, std::string> remove_empty_cleanup_dirs(const RootedDir& root, std::string start,
                                                           std::string_view stop) {
    // True only strictly below `stop`. With stop "snapshots/ab", "snapshots/ab/x" passes, while
    // "snapshots/ab" itself and the sibling "snapshots/abc" do not; the slash test is what tells
    // the sibling apart.
    const auto below_stop = [&](std::string_view dir) {
        return dir.size() > stop.size() && dir.starts_with(stop) && dir[stop.size()] == '/';
    };
    while (below_stop(start)) {
        // No listing is made first: the kernel refuses to remove a directory that holds something,
        // so nothing can slip in between a check and the removal.
        auto removed = root.unlink(start, AT_REMOVEDIR);
        if (!removed) {
            const int code = removed.error().code();
            // POSIX lets a system report a directory that is not empty with either code. This is
            // the normal end of the walk, not a failure.
            if (code == ENOTEMPTY || code == EEXIST) return {};
            // A directory that is already gone does not end the walk, since its parent may be
            // empty now.
            if (code != ENOENT)
                return std::unexpected(fmt::format("cannot remove empty cleanup directory {}: {}",
                                                   shown(root.path_of(start)), removed.error().text()));
        }
        // Steps up to the parent, "a/b/c" to "a/b". The slash is there to be found because
        // below_stop just saw one right after `stop`.
        start.resize(start.rfind('/'));
    }
    return {};
}

// Removes `name` in `parent_fd` and everything below it, but only while it
// is the directory `expected` names; links below it are unlinked.
std::expected<void, SourceAccessError> remove_identified_tree(int parent_fd, const std::string& name,
                                                              const SourceIdentity& expected) {
    // Opening first and checking afterwards ties the identity test, the listing and the removal of
    // the children to one descriptor, whatever happens to the name meanwhile.
    const int opened = fs::openat_retrying(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
        // Kept at once, before another call can overwrite errno. A link, something that is not a
        // directory and a missing entry count as a changed source; other codes are plain I/O
        // errors.
        const int code = errno;
        return std::unexpected(
            SourceAccessError{code == ELOOP || code == ENOTDIR || code == ENOENT, IoError::from_errno(code)});
    }
    fs::UniqueFd dir(opened);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(SourceAccessError{false, IoError::last_os_error()});
    // Inode numbers are unique only within one file system, so the device has to match as well.
    if (st.st_dev != expected.device || st.st_ino != expected.inode)
        return std::unexpected(SourceAccessError{true, IoError::from_errno(ESTALE)});
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // `dir` open for removing the children afterwards.
    const int listing_fd = ::dup(dir.get());
    if (listing_fd < 0) return std::unexpected(SourceAccessError{false, IoError::last_os_error()});
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return std::unexpected(SourceAccessError{false, IoError::last_os_error()});
    }
    // The names are collected before anything is removed, so the directory does not change while
    // it is being read.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (auto* entry = ::readdir(listing)) {
        const std::string_view child = entry->d_name;
        if (child != "." && child != "..") names.emplace_back(child);
        errno = 0;
    }
    // Read before closedir, which may set errno itself.
    const int read_error = errno;
    ::closedir(listing);
    // A listing cut short would leave children behind, so this stops while nothing has been
    // removed yet.
    if (read_error != 0) return std::unexpected(SourceAccessError{false, IoError::from_errno(read_error)});
    // The first child that cannot be removed ends the work; children removed before it stay
    // removed, and the directory itself stays.
    for (const auto& child : names)
        if (auto removed = remove_tree_at_blocking(dir.get(), child); !removed)
            return std::unexpected(SourceAccessError{false, removed.error()});
    // Emptied through its descriptor; a directory swapped in at the name
    // since then is not empty and stays.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(SourceAccessError{false, IoError::last_os_error()});
    return {};
}

constexpr std::string_view kSpansFilesystems = "cleanup source spans another file system";

// Whether a directory below `folder` (opened without links and checked to be
// `identity`) lies on another file system: a removal would empty whatever is
// mounted there.
std::expected<void, CleanupError> check_one_filesystem(const std::string& folder, const SourceIdentity& identity) {
    // This runs ahead of the removal on purpose. The removal also stops at a mount point, but by
    // then part of the tree may be gone; here the same finding costs nothing.
    auto root = open_source_dir_blocking(folder, identity);
    if (!root) {
        if (root.error().changed) return std::unexpected(failed(std::string(kCleanupSourceChanged)));
        return std::unexpected(failed(fmt::format("cannot inspect cleanup source: {}", root.error().error.text())));
    }
    // A std::function because the lambda has to call itself by name. It captures by reference and
    // is used only within this call.
    std::function<std::expected<void, CleanupError>(int, std::size_t)> walk =
        [&](int dir_fd, std::size_t depth) -> std::expected<void, CleanupError> {
        // The folder itself is depth 0, so a directory at depth kMaxWalkDepth is still listed and
        // one level more is an error. The limit also bounds the recursion and the descriptors held
        // open.
        if (depth > kMaxWalkDepth)
            return std::unexpected(failed(fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth)));
        const int listing_fd = ::dup(dir_fd);
        DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
        if (!listing) {
            const IoError error = IoError::last_os_error();
            if (listing_fd >= 0) ::close(listing_fd);
            return std::unexpected(failed(fmt::format("cannot inspect cleanup source: {}", error.text())));
        }
        // Names are copied and the stream closed before descending, so each level of the recursion
        // keeps one directory descriptor open and no listing beside it.
        std::vector<std::string> names;
        while (auto* entry = ::readdir(listing)) {
            const std::string_view child = entry->d_name;
            if (child != "." && child != "..") names.emplace_back(child);
        }
        ::closedir(listing);
        for (const auto& child : names) {
            struct stat st {};
            // Looked at without following: a link is not a directory here and is passed over like
            // a file, because the removal unlinks it and does not enter what it points to.
            if (::fstatat(dir_fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            // A mount point shows the device of what is mounted on it, so comparing each directory
            // with the top folder's device finds it before it is entered.
            if (st.st_dev != identity.device) return std::unexpected(failed(std::string(kSpansFilesystems)));
            const int fd = fs::openat_retrying(dir_fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            fs::UniqueFd dir(fd);
            if (auto inner = walk(dir.get(), depth + 1); !inner) return inner;
        }
        return {};
    };
    return walk(root->get(), 0);
}

// A whole folder, through its parent opened without links; `what` starts the
// text of a failure that is not a change.
std::expected<void, CleanupError> remove_whole_folder(const std::string& folder, const SourceIdentity& identity,
                                                      std::string_view what) {
    // A directory is removed by name from its parent, hence the parent's descriptor. The identity
    // is checked twice, on the entry here and again on the opened directory in
    // remove_identified_tree.
    auto parent = open_source_parent_blocking(folder, identity);
    if (parent) {
        auto removed = remove_identified_tree(parent->parent.get(), parent->name, identity);
        if (removed) return {};
        // The order of the tests picks the text: a changed source first, then a mount point met on
        // the way, and only then the caller's `what` with the system error.
        if (removed.error().changed) return std::unexpected(failed(std::string(kCleanupSourceChanged)));
        if (removed.error().error.code() == EXDEV) return std::unexpected(failed(std::string(kSpansFilesystems)));
        return std::unexpected(failed(fmt::format("{}: {}", what, removed.error().error.text())));
    }
    if (parent.error().changed) return std::unexpected(failed(std::string(kCleanupSourceChanged)));
    return std::unexpected(failed(fmt::format("{}: {}", what, parent.error().error.text())));
}

// What the comparison of one repository hands to the removal. Without folder and plan the
// repository is gone; with a folder but no plan its active snapshot is empty; with both it was
// planned and compared.
struct CleanupRecord {
    std::string hf_repo;
    std::string revision;
    // Canonical; set when the folder was found.
    std::optional<std::string> folder;
    // Besides units and files it holds the device and inode that a removal insists on when it
    // opens the folder again.
    std::optional<ImportPlan> plan;
    // Selected units that the new plan still contains. When this is empty the removal phase leaves
    // the repository alone.
    std::vector<std::string> to_delete;
    // Selected units that are no longer there; they are reported to the caller, not treated as an
    // error.
    std::vector<std::string> already_absent;
    // Every unit is selected and the probe found the root fully listed, so the folder is removed
    // as a whole instead of file by file.
    bool fully_listed = false;
};

// A repository without units counts as fully selected, since all_of is true for an empty list.
// Nothing is removed for it, because it contributes no ids to delete.
bool every_unit_selected(const ProbeRepository& repository, const std::set<std::string>& selection) {
    return std::all_of(repository.unit_ids.begin(), repository.unit_ids.end(),
                       [&](const std::string& id) { return contains(selection, id); });
}

// Goes through the repository's ids, not the selection, because the selection also holds units of
// other repositories.
std::vector<std::string> selected_of(const ProbeRepository& repository, const std::set<std::string>& selection) {
    std::vector<std::string> out;
    for (const auto& id : repository.unit_ids)
        if (contains(selection, id)) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

// Equal in kind and every field the probe described, availability aside.
bool same_unit(ProbeImportUnit a, ProbeImportUnit b) {
    // Both arguments are copies, so blanking the modes leaves the caller's units as they were.
    a.modes = {};
    b.modes = {};
    return a == b;
}

// What phase A established about the source. The later phases read it and do not change it.
struct CleanupSource {
    // The resolved path of the source; repository folders are built from it and must resolve to
    // somewhere within it.
    std::string canonical;
    dev_t primary_device = 0;
    SourceOwnership ownership = SourceOwnership::External;
    std::vector<GuardedFolder> guarded;
};

// Phase B: no "models--" folder beside the expected repositories.
std::expected<void, CleanupError> check_no_new_repositories(const DeleteModelFolderUnitsPayload& request,
                                                            const std::string& source) {
    // Grouped by parent so that each parent is listed once. For source /m with "hub/models--a--b"
    // and "hub/models--c--d" there is one key, /m/hub, holding both names.
    std::map<stdfs::path, std::set<std::string>> names_by_parent;
    for (const auto& repository : request.expected.repositories) {
        // Here the source is itself the repository. Its siblings lie outside the source and are no
        // concern of this cleanup.
        if (repository.source_relative_path == ".") continue;
        const stdfs::path folder = stdfs::path(source) / repository.source_relative_path;
        // The relative path comes from the request, so a path without a parent or a name is
        // reported as a bad payload, not as a failed cleanup.
        if (!folder.has_parent_path()) return std::unexpected(bad_payload("cleanup repository has no parent"));
        if (!folder.has_filename()) return std::unexpected(bad_payload("cleanup repository has no name"));
        names_by_parent[folder.parent_path()].insert(folder.filename().string());
    }
    for (const auto& [parent, names] : names_by_parent) {
        auto listed = cache::list_directory_names(parent.string());
        if (!listed) {
            const auto& failure = listed.error();
            // Tested before ENOENT: a failure on a single entry leaves the listing incomplete and
            // is an error whatever its code.
            if (failure.reading_entry)
                return std::unexpected(
                    failed(fmt::format("cannot inspect cleanup repository: {}", failure.error.text())));
            // A parent that is gone cannot hold a new repository. Whether its expected
            // repositories may be missing is decided in reconcile_repository.
            if (failure.error.code() == ENOENT) continue;
            return std::unexpected(
                failed(fmt::format("cannot inspect cleanup repository parent: {}", failure.error.text())));
        }
        for (const auto& name : *listed) {
            if (!name.starts_with(kHubPrefix) || names.contains(name)) continue;
            // The prefix alone does not make a folder a repository; only one that
            // hub_listing_entry_counts accepts stops the cleanup.
            auto counts = hub_listing_entry_counts((parent / name).string());
            if (!counts)
                return std::unexpected(
                    failed(fmt::format("cannot inspect cleanup repository: {}", counts.error().text())));
            if (*counts) return std::unexpected(failed("cleanup source contains a new repository since the probe"));
        }
    }
    return {};
}

// Phase C for one repository. A record without a plan has every selected unit
// already absent (the repository or its active snapshot is gone).
std::expected<CleanupRecord, CleanupError> reconcile_repository(const ProbeRepository& repository,
                                                                const DeleteModelFolderUnitsPayload& request,
                                                                const CleanupSource& source,
                                                                const std::set<std::string>& selection) {
    const std::string& name = repository.hf_repo;
    CleanupRecord record;
    record.hf_repo = name;
    record.revision = repository.revision;
    const bool all_selected = every_unit_selected(repository, selection);
    record.fully_listed = all_selected && repository.root_fully_listed;
    // Returns a copy of the record with its selected ids marked absent. The plan and to_delete are
    // unset at both places that call it, so the removal phase passes the repository by.
    const auto all_absent = [&] {
        record.already_absent = selected_of(repository, selection);
        return record;
    };

    // "." stands for the source itself; appending it would give a path ending in "/.".
    const std::string folder = repository.source_relative_path == "."
                                   ? source.canonical
                                   : source.canonical + "/" + repository.source_relative_path;
    struct stat st {};
    // lstat, so that a link put in the folder's place is seen as a link and refused below instead
    // of being followed.
    if (::lstat(folder.c_str(), &st) != 0) {
        const IoError error = IoError::last_os_error();
        if (error.code() != ENOENT)
            return std::unexpected(failed(fmt::format("cannot inspect cleanup repository {}: {}", name, error.text())));
        // Only ENOENT gets this far. A missing repository is fine when all its units were to go
        // anyway; if one was to stay, its loss must not pass as success.
        if (all_selected) return all_absent();
        return std::unexpected(
            failed(fmt::format("repository {} disappeared while unselected units were expected to remain", name)));
    }
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(failed(fmt::format("cleanup repository {} is not a real directory", name)));
    // The lstat above judges the last component only. A link higher up in the path is resolved
    // here, and the containment test then catches one that leads out of the source.
    auto resolved = host_paths::canonical_path_blocking(folder);
    if (!resolved)
        return std::unexpected(
            failed(fmt::format("cannot resolve cleanup repository {}: {}", name, resolved.error().text())));
    if (!fs::is_within(*resolved, source.canonical))
        return std::unexpected(failed(fmt::format("cleanup repository {} escaped the selected source", name)));
    record.folder = *resolved;

    auto identity = validate_hub_repository_dir(*resolved);
    if (!identity) return std::unexpected(failed(std::move(identity.error())));
    // The same path may hold another repository or revision by now, and a plan for that one could
    // not be compared with the probe.
    if (identity->hf_repo != name || identity->revision != repository.revision)
        return std::unexpected(failed(fmt::format("repository {} changed identity since the cleanup probe", name)));

    // A cleanup offers no cancellation, while the walk and the planner ask for a check, so they
    // get one that never fires.
    const CancelCheck never = never_cancelled();
    auto walked = walk_import_source(*resolved, source.canonical, source.primary_device, false, never, source.guarded);
    if (!walked) return std::unexpected(failed(std::move(walked.error())));
    // Only growth is refused. With 10 GB probed, 6 GB found may be what an earlier, partly
    // finished cleanup left, while 11 GB must include something the probe did not describe.
    if (walked->total_bytes > repository.size_bytes)
        return std::unexpected(failed(fmt::format("repository {} contains new content since the cleanup probe", name)));

    PlanRequest plan_request{name,
                             repository.revision,
                             *resolved,
                             source.canonical,
                             source.primary_device,
                             source.ownership,
                             walked->total_bytes,
                             walked->has_absolute_symlink};
    auto plan = build_import_plan(plan_request, never);
    if (!plan) {
        // A failed plan is accepted only as the trace of an earlier cleanup that removed files one
        // by one, which leaves an empty snapshot folder. That takes all units selected and a root
        // not fully listed; a fully listed one would have been removed with its folder.
        if (!all_selected || repository.root_fully_listed) return std::unexpected(failed(std::move(plan.error())));
        auto empty = residual_snapshot_is_empty(*resolved + "/snapshots/" + repository.revision);
        if (!empty) return std::unexpected(failed(std::move(empty.error())));
        // Empty means that the selected units are already absent. Otherwise the planner's own
        // error is the more telling one and is returned.
        if (*empty) return all_absent();
        return std::unexpected(failed(std::move(plan.error())));
    }
    // This flag chooses between removing the whole folder and removing single files, so the choice
    // must rest on the same finding as in the probe.
    if (plan->repository.root_fully_listed != repository.root_fully_listed)
        return std::unexpected(
            failed(fmt::format("repository {} root coverage changed since the cleanup probe", name)));

    // Both sides are indexed by unit id. The maps hold pointers into the request and the plan, so
    // neither may be changed or moved while the maps are in use.
    std::map<std::string, const ProbeImportUnit*> probed;
    for (const auto& unit : request.expected.units) probed.emplace(unit.id, &unit);
    std::map<std::string, const ProbeImportUnit*> planned;
    for (const auto& unit : plan->units) planned.emplace(unit.id, &unit);

    // New means that the plan has an id the probe did not list for this repository.
    const bool has_new_unit = std::any_of(plan->units.begin(), plan->units.end(), [&](const ProbeImportUnit& unit) {
        return std::find(repository.unit_ids.begin(), repository.unit_ids.end(), unit.id) == repository.unit_ids.end();
    });
    if (has_new_unit) {
        // What is left of a repository whose quantisations were all removed
        // by an earlier run (shared files only) is planned as a unit of its
        // own; anything that still holds weights is new content.
        const bool only_quantisations =
            std::all_of(repository.unit_ids.begin(), repository.unit_ids.end(), [&](const std::string& id) {
                // An id without a probed unit fails the test as well, so the exception below needs
                // every id to be a known GGUF quantisation.
                const auto it = probed.find(id);
                return it != probed.end() && it->second->kind == UnitKind::GgufQuant;
            });
        // Looks through all planned files, not just those of the new unit, so a single remaining
        // weight file rules the exception out.
        const bool weights_left = std::any_of(plan->files.begin(), plan->files.end(), [](const SnapshotFile& file) {
            const std::string_view base = file_name(file.relative_path);
            return has_weight_extension(base) || is_gguf_file(base);
        });
        // Say Q4 and Q8 were probed and both are selected, and an earlier run removed them but
        // left config.json. The plan now shows a unit for that file alone: all three tests pass,
        // and Q4 and Q8 end up as already absent. With Q8 unselected, or a weight file still
        // there, the cleanup stops.
        if (!all_selected || !only_quantisations || weights_left)
            return std::unexpected(
                failed(fmt::format("repository {} contains a new unit since the cleanup probe", name)));
    }

    // Each probed id ends in one of three ways: gone and selected is noted as absent, gone but
    // unselected is an error, and present must equal the probe before it may be deleted.
    for (const auto& id : repository.unit_ids) {
        const auto expected_unit = probed.find(id);
        if (expected_unit == probed.end())
            return std::unexpected(failed("cleanup repository references an absent expected unit"));
        const auto found = planned.find(id);
        if (found == planned.end()) {
            if (!contains(selection, id))
                return std::unexpected(
                    failed(fmt::format("unselected cleanup unit {} disappeared since the probe", id)));
            record.already_absent.push_back(id);
            continue;
        }
        // Unselected units are compared too, so a change in a unit that stays also stops the
        // cleanup.
        if (!same_unit(*found->second, *expected_unit->second))
            return std::unexpected(failed(fmt::format("cleanup unit {} changed since the probe", id)));
        if (contains(selection, id)) record.to_delete.push_back(id);
    }
    std::sort(record.to_delete.begin(), record.to_delete.end());
    std::sort(record.already_absent.begin(), record.already_absent.end());
    // Moved last, because `planned` and `found` point into the plan's units up to here.
    record.plan = std::move(*plan);
    return record;
}

// The links below `directory` by canonical target, read as
// blob_referenced_by_snapshots reads them: links that do not resolve are
// passed over, directories are entered up to the same depth.
std::expected<void, std::string> count_snapshot_references(const std::string& directory, std::size_t depth,
                                                           std::unordered_map<std::string, std::size_t>& counts) {
    if (depth > cache::kMaxSnapshotReferenceDepth)
        return std::unexpected(
            fmt::format("snapshot tree exceeds the maximum depth of {}", cache::kMaxSnapshotReferenceDepth));
    auto names = cache::list_directory_names(directory);
    if (!names) {
        const auto& failure = names.error();
        if (failure.reading_entry)
            return std::unexpected(fmt::format("cannot inspect snapshot reference: {}", failure.error.text()));
        // A directory that is not there holds no links, so it adds nothing to the counts.
        if (failure.error.code() == ENOENT) return {};
        return std::unexpected(fmt::format("cannot inspect snapshot references: {}", failure.error.text()));
    }
    for (const auto& name : *names) {
        // The plain path is enough here because this function only reads; removals go through
        // RootedDir.
        const std::string path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(
                fmt::format("cannot inspect snapshot reference: {}", IoError::last_os_error().text()));
        if (S_ISLNK(st.st_mode)) {
            // Keyed by the fully resolved path, so links with different spellings, or from
            // different snapshots, add to the same count when they end at the same file.
            if (auto target = host_paths::canonical_path_blocking(path)) ++counts[std::move(*target)];
        } else if (S_ISDIR(st.st_mode)) {
            // The counts are shared by the whole recursion. Regular files are neither links nor
            // directories and add nothing.
            if (auto inner = count_snapshot_references(path, depth + 1, counts); !inner) return inner;
        }
    }
    return {};
}

// Phase D for a record whose selected units are only part of what it holds.
std::expected<void, CleanupError> remove_selected_files(const CleanupRecord& record) {
    // Needs a record with a plan. The folder is then set as well, since reconcile_repository
    // stores it before it plans.
    const ImportPlan& plan = *record.plan;
    const std::string& folder = *record.folder;
    // A file that a unit staying behind also covers (a config or projector
    // shared by every quantisation) stays with that unit.
    std::set<std::string> kept;
    // units and unit_files belong together by index, hence the double bound. If Q4 and Q8 share
    // config.json and only Q4 goes, the file is kept for Q8; if both go, nothing keeps it and it
    // is removed too.
    for (std::size_t u = 0; u < plan.units.size() && u < plan.unit_files.size(); ++u)
        if (std::find(record.to_delete.begin(), record.to_delete.end(), plan.units[u].id) == record.to_delete.end())
            for (const auto& file : plan.unit_files[u]) kept.insert(file.relative_path);
    // The keys are views into the plan's own path strings. That holds because the plan is const
    // and outlives the map.
    std::unordered_map<std::string_view, std::size_t> index_of;
    index_of.reserve(plan.files.size());
    for (std::size_t i = 0; i < plan.files.size(); ++i) index_of.emplace(plan.files[i].relative_path, i);
    // A set, so that a file shared by two deleted units is handled once; a second pass would fail
    // because the entry is already gone.
    std::set<std::size_t> indices;
    for (const auto& id : record.to_delete) {
        const auto unit =
            std::find_if(plan.units.begin(), plan.units.end(), [&](const ProbeImportUnit& u) { return u.id == id; });
        // For an id that was not found this equals units.size(); it is used as an index only after
        // the test below has ruled that out.
        const auto u = static_cast<std::size_t>(unit - plan.units.begin());
        if (unit == plan.units.end() || u >= plan.unit_files.size())
            return std::unexpected(failed("cleanup unit references an absent file"));
        for (const auto& file : plan.unit_files[u]) {
            const auto at = index_of.find(file.relative_path);
            if (at == index_of.end()) return std::unexpected(failed("cleanup unit references an absent file"));
            if (kept.contains(file.relative_path)) continue;
            indices.insert(at->second);
        }
    }
    // The links of the snapshots by target, counted once, when the first
    // link into the blobs is gone: each link removed after it takes one off
    // its target's count instead of a search of the whole snapshots folder.
    std::optional<std::unordered_map<std::string, std::size_t>> references;

    // Opened once, against the identity taken from the plan. The removals below start from this
    // descriptor, not from the path.
    auto opened = open_source_dir_blocking(folder, {plan.repository_device, plan.repository_inode});
    if (!opened) {
        if (opened.error().changed) return std::unexpected(failed(std::string(kCleanupSourceChanged)));
        return std::unexpected(failed(
            fmt::format("cannot inspect cleanup repository {}: {}", record.hf_repo, opened.error().error.text())));
    }
    const RootedDir root(std::move(*opened), folder);
    const std::string snapshot_relative = "snapshots/" + record.revision;
    const std::string blobs = folder + "/blobs";

    // Each entry is checked right before its own removal. If one fails, the entries handled before
    // it stay removed.
    for (const std::size_t index : indices) {
        const SnapshotFile& file = plan.files[index];
        const std::string relative = snapshot_relative + "/" + file.relative_path;
        const std::string entry = root.path_of(relative);
        // Describes the entry itself, link or file. It has to be read before the unlink, because
        // it later decides whether there is a blob to consider.
        struct stat own {};
        if (::lstat(entry.c_str(), &own) != 0)
            return std::unexpected(failed(
                fmt::format("cannot inspect cleanup entry {}: {}", shown(entry), IoError::last_os_error().text())));
        // Resolved while the link still exists; after the unlink there would be no way to learn
        // which blob it named.
        auto target = host_paths::canonical_path_blocking(entry);
        if (!target)
            return std::unexpected(
                failed(fmt::format("cannot resolve cleanup entry {}: {}", shown(entry), target.error().text())));
        struct stat target_st {};
        if (::stat(target->c_str(), &target_st) != 0)
            return std::unexpected(failed(fmt::format("cannot inspect cleanup entry target {}: {}", shown(entry),
                                                      IoError::last_os_error().text())));
        // The entry must still lead to the very file the plan recorded, regular and of the same
        // size; a link pointed elsewhere since then ends the cleanup before this entry is touched.
        if (!S_ISREG(target_st.st_mode) || *target != file.source_path ||
            static_cast<std::uint64_t>(target_st.st_size) != file.size)
            return std::unexpected(failed(fmt::format("cleanup entry {} changed after reconciliation", shown(entry))));

        // Removes the directory entry only. For a link the blob it points to stays until the count
        // below shows that nothing else uses it.
        if (auto removed = root.unlink(relative, 0); !removed)
            return std::unexpected(
                failed(fmt::format("cannot remove cleanup entry {}: {}", shown(entry), removed.error().text())));
        // For "snapshots/r1/gguf/q4/a.gguf" this tries "snapshots/r1/gguf/q4", then
        // "snapshots/r1/gguf". The snapshot folder itself is the stop and stays, even when empty.
        if (auto emptied = remove_empty_cleanup_dirs(root, relative.substr(0, relative.rfind('/')), snapshot_relative);
            !emptied)
            return std::unexpected(failed(std::move(emptied.error())));

        // A regular file held its data in the snapshot itself, so no blob is left to deal with.
        if (!S_ISLNK(own.st_mode)) continue;
        // Once the counts exist, the link just removed is still included in them and has to be
        // taken off. This must come before the blob test, which reads the count.
        if (references)
            if (const auto counted = references->find(*target); counted != references->end() && counted->second > 0)
                --counted->second;
        // Only files below this repository's blobs folder may be deleted as blobs; a link to
        // somewhere else loses the link and nothing more.
        if (!fs::is_within(*target, blobs) || *target == blobs) continue;
        if (!references) {
            // Counted after the unlink, so the current link is not included. With two selected
            // links to one blob, the first removal counts 1 and keeps the blob; the second takes
            // it to 0 and the blob goes.
            references.emplace();
            if (auto counted = count_snapshot_references(folder + "/snapshots", 0, *references); !counted)
                return std::unexpected(failed(std::move(counted.error())));
        }
        // All snapshots were counted, so a link from another revision keeps the blob. A target
        // missing from the map has no link left.
        if (const auto left = references->find(*target); left != references->end() && left->second > 0) continue;
        // The target lies within folder + "/blobs", so cutting the folder and one slash gives a
        // path relative to the root: /m/r/blobs/ab12 becomes blobs/ab12.
        const std::string blob_relative = target->substr(folder.size() + 1);
        // A blob that is already gone is the wanted state, so ENOENT passes.
        if (auto removed = root.unlink(blob_relative, 0); !removed && removed.error().code() != ENOENT)
            return std::unexpected(failed(
                fmt::format("cannot remove unreferenced cleanup blob {}: {}", shown(*target), removed.error().text())));
        // Clears directories nested below "blobs" that the removal emptied; "blobs" itself is the
        // stop and stays.
        if (auto emptied = remove_empty_cleanup_dirs(root, blob_relative.substr(0, blob_relative.rfind('/')), "blobs");
            !emptied)
            return std::unexpected(failed(std::move(emptied.error())));
    }
    return {};
}

// Empty means that no file or link exists at any depth; a tree of nothing but directories still
// counts as empty. A directory that cannot be listed is an error, not an empty one.
std::expected<bool, std::string> snapshot_is_empty(const std::string& directory) {
    auto names = cache::list_directory_names(directory);
    if (!names)
        return std::unexpected(fmt::format("cannot inspect residual active snapshot: {}", names.error().error.text()));
    for (const auto& name : *names) {
        const std::string path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(
                fmt::format("cannot inspect residual active snapshot: {}", IoError::last_os_error().text()));
        if (!S_ISDIR(st.st_mode)) return false;
        auto inner = snapshot_is_empty(path);
        // An error and a plain "not empty" both end the search here; only an empty subdirectory
        // lets the loop go on.
        if (!inner || !*inner) return inner;
    }
    return true;
}

// Blocking: the module's whole command after the lock is held.
CleanupOutcome run_cleanup_blocking(const DeleteModelFolderUnitsPayload& request, const stdfs::path& manifest_path,
                                    const CleanupHook& hook) {
    if (hook) hook("cleanup-started");
    // A manifest that cannot be read counts as none.
    std::optional<manifest::Manifest> manifest;
    if (auto loaded = manifest::manifest_load_or_message(manifest_path)) manifest = std::move(*loaded);
    // As a set, ids repeated in the request collapse into one and the many membership tests stay
    // cheap.
    const std::set<std::string> selection(request.selected_unit_ids.begin(), request.selected_unit_ids.end());
    // Raw weights are one unit that is the folder itself, so they skip the repository planning and
    // are removed whole or not at all.
    if (request.expected.kind == ImportSourceKind::RawWeights)
        return cleanup_raw_model_folder(request, manifest, selection, hook);
    return cleanup_model_folder_units(request, manifest, selection, hook);
}

}  // namespace

bj::value cleanup_result_json(const ModelFolderCleanupResult& result) {
    bj::array deleted(result.deleted_unit_ids.begin(), result.deleted_unit_ids.end());
    bj::array absent(result.already_absent_unit_ids.begin(), result.already_absent_unit_ids.end());
    return bj::object{{"deletedUnitIds", std::move(deleted)}, {"alreadyAbsentUnitIds", std::move(absent)}};
}

ModuleError CleanupError::to_module_error() const {
    return bad_payload ? ModuleError::bad_payload(text) : ModuleError::failed(text);
}

std::expected<void, std::string> absent_source_still_authorized(const std::optional<manifest::Manifest>& manifest,
                                                                const ProbeModelFolderResponse& expected) {
    // The roots come from the manifest as it is now, so a folder that was allowed at probe time
    // but is not any more does not get an answer as if it had been cleaned.
    const CacheRoots roots = resolve_cache_roots(manifest);
    auto primary = host_paths::canonical_path_blocking(roots.primary);
    if (!primary)
        return std::unexpected(fmt::format("cannot resolve primary cache folder: {}", primary.error().text()));
    // The probed path is classified as text, because nothing is left on disk to resolve.
    const OwnershipVerdict verdict = classify_source_ownership(roots, expected.canonical_path, *primary);
    // The verdict must allow the folder and give the same ownership as the probe. Referenced
    // sources are refused even when both agree.
    if (!verdict.allowed || verdict.ownership != expected.source_ownership ||
        verdict.ownership == SourceOwnership::Referenced)
        return std::unexpected("absent cleanup source is no longer authorized by its probed roots");
    return {};
}

std::expected<bool, std::string> residual_snapshot_is_empty(const std::string& directory) {
    return snapshot_is_empty(directory);
}

CleanupOutcome cleanup_raw_model_folder(const DeleteModelFolderUnitsPayload& request,
                                        const std::optional<manifest::Manifest>& manifest,
                                        const std::set<std::string>& selection, const CleanupHook& hook) {
    const ProbeModelFolderResponse& expected = request.expected;
    // Needs at least one unit in the probe; at() throws for an empty list.
    const std::string& unit_id = expected.units.at(0).id;
    struct stat before {};
    if (::lstat(request.path.c_str(), &before) != 0) {
        const IoError error = IoError::last_os_error();
        // Only a missing folder can be reported as already absent. A permission or I/O error says
        // nothing about whether the model is still there.
        if (error.code() != ENOENT)
            return std::unexpected(failed(fmt::format("cannot inspect cleanup source: {}", error.text())));
        if (auto authorized = absent_source_still_authorized(manifest, expected); !authorized)
            return std::unexpected(failed(std::move(authorized.error())));
        // The first list holds the deleted units, the second the absent ones: nothing was removed
        // here, so the unit goes into the second.
        return ModelFolderCleanupResult{{}, {unit_id}};
    }
    // The whole preflight runs again and its answer is compared field for field with the one sent
    // along, so any difference since the probe stops the removal.
    auto fresh = import_preflight(request.path, manifest, never_cancelled());
    if (!fresh) return std::unexpected(failed(std::move(fresh.error())));
    if (!(fresh->response == expected)) return std::unexpected(failed(std::string(kCleanupSourceChanged)));
    // The folder the preflight just described: the path showed it before
    // and shows it after, so the removal below can insist on it.
    struct stat after {};
    // lstat also rejects a link standing at the path now, even one that leads to the same folder.
    if (::lstat(request.path.c_str(), &after) != 0 || !S_ISDIR(after.st_mode) || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino)
        return std::unexpected(failed(std::string(kCleanupSourceChanged)));
    if (!contains(selection, unit_id)) return std::unexpected(bad_payload("raw cleanup must select its only unit"));
    if (auto one = check_one_filesystem(request.path, {after.st_dev, after.st_ino}); !one)
        return std::unexpected(std::move(one.error()));
    // Called between the last check and the first removal; up to this point the folder has not
    // been touched.
    if (hook) hook("cleanup-reconciled");
    if (auto removed =
            remove_whole_folder(request.path, {after.st_dev, after.st_ino}, "cannot remove raw model source");
        !removed)
        return std::unexpected(std::move(removed.error()));
    return ModelFolderCleanupResult{{unit_id}, {}};
}

CleanupOutcome cleanup_model_folder_units(const DeleteModelFolderUnitsPayload& request,
                                          const std::optional<manifest::Manifest>& manifest,
                                          const std::set<std::string>& selection, const CleanupHook& hook) {
    const ProbeModelFolderResponse& expected = request.expected;
    // Phase A: the source is still where, what and whose it was.
    if (request.path.find('\0') != std::string::npos)
        return std::unexpected(failed("cannot resolve cleanup source: path contains a NUL byte"));
    auto canonical = host_paths::canonical_path_blocking(request.path);
    if (!canonical) {
        // A missing source may still be a success, if its roots allow it and nothing was to be
        // kept. Other failures leave open whether it exists, so they are errors.
        if (canonical.error().code() != ENOENT)
            return std::unexpected(failed(fmt::format("cannot resolve cleanup source: {}", canonical.error().text())));
        if (auto authorized = absent_source_still_authorized(manifest, expected); !authorized)
            return std::unexpected(failed(std::move(authorized.error())));
        // With units A and B probed and only A selected, a vanished source is an error, because B
        // should still be there.
        const bool all = std::all_of(expected.units.begin(), expected.units.end(),
                                     [&](const ProbeImportUnit& unit) { return contains(selection, unit.id); });
        if (!all)
            return std::unexpected(failed("cleanup source disappeared while unselected units were expected to remain"));
        return ModelFolderCleanupResult{{}, request.selected_unit_ids};
    }
    // A link on the way that was pointed elsewhere since the probe gives another resolved path and
    // stops here.
    if (!text::is_valid_utf8(*canonical) || *canonical != expected.canonical_path)
        return std::unexpected(failed("cleanup source no longer resolves to its probed path"));
    CleanupSource source;
    // The local value is moved out; everything after this must read source.canonical.
    source.canonical = std::move(*canonical);
    const CacheRoots roots = resolve_cache_roots(manifest);
    auto primary = host_paths::canonical_path_blocking(roots.primary);
    if (!primary)
        return std::unexpected(failed(fmt::format("cannot resolve primary cache folder: {}", primary.error().text())));
    // The walk and the planner need the device of the primary cache, which is read once here for
    // all repositories.
    struct stat primary_st {};
    if (::stat(primary->c_str(), &primary_st) != 0)
        return std::unexpected(
            failed(fmt::format("cannot inspect primary cache: {}", IoError::last_os_error().text())));
    source.primary_device = primary_st.st_dev;
    // The echoed probe is not trusted to have come from a preflight, which
    // never offers the managed cache itself.
    auto guarded = check_apart_from_primary_cache(source.canonical, *primary, roots);
    if (!guarded) return std::unexpected(failed(std::move(guarded.error())));
    source.guarded = std::move(*guarded);
    // Classified again with the current roots; agreeing with the probe is not enough if the folder
    // is no longer allowed.
    const OwnershipVerdict verdict = classify_source_ownership(roots, source.canonical, *primary);
    if (!verdict.allowed || verdict.ownership != expected.source_ownership)
        return std::unexpected(failed("cleanup source ownership or authorized roots changed since the probe"));
    if (verdict.ownership == SourceOwnership::Referenced)
        return std::unexpected(failed("referenced cache sources are read-only"));
    source.ownership = verdict.ownership;

    // Done before the planning, which looks only at the repositories the request lists and would
    // not notice an additional one.
    if (auto ok = check_no_new_repositories(request, source.canonical); !ok) return std::unexpected(ok.error());

    // Phase C: every repository planned again and compared; nothing is
    // removed before all of them passed.
    std::vector<CleanupRecord> records;
    for (const auto& repository : expected.repositories) {
        auto record = reconcile_repository(repository, request, source, selection);
        if (!record) return std::unexpected(std::move(record.error()));
        records.push_back(std::move(*record));
    }
    // A loop of its own over all records, so that a mount in the second repository is found before
    // the first one is removed. Only whole folder removals need it, since the others unlink just
    // the entries in their plan.
    for (const auto& record : records)
        if (record.fully_listed && !record.to_delete.empty() && record.folder && record.plan)
            if (auto one = check_one_filesystem(*record.folder,
                                                {record.plan->repository_device, record.plan->repository_inode});
                !one)
                return std::unexpected(std::move(one.error()));
    if (hook) hook("cleanup-reconciled");

    // Phase D.
    ModelFolderCleanupResult result;
    // From here on the disk changes. A failure returns the error alone, although repositories
    // handled before it stay removed; their units can show up as already absent when the cleanup
    // is run again.
    for (const auto& record : records) {
        result.already_absent_unit_ids.insert(result.already_absent_unit_ids.end(), record.already_absent.begin(),
                                              record.already_absent.end());
        // Comes after the absent ids were collected, so a repository with nothing left to delete
        // is still reported.
        if (record.to_delete.empty()) continue;
        if (record.fully_listed) {
            if (!record.folder || !record.plan)
                return std::unexpected(
                    failed(fmt::format("cleanup repository {} disappeared after reconciliation", record.hf_repo)));
            // The device and inode seen while planning, so the folder removed is the one that was
            // compared.
            const SourceIdentity identity{record.plan->repository_device, record.plan->repository_inode};
            const std::string what = fmt::format("cannot remove fully listed repository {}", record.hf_repo);
            if (auto removed = remove_whole_folder(*record.folder, identity, what); !removed)
                return std::unexpected(std::move(removed.error()));
        } else {
            if (!record.plan)
                return std::unexpected(
                    failed(fmt::format("repository {} has no selected files left to remove", record.hf_repo)));
            if (auto removed = remove_selected_files(record); !removed) return std::unexpected(removed.error());
        }
        // Reached only after the removal succeeded, so no id is listed as deleted too early.
        result.deleted_unit_ids.insert(result.deleted_unit_ids.end(), record.to_delete.begin(), record.to_delete.end());
    }
    // The lists are sorted within each repository but joined in repository order, so the joined
    // result has to be sorted again.
    std::sort(result.deleted_unit_ids.begin(), result.deleted_unit_ids.end());
    std::sort(result.already_absent_unit_ids.begin(), result.already_absent_unit_ids.end());
    return result;
}

boost::asio::awaitable<ModuleResult> delete_model_folder_units(DeleteModelFolderUnitsPayload request,
                                                               std::shared_ptr<rt::AsyncMutex> lock,
                                                               stdfs::path manifest_path, CleanupHook hook) {
    auto locking = lock->lock();
    // The lock is awaited before a pool thread is taken, so a waiting command does not block one.
    auto guard = co_await std::move(locking);
    // The guard moves into the job, which ties the lock to the work on the disk and not to this
    // coroutine. The lambda is mutable because it unlocks the guard itself.
    auto job = [guard = std::move(guard), request = std::move(request), manifest_path = std::move(manifest_path),
                hook = std::move(hook)]() mutable -> ModuleResult {
        auto outcome = run_cleanup_blocking(request, manifest_path, hook);
        // A starting value only; each branch below replaces it.
        ModuleResult reply = std::unexpected(ModuleError::failed(""));
        if (!outcome) {
            reply = std::unexpected(outcome.error().to_module_error());
        } else {
            // The deletion is already done here. If the reply cannot be built, the caller gets an
            // error that names the serialising step.
            try {
                reply = cleanup_result_json(*outcome);
            } catch (const std::exception& e) {
                reply = std::unexpected(
                    ModuleError::failed(fmt::format("cannot serialize {}: {}", kCleanupSerialiseLabel, e.what())));
            }
        }
        // Released as soon as the reply is ready, so the next command need not wait for this
        // result to travel back to the coroutine.
        guard.unlock();
        return reply;
    };
    // A job that ends without a result is turned into a module error by module_error_from_join.
    auto running = rt::blocking(std::move(job), module_error_from_join);
    co_return co_await std::move(running);
}

}  // namespace corvane::model_import
