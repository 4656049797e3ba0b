/*
 * Runs a model folder import from preparation to its reported outcome. run_model_import prepares
 * the primary hub on a blocking thread, settles interrupted private moves, then hands over to one
 * road of Engine. road_c handles copies, links and raw weights through a fresh preflight, road_b
 * handles a hub move whose source still exists, and road_a handles a move whose source is gone,
 * where destinations can only be verified. The roads collect per-repository results in the
 * engine's published and failed lists, which build_import_outcome turns into a status and summary.
 * An error or a cancel ends the run without that outcome.
 */
#include "modules/model_import/import_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "framework/activity.h"
#include "modules/cache/hub.h"
#include "modules/cache/models_event.h"
#include "modules/cache/paths.h"
#include "modules/manifest.h"
#include "modules/model_import/hub_import.h"
#include "modules/model_import/import_task.h"
#include "modules/model_import/move_reconciliation.h"
#include "modules/model_import/preflight.h"
#include "modules/model_import/private_import.h"
#include "rt/blocking.h"

namespace corvane::model_import {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

using EngineResult = std::expected<ImportRunResult, ModelImportError>;

constexpr std::string_view kSourceChanged = "model import source changed since the preflight; probe the folder again";

std::string_view status_text(ImportStatus status) {
    switch (status) {
        case ImportStatus::Completed: return "completed";
        case ImportStatus::Partial: return "partial";
        case ImportStatus::Failed: return "failed";
    }
    // The switch has no default label, so a compiler can warn about an enumerator added later
    // without a text. A value outside the enumeration ends up here and reads as failed.
    return "failed";
}

bool cancel_requested(const ImportOperation& operation) {
    return operation.cancel_requested.load(std::memory_order_acquire);
}

// One shared id is enough: units {a, b} with selection {b} give true. An empty list on either side
// gives false, so a repository without selected units is passed over by road_c and refused by
// road_a.
bool any_selected(const std::vector<std::string>& unit_ids, const std::vector<std::string>& selected) {
    return std::any_of(unit_ids.begin(), unit_ids.end(), [&](const std::string& id) {
        return std::find(selected.begin(), selected.end(), id) != selected.end();
    });
}

// What the blocking preparation hands to the engine. The manifest stays empty when it could not be
// loaded, and primary_hub is the canonical path of the hub folder, with links already resolved.
struct Prepared {
    std::optional<manifest::Manifest> manifest;
    stdfs::path primary_hub;
    bool source_exists = false;
};

// Blocking: reads the manifest and the worker state, creates the hub.
std::expected<Prepared, ModelImportError> prepare_blocking(const stdfs::path& manifest_path, const std::string& path) {
    Prepared out;
    // A manifest that fails to load does not stop the import: its error is dropped and the cache
    // paths are resolved from an empty optional instead.
    if (auto loaded = manifest::manifest_load_or_message(manifest_path)) out.manifest = std::move(*loaded);
    auto paths = cache::model_cache_paths_with_manifest(out.manifest);
    if (!paths)
        return std::unexpected(
            ModelImportError::filesystem(fmt::format("cannot resolve primary cache folder: {}", paths.error().text())));
    const stdfs::path primary = paths->primary.host_path;
    std::error_code ec;
    stdfs::create_directories(primary / "hub", ec);
    // is_directory resets ec when its check succeeds, so a false answer needs an error of its own.
    // Whatever made the answer false, the caller is told that the hub is not a directory.
    if (!ec && !stdfs::is_directory(primary / "hub", ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
        return std::unexpected(ModelImportError::filesystem(
            fmt::format("cannot create primary model hub: {}", IoError::from_errno(ec.value()).text())));
    (void)stdfs::canonical(primary, ec);
    // The canonical path of the cache folder itself is discarded. The call only establishes that
    // the folder resolves, so that its failure gets its own message before the hub below it is
    // resolved.
    if (ec)
        return std::unexpected(ModelImportError::filesystem(
            fmt::format("cannot resolve primary cache folder: {}", IoError::from_errno(ec.value()).text())));
    // Resolved once, here: a hub that is a link to a folder elsewhere is that
    // folder for every step below, which opens the hub without following
    // links.
    out.primary_hub = stdfs::canonical(primary / "hub", ec);
    if (ec)
        return std::unexpected(ModelImportError::filesystem(
            fmt::format("cannot create primary model hub: {}", IoError::from_errno(ec.value()).text())));
    struct stat st {};
    // lstat does not follow links, so a source path that is a link counts as existing even when
    // its target is gone.
    out.source_exists = ::lstat(path.c_str(), &st) == 0;
    return out;
}

// State of a single import run. The roads are member coroutines that use this object across
// suspensions, so it must outlive them; run_model_import keeps it in its own frame while it awaits
// one. Only one road may run per engine, because the result lists are moved out at the end.
struct Engine {
    ImportEngineInputs inputs;
    Prepared prepared;
    std::vector<PublishedRepository> published;
    std::vector<FailedRepository> failed;

    const ImportModelFolderPayload& request() const { return inputs.request; }
    ImportOperation& operation() const { return *inputs.operation; }

    // Something may already be published when the engine stops with an
    // error: the inventory is reported then too.
    asio::awaitable<EngineResult> fail(ModelImportError error) {
        if (!published.empty()) co_await cache::models_event_publish("imported", inputs.context);
        co_return std::unexpected(std::move(error));
    }

    asio::awaitable<EngineResult> finish() {
        // The outcome takes both lists by move, so nothing may read or extend them afterwards. The
        // event that follows is sent even when every repository failed, unlike in fail, which
        // looks at published first.
        auto outcome = build_import_outcome(request().operation_id, std::move(published), std::move(failed));
        co_await cache::models_event_publish("imported", inputs.context);
        co_return outcome;
    }

    HubImportScope scope() const {
        // The shared pointers are copied into the scope, so the operation and the context stay
        // alive for as long as the scope does. Callers build it once and reuse it for every
        // repository of the run.
        return {prepared.primary_hub, inputs.context->worker_id, request().operation_id, inputs.operation,
                inputs.context,       inputs.checkpoint};
    }

    asio::awaitable<EngineResult> road_c_private(const PreflightResult& fresh) {
        // A named local, so that it lives in this coroutine's frame until the awaited import has
        // ended.
        const PrivateImportScope private_scope{prepared.primary_hub, inputs.operation, inputs.context,
                                               inputs.checkpoint};
        auto importing = import_private_model(request(), fresh, private_scope);
        auto outcome = co_await std::move(importing);
        // The published list is still empty on this road, so fail returns the error without an
        // event. A success bypasses the list too: the private import delivers a complete result,
        // and the event is sent here instead of in finish.
        if (!outcome) co_return co_await fail(std::move(outcome.error()));
        co_await cache::models_event_publish("imported", inputs.context);
        co_return outcome;
    }

    asio::awaitable<EngineResult> road_c() {
        ActivityReporter reporter =
            activity_reporter_new(*inputs.context, request().operation_id, "model", request().path);
        reporter.emit_phase("analysing import source");
        // The source is examined again rather than relying on the probe in the request, since the
        // folder may have changed in between. The plans used below come from this fresh result.
        auto fresh = co_await run_import_preflight_job(request().path, prepared.manifest, inputs.operation);
        if (!fresh) co_return co_await fail(std::move(fresh.error()));
        // The whole response is compared with the one the caller saw. Any difference ends the
        // import before a repository has been touched.
        if (!(fresh->response == request().expected))
            co_return co_await fail(ModelImportError::invalid(std::string(kSourceChanged)));
        checkpoint(inputs.checkpoint, "preflight");
        const auto& selected = request().selected_unit_ids;
        // The selected units are all checked before the first import starts, so one unit that does
        // not offer the requested mode refuses the whole request instead of leaving it half done.
        // Unselected units may be unavailable without effect.
        for (const auto& unit : fresh->response.units) {
            if (std::find(selected.begin(), selected.end(), unit.id) == selected.end()) continue;
            const auto& availability = unit.modes.of(request().mode);
            if (availability.available) continue;
            co_return co_await fail(ModelImportError::invalid(availability.reason.value_or(
                fmt::format("selected import mode {} is unavailable", mode_message_text(request().mode)))));
        }
        // Raw weights form a single private model, so they leave here and never reach the loop
        // over hub plans.
        if (fresh->response.kind == ImportSourceKind::RawWeights) co_return co_await road_c_private(*fresh);
        const auto hub_scope = scope();
        for (const auto& plan : fresh->plans) {
            if (cancel_requested(operation())) co_return co_await fail(ModelImportError::cancelled());
            if (!any_selected(plan.repository.unit_ids, selected)) continue;
            auto imported = co_await import_hub_repository(plan, selected, request().mode, hub_scope);
            if (imported) {
                published.push_back(std::move(*imported));
                continue;
            }
            // An ordinary failure is recorded and the loop goes on with the next plan, which is
            // how a partial result arises. If the run turns out to be cancelled, this entry is
            // dropped with the lists, and only the event from fail hints at what was already
            // published.
            failed.push_back({plan.repository.hf_repo, imported.error().text()});
            // A cancel seen inside the repository ends the import with the
            // cancel text, also after the last repository.
            if (imported.error().kind() == ModelImportError::Kind::Cancelled || cancel_requested(operation()))
                co_return co_await fail(ModelImportError::cancelled());
        }
        co_return co_await finish();
    }

    // Handles a move whose source is gone, as after an earlier attempt that finished moving but
    // did not report. No files are imported here: the road derives the expected destinations from
    // the request, checks each under its lock and reports the matching ones as already present.
    asio::awaitable<EngineResult> road_a() {
        const auto& expected = request().expected;
        const auto& selected = request().selected_unit_ids;
        std::vector<ExpectedDestination> destinations;
        if (expected.kind == ImportSourceKind::RawWeights) {
            // The repository name of a raw import is built from the slug, so without one there is
            // no destination to look for. A slug of "demo" gives "crvn/demo".
            if (!request().slug) co_return co_await fail(ModelImportError::invalid("raw move retry has no slug"));
            const std::string hf_repo = fmt::format("crvn/{}", *request().slug);
            // Without the expected hash nothing can show that the destination holds the consumed
            // source. This is recorded as a failed repository, not raised as an error, so the
            // caller gets a regular outcome with status failed.
            if (!request().expected_root_sha256) {
                failed.push_back({hf_repo,
                                  "source was consumed but the expected rootSha256 proof was not persisted; verify the "
                                  "destination manually before retrying"});
                co_return co_await finish();
            }
            // For a private repository the root hash takes the place of the revision and the total
            // size of the source is the expected size. The final true selects the private form of
            // verification.
            destinations.push_back({hf_repo, *request().expected_root_sha256, expected.total_bytes, true});
        } else {
            // A full move consumes the source only if every repository was selected. With
            // repositories A (unit u1) and B (unit u2) and a selection of {u1}, B should still be
            // in the source, so a missing source contradicts the request and is refused before any
            // destination is checked.
            for (const auto& repository : expected.repositories)
                if (!any_selected(repository.unit_ids, selected))
                    co_return co_await fail(ModelImportError::invalid(
                        "move source is absent while an unselected repository must remain present"));
            for (const auto& repository : expected.repositories)
                destinations.push_back({repository.hf_repo, repository.revision, repository.size_bytes, false});
        }
        for (const auto& destination : destinations) {
            if (cancel_requested(operation())) co_return co_await fail(ModelImportError::cancelled());
            // The guard lives until the end of this iteration, so the lock covers the whole check
            // on the blocking thread and is released before the next repository's lock is
            // requested. Failing to get it ends the run, while a failed check does not.
            auto guard = co_await acquire_repository_lock(destination.hf_repo, inputs.operation);
            if (!guard) co_return co_await fail(std::move(guard.error()));
            // The closure owns copies of the path and the expectation, because it runs on another
            // thread.
            auto verify = [folder = prepared.primary_hub / cache::hf_repo_folder_name(destination.hf_repo), destination] {
                return verify_imported_destination(folder, destination);
            };
            auto state = co_await rt::spawn_blocking(std::move(verify));
            // An empty state means that the job itself broke down, which says nothing about the
            // destination and therefore ends the run. A destination that was read but does not
            // match arrives as a Failed state below.
            if (!state)
                co_return co_await fail(
                    ModelImportError::job_failed("model repository move task failed", state.error().message));
            switch (state->kind) {
                case DestinationState::Kind::Verified:
                    // The size reported is the volume found at the destination, not the one
                    // expected by the request.
                    published.push_back(
                        {destination.hf_repo, destination.revision, state->volume, ImportOutcome::AlreadyPresent});
                    break;
                case DestinationState::Kind::Absent:
                    failed.push_back({destination.hf_repo, "destination is absent after the source was consumed"});
                    break;
                case DestinationState::Kind::Failed: failed.push_back({destination.hf_repo, state->failure}); break;
            }
        }
        auto outcome = build_import_outcome(request().operation_id, std::move(published), std::move(failed));
        ActivityReporter reporter =
            activity_reporter_new(*inputs.context, request().operation_id, "model", request().path);
        reporter.emit_phase("verified previously moved repositories");
        co_await cache::models_event_publish("imported", inputs.context);
        co_return outcome;
    }

    // A repository an earlier attempt moved: its destination must be the
    // repository the probe described.
    asio::awaitable<std::expected<void, ModelImportError>> verify_moved_repository(const ProbeRepository& repository) {
        // Holds the lock until this coroutine returns. The caller gets an error only if the lock
        // or the blocking job fails; an absent or mismatching destination goes into the failed
        // list and still returns success, so road_b continues with the remaining repositories.
        auto guard = co_await acquire_repository_lock(repository.hf_repo, inputs.operation);
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        ExpectedDestination destination{repository.hf_repo, repository.revision, repository.size_bytes, false};
        auto verify = [folder = prepared.primary_hub / cache::hf_repo_folder_name(repository.hf_repo), destination] {
            return verify_imported_destination(folder, destination);
        };
        auto state = co_await rt::spawn_blocking(std::move(verify));
        if (!state)
            co_return std::unexpected(
                ModelImportError::job_failed("model repository move task failed", state.error().message));
        switch (state->kind) {
            case DestinationState::Kind::Verified:
                published.push_back(
                    {repository.hf_repo, repository.revision, state->volume, ImportOutcome::AlreadyPresent});
                break;
            case DestinationState::Kind::Absent:
                failed.push_back({repository.hf_repo, "destination is absent after the repository was consumed"});
                break;
            case DestinationState::Kind::Failed: failed.push_back({repository.hf_repo, state->failure}); break;
        }
        co_return std::expected<void, ModelImportError>{};
    }

    // A move whose source still exists: what an earlier attempt moved is
    // verified at its destination, the rest moved as a first attempt would.
    asio::awaitable<EngineResult> road_b() {
        ActivityReporter reporter =
            activity_reporter_new(*inputs.context, request().operation_id, "model", request().path);
        reporter.emit_phase("reconciling residual move source");
        // The job copies what it needs from the request, since it runs on a blocking thread. The
        // operation is captured as a shared pointer and wrapped in a cancel check, so a long
        // reconciliation can notice a cancel.
        auto job = [path = request().path, expected = request().expected, selected = request().selected_unit_ids,
                    manifest = prepared.manifest,
                    operation =
                        inputs.operation]() -> std::expected<std::vector<ResidualRepository>, ModelImportError> {
            auto residual = reconcile_move_source(path, expected, selected, manifest, import_cancel_check(operation));
            if (!residual)
                return std::unexpected(ModelImportError::command(ModuleError::failed(std::move(residual.error()))));
            return std::move(*residual);
        };
        auto to_error = [](const rt::JoinError& error) {
            return ModelImportError::job_failed("model move reconciliation task failed", error.message);
        };
        auto running = rt::blocking(std::move(job), to_error);
        auto residual = co_await std::move(running);
        if (!residual) co_return co_await fail(std::move(residual.error()));
        // The source has been checked against the probe, as after a preflight.
        checkpoint(inputs.checkpoint, "preflight");
        const auto& selected = request().selected_unit_ids;
        const auto hub_scope = scope();
        // The residual list mixes both kinds of repository: those no longer in the source are
        // verified, and those still there are moved. Both add to the same lists, so one outcome
        // covers the earlier attempt and this one.
        for (const auto& entry : *residual) {
            if (cancel_requested(operation())) co_return co_await fail(ModelImportError::cancelled());
            // This test also guards the plan, which is dereferenced further down only for an entry
            // that is present.
            if (!entry.present()) {
                auto verified = co_await verify_moved_repository(entry.repository);
                if (!verified) co_return co_await fail(std::move(verified.error()));
                continue;
            }
            // The mode is fixed because run_model_import enters this road only for a move.
            auto imported = co_await import_hub_repository(*entry.plan, selected, ImportMode::Move, hub_scope);
            if (imported) {
                published.push_back(std::move(*imported));
                continue;
            }
            failed.push_back({entry.repository.hf_repo, imported.error().text()});
            if (imported.error().kind() == ModelImportError::Kind::Cancelled || cancel_requested(operation()))
                co_return co_await fail(ModelImportError::cancelled());
        }
        co_return co_await finish();
    }
};

}  // namespace

// Both arrays are written even when empty, so a reader can rely on the keys. Every outcome other
// than Published is written as already_present.
bj::object import_run_result_to_json(const ImportRunResult& result) {
    bj::object out;
    out["operationId"] = result.operation_id;
    out["status"] = status_text(result.status);
    bj::array published;
    for (const auto& entry : result.published) {
        bj::object item;
        item["hfRepo"] = entry.hf_repo;
        item["revision"] = entry.revision;
        item["sizeBytes"] = entry.size_bytes;
        item["outcome"] = entry.outcome == ImportOutcome::Published ? "published" : "already_present";
        published.push_back(std::move(item));
    }
    out["published"] = std::move(published);
    bj::array failed;
    for (const auto& entry : result.failed) {
        bj::object item;
        item["hfRepo"] = entry.hf_repo;
        item["reason"] = entry.reason;
        failed.push_back(std::move(item));
    }
    out["failed"] = std::move(failed);
    out["summary"] = result.summary;
    return out;
}

// Builds the one-line summary and derives the status from which lists are empty. A published org/a
// at r1 and a failed org/b give "org/a@r1 — published; org/b — failed: disk full" and Partial.
// With both lists empty the status is Completed and the summary is empty.
ImportRunResult build_import_outcome(std::string operation_id, std::vector<PublishedRepository> published,
                                     std::vector<FailedRepository> failed) {
    std::vector<std::string> lines;
    for (const auto& entry : published)
        lines.push_back(fmt::format("{}@{} — {}", entry.hf_repo, entry.revision,
                                    entry.outcome == ImportOutcome::AlreadyPresent ? "already present" : "published"));
    for (const auto& entry : failed) lines.push_back(fmt::format("{} — failed: {}", entry.hf_repo, entry.reason));
    ImportRunResult result;
    result.operation_id = std::move(operation_id);
    result.summary = fmt::format("{}", fmt::join(lines, "; "));
    // Must come before the lists are moved into the result below, because it tests whether they
    // are empty. An empty failed list decides first.
    result.status = failed.empty()      ? ImportStatus::Completed
                    : published.empty() ? ImportStatus::Failed
                                        : ImportStatus::Partial;
    result.published = std::move(published);
    result.failed = std::move(failed);
    return result;
}

asio::awaitable<EngineResult> run_model_import(ImportEngineInputs inputs) {
    // A cancel that arrives before the start leaves the disk untouched, as even the hub folder is
    // created only in the preparation that follows.
    if (cancel_requested(*inputs.operation)) co_return std::unexpected(ModelImportError::cancelled());
    // The paths are copied into the closure for the blocking thread; inputs itself stays intact
    // and is moved into the engine afterwards.
    auto prepare = [manifest_path = inputs.context->manifest_path, path = inputs.request.path] {
        return prepare_blocking(manifest_path, path);
    };
    auto prepared = co_await rt::blocking(std::move(prepare), [](const rt::JoinError& error) {
        return ModelImportError::job_failed("model import preparation task failed", error.message);
    });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // From here on the parameter has been moved from, so later code must go through engine.inputs.
    // The result lists start empty.
    Engine engine{std::move(inputs), std::move(*prepared), {}, {}};
    // A private move interrupted after its rename is put back, or published,
    // before anything looks at the source path.
    auto recovering = recover_moved_private_models(engine.prepared.primary_hub, engine.inputs.context->worker_id,
                                                   engine.inputs.operation, engine.inputs.checkpoint);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return std::unexpected(std::move(recovered.error()));
    if (!engine.prepared.source_exists) {
        // Only a move can explain a missing source, because it consumes what it imports. A copy or
        // a link still needs the files, so it is refused.
        if (engine.request().mode == ImportMode::Move) co_return co_await engine.road_a();
        co_return std::unexpected(ModelImportError::invalid("model import source no longer exists"));
    }
    // Reconciliation works on hub repositories. A raw weights move with its source in place goes
    // through the preflight of road_c instead, as do all copies and links.
    if (engine.request().mode == ImportMode::Move && engine.request().expected.kind != ImportSourceKind::RawWeights)
        co_return co_await engine.road_b();
    co_return co_await engine.road_c();
}

}  // namespace corvane::model_import
