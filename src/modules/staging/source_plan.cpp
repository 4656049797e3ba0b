#include "modules/staging/source_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "fs/dir_walk.h"
#include "fs/fd.h"
#include "fs/relative_path.h"
#include "modules/cache/disk_reservation.h"
#include "modules/cache/hub.h"
#include "modules/cache/paths.h"
#include "modules/cache/publish.h"
#include "modules/staging/chunked_plan.h"
#include "rt/blocking.h"
#include "rt/queue.h"
#include "rt/select.h"
#include "rt/task.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
using args_map::ModelFileIntegrity;
using args_map::ModelSourcePlan;
using args_map::ModelSourcePlanFile;

namespace {

using PlanResult = std::expected<std::string, std::string>;
using FetchOutcome = std::expected<FileFetchResult, StagingTransferError>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool all_hex(std::string_view text) {
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!digit && !lower && !upper) return false;
    }
    return true;
}

std::string_view algorithm_name(ModelFileIntegrity::Algorithm algorithm) {
    return algorithm == ModelFileIntegrity::Algorithm::Sha256 ? "sha256" : "git-blob-sha1";
}

std::size_t digest_length(ModelFileIntegrity::Algorithm algorithm) {
    return algorithm == ModelFileIntegrity::Algorithm::Sha256 ? 64 : 40;
}

std::optional<std::string> exact_revision(const args_map::ModelRef& model) {
    if (model.revision) return model.revision;
    if (model.manifest) return model.manifest->root_sha256;
    return std::nullopt;
}

// Where this call stages: the hub, the model's folder in ".staging-tmp" and
// the staging directory in it, each opened by descriptor from the one before.
// Every path handed on below names a directory through its descriptor, so a
// link planted later at a component of the textual path leads nowhere.
struct StagingDirs {
    fs::UniqueFd hub;
    fs::UniqueFd folder;
    fs::UniqueFd staging;
    std::string staging_name;

    // The staging directory as its folder holds it (the publication removes
    // it from there); the directory itself; the repository folder in the hub.
    fsys::path staged_root() const { return fs::path_in_directory(folder.get(), staging_name); }
    fsys::path staging_dir() const { return fs::path_in_directory(staging.get()); }
    fsys::path repo_folder(const std::string& name) const { return fs::path_in_directory(hub.get(), name); }
};

// Everything the fetches need that the disk decides, gathered in one job.
struct Prepared {
    // Indices into the plan's files, in plan order.
    std::vector<std::size_t> to_fetch;
    // Bytes already in the staging directory, per entry of to_fetch.
    std::vector<std::uint64_t> present;
    std::shared_ptr<http::TransferClient> client;
    std::optional<manifest::SharedOrigin> shared_origin;
    // Travels as a pointer: the pool's result slot assigns.
    std::unique_ptr<cache::DiskReservation> reservation;
    std::shared_ptr<const StagingDirs> dirs;
};

// The hub of a shared target lies in the origin every seeding node writes: it
// is opened from the origin's root and a link there is refused. A primary
// hub is this node's own and may be a link onto another disk.
std::expected<fs::UniqueFd, IoError> open_hub_blocking(const fsys::path& hub, bool shared) {
    if (!shared) {
        std::error_code ec;
        fsys::create_directories(hub, ec);
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
        return fs::open_directory(hub.string());
    }
    auto root = fs::open_directory(hub.parent_path().string());
    if (!root) return std::unexpected(root.error());
    return fs::open_directory_at(root->get(), hub.filename().string(), true, fs::NotADirectory::Refuse);
}

// Below the hub every component is made a real directory, a link or file
// found there removed first.
std::expected<StagingDirs, IoError> open_staging_blocking(const fsys::path& hub, bool shared,
                                                          const std::string& folder, const std::string& name) {
    StagingDirs dirs;
    dirs.staging_name = name;
    auto opened_hub = open_hub_blocking(hub, shared);
    if (!opened_hub) return std::unexpected(opened_hub.error());
    dirs.hub = std::move(*opened_hub);
    auto area = fs::open_directory_at(dirs.hub.get(), kPlanStagingDirName, true, fs::NotADirectory::Replace);
    if (!area) return std::unexpected(area.error());
    auto model = fs::open_directory_at(area->get(), folder, true, fs::NotADirectory::Replace);
    if (!model) return std::unexpected(model.error());
    dirs.folder = std::move(*model);
    auto staging = fs::open_directory_at(dirs.folder.get(), name, true, fs::NotADirectory::Replace);
    if (!staging) return std::unexpected(staging.error());
    dirs.staging = std::move(*staging);
    return dirs;
}

// A planned empty file has nothing to transfer; having it in place lets
// every source's check (length, digest) and the publication see it.
void place_empty_file_blocking(int staging, const std::string& rel_path) {
    const fsys::path rel(rel_path);
    auto parent = fs::open_directories_at(staging, rel.parent_path().string(), true, fs::NotADirectory::Replace);
    if (!parent) return;
    const int fd = ::openat(parent->get(), rel.filename().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
}

// Steps after the checks, in their order: what is missing from the
// snapshot, the client, the staging directory, the bytes already there and
// the reservation of the rest.
std::expected<Prepared, StagingTransferError> prepare_blocking(const ModelSourcePlan& plan, const fsys::path& snapshot,
                                                               const fsys::path& hub, bool shared,
                                                               const std::string& folder,
                                                               const std::string& staging_name,
                                                               const fsys::path& manifest_path) {
    Prepared p;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const ModelSourcePlanFile& file = plan.files[i];
        struct stat st {};
        const bool present = ::stat((snapshot / file.rel_path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                             static_cast<std::uint64_t>(st.st_size) == file.size_bytes;
        if (!present) p.to_fetch.push_back(i);
    }

    auto client = http::transfer_client_new_blocking();
    if (!client) return std::unexpected(StagingTransferError::client(std::move(client.error())));
    p.client = std::move(*client);
    p.shared_origin = cache::model_cache_paths_current(manifest_path).shared_origin;

    auto dirs = open_staging_blocking(hub, shared, folder, staging_name);
    if (!dirs)
        return std::unexpected(
            StagingTransferError::io(fmt::format("create per-file staging directory: {}", dirs.error().text())));
    p.dirs = std::make_shared<const StagingDirs>(std::move(*dirs));
    const fsys::path staging_dir = p.dirs->staging_dir();

    std::uint64_t needed = 0;
    for (const std::size_t i : p.to_fetch) {
        const ModelSourcePlanFile& file = plan.files[i];
        if (file.size_bytes == 0) place_empty_file_blocking(p.dirs->staging.get(), file.rel_path);
        const std::uint64_t present = plan_file_present_bytes_blocking(staging_dir / file.rel_path, file.size_bytes);
        p.present.push_back(present);
        needed = saturating_add(needed, file.size_bytes - present);
    }

    auto reserved = cache::disk_reservation_reserve(hub, needed);
    if (!reserved) return std::unexpected(StagingTransferError::io(std::move(reserved.error().text)));
    p.reservation = std::make_unique<cache::DiskReservation>(std::move(*reserved));
    return p;
}

// One grant holder per distinct grant text among the peer sources of the
// files still to fetch that name their source node.
GrantTargets grant_targets_for(const ModelSourcePlan& plan, const std::vector<std::size_t>& to_fetch,
                               const std::string& hf_repo, const std::string& revision) {
    GrantTargets targets;
    for (const std::size_t i : to_fetch) {
        for (const auto& source : plan.files[i].sources) {
            const auto* peer = std::get_if<args_map::PeerSource>(&source);
            if (peer == nullptr || !peer->source || targets.contains(peer->grant)) continue;
            targets.emplace(peer->grant,
                            std::make_shared<GrantRefreshTarget>(*peer->source, std::string(kGrantKindModels), hf_repo,
                                                                 revision, peer->grant));
        }
    }
    return targets;
}

// Where the fetches leave their outcomes: each writes its own slot, then
// queues the slot's number for the staging task.
struct FetchOutcomes {
    explicit FetchOutcomes(std::size_t count)
        : slots(count), finished(std::make_shared<rt::BoundedQueue<std::size_t>>(kPlanFetchesInFlight)) {}
    std::mutex mutex;
    std::vector<std::optional<FetchOutcome>> slots;
    std::shared_ptr<rt::BoundedQueue<std::size_t>> finished;

    void store(std::size_t slot, FetchOutcome outcome) {
        {
            std::lock_guard lock(mutex);
            slots[slot].emplace(std::move(outcome));
        }
        (void)finished->try_push(slot);
    }
    FetchOutcome take(std::size_t slot) {
        std::lock_guard lock(mutex);
        FetchOutcome outcome = std::move(*slots[slot]);
        slots[slot].reset();
        return outcome;
    }
};

// One fetch as its own task. A fetch that throws still reports, so the
// staging task never waits for an answer that cannot come; the exception
// then ends the task as a panic.
asio::awaitable<void> run_fetch(std::shared_ptr<FetchOutcomes> outcomes, PlanFileFetch fetch, FileFetchRequest request,
                                std::size_t slot) {
    try {
        auto fetching = fetch(std::move(request));
        FetchOutcome outcome = co_await std::move(fetching);
        outcomes->store(slot, std::move(outcome));
    } catch (const std::exception& e) {
        outcomes->store(slot,
                        std::unexpected(StagingTransferError::io(fmt::format("file fetch task failed: {}", e.what()))));
        throw;
    }
}

}  // namespace

std::expected<void, StagingTransferError> check_source_plan(const ModelSourcePlan& plan,
                                                            const std::optional<std::string>& revision) {
    using E = StagingTransferError;
    if (!revision) return std::unexpected(E::invalid_source("a per-file source plan requires an exact model revision"));
    if (plan.files.empty()) return std::unexpected(E::invalid_source("source plan contains no files"));
    if ((revision->size() != 40 && revision->size() != 64) || !all_hex(*revision))
        return std::unexpected(
            E::invalid_source("source plan revision must be a 40- or 64-character hexadecimal value"));
    std::set<std::string_view> seen;
    for (const ModelSourcePlanFile& file : plan.files) {
        if (auto ok = cache::validate_canonical_relative_path(file.rel_path, "source plan file path"); !ok)
            return std::unexpected(E::invalid_source(std::move(ok.error())));
        // Such a name is the download record of another file, not a file.
        if (names_download_record(file.rel_path))
            return std::unexpected(
                E::invalid_source(fmt::format(fmt::runtime(cache::kCanonicalPathRefusal), "source plan file path")));
        if (!seen.insert(file.rel_path).second)
            return std::unexpected(E::invalid_source(fmt::format("source plan repeats file {}", file.rel_path)));
        if (file.sources.empty())
            return std::unexpected(E::invalid_source(fmt::format("source plan file {} has no sources", file.rel_path)));
        const auto algorithm = file.integrity.algorithm;
        if (file.integrity.digest.size() != digest_length(algorithm) || !all_hex(file.integrity.digest))
            return std::unexpected(E::invalid_source(
                fmt::format("source plan file {} has an invalid {} digest", file.rel_path, algorithm_name(algorithm))));
    }
    return {};
}

std::string plan_staging_name(const std::string& revision, const std::string& node_id, bool shared) {
    return shared ? revision + "." + node_id : revision;
}

std::expected<void, StagingTransferError> check_staging_name(std::string_view name) {
    if (name.find('/') != std::string_view::npos || !cache::validate_canonical_relative_path(name, "x"))
        return std::unexpected(StagingTransferError::invalid_source(
            fmt::format(fmt::runtime(cache::kCanonicalPathRefusal), "per-file staging folder name")));
    return {};
}

std::uint64_t plan_file_present_bytes_blocking(const fsys::path& destination, std::uint64_t planned_size) {
    if (sidecar_file_present(destination)) {
        const auto record = load_sidecar(destination, planned_size);
        if (!record) return 0;
        std::uint64_t done = 0;
        for (const auto& part : record->parts) done = saturating_add(done, part.done);
        return std::min(done, planned_size);
    }
    struct stat st {};
    if (::lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return std::min(static_cast<std::uint64_t>(st.st_size), planned_size);
}

std::string dominant_source_label(const std::map<FetchSourceKind, std::uint64_t>& bytes_by_kind) {
    auto bytes_of = [&](FetchSourceKind kind) {
        const auto it = bytes_by_kind.find(kind);
        return it == bytes_by_kind.end() ? std::uint64_t{0} : it->second;
    };
    std::string_view label = "peer";
    std::uint64_t best = bytes_of(FetchSourceKind::Peer);
    if (const auto origin = bytes_of(FetchSourceKind::Origin); origin >= best) {
        label = "origin";
        best = origin;
    }
    if (bytes_of(FetchSourceKind::Upstream) >= best) label = "upstream";
    return std::string(label);
}

asio::awaitable<PlanResult> stage_from_source_plan(const StageModelRequest& request, fsys::path hub,
                                                   fsys::path repo_dir) {
    PlanFileFetch fetch = [](FileFetchRequest r) { return fetch_model_file(std::move(r)); };
    auto staging = stage_from_source_plan(request, std::move(hub), std::move(repo_dir), std::move(fetch));
    co_return co_await std::move(staging);
}

asio::awaitable<PlanResult> stage_from_source_plan(const StageModelRequest& request, fsys::path hub,
                                                   fsys::path repo_dir, PlanFileFetch fetch) {
    const std::string model_id = request.model.hf_repo;
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("Model \"{}\" immutable source plan failed: {}", model_id, why));
    };
    // The caller only comes here with a plan; an absent one is an empty one.
    const ModelSourcePlan plan = request.source_plan.value_or(ModelSourcePlan{});
    const std::optional<std::string> revision_of = exact_revision(request.model);

    // 1. Nothing is touched for a plan that does not pass.
    if (auto checked = check_source_plan(plan, revision_of); !checked) co_return fail(checked.error().to_string());
    const std::string revision = *revision_of;
    const std::string folder = cache::hf_repo_folder_name(model_id);
    const bool shared = request.target_shared;
    const std::string staging_name = plan_staging_name(revision, request.context->worker_id, shared);
    if (auto ok = check_staging_name(staging_name); !ok) co_return fail(ok.error().to_string());
    const fsys::path snapshot = repo_dir / "snapshots" / revision;

    // 2. to 6. What is missing, the client, the directory, the reservation.
    auto prepare_job = [plan, snapshot, hub, shared, folder, staging_name,
                        manifest_path = request.context->manifest_path] {
        return prepare_blocking(plan, snapshot, hub, shared, folder, staging_name, manifest_path);
    };
    auto preparing = rt::spawn_blocking(std::move(prepare_job));
    auto prepared_or = co_await std::move(preparing);
    if (!prepared_or) co_return fail(fmt::format("prepare per-file staging: {}", prepared_or.error().message));
    if (!*prepared_or) co_return fail(prepared_or->error().to_string());
    Prepared prepared = std::move(**prepared_or);
    // A primary hub is this node's alone: its fetches and publication keep
    // the plain paths. In the shared origin they go through the descriptors.
    const std::shared_ptr<const StagingDirs> dirs = prepared.dirs;
    // Paths through the descriptors may sit in a dropped fetch's last
    // blocking job: the descriptors outlive this call.
    struct Retire {
        std::shared_ptr<const StagingDirs> dirs;
        ~Retire() {
            fs::retire_directory(std::shared_ptr<const fs::UniqueFd>(dirs, &dirs->hub));
            fs::retire_directory(std::shared_ptr<const fs::UniqueFd>(dirs, &dirs->folder));
            fs::retire_directory(std::shared_ptr<const fs::UniqueFd>(dirs, &dirs->staging));
        }
    } retire{dirs};
    const fsys::path staging_dir = shared ? dirs->staging_dir() : hub / kPlanStagingDirName / folder / staging_name;
    const fsys::path publish_root = shared ? dirs->staged_root() : staging_dir;
    const fsys::path publish_repo = shared ? dirs->repo_folder(repo_dir.filename().string()) : repo_dir;

    // 7. Grant holders shared by every fetch from the same peer grant.
    auto grants = std::make_shared<const GrantTargets>(grant_targets_for(plan, prepared.to_fetch, model_id, revision));

    // 8. Progress, with what earlier attempts left counted as resumed.
    std::shared_ptr<TransferProgress> progress;
    if (request.operation_id) {
        TransferProgressOptions options;
        options.operation_id = *request.operation_id;
        if (request.model.manifest) options.root_sha256 = request.model.manifest->root_sha256;
        for (const std::size_t i : prepared.to_fetch)
            options.expected_total = saturating_add(options.expected_total, plan.files[i].size_bytes);
        options.model_id = model_id;
        progress = std::make_shared<TransferProgress>(*request.context, std::move(options));
        for (std::size_t k = 0; k < prepared.to_fetch.size(); ++k) {
            const ModelSourcePlanFile& file = plan.files[prepared.to_fetch[k]];
            progress->register_file(file.rel_path, file.size_bytes);
            if (prepared.present[k] > 0)
                progress->report(file.rel_path, kResumedSource, ProgressReport::Present, prepared.present[k]);
        }
    }

    // 9. Fetches in plan order, a fixed number at a time.
    const auto executor = co_await asio::this_coro::executor;
    const std::size_t count = prepared.to_fetch.size();
    auto outcomes = std::make_shared<FetchOutcomes>(count);
    std::vector<std::optional<rt::JoinHandle<void>>> tasks(count);
    std::map<FetchSourceKind, std::uint64_t> bytes_by_kind;
    std::optional<StagingTransferError> failure;
    std::size_t next = 0;
    std::size_t running = 0;
    while (next < count || running > 0) {
        while (running < kPlanFetchesInFlight && next < count) {
            FileFetchRequest fr;
            fr.file = plan.files[prepared.to_fetch[next]];
            fr.staging_dir = staging_dir;
            fr.hf_repo = model_id;
            fr.revision = revision;
            fr.client = prepared.client;
            fr.hf_token = request.hf_token;
            fr.grants = grants;
            fr.context = request.context;
            fr.operation = request.operation;
            fr.progress = progress;
            fr.shared_origin = prepared.shared_origin;
            tasks[next].emplace(rt::spawn(executor, run_fetch(outcomes, fetch, std::move(fr), next)));
            ++next;
            ++running;
        }
        std::optional<std::size_t> slot;
        if (request.operation) {
            // Downloads only look at the cancelled flag between steps; the
            // operator's cancel drops them at once, like a failure does.
            auto popping = outcomes->finished->pop();
            auto cancelled = stage_operation_cancelled(*request.operation);
            auto racing = rt::race_biased(std::move(popping), std::move(cancelled));
            auto won = co_await std::move(racing);
            if (won.index() == 1) {
                failure = StagingTransferError::cancelled();
                break;
            }
            slot = std::get<0>(won);
        } else {
            auto popping = outcomes->finished->pop();
            slot = co_await std::move(popping);
        }
        if (!slot) break;
        --running;
        tasks[*slot].reset();
        FetchOutcome outcome = outcomes->take(*slot);
        if (!outcome) {
            failure = std::move(outcome.error());
            break;
        }
        auto& total = bytes_by_kind[outcome->kind];
        total = saturating_add(total, outcome->bytes);
    }
    if (failure) {
        // The others stop at their current await; waiting for their ends
        // keeps a next attempt from meeting a fetch of this one.
        for (auto& task : tasks)
            if (task) task->abort();
        for (auto& task : tasks) {
            if (!task) continue;
            auto ending = task->finished();
            co_await std::move(ending);
        }
        co_return fail(failure->to_string());
    }

    // 10. Publication, an empty list included.
    std::vector<cache::PlannedFile> planned;
    planned.reserve(count);
    for (const std::size_t i : prepared.to_fetch) planned.push_back({plan.files[i].rel_path, plan.files[i].size_bytes});
    auto publishing = cache::plan_publish_into_cache(publish_root, std::move(planned), publish_repo, revision);
    auto published = co_await std::move(publishing);
    if (!published) co_return fail(published.error());

    // 11.
    co_return dominant_source_label(bytes_by_kind);
}

}  // namespace corvane::staging
