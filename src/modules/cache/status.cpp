/*
 * Builds the JSON status of the cache roots and an optional shared origin. One report lists space
 * and access for each root and then the origin; the other says whether the primary root and the
 * origin can be used at all. Local system calls are bundled into jobs for the blocking pool, while
 * NFS requests are awaited directly. Access is tested by really creating a file, not by reading
 * mode bits. The outcome of the origin probe in the second report is kept in a process-wide,
 * lock-protected memo, so repeated requests need not probe again.
 */
#include "modules/cache/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "modules/cache/disk_reservation.h"
#include "modules/cache/hub.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/write.h"
#include "rt/blocking.h"

namespace corvane::cache {

namespace bj = boost::json;
namespace fsys = std::filesystem;
namespace onfs = origin::nfs;

namespace {

// Set by one thread and read by a pool thread; the release store and acquire load make whatever
// the setter prepared visible to the hook.
std::atomic<void (*)()> root_job_hook{nullptr};

struct SpaceFacts {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> free;
};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // Dividing first keeps the test itself from overflowing: with a = 4096 the limit is 2^52 - 1,
    // so b = 2^52 yields the maximum instead of wrapping to 0.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Blocking: statvfs.
SpaceFacts statvfs_space_blocking(const fsys::path& path) {
    struct statvfs st {};
    // A failure leaves both figures empty, which end up as null in the JSON rather than as a false
    // 0.
    if (::statvfs(path.c_str(), &st) != 0) return {};
    // statvfs counts blocks in units of f_frsize; f_bsize stands in where a file system reports
    // that as zero.
    const std::uint64_t fragment = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // f_bavail leaves out the blocks kept for privileged users, so "free" is what an ordinary
    // process can still fill.
    return {saturating_mul(st.f_blocks, fragment), saturating_mul(st.f_bavail, fragment)};
}

bj::value gib_or_null(const std::optional<std::uint64_t>& bytes) {
    if (!bytes) return nullptr;
    return gib_rounded(*bytes);
}

bool path_exists_blocking(const fsys::path& path) {
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

bool listable_blocking(const fsys::path& path) {
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) return false;
    ::closedir(listing);
    return true;
}

// The members every entry shares, up to "enabled"/"budget_gb".
bj::object entry_head(std::size_t id, std::string path, bj::value label, bool shared, bool read_only,
                      bool default_download, bj::value budget) {
    bj::object o;
    o["id"] = id;
    o["path"] = std::move(path);
    o["label"] = std::move(label);
    o["shared"] = shared;
    o["read_only"] = read_only;
    o["is_default_download"] = default_download;
    o["enabled"] = true;
    o["budget_gb"] = std::move(budget);
    return o;
}

void put_flags(bj::object& o, const DirProbe& probe) {
    o["exists"] = probe.exists;
    o["readable"] = probe.readable;
    o["writable"] = probe.writable;
}

// Blocking: probes, statvfs and the hub's size.
bj::object root_entry_blocking(std::size_t id, const CacheRoot& root) {
    const fsys::path path(root.host_path);
    bj::object o =
        entry_head(id, root.host_path, root.label ? bj::value(*root.label) : bj::value(nullptr), false, root.read_only,
                   root.primary, root.budget_gb ? bj::value(*root.budget_gb) : bj::value(nullptr));
    const DirProbe probe = cache_dir_probe(path);
    put_flags(o, probe);
    // A missing root still gets the same keys as an existing one, so readers need no special case
    // for absent members.
    if (!probe.exists) {
        o["total_gb"] = nullptr;
        o["free_gb"] = nullptr;
        o["available_gb"] = nullptr;
        o["used_by_models_gb"] = nullptr;
        o["critical"] = false;
        return o;
    }
    const SpaceFacts space = statvfs_space_blocking(path);
    o["total_gb"] = gib_or_null(space.total);
    o["free_gb"] = gib_or_null(space.free);
    // Unlike free_gb, this is reduced by the free-space floor and by reservations, so it can be 0
    // while free_gb is not.
    o["available_gb"] = gib_or_null(cache_usable_bytes(path));
    o["used_by_models_gb"] = gib_rounded(dir_size_recursive(hf_hub_dir(path)));
    const auto available = filesystem_available_bytes(path);
    // Judged on the raw available bytes, before floor and reservations; an unknown figure is not
    // critical.
    o["critical"] = available.has_value() && *available < kCriticalAvailableBytes;
    return o;
}

std::vector<bj::object> root_entries_blocking(const std::vector<CacheRoot>& roots) {
    // Loaded once into a local, so the pointer tested is the pointer called even if the hook is
    // changed meanwhile. It runs on the job's thread before any root is probed.
    if (auto* hook = root_job_hook.load(std::memory_order_acquire)) hook();
    std::vector<bj::object> entries;
    entries.reserve(roots.size());
    // The id is the root's position in the list; cache_disk_status_json relies on this when it
    // gives the origin the next number.
    for (std::size_t i = 0; i < roots.size(); ++i) entries.push_back(root_entry_blocking(i, roots[i]));
    return entries;
}

struct OriginFacts {
    DirProbe probe;
    SpaceFacts space;
};

// Blocking: probes and statvfs.
OriginFacts path_origin_facts_blocking(const fsys::path& path) {
    OriginFacts facts;
    facts.probe.exists = path_exists_blocking(path);
    facts.probe.readable = facts.probe.exists && listable_blocking(path);
    facts.probe.writable = facts.probe.exists && cache_write_probe(path);
    if (facts.probe.exists) facts.space = statvfs_space_blocking(path);
    return facts;
}

boost::asio::awaitable<OriginFacts> nfs_origin_facts(manifest::NfsOrigin settings) {
    OriginFacts facts;
    // The connection descends the subpath by LOOKUP: once it stands, the
    // origin's root directory exists.
    auto connected_op = onfs::nfs_origin_connect(std::move(settings));
    auto connected = co_await std::move(connected_op);
    // An unreachable origin is no error here: the default facts go back and its space figures
    // become null, so the list still carries an entry for it.
    if (!connected) co_return facts;
    onfs::NfsOrigin origin = std::move(*connected);
    facts.probe.exists = true;
    facts.probe.readable = true;
    // Creating the file is the test here; the probe holds nothing.
    auto writable_op = nfs_origin_write_probe(origin, std::string());
    facts.probe.writable = co_await std::move(writable_op);
    auto stat_op = origin.mount().fsstat(origin.root_handle());
    auto stat = co_await std::move(stat_op);
    // abytes is the space available to the caller, the counterpart of f_bavail for local paths. If
    // the request fails, the flags found above still stand.
    if (stat) facts.space = {stat->tbytes, stat->abytes};
    // The connection is moved away here, so every request on it has to come before this point.
    auto closed_op = onfs::nfs_origin_close(std::move(origin));
    co_await std::move(closed_op);
    co_return facts;
}

std::string status_failure(const rt::JoinError& error) {
    // fmt::runtime defers the check of the pattern to this call, so the constant must keep fitting
    // a single argument; a mismatch throws instead of failing the build.
    return fmt::format(fmt::runtime(kCacheDiskStatusFailed), error.message);
}

boost::asio::awaitable<std::expected<OriginFacts, std::string>> origin_facts(origin::SharedOriginBackend backend) {
    if (auto* nfs_settings = std::get_if<manifest::NfsOrigin>(&backend)) {
        auto facts_op = nfs_origin_facts(std::move(*nfs_settings));
        OriginFacts nfs_facts = co_await std::move(facts_op);
        co_return nfs_facts;
    }
    // The job owns its copy of the path. Only this branch can return an error, and only when the
    // job itself fails; a missing directory is a normal result.
    auto job = [path = fsys::path(std::get<manifest::PathOrigin>(backend).host_path)] {
        return path_origin_facts_blocking(path);
    };
    auto facts_op = rt::spawn_blocking(std::move(job));
    auto facts = co_await std::move(facts_op);
    if (!facts) co_return std::unexpected(status_failure(facts.error()));
    co_return std::move(*facts);
}

const CacheRoot* primary_of(const std::vector<CacheRoot>& roots) {
    // The first root marked primary wins, otherwise the first in the list. The pointer refers into
    // `roots`, which the caller must keep alive and unchanged.
    for (const auto& root : roots)
        if (root.primary) return &root;
    return roots.empty() ? nullptr : &roots.front();
}

// Created empty on first use.
rt::Guarded<SharedProbeMemo>& shared_probe_memo() {
    static rt::Guarded<SharedProbeMemo> memo;
    return memo;
}

// The memoised outcome for `display` if it is young enough; a poisoned memo
// never answers.
std::optional<std::optional<std::string>> memoised_probe(const std::string& display, rt::Clock::time_point now) {
    auto guard = shared_probe_memo().lock();
    if (!guard) return std::nullopt;
    const auto& entry = (*guard)->entry;
    // An entry taken later than `now`, as after the clock was set back, is treated as stale rather
    // than judged by a negative age.
    if (!entry || entry->origin != display || now < entry->taken || now - entry->taken > kSharedProbeMemoAge)
        return std::nullopt;
    // Two levels of optional: an empty outer one means nothing usable is remembered, an empty
    // inner one means the origin was fine, and a text is the remembered failure.
    return entry->outcome;
}

void memoise_probe(std::string display, std::optional<std::string> outcome, rt::Clock::time_point taken) {
    // There is a single slot, so an outcome for another origin replaces the previous one. With a
    // poisoned memo the outcome is dropped and later requests probe again.
    if (auto guard = shared_probe_memo().lock())
        (*guard)->entry = SharedProbeMemo::Entry{std::move(display), std::move(outcome), taken};
}

}  // namespace

bool cache_write_probe(const fsys::path& directory) {
    const auto probe = directory / kWriteProbeName;
    // Whatever stands under the probe's name goes first: a symbolic link
    // would be followed and a hard link shares its target's content, so
    // truncating either would damage a file this worker never owned. The
    // probe is then created afresh, never opened.
    struct stat st {};
    // lstat looks at the link itself, not its target. A directory under this name is left alone;
    // the exclusive create below then fails and the result is not writable.
    if (::lstat(probe.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(probe.c_str());
    int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    ::close(fd);
    // A probe that cannot be removed does not make the directory unwritable.
    ::unlink(probe.c_str());
    return true;
}

boost::asio::awaitable<bool> nfs_origin_write_probe(onfs::NfsOrigin& origin, std::string bytes) {
    const onfs::FileHandle root = origin.root_handle();
    auto found_op = onfs::nfs_origin_lookup(origin, root, kWriteProbeName);
    auto found = co_await std::move(found_op);
    // A failed lookup ends the probe, whereas a successful lookup that finds no entry goes
    // straight on to the write.
    if (!found) co_return false;
    if (*found && !(*found)->attributes) {
        // Without its type a link could not be told from an old probe.
        auto attributes_op = onfs::nfs_origin_getattr(origin, (*found)->handle);
        auto attributes = co_await std::move(attributes_op);
        if (!attributes) co_return false;
        (*found)->attributes = *attributes;
    }
    // The attributes are present by now: the lookup brought them or the block above fetched them,
    // and a failed fetch has already returned.
    if (*found && (*found)->attributes->kind == onfs::kKindSymlink) {
        auto removed_op = onfs::nfs_origin_remove_entry(origin, root, kWriteProbeName);
        auto removed = co_await std::move(removed_op);
        if (!removed) co_return false;
    }
    auto written_op = onfs::nfs_origin_write_file(origin, root, kWriteProbeName, std::move(bytes));
    auto written = co_await std::move(written_op);
    if (!written) co_return false;
    // A probe that cannot be removed does not make the origin unwritable.
    auto cleanup_op = onfs::nfs_origin_remove_entry(origin, root, kWriteProbeName);
    (void)co_await std::move(cleanup_op);
    co_return true;
}

DirProbe cache_dir_probe(const fsys::path& path) {
    if (!path_exists_blocking(path)) return {};
    // Blocking, and not a pure read: the write test creates and removes a file in the directory.
    return {true, listable_blocking(path), cache_write_probe(path)};
}

std::optional<std::uint64_t> cache_usable_bytes(const fsys::path& path) {
    const auto key = disk_reservation_filesystem_of(path);
    if (!key) return std::nullopt;
    const auto available = filesystem_available_bytes(path);
    if (!available) return std::nullopt;
    // Both subtractions stop at 0 because the values are unsigned. Supposing 100 GiB available, a
    // floor of 20 and 30 reserved, the result is 50; with only 10 available it is 0.
    const std::uint64_t above_floor = *available > kDiskFreeFloor ? *available - kDiskFreeFloor : 0;
    // Reservations are counted per device, so roots on the same file system all have the same
    // amount deducted.
    const std::uint64_t reserved = disk_reservation_reserved_on(key->device);
    return above_floor > reserved ? above_floor - reserved : 0;
}

void cache_disk_status_set_root_job_hook(void (*hook)()) { root_job_hook.store(hook, std::memory_order_release); }

double gib_rounded(std::uint64_t bytes) {
    const double gib = static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30);
    // Rounds to two decimals: 5,000,000,000 bytes are 4.6566 GiB and give 4.66, while anything
    // under about 5 MiB gives 0.
    return std::round(gib * 100.0) / 100.0;
}

boost::asio::awaitable<std::expected<bj::array, std::string>> cache_disk_status_json(
    std::vector<CacheRoot> roots, std::optional<origin::SharedOriginBackend> origin) {
    // Taken before the next line moves `roots` away. With two roots numbered 0 and 1, the origin
    // gets 2.
    const std::size_t origin_id = roots.size();
    auto job = [roots = std::move(roots)] { return root_entries_blocking(roots); };
    auto entries_op = rt::spawn_blocking(std::move(job));
    auto entries = co_await std::move(entries_op);
    // Without the roots' entries the list would describe a node without
    // disks; the caller keeps what it last had instead.
    if (!entries) co_return std::unexpected(status_failure(entries.error()));
    bj::array out;
    for (auto& entry : *entries) out.push_back(std::move(entry));
    if (!origin) co_return out;

    const bool nfs = std::holds_alternative<manifest::NfsOrigin>(*origin);
    // The display text and the NFS test must be read before `origin` is moved into origin_facts.
    // An NFS origin is listed as read_only whatever its write probe finds.
    bj::object o = entry_head(origin_id, origin::shared_origin_display(*origin), bj::value(kSharedOriginLabel), true,
                              nfs, false, nullptr);
    auto facts_op = origin_facts(std::move(*origin));
    auto facts = co_await std::move(facts_op);
    // A failed job for the origin fails the whole call, and the root entries already gathered are
    // dropped with it.
    if (!facts) co_return std::unexpected(std::move(facts.error()));
    put_flags(o, facts->probe);
    o["total_gb"] = gib_or_null(facts->space.total);
    o["free_gb"] = gib_or_null(facts->space.free);
    // Usable space and model size are worked out for local roots only, and an origin is not
    // flagged critical however full it is.
    o["available_gb"] = nullptr;
    o["used_by_models_gb"] = nullptr;
    o["critical"] = false;
    out.push_back(std::move(o));
    co_return out;
}

boost::asio::awaitable<bj::object> cache_origin_status_json(std::vector<CacheRoot> roots,
                                                            std::optional<origin::SharedOriginBackend> origin,
                                                            rt::Clock& clock) {
    bj::object o;
    const CacheRoot* primary = primary_of(roots);
    const std::string primary_path = primary != nullptr ? primary->host_path : std::string();
    auto job = [path = fsys::path(primary_path)] { return cache_dir_probe(path); };
    auto probe_op = rt::spawn_blocking(std::move(job));
    auto probed = co_await std::move(probe_op);
    // Without any root the job has probed an empty path, and its result is ignored. A failed job
    // falls back to the default probe instead of failing the report.
    const DirProbe probe = primary != nullptr ? probed.value_or(DirProbe{}) : DirProbe{};
    // Listing is not required for local_ok; a directory that is writable but cannot be listed
    // still gets a reason below.
    o["local_ok"] = probe.exists && probe.writable;
    if (!probe.exists)
        o["local_reason"] = fmt::format(fmt::runtime(kLocalCacheMissing), primary_path);
    else if (!probe.writable)
        o["local_reason"] = fmt::format(fmt::runtime(kLocalCacheNotWritable), primary_path);
    else if (!probe.readable)
        o["local_reason"] = fmt::format(fmt::runtime(kLocalCacheNotReadable), primary_path);
    else
        o["local_reason"] = nullptr;

    // With no origin configured shared_ok is true, so a reader testing that member alone is not
    // held up.
    if (!origin) {
        o["shared_required"] = false;
        o["shared_ok"] = true;
        o["shared_reason"] = nullptr;
        co_return o;
    }
    o["shared_required"] = true;
    std::string display = origin::shared_origin_display(*origin);
    std::optional<std::string> outcome;
    if (auto memoised = memoised_probe(display, clock.now())) {
        outcome = std::move(*memoised);
    } else {
        // The memo's lock is never held across the probe; two overlapping
        // requests may both probe, and the later one's outcome stays.
        auto probe_origin_op = origin::shared_origin_probe(std::move(*origin));
        auto probed_origin = co_await std::move(probe_origin_op);
        if (!probed_origin) outcome = std::move(probed_origin.error());
        // Failures are remembered as well as successes. The time is read again after the probe, so
        // a slow probe does not use up the entry's lifetime.
        memoise_probe(display, outcome, clock.now());
    }
    o["shared_ok"] = !outcome.has_value();
    o["shared_reason"] = outcome ? bj::value(*outcome) : bj::value(nullptr);
    co_return o;
}

// A plain function, not a coroutine: it hands its arguments to the overload above and returns that
// awaitable, with the system clock supplied.
boost::asio::awaitable<bj::object> cache_origin_status_json(std::vector<CacheRoot> roots,
                                                            std::optional<origin::SharedOriginBackend> origin) {
    return cache_origin_status_json(std::move(roots), std::move(origin), rt::system_clock());
}

void shared_probe_memo_clear() {
    // The next request probes the origin afresh, though a probe already under way can still store
    // its outcome after this.
    if (auto guard = shared_probe_memo().lock()) (*guard)->entry.reset();
}

}  // namespace corvane::cache
