// A retried move whose source still exists: which selected repositories an
// earlier attempt moved, which remain unchanged, and the changes that refuse
// the retry; then the same through the engine, and a move killed at every
// checkpoint and run again.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <functional>

#include <fmt/format.h>

#include "fixtures/subprocess.h"
#include "import_support.h"
#include "modules/cache/hub.h"
#include "modules/model_import/hub_import.h"
#include "modules/model_import/import_engine.h"
#include "modules/model_import/move_reconciliation.h"
#include "modules/model_import/preflight.h"

namespace corvane::model_import {
namespace {

using namespace test_support;
namespace bj = boost::json;

// Each test starts from a source hub holding org/alpha and org/model and one preflight probe of
// it. The tests then alter the disk while the probe stays as it was, so the retry code compares an
// old description with a changed source.
class MoveReconciliationTest : public ImportModuleTest {
protected:
    // Both repositories have to exist before the preflight runs, because its response becomes the
    // expectation for every later comparison. The unit ids are gathered from that same response,
    // so a selection always uses ids the probe knows.
    MoveReconciliationTest() {
        context->worker_id = "node-a";
        test::write_hub_repo(root / "src", "org/alpha", kRev, test::small_model_files());
        test::write_hub_repo(root / "src", "org/model", kRev2, test::small_model_files());
        probed = *import_preflight((root / "src").string(), std::nullopt, never_cancelled());
        for (const auto& unit : probed.response.units) all.push_back(unit.id);
    }

    stdfs::path repo(std::string_view name) const {
        return root / "src" / "hub" / fmt::format("models--org--{}", name);
    }

    // "absent org/x" or "present org/x", joined with "; ", or the error.
    std::string reconcile(const std::vector<std::string>& selected, const CancelCheck& cancel = never_cancelled(),
                          const ProbeModelFolderResponse* expected = nullptr) {
        // The path is taken from the chosen expectation, so a test that passes its own probe
        // redirects the lookup as well as the comparison.
        const auto& e = expected ? *expected : probed.response;
        auto residual = reconcile_move_source(e.canonical_path, e, selected, std::nullopt, cancel);
        if (!residual) return "error: " + residual.error();
        std::vector<std::string> out;
        for (const auto& entry : *residual) {
            out.push_back(fmt::format("{} {}", entry.present() ? "present" : "absent", entry.repository.hf_repo));
            // The plan is dereferenced only for a present entry. It must describe the same
            // repository as the entry that carries it.
            if (entry.present()) {
                EXPECT_EQ(entry.plan->repository, entry.repository);
            }
        }
        return fmt::format("{}", fmt::join(out, "; "));
    }

    // A repository may own several units, so the result is a list. A name the probe doesn't
    // contain gives an empty list, not an error.
    std::vector<std::string> units_of(std::string_view hf_repo) const {
        std::vector<std::string> ids;
        for (const auto& unit : probed.response.units)
            if (unit.hf_repo == hf_repo) ids.push_back(unit.id);
        return ids;
    }

    // The payload carries the fixture's probe unchanged, even when a repository has moved since.
    // Submitting it a second time is therefore a retry: the expectation still lists what the first
    // run took away.
    ImportModelFolderPayload move_payload(std::vector<std::string> selected) const {
        ImportModelFolderPayload p;
        p.operation_id = "op-1";
        p.path = probed.response.canonical_path;
        p.mode = ImportMode::Move;
        p.expected = probed.response;
        p.selected_unit_ids = std::move(selected);
        return p;
    }

    std::string run_engine(ImportModelFolderPayload p, CheckpointHook hook = {}) {
        auto operation = std::make_shared<ImportOperation>();
        // The id has to be copied before the next statement moves the payload into the run.
        operation->operation_id = p.operation_id;
        auto result = test::run(run_model_import({std::move(p), operation, context, std::move(hook)}));
        if (!result) return "error: " + result.error().text();
        return json::to_compact(import_run_result_to_json(*result));
    }

    // An unknown repository gives 0, which would then show up as a wrong sizeBytes in the expected
    // JSON.
    std::uint64_t size_of(std::string_view hf_repo) const {
        for (const auto& r : probed.response.repositories)
            if (r.hf_repo == hf_repo) return r.size_bytes;
        return 0;
    }

    PreflightResult probed;
    // Ids of every unit in the constructor's probe. A test that replaces the probe must take its
    // ids from the new one, since this list isn't refreshed.
    std::vector<std::string> all;
};

TEST_F(MoveReconciliationTest, SortsTheSelectedRepositoriesIntoMovedAndRemaining) {
    // The change is stored as a function because it must run against the tree that the loop
    // rebuilds for its case, not while the table is being built.
    struct Case {
        std::string name;
        std::function<void()> change;
        std::function<std::vector<std::string>()> selected;
        std::string expected;
    };
    const auto everything = [&] { return all; };
    const auto only_model = [&] { return units_of("org/model"); };
    // The inner lambda outlives this call, so it copies the name; a reference to the parameter
    // would dangle. The copied view stays valid because the callers pass string literals. Renaming
    // out of the hub imitates a finished move with nothing placed at the destination, and
    // reconciliation still reports the repository as absent.
    const auto move_away = [&](std::string_view name) {
        return [this, name] { stdfs::rename(repo(name), root / fmt::format("moved-{}", name)); };
    };
    const std::vector<Case> cases = {
        {"nothing moved yet", [] {}, everything, "present org/alpha; present org/model"},
        {"the first of two moved", move_away("alpha"), everything, "absent org/alpha; present org/model"},
        {"the second of two moved", move_away("model"), everything, "present org/alpha; absent org/model"},
        {"both moved",
         [&] {
             move_away("alpha")();
             move_away("model")();
         },
         everything, "absent org/alpha; absent org/model"},
        {"an unselected repository is checked, not returned", [] {}, only_model, "present org/model"},
        {"an unselected repository gone", move_away("alpha"), only_model,
         "error: unselected repository org/alpha is absent from the residual move source"},
        {"a new hub repository beside them",
         [&] { test::write_hub_repo(root / "src", "org/new", kRev, test::small_model_files()); }, everything,
         "error: move source contains unexpected repository models--org--new"},
        {"a link named as a repository beside them",
         [&] {
             // The link points at a repository the probe does list, yet its own name isn't listed,
             // so it is refused like any other extra repository.
             stdfs::create_directory_symlink(root / "src" / "hub" / "models--org--alpha",
                                             root / "src/hub/models--org--link");
         },
         everything, "error: move source contains unexpected repository models--org--link"},
        // What the preflight passes over, the retry passes over too.
        {"an interrupted download beside them is passed over",
         [&] { test::write_text(root / "src/hub/models--org--interrupted/blobs/0123", "partial"); }, everything,
         "present org/alpha; present org/model"},
        {"a file named as a repository is passed over",
         [&] { test::write_text(root / "src/hub/models--org--other.crvn.lock", "{}"); }, everything,
         "present org/alpha; present org/model"},
        {"a new folder of another name is ignored", [&] { stdfs::create_directories(root / "src/hub/notes"); },
         everything, "present org/alpha; present org/model"},
        {"a remaining repository gained a file",
         [&] { std::ofstream(repo("model") / "snapshots" / kRev2 / "extra.txt") << "new"; }, everything,
         "error: repository org/model changed since the move preflight"},
        {"a remaining repository replaced by a link",
         [&] {
             // The same files stay reachable under the old name, so a check that follows links
             // would see no change. The refusal has to come from the type of the entry itself.
             stdfs::rename(repo("model"), root / "moved-model");
             stdfs::create_directory_symlink(root / "moved-model", repo("model"));
         },
         everything, "error: residual repository org/model is not a real directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The renamed copies are cleared along with the source, because a later case renames to
        // the same names and a rename onto a non-empty directory fails. The probe isn't taken
        // again, so the rewritten repositories must still match it for the unchanged cases to
        // pass.
        stdfs::remove_all(root / "src");
        stdfs::remove_all(root / "moved-alpha");
        stdfs::remove_all(root / "moved-model");
        test::write_hub_repo(root / "src", "org/alpha", kRev, test::small_model_files());
        test::write_hub_repo(root / "src", "org/model", kRev2, test::small_model_files());
        c.change();
        EXPECT_EQ(reconcile(c.selected()), c.expected);
    }
}

TEST_F(MoveReconciliationTest, RefusesASourceThatNoLongerResolvesOrWasNeverOffered) {
    // A probed folder that is itself the repository: gone, it no longer
    // resolves at all.
    auto single = *import_preflight(repo("alpha").string(), std::nullopt, never_cancelled());
    // The probe above was taken on the repository folder itself, so after this rename its
    // canonical path names nothing and resolution fails with ENOENT. In the table of cases the
    // source folder survived and a missing repository was merely absent.
    stdfs::rename(repo("alpha"), root / "moved-alpha");
    EXPECT_EQ(reconcile({single.response.units[0].id}, never_cancelled(), &single.response),
              "error: cannot resolve move source: " + IoError::from_errno(ENOENT).text());

    // The path now leads elsewhere.
    stdfs::rename(root / "src", root / "src-real");
    // The old path exists again but resolves to src-real, which differs from the canonical path in
    // the probe. That org/alpha is also gone doesn't matter, since the path error is reported
    // instead.
    stdfs::create_directory_symlink(root / "src-real", root / "src");
    EXPECT_EQ(reconcile(all), "error: move source no longer resolves to its preflight path");

    // A probe naming the managed hub is never a preflight's: moving a
    // repository onto itself would end in removing it.
    test::write_hub_repo(primary, "org/model", kRev2, test::small_model_files());
    // Only the path and the ownership are altered; the repository list still comes from the source
    // probe. The managed hub holds a matching org/model, so the refusal can't be put down to
    // missing content.
    auto managed = probed.response;
    managed.canonical_path = (primary / "hub").string();
    managed.source_ownership = SourceOwnership::Managed;
    EXPECT_EQ(reconcile(all, never_cancelled(), &managed),
              "error: source folder is already inside the managed primary hub");
    // The managed copy must survive the refusal.
    EXPECT_TRUE(stdfs::exists(primary / "hub" / "models--org--model" / "refs" / "main"));

    // Removing the link leaves its target alone, so the real folder can take its name back. With
    // the source resolving again, the error that follows can come only from the cancel check,
    // whose text must be passed on unchanged.
    stdfs::remove(root / "src");
    stdfs::rename(root / "src-real", root / "src");
    const CancelCheck cancelled = [] { return std::expected<void, std::string>(std::unexpected("stop")); };
    EXPECT_EQ(reconcile(all, cancelled), "error: stop");
}

TEST_F(MoveReconciliationTest, TheEngineVerifiesWhatWasMovedAndMovesTheRest) {
    // An earlier attempt moved org/alpha and stopped: arranged by moving it
    // alone with the same probe.
    const auto alpha_line = fmt::format("org/alpha@{} — ", kRev);
    // Only org/alpha is selected, while the probe in the payload lists both repositories. The
    // unselected org/model must still be in the source for this run to be accepted.
    const auto first = run_engine(move_payload(units_of("org/alpha")));
    // The whole JSON is compared, so field order and summary wording count too. The doubled braces
    // are literal braces to fmt, and alpha_line supplies the start of the summary.
    EXPECT_EQ(
        first,
        fmt::format(
            R"({{"operationId":"op-1","status":"completed","published":[{{"hfRepo":"org/alpha","revision":"{}","sizeBytes":{},"outcome":"published"}}],"failed":[],"summary":"{}published"}})",
            kRev, size_of("org/alpha"), alpha_line));
    EXPECT_FALSE(stdfs::exists(repo("alpha")));
    EXPECT_TRUE(stdfs::exists(repo("model")));

    // The selection now covers both repositories. org/alpha is gone from the source and is found
    // at its destination, so it is reported as already_present; org/model is still there and is
    // published. Both count towards a completed run.
    EXPECT_EQ(
        run_engine(move_payload(all)),
        fmt::format(
            R"({{"operationId":"op-1","status":"completed","published":[{{"hfRepo":"org/alpha","revision":"{0}","sizeBytes":{1},"outcome":"already_present"}},{{"hfRepo":"org/model","revision":"{2}","sizeBytes":{3},"outcome":"published"}}],"failed":[],"summary":"org/alpha@{0} — already present; org/model@{2} — published"}})",
            kRev, size_of("org/alpha"), kRev2, size_of("org/model")));
    EXPECT_FALSE(stdfs::exists(repo("model")));
    // An outcome in the JSON is only the engine's word, so both destinations are checked on disk
    // against the revision and size from the probe.
    for (const auto& r : probed.response.repositories)
        EXPECT_EQ(verify_imported_destination(primary / "hub" / cache::hf_repo_folder_name(r.hf_repo),
                                              {r.hf_repo, r.revision, r.size_bytes, false})
                      .kind,
                  DestinationState::Kind::Verified)
            << r.hf_repo;
}

TEST_F(MoveReconciliationTest, TheEngineReportsALostDestinationAndStopsOnAChangedSource) {
    // The repository leaves the source without ever reaching the managed hub, which to a retry
    // looks like a move whose result was lost. That repository is reported as failed, but
    // org/model is still moved, so the status is partial.
    stdfs::rename(repo("alpha"), root / "moved-alpha");
    EXPECT_EQ(
        run_engine(move_payload(all)),
        fmt::format(
            R"({{"operationId":"op-1","status":"partial","published":[{{"hfRepo":"org/model","revision":"{0}","sizeBytes":{1},"outcome":"published"}}],"failed":[{{"hfRepo":"org/alpha","reason":"destination is absent after the repository was consumed"}}],"summary":"org/model@{0} — published; org/alpha — failed: destination is absent after the repository was consumed"}})",
            kRev2, size_of("org/model")));

    // The run above published org/model, so the managed hub is emptied and the source rebuilt
    // before the second scenario.
    stdfs::remove_all(primary / "hub");
    stdfs::remove_all(root / "src");
    test::write_hub_repo(root / "src", "org/alpha", kRev, test::small_model_files());
    test::write_hub_repo(root / "src", "org/model", kRev2, test::small_model_files());
    test::write_hub_repo(root / "src", "org/new", kRev, test::small_model_files());
    // An unexpected repository stops the whole run, not just one entry. The checks below show that
    // nothing was moved before the refusal.
    EXPECT_EQ(run_engine(move_payload(all)), "error: move source contains unexpected repository models--org--new");
    EXPECT_TRUE(stdfs::exists(repo("alpha")));
    EXPECT_TRUE(stdfs::exists(repo("model")));
    EXPECT_FALSE(stdfs::exists(primary / "hub" / "models--org--alpha"));
}

TEST_F(MoveReconciliationTest, AHubWithEntriesTheProbePassesOverMovesItsListedRepositoriesOnly) {
    for (const std::string extra : {"models--org--interrupted", "models--org--other.crvn.lock"}) {
        SCOPED_TRACE(extra);
        stdfs::remove_all(primary / "hub");
        stdfs::remove_all(root / "src");
        test::write_hub_repo(root / "src", "org/model", kRev2, test::small_model_files());
        // The lock entry is a plain file, while the interrupted download is a folder with a blob
        // and no snapshot.
        if (extra.ends_with(".lock"))
            test::write_text(root / "src/hub" / extra, "{}");
        else
            test::write_text(root / "src/hub" / extra / "blobs" / "0123", "partial");
        // The probe is retaken because the constructor's lists org/alpha, which this source lacks.
        // The extra entry is already there when the preflight runs, whereas the table of cases
        // adds it afterwards.
        probed = *import_preflight((root / "src").string(), std::nullopt, never_cancelled());
        ASSERT_TRUE(probed.response.modes.move.available);
        const auto result = run_engine(move_payload({probed.response.units.at(0).id}));
        EXPECT_NE(result.find(R"("status":"completed")"), std::string::npos) << result;
        EXPECT_FALSE(stdfs::exists(repo("model")));
        // symlink_status looks at the entry itself without following it. The extra has to stay in
        // the source and, as the next check shows, must not reach the managed hub.
        EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(root / "src/hub" / extra)));
        EXPECT_FALSE(stdfs::exists(primary / "hub" / extra));
    }
}

TEST_F(MoveReconciliationTest, AMoveOfTwoRepositoriesKilledAtAnyCheckpointCompletesWhenRunAgain) {
    // The driver runs as a separate process, so the request is passed as a JSON file. The clean
    // run, the killed runs and the reruns share this one file, which makes each rerun a retry with
    // the original probe and operation id.
    bj::object payload;
    payload["operationId"] = "op-1";
    payload["path"] = probed.response.canonical_path;
    payload["mode"] = "move";
    payload["expected"] = probe_response_json(probed.response);
    payload["selectedUnitIds"] = bj::array(all.begin(), all.end());
    const auto file = root / "payload.json";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a child reads it.
    std::ofstream(file) << json::to_compact(payload);

    test::ProcessOptions options;
    options.env["CRVN_CACHE_HOST_PATH"] = primary.string();
    options.env["CRVN_MANIFEST_PATH"] = manifest_path.string();
    options.env["HF_HOME"] = std::nullopt;
    options.env["CRVN_MODELS_SHARED_PATH"] = std::nullopt;
    options.timeout = std::chrono::milliseconds(60000);
    const std::vector<std::string> argv = {CORVANE_IMPORT_DRIVER, "import", file.string()};
    // Rebuilds the source and empties the managed hub. The payload file stays valid because the
    // same contents are written each time, and anything at the manifest path carries over.
    const auto reset = [&] {
        stdfs::remove_all(root / "src");
        stdfs::remove_all(primary / "hub");
        test::write_hub_repo(root / "src", "org/alpha", kRev, test::small_model_files());
        test::write_hub_repo(root / "src", "org/model", kRev2, test::small_model_files());
    };
    // An uninterrupted run comes first, to prove that the move works and to learn the checkpoint
    // names from its stderr.
    reset();
    auto clean = test::run_process(argv, options);
    ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    std::vector<std::string> names;
    std::istringstream lines(clean.err);
    // The prefix is 11 characters long, so "checkpoint abc" gives "abc". A name printed more than
    // once is kept once, in order of first appearance.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("checkpoint ") && std::find(names.begin(), names.end(), line.substr(11)) == names.end())
            names.push_back(line.substr(11));
    // Without a minimum, a change in the printed format would leave the list empty and the loop
    // below would pass without testing anything.
    ASSERT_GE(names.size(), 3u) << clean.err;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        reset();
        {
            auto blocked = argv;
            // The extra argument names the checkpoint for this run; the plain argv is kept for the
            // rerun.
            blocked.push_back(name);
            test::Child child(blocked, options);
            // The newline belongs to the match, so a name that is the beginning of a longer one
            // can't match the longer one's line.
            ASSERT_TRUE(child.wait_for_stderr("checkpoint " + name + "\n", std::chrono::milliseconds(30000)));
            // SIGKILL can't be caught, so no handler or destructor in the driver gets to tidy up,
            // and the rerun meets the disk as the kill left it.
            child.signal(SIGKILL);
            // The child must be gone before the rerun starts, or two processes could work on the
            // same folders.
            child.wait(std::chrono::milliseconds(30000));
        }
        auto rerun = test::run_process(argv, options);
        EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
        EXPECT_NE(rerun.out.find(R"("status":"completed")"), std::string::npos) << rerun.out;
        // Wherever the kill fell, the end state must equal that of an undisturbed move: both
        // destinations verify and neither source folder is left.
        for (const auto& r : probed.response.repositories)
            EXPECT_EQ(verify_imported_destination(primary / "hub" / cache::hf_repo_folder_name(r.hf_repo),
                                                  {r.hf_repo, r.revision, r.size_bytes, false})
                          .kind,
                      DestinationState::Kind::Verified)
                << r.hf_repo;
        EXPECT_FALSE(stdfs::exists(repo("alpha")));
        EXPECT_FALSE(stdfs::exists(repo("model")));
    }
}

}  // namespace
}  // namespace corvane::model_import
