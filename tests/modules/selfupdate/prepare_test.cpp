// The self-update preparation against a copied executable behind a link of
// its own, artifacts signed here with the test key and served over loopback
// HTTPS, and the process's effects (exit, node-lock check, systemd check)
// replaced by the test's.
#include "modules/selfupdate/prepare.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/digest.h"
#include "build_info.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/test_signing.h"
#include "fixtures/tls_http_server.h"
#include "fixtures/wait.h"
#include "framework/outbound.h"
#include "gateway/data_gateway_settings.h"
#include "handover/record.h"
#include "handover/update_marker.h"
#include "process_identity.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::selfupdate {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// Contents of the installed executable before an update. The helpers compare against them to tell
// a swap that happened from one that did not, so a test's new bytes must differ from these.
constexpr std::string_view kOldBytes = "#!/bin/sh\necho old worker\n";
// A build id dated to the year 2000. A signature that names it is valid for the worker but refused
// as a downgrade, because the running build is later.
constexpr std::string_view kOlderBuild = "20000101000000-0123456789abcdef0123456789abcdef01234567";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type: a regular file with st_mode 0100750 gives 0750. A missing path gives 0, which fails
// each comparison made here with 0750, 0755 or 0600.
mode_t mode_of(const fsys::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Which handover variables the worker's own environment must not leak into
// these tests, and the gateway settings each test chooses.
const std::vector<std::string> kClearedVariables = {"CRVN_HANDOVER_GENERATION",
                                                    "CRVN_HANDOVER_TOKEN",
                                                    "CRVN_HANDOVER_GATEWAY_PORT",
                                                    "CRVN_HANDOVER_OLD_PID",
                                                    "CRVN_HANDOVER_DATA_PORT",
                                                    "CRVN_DATA_PORT",
                                                    "CRVN_DATA_GATEWAY",
                                                    "CRVN_CONTROLLER_RELEASE_URL",
                                                    "INVOCATION_ID",
                                                    "NOTIFY_SOCKET",
                                                    "SSL_CERT_DIR"};

// Gives each test an install of its own: a copied executable behind a link, a state directory
// path, a runtime directory, a manual clock and an outbound queue. The usual path is prepare()
// with a payload, then expect_swapped() or expect_untouched() on the files. Tests that run several
// cases call reset_install() between them, since the directories and the recorded exits and
// drivers are shared by the whole test.
class SelfUpdatePrepare : public ::testing::Test {
protected:
    // The variables are cleared before some of them are set again: SSL_CERT_DIR and
    // CRVN_DATA_GATEWAY are in the cleared list too, so the reverse order would wipe the values
    // chosen here.
    void SetUp() override {
#ifndef CORVANE_TEST_VARIANT
        // GTEST_SKIP returns from this function at once, so nothing below it is set up and
        // context_ stays null. A derived SetUp has to ask IsSkipped() itself before it goes on.
        GTEST_SKIP() << "needs the test signing key (CORVANE_TEST_VARIANT)";
#endif
        for (const auto& name : kClearedVariables) env_.unset(name);
        write_text(dir_.path() / "ca.pem", test::test_pki().root.cert_pem);
        // The loopback server's certificate chains to the test root, which is not among a system's
        // usual roots. The certificate directory names a path that is not created, so the root in
        // ca.pem is the one on offer.
        env_.set("SSL_CERT_FILE", (dir_.path() / "ca.pem").string());
        env_.set("SSL_CERT_DIR", (dir_.path() / "no-certs").string());
        // Off is the starting point here, so a successful preparation ends in a plain restart.
        // Tests that want a handover unset the variable, which turns the gateway on.
        env_.set("CRVN_DATA_GATEWAY", "off");
        fsys::create_directories(bin_dir());
        fsys::create_directories(runtime_dir());
        write_text(executable(), kOldBytes);
        // Deliberately not 0755, the mode of a swapped-in executable, so the mode alone shows
        // which of the two files is in place.
        fsys::permissions(executable(), fsys::perms(0750));
        // The preparation finds its executable through this link, so the file it replaces is the
        // copy in the temporary directory and not the running test program.
        fsys::create_symlink(executable(), dir_.path() / "exe");
        // The published port belongs to the process and not to the fixture. It is reset here and
        // in TearDown so that a port published by one test does not choose the ports of the next.
        gateway::data_gateway_bound_port_publish(0);

        auto [sender, receiver] = make_outbound_queue(16);
        // The receiving end is kept but not read in the background. A test decides when a queued
        // message leaves by calling recv() itself.
        receiver_.emplace(std::move(receiver));
        auto context = std::make_shared<ModuleContext>();
        context->runtime_dir = runtime_dir();
        context->executor = runtime_->executor();
        context->clock = &clock_;
        context->outbound = sender;
        context_ = context;
    }

    void TearDown() override { gateway::data_gateway_bound_port_publish(0); }

    fsys::path bin_dir() const { return dir_.path() / "bin"; }
    fsys::path executable() const { return bin_dir() / "corvane-worker"; }
    fsys::path backup() const { return bin_dir() / "corvane-worker.bak"; }
    fsys::path state_dir() const { return dir_.path() / "state"; }
    fsys::path marker() const { return handover::update_marker_path(state_dir()); }
    fsys::path runtime_dir() const { return dir_.path() / "run"; }
    fsys::path record() const { return runtime_dir() / handover::kRecordFile; }

    // Builds the effects anew on each call, so a test can replace one of them in its copy. The
    // exit and driver callbacks hold their vectors through shared pointers and so can still run
    // after the test object is gone. The lock check and the flags refer to the fixture directly
    // and need it alive.
    SelfUpdateEnv self_env() {
        SelfUpdateEnv env;
        env.exe_link = dir_.path() / "exe";
        env.state_dir = state_dir();
        env.systemd_readiness = [] { return handover::SystemdHandoverCheck{false, true, "not supervised"}; };
        // fetch_add returns the count before this call. With owner_answers_ at 1 the first call
        // compares 0 < 1 and answers true, the second compares 1 < 1 and answers false.
        env.owns_node_lock = [this] { return owner_checks_.fetch_add(1) < owner_answers_ ? true : false; };
        // Notes the status instead of ending the process, so the code after a requested exit
        // carries on and a test can check both whether and with what status it came.
        env.exit = [exits = exits_](int status) { exits->push_back(status); };
        env.flags = &flags_;
        env.start_driver = [drivers = drivers_](HandoverDriverContext driver) { drivers->push_back(std::move(driver)); };
        return env;
    }

    // Blocks the test thread until the command has its reply. Work that the command leaves behind,
    // such as the delayed restart, goes on after this returns.
    std::expected<bj::value, std::string> prepare(bj::value payload) {
        return runtime_->block_on(self_update_prepare(std::move(payload), context_, self_env()));
    }

    // A minisign signature of `bytes` whose trusted comment is `comment`.
    std::string sign(std::string_view bytes, const std::string& comment) {
        if (!test::have_test_signing_key()) return {};
        // The same file is overwritten on each call, and the signature is returned as text.
        // Earlier signatures therefore stay usable after a later call.
        const auto file = dir_.path() / "to-sign";
        write_text(file, bytes);
        return test::sign_with_test_key(file, comment);
    }
    std::string sign_worker(std::string_view bytes) { return sign(bytes, "corvane-worker@" + build_id()); }

    // Nothing of the update is left anywhere: the old executable in place,
    // no copies beside it, no marker, no record.
    void expect_untouched() {
        EXPECT_EQ(read_text(executable()), kOldBytes);
        EXPECT_EQ(mode_of(executable()), 0750u);
        EXPECT_FALSE(fsys::exists(bin_dir() / "corvane-worker.new"));
        EXPECT_FALSE(fsys::exists(marker()));
        EXPECT_FALSE(fsys::exists(record()));
    }

    // The new executable in place beside the rollback copy, on probation.
    void expect_swapped(std::string_view bytes) {
        EXPECT_EQ(read_text(executable()), bytes);
        // The new file gets 0755 whatever the old one had, while the rollback copy keeps the old
        // file's 0750, so that putting it back restores the mode as well.
        EXPECT_EQ(mode_of(executable()), 0755u);
        EXPECT_EQ(read_text(backup()), kOldBytes);
        EXPECT_EQ(mode_of(backup()), 0750u);
        EXPECT_FALSE(fsys::exists(bin_dir() / "corvane-worker.new"));
        const auto written = handover::update_marker_read(marker());
        // A failed ASSERT returns from this helper only. The calling test goes on, with the
        // failure recorded.
        ASSERT_TRUE(written);
        // Equality on the whole marker, time included, works because the manual clock stands still
        // unless a test advances it.
        EXPECT_EQ(*written, (handover::UpdateMarker{.state = "fresh",
                                                    .version = build_id(),
                                                    .updated_at_ms = static_cast<std::uint64_t>(clock_.unix_millis()),
                                                    .boots = {},
                                                    .rolled_back = false,
                                                    .rollback_reason = std::nullopt}));
    }

    // Puts the install back to its state after SetUp, including the mode, which a swap changed to
    // 0755. Staged files, environment variables, flags, recorded exits and recorded drivers are
    // left as they are, so a test that depends on those has to reset them itself.
    void reset_install() {
        write_text(executable(), kOldBytes);
        fsys::permissions(executable(), fsys::perms(0750));
        std::error_code ignored;
        fsys::remove(backup(), ignored);
        fsys::remove(marker(), ignored);
        fsys::remove(record(), ignored);
    }

    test::TempDir dir_;
    test::ScopedEnv env_;
    rt::ManualClock clock_;
    // Members are destroyed in reverse order of declaration, so the runtime goes while the
    // directory, the environment and the clock still exist. The context holds the clock by plain
    // pointer.
    std::unique_ptr<rt::Runtime> runtime_ = test::make_runtime(2);
    std::optional<OutboundReceiver> receiver_;
    std::shared_ptr<const ModuleContext> context_;
    handover::HandoverFlags flags_;
    // The node-lock check answers true this many times, then false.
    int owner_answers_ = 1000;
    // Atomic because the lock check is called from the preparation's thread while the test thread
    // resets the count.
    std::atomic<int> owner_checks_{0};
    std::shared_ptr<std::vector<int>> exits_ = std::make_shared<std::vector<int>>();
    // The drivers the preparations would have started, kept so none runs past the test.
    std::shared_ptr<std::vector<HandoverDriverContext>> drivers_ =
        std::make_shared<std::vector<HandoverDriverContext>>();
};

bj::value payload_of(std::string_view json) { return bj::parse(json); }

// A record whose old generation is this process, in `state`.
handover::HandoverRecord record_of(std::string generation, handover::HandoverState state, std::uint64_t created_at_ms,
                                   std::uint64_t expires_at_ms) {
    // The token and the artifact digest are placeholders. A test that compares a whole record with
    // one written by a preparation overwrites both first, and the ports too where its case differs
    // from 8302 and 8300.
    handover::HandoverRecord r;
    r.generation = std::move(generation);
    r.token = "t";
    r.expected_artifact_sha256 = "x";
    r.old_pid = static_cast<std::uint32_t>(::getpid());
    // The start time goes with the pid because the system reuses pids: the pair tells this process
    // from a later one with the same number. An identity that cannot be read counts as 0.
    r.old_start_ticks = handover::current_process_identity().value_or(0);
    r.gateway_port = 8302;
    r.old_gateway_port = 8300;
    r.created_at_ms = created_at_ms;
    r.expires_at_ms = expires_at_ms;
    r.state = state;
    return r;
}

// Checks the choice of source by what the server was asked for and in which order, and by the
// bytes that end up installed. Both are needed, because several of the paths serve the same bytes.
TEST_F(SelfUpdatePrepare, SourcesFollowThePayloadAndWrongTypesCountAsAbsent) {
    const std::string bytes = "#!/bin/sh\necho new worker\n";
    const std::string signature = sign_worker(bytes);
    // This build carries a valid signature of its own, so choosing the wrong URL would succeed as
    // an update. The requested paths and the installed bytes are what would give it away.
    const std::string other = "#!/bin/sh\necho another build\n";
    test::TlsHttpServer server(std::map<std::string, std::string>{
        {"/w", test::TlsHttpServer::ok(bytes)},
        {"/w.minisig", test::TlsHttpServer::ok(signature)},
        {"/other", test::TlsHttpServer::ok(other)},
        {"/other.minisig", test::TlsHttpServer::ok(sign_worker(other))},
        {"/sig", test::TlsHttpServer::ok(signature)},
        {"/rel/corvane-worker", test::TlsHttpServer::ok(bytes)},
        {"/rel/corvane-worker.minisig", test::TlsHttpServer::ok(signature)},
    });
    // The endpoint is set for all the cases, so those with a usable URL also show that the URL
    // wins. The trailing slash must not be doubled: the expected request is /rel/corvane-worker.
    env_.set("CRVN_CONTROLLER_RELEASE_URL", server.url("/rel/"));
    const std::string w = server.url("/w");
    bj::object inline_signature;
    inline_signature["url"] = w;
    inline_signature["signature"] = signature;
    struct Case {
        std::string name;
        bj::value payload;
        std::vector<std::string> fetched;
    } const cases[] = {
        {"url before binaryUrl",
         payload_of(R"({"url":")" + w + R"(","binaryUrl":")" + server.url("/other") + R"("})"),
         {"/w", "/w.minisig"}},
        {"binaryUrl alone", payload_of(R"({"binaryUrl":")" + w + R"("})"), {"/w", "/w.minisig"}},
        {"inline signature downloads nothing else", bj::value(inline_signature), {"/w"}},
        {"signatureUrl",
         payload_of(R"({"url":")" + w + R"(","signatureUrl":")" + server.url("/sig") + R"("})"),
         {"/w", "/sig"}},
        {"a url that is not a string", payload_of(R"({"url":7,"binaryUrl":")" + w + R"("})"), {"/w", "/w.minisig"}},
        {"a signature that is not a string",
         payload_of(R"({"url":")" + w + R"(","signature":{"text":"x"}})"),
         {"/w", "/w.minisig"}},
        {"a missing staged binary falls through to the endpoint",
         payload_of(R"({"binary":")" + (dir_.path() / "nowhere").string() + R"("})"),
         {"/rel/corvane-worker", "/rel/corvane-worker.minisig"}},
        {"a payload that is not an object",
         payload_of(R"(["url"])"),
         {"/rel/corvane-worker", "/rel/corvane-worker.minisig"}},
        {"matching version",
         payload_of(R"({"url":")" + w + R"(","version":")" + build_id() + R"("})"),
         {"/w", "/w.minisig"}},
        {"a version that is not a string", payload_of(R"({"url":")" + w + R"(","version":12})"), {"/w", "/w.minisig"}},
    };
    // The server's list of requests grows over the whole test, so each case looks only at the part
    // added since the last one. The first two cases make two requests each, so the third compares
    // from index 4 and finds the single /w.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_install();
        const auto reply = prepare(c.payload);
        ASSERT_TRUE(reply) << reply.error();
        // Compares the serialized text, so the order of the keys is checked along with their
        // values. With the gateway off the reply announces a restart and no handover.
        EXPECT_EQ(bj::serialize(*reply),
                  R"({"ok":true,"handover":false,"restart":true,"version":")" + build_id() + R"("})");
        const auto targets = server.targets();
        EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<std::ptrdiff_t>(seen), targets.end()),
                  c.fetched);
        seen = targets.size();
        expect_swapped(bytes);
    }
}

TEST_F(SelfUpdatePrepare, StagedFilesAreReadWhereNamedOrInTheRuntimeDirectory) {
    const std::string bytes = "#!/bin/sh\necho staged worker\n";
    const std::string signature = sign_worker(bytes);
    // The defaults beside the runtime state.
    write_text(runtime_dir() / "corvane-worker.incoming", bytes);
    write_text(runtime_dir() / "corvane-worker.incoming.minisig", signature);
    // An empty object names no source at all, so the pair of files in the runtime directory is
    // used.
    auto reply = prepare(bj::object{});
    ASSERT_TRUE(reply) << reply.error();
    expect_swapped(bytes);

    // Named paths win over the defaults, which would not verify.
    reset_install();
    // Only the default binary is spoiled; its signature file still belongs to the good bytes. If
    // the preparation took the default in spite of the named paths, verification would fail and so
    // would the test.
    write_text(runtime_dir() / "corvane-worker.incoming", "tampered");
    write_text(dir_.path() / "stage" / "w", bytes);
    write_text(dir_.path() / "stage" / "w.sig", signature);
    bj::object named;
    named["binary"] = (dir_.path() / "stage" / "w").string();
    named["signaturePath"] = (dir_.path() / "stage" / "w.sig").string();
    reply = prepare(named);
    ASSERT_TRUE(reply) << reply.error();
    expect_swapped(bytes);

    // A staged signature that is not text.
    reset_install();
    // The bytes 0xff and 0xfe cannot occur anywhere in UTF-8 text, so the file can be read but not
    // be taken as a signature. The error names the file, since a staged path comes from the
    // payload.
    write_text(dir_.path() / "stage" / "w.sig", "\xff\xfe");
    const auto unreadable = prepare(named);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "cannot read signature " + (dir_.path() / "stage" / "w.sig").string() +
                                      ": stream did not contain valid UTF-8");
    expect_untouched();

    // Neither a URL nor staged files nor an endpoint.
    fsys::remove(runtime_dir() / "corvane-worker.incoming");
    // Only the staged binary was removed. The default signature file is still there, which shows
    // that a signature alone does not count as a source. SetUp cleared the endpoint variable, so
    // there is nothing to fall back on.
    const auto nothing = prepare(bj::object{});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "no update source: no url/staged binary and no controller release endpoint");
    expect_untouched();
}

// Every artifact is fetched and checked before anything is written: a bad
// download or signature leaves the executable, the marker and the record as
// they were.
TEST_F(SelfUpdatePrepare, BadArtifactsChangeNothing) {
    // The good bytes are served at /w and most cases vary just the signature, so a refusal can be
    // put down to the one thing that differs.
    const std::string bytes = "#!/bin/sh\necho new worker\n";
    const std::string good = sign_worker(bytes);
    // The indexes in the UTF-8 errors follow from these bodies. "untrusted comment: x" is 20
    // bytes, and a line feed makes 21, so 0xc3 sits at index 21 and the bracket after it cannot
    // continue the character. In the cut body 0xe2 0x82 starts at index 20 and lacks its third
    // byte. The large body is one byte over the cap of 8192.
    test::TlsHttpServer server(std::map<std::string, std::string>{
        {"/w", test::TlsHttpServer::ok(bytes)},
        {"/bench.minisig", test::TlsHttpServer::ok(sign(bytes, "corvane-bench@" + build_id()))},
        {"/older.minisig", test::TlsHttpServer::ok(sign(bytes, "corvane-worker@" + std::string(kOlderBuild)))},
        {"/foreign-bytes.minisig", test::TlsHttpServer::ok(sign_worker("other bytes"))},
        {"/binary.minisig", test::TlsHttpServer::ok("untrusted comment: x\n\xc3(\n")},
        {"/cut.minisig", test::TlsHttpServer::ok("untrusted comment: x\xe2\x82")},
        {"/big.minisig", test::TlsHttpServer::ok(std::string(8193, 'a'))},
    });
    const std::string w = server.url("/w");
    const auto with_signature = [&](std::string_view target) {
        return payload_of(R"({"url":")" + w + R"(","signatureUrl":")" + server.url(target) + R"("})");
    };
    struct Case {
        std::string name;
        bj::value payload;
        // The whole error, or its start when `prefix`.
        std::string error;
        // A prefix is used where the rest of the message is not fixed by the case. The
        // foreign-bytes case has an empty prefix, which matches any text: there the test asks only
        // that the update is refused and nothing changes.
        bool prefix = false;
    } const cases[] = {
        {"release of another program", with_signature("/bench.minisig"),
         "signature is for corvane-bench, not corvane-worker"},
        {"older build", with_signature("/older.minisig"),
         "downgrade refused: signed corvane-worker build " + std::string(kOlderBuild), true},
        {"signature over other bytes", with_signature("/foreign-bytes.minisig"), "", true},
        {"signature not UTF-8", with_signature("/binary.minisig"),
         "signature not UTF-8: invalid utf-8 sequence of 1 bytes from index 21"},
        {"signature cut inside a character", with_signature("/cut.minisig"),
         "signature not UTF-8: incomplete utf-8 byte sequence from index 20"},
        {"signature above its cap", with_signature("/big.minisig"),
         "download " + server.url("/big.minisig") + ": body announces 8193 bytes, cap is 8192"},
        {"missing artifact", payload_of(R"({"url":")" + server.url("/absent") + R"("})"),
         "download " + server.url("/absent") + ": ", true},
        {"another version asked for",
         payload_of(R"({"url":")" + w + R"(","signature":)" + bj::serialize(bj::value(good)) +
                    R"(,"version":"20990101000000-x"})"),
         "signed worker build " + build_id() + " is not the requested 20990101000000-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = prepare(c.payload);
        ASSERT_FALSE(reply);
        if (c.prefix)
            EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
        else
            EXPECT_EQ(reply.error(), c.error);
        expect_untouched();
        // Checked apart because expect_untouched() does not look at the rollback copy. Its absence
        // shows that the refusal came before the swap had begun.
        EXPECT_FALSE(fsys::exists(backup()));
    }
    // A refused update must not restart the worker either, in any of the cases above.
    EXPECT_TRUE(exits_->empty());
}

TEST_F(SelfUpdatePrepare, RefusalsComeInTheirOrderBeforeAnyDownload) {
    // Serves nothing, so the first download fails, but it still records what was asked for. The
    // list of requests is how the test sees that the earlier refusals came before any download.
    test::TlsHttpServer server(std::map<std::string, std::string>{});
    const auto payload = payload_of(R"({"url":")" + server.url("/w") + R"("})");
    // Unset means on. The systemd check applies only then, so this has to be so for the refusals
    // further down.
    env_.unset("CRVN_DATA_GATEWAY");

    // A live record of another generation: this process is its old generation.
    const auto now = static_cast<std::uint64_t>(clock_.unix_millis());
    auto live = record_of("0123456789abcdef0123456789abcdef", handover::HandoverState::Claimed, now, now + 600000);
    ASSERT_TRUE(handover::handover_record_write(record(), live));
    // The lock check would refuse as well from here on. Getting the message about the active
    // handover therefore shows that the record is looked at first.
    owner_answers_ = 0;
    auto refused = prepare(payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a worker self-update handover is already active");

    // A record that has ended, or does not parse, does not refuse; the node lock does.
    for (const auto state : {handover::HandoverState::Complete, handover::HandoverState::Aborted}) {
        // Only the state changes; the deadline is still ten minutes ahead. So it is the ended
        // state, and not age, that makes the record no longer count.
        live.state = state;
        ASSERT_TRUE(handover::handover_record_write(record(), live));
        refused = prepare(payload);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "self-update is refused until this worker owns the kernel singleton lock");
    }
    write_text(record(), "{not json");
    refused = prepare(payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "self-update is refused until this worker owns the kernel singleton lock");
    fsys::remove(record());

    // With the gateway on, systemd must be able to take the main process over.
    owner_answers_ = 1000;
    SelfUpdateEnv env = self_env();
    env.systemd_readiness = [] {
        return handover::SystemdHandoverCheck{
            true, false, "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"};
    };
    refused = runtime_->block_on(self_update_prepare(payload, context_, env));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
    // Without the gateway the systemd check does not matter: the download is next.
    env_.set("CRVN_DATA_GATEWAY", "OFF");
    // The same environment as before, with a systemd check that would still refuse. Getting as far
    // as the download shows that the check is passed over, and that the upper-case spelling counts
    // as off.
    refused = runtime_->block_on(self_update_prepare(payload, context_, env));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("download " + server.url("/w"))) << refused.error();
    // One request in the whole test: none of the refusals reached the server, and the failed
    // download of the binary kept its signature from being asked for.
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/w"});
}

// Holds the first preparation inside its systemd check, so the overlap with the second is certain
// and does not hang on timing.
TEST_F(SelfUpdatePrepare, OnePreparationAtATime) {
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied along with the lambda that captures it, while a plain future
    // can only be moved.
    auto released = release.get_future().share();
    // The gateway has to be on, or the systemd check that holds the first preparation would not be
    // asked and the wait for entered would not end.
    env_.unset("CRVN_DATA_GATEWAY");
    SelfUpdateEnv blocked = self_env();
    blocked.systemd_readiness = [&entered, released] {
        entered.set_value();
        released.wait();
        return handover::SystemdHandoverCheck{true, false, "held"};
    };
    auto first = rt::spawn(runtime_->executor(), self_update_prepare(bj::object{}, context_, blocked));
    // Without this wait the second preparation could start first, be held or refused in the first
    // one's place, and turn the expectations round.
    entered.get_future().wait();
    const auto second = prepare(bj::object{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a worker self-update is already being prepared");
    release.set_value();
    // The result has two layers: the outer one says that the task ran to its end, the inner one
    // carries the command's own reply or error.
    const auto done = runtime_->block_on(first.join());
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error(), "held");
    // The permit came back with the first command's end, failure or not.
    SelfUpdateEnv ready = self_env();
    // Reaching this check with its own message proves that the permit is free again; a permit
    // still held would give the error about a preparation under way.
    ready.systemd_readiness = [] { return handover::SystemdHandoverCheck{true, false, "again"}; };
    const auto third = runtime_->block_on(self_update_prepare(bj::object{}, context_, ready));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "again");
}

// Each step of the swap that fails names itself; the old executable stays or
// comes back, and no probation is left pending.
TEST_F(SelfUpdatePrepare, SwapFailuresNameTheirStepAndLeaveTheOldExecutable) {
    const std::string bytes = "#!/bin/sh\necho new worker\n";
    const auto stage = dir_.path() / "stage";
    write_text(stage / "w", bytes);
    write_text(stage / "w.sig", sign_worker(bytes));
    bj::object named;
    named["binary"] = (stage / "w").string();
    named["signaturePath"] = (stage / "w.sig").string();
    const auto new_copy = bin_dir() / "corvane-worker.new";
    struct Case {
        std::string name;
        // The obstacles are of the wrong kind, such as a directory where a file has to go or a
        // file where a directory is needed. Unlike removed permission bits, they stop the
        // operation for root as well.
        std::function<void()> spoil;
        std::function<void()> undo;
        std::string error_start;
        // Empty means the good staged pair in named. Only the case of the unreadable binary brings
        // a payload of its own.
        std::optional<bj::object> payload = std::nullopt;
        // Needed for the runtime directory case, because the handover directory is only made when
        // the gateway is on.
        bool gateway = false;
    } const cases[] = {
        {"executable not found", [&] { fsys::rename(dir_.path() / "exe", dir_.path() / "exe.kept"); },
         [&] { fsys::rename(dir_.path() / "exe.kept", dir_.path() / "exe"); }, "cannot locate exe: "},
        {"staged copy in the way", [&] { fsys::create_directory(new_copy); }, [&] { fsys::remove(new_copy); },
         "cannot stage new binary: "},
        {"rollback copy in the way", [&] { fsys::create_directory(backup()); }, [&] { fsys::remove(backup()); },
         "cannot create rollback backup " + backup().string() + ": "},
        {"marker cannot be written", [&] { write_text(state_dir(), "a file"); }, [&] { fsys::remove(state_dir()); },
         "cannot persist update probation marker: "},
        {"staged binary unreadable", [&] { fsys::create_directory(stage / "dir"); },
         [&] { fsys::remove(stage / "dir"); }, "cannot read new binary " + (stage / "dir").string() + ": ",
         bj::object{{"binary", (stage / "dir").string()}, {"signaturePath", (stage / "w.sig").string()}}},
        {"runtime directory cannot be made",
         [&] {
             // The directory has to go before a plain file can take its name. The matching undo
             // restores an empty directory, which is enough here because the staged files are kept
             // elsewhere.
             fsys::remove_all(runtime_dir());
             write_text(runtime_dir(), "a file");
         },
         [&] {
             fsys::remove(runtime_dir());
             fsys::create_directories(runtime_dir());
         },
         "create handover directory " + runtime_dir().string() + ": ", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_install();
        if (c.gateway)
            env_.unset("CRVN_DATA_GATEWAY");
        else
            env_.set("CRVN_DATA_GATEWAY", "off");
        // Has to come after reset_install(), which removes whatever stands at the backup path, an
        // empty directory included, and so would clear the obstacle away.
        c.spoil();
        const auto reply = prepare(c.payload ? bj::value(*c.payload) : bj::value(named));
        // Runs before the first ASSERT, which would leave the test with the obstacle in place. It
        // also has to precede the checks on the files, since the directory put in the way would
        // otherwise count as a leftover copy.
        c.undo();
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
        EXPECT_EQ(read_text(executable()), kOldBytes);
        EXPECT_EQ(mode_of(executable()), 0750u);
        EXPECT_FALSE(fsys::exists(new_copy));
        EXPECT_FALSE(fsys::exists(marker()));
        EXPECT_FALSE(fsys::exists(record()));
    }
    EXPECT_TRUE(exits_->empty());
}

// Without the gateway the process exits with 0 once this command's reply has
// left the outbound queue, and a little later; another command's response
// leaving first proves nothing, and a queue nobody reads holds the exit up
// only so long.
TEST_F(SelfUpdatePrepare, RestartWaitsForItsOwnReplyToLeave) {
    const std::string bytes = "#!/bin/sh\necho new worker\n";
    write_text(runtime_dir() / "corvane-worker.incoming", bytes);
    write_text(runtime_dir() / "corvane-worker.incoming.minisig", sign_worker(bytes));
    // Moves the manual clock in steps until an exit is recorded or at_most has passed, and returns
    // how far it moved. Time moves only while some task sleeps on the clock; otherwise the step
    // would pass before the task had started its wait and the measured delay would be wrong. The
    // result is a multiple of the step.
    const auto advance_until_exit = [&](rt::Clock::duration step, rt::Clock::duration at_most) {
        rt::Clock::duration advanced{};
        while (advanced < at_most && exits_->empty()) {
            // Only moves time once the restart task sleeps.
            if (!test::wait_until([&] { return clock_.sleepers() > 0 || !exits_->empty(); }, "restart task asleep"))
                break;
            if (!exits_->empty()) break;
            clock_.advance(step);
            advanced += step;
            // Real time, so that a task woken by the step can run and go back to sleep or exit
            // before the loop looks again. Without it the count of sleepers could still be the one
            // from before the step.
            std::this_thread::sleep_for(1ms);
        }
        return advanced;
    };
    // As the command task does: the command runs with its reply's receipt.
    const auto command_prepare = [&](const ReplyReceipt& reply) {
        // The shared context is const and also used by other commands, so the receipt goes into a
        // copy. Queue, clock and directories stay the same ones.
        auto command = std::make_shared<ModuleContext>(*context_);
        command->reply = reply;
        return runtime_->block_on(self_update_prepare(bj::object{}, command, self_env()));
    };
    const auto sender = context_->outbound;
    const auto queue_response = [&](const ReplyReceipt& receipt) {
        const WsMessage response{.type = std::string(kCommandResponseType), .request_id = "r", .payload = {}};
        ASSERT_TRUE(runtime_->block_on(sender.push(response, 1s, clock_, receipt)));
    };

    // Another command's response is queued and taken first: no exit, even
    // well past the restart delay.
    const ReplyReceipt own = ReplyReceipt::make();
    auto reply = command_prepare(own);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(exits_->empty());
    // A message without any receipt goes first, followed by a response with a receipt of its own.
    // Neither may count as this command's reply when the receiver takes it.
    ASSERT_TRUE(sender.try_push(WsMessage{.type = "worker:telemetry", .request_id = std::nullopt, .payload = {}}));
    queue_response(ReplyReceipt::make());
    ASSERT_TRUE(runtime_->block_on(receiver_->recv()));
    ASSERT_TRUE(runtime_->block_on(receiver_->recv()));
    // Lets the restart task see any reply leave before time moves at all.
    std::this_thread::sleep_for(500ms);
    // All 20 steps of 50 ms pass without an exit. One second is kept below the bound of 2 s on
    // purpose, since past that the exit would come whatever had left the queue.
    EXPECT_EQ(advance_until_exit(50ms, 1s), 1s);
    EXPECT_TRUE(exits_->empty()) << "another command's response released the exit";

    // Its own reply is taken: the exit follows 250 ms later, inside the 2 s bound.
    queue_response(own);
    ASSERT_TRUE(runtime_->block_on(receiver_->recv()));
    std::this_thread::sleep_for(500ms);
    // One second of the bound of 2 s is already used up. An exit caused by the bound would come
    // after another second plus the 250 ms delay, so a result below 1 s can only be due to the
    // reply having left.
    const auto after_reply = advance_until_exit(50ms, 10s);
    ASSERT_EQ(*exits_, std::vector<int>{0});
    EXPECT_GE(after_reply, 250ms);
    EXPECT_LT(after_reply, 1s);

    // The reply never leaves: the exit comes after the bound.
    exits_->clear();
    reset_install();
    const ReplyReceipt stuck = ReplyReceipt::make();
    reply = command_prepare(stuck);
    ASSERT_TRUE(reply) << reply.error();
    queue_response(stuck);
    const auto unread = advance_until_exit(50ms, 10s);
    // The queue is never read; only the bound lets the process go.
    ASSERT_EQ(*exits_, std::vector<int>{0});
    // The bound of 2000 ms and the delay of 250 ms add up to 2250 ms, at least 45 steps of 50 ms.
    // The reply is queued but not received, so nothing could have released the exit earlier.
    EXPECT_GE(unread, 2250ms);
}

// Sets the umask for one scope.
class ScopedUmask {
public:
    // umask() sets the new mask and returns the one before it, which is the only way to learn it.
    // The mask belongs to the whole process, so files made by other threads in this scope are
    // affected too.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    // A copy would put the saved mask back a second time, possibly after another scope had set its
    // own.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

// The "replacement": a script that writes down its arguments, environment and
// process id beside itself, then waits to be killed.
constexpr std::string_view kReplacementScript =
    "#!/bin/sh\n"
    "env > \"$0.env.tmp\"; echo \"$@\" > \"$0.args\"; echo $$ > \"$0.pid.tmp\"\n"
    "mv \"$0.env.tmp\" \"$0.env\"; mv \"$0.pid.tmp\" \"$0.pid\"\n"
    "exec sleep 120\n";

// Splits at line feeds without adding an empty last line: "a\nb\n" gives a and b, while "a\n\nb"
// keeps the empty line in the middle. Text without a final line feed still yields its last part.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The length has to match exactly and upper-case digits are refused. The generation is 32 digits
// long and the token 64, that is 16 and 32 bytes.
bool is_lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Turns the gateway on and stages a signed script as the new worker, so a preparation ends with a
// real child process. A test whose preparation succeeds should call take_child_env(), which ends
// the script and removes the notes it wrote; otherwise it sleeps on for two minutes.
class SelfUpdateHandover : public SelfUpdatePrepare {
protected:
    void SetUp() override {
        SelfUpdatePrepare::SetUp();
        // The skip in the base class returns only from its own SetUp. Without this check the lines
        // below would go on with a fixture that is not set up.
        if (IsSkipped()) return;
        env_.unset("CRVN_DATA_GATEWAY");
        write_text(runtime_dir() / "corvane-worker.incoming", kReplacementScript);
        write_text(runtime_dir() / "corvane-worker.incoming.minisig", sign_worker(kReplacementScript));
    }

    // Waits for the started script to write its notes, then ends it; the
    // replacement's watcher reaps it.
    std::string take_child_env() {
        // The script writes its notes under its own path, which is the installed executable's, so
        // they turn up beside it with a suffix.
        const auto pid_file = fsys::path(executable().string() + ".pid");
        const auto env_file = fsys::path(executable().string() + ".env");
        // The pid file is the last to get its final name, after the arguments are written and the
        // environment is renamed. Once it exists the other two are complete and can be read
        // without waiting.
        if (!test::wait_until([&] { return fsys::exists(pid_file); }, "replacement script started")) return {};
        const pid_t pid = static_cast<pid_t>(std::stol(read_text(pid_file)));
        std::string env = read_text(env_file);
        args_ = read_text(fsys::path(executable().string() + ".args"));
        ::kill(pid, SIGKILL);
        // Signal 0 only asks whether the process exists, and a killed child still does until its
        // parent has waited for it. The call therefore fails only once the child has been reaped.
        EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }, "replacement reaped"));
        // A pid file left behind would end the wait of the next case at once and hand it the
        // number of a dead process.
        for (const char* suffix : {".pid", ".env", ".args"}) fsys::remove(executable().string() + suffix);
        return env;
    }

    // Filled by take_child_env(), so it holds the arguments of the script that was last taken down
    // and is empty before that.
    std::string args_;
};

TEST_F(SelfUpdateHandover, PreparesTheRecordAndStartsTheReplacement) {
    // A umask that strips the owner's bits must not leave the record or the
    // state lock unreadable for the replacement's private-file check.
    const ScopedUmask umask(0277);
    env_.set("CRVN_TEST_INHERITED", "kept");
    // An old token in the worker's own environment must be replaced and not passed on beside the
    // new one. The count of token lines at the end of each case checks this.
    env_.set("CRVN_HANDOVER_TOKEN", "left over from an earlier handover");
    // The handover port defaults to 8302 and the data port to 8300, and "0" or "abc" count as
    // unset. The replacement gets whichever of the two the gateway is not on. In the last case the
    // gateway is bound to 9100, the handover port, so the replacement gets 9200 and 9100 becomes
    // the old port. A bound port of 0 means none is published, and the data port stands for the
    // old one.
    struct Case {
        std::string name;
        std::optional<std::string> handover_port;
        std::optional<std::string> data_port;
        std::uint16_t bound = 0;
        std::uint16_t gateway_port = 0;
        std::uint16_t old_gateway_port = 0;
    } const cases[] = {
        {"defaults", std::nullopt, std::nullopt, 0, 8302, 8300},
        {"gateway already on the handover port", std::nullopt, std::nullopt, 8302, 8300, 8302},
        {"zero handover port", "0", std::nullopt, 8300, 8302, 8300},
        {"unparsable handover port", "abc", std::nullopt, 0, 8302, 8300},
        {"chosen handover port", "9100", std::nullopt, 0, 9100, 8300},
        {"chosen ports, gateway on the handover one", "9100", "9200", 9100, 9200, 9100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_install();
        env_.apply("CRVN_HANDOVER_DATA_PORT", c.handover_port);
        env_.apply("CRVN_DATA_PORT", c.data_port);
        gateway::data_gateway_bound_port_publish(c.bound);
        // The flags live as long as the test, so a request left from the case before would make
        // the check below pass without this preparation having asked for anything.
        flags_.yield_requested = false;

        const auto reply = prepare(bj::object{});
        ASSERT_TRUE(reply) << reply.error();
        const auto& object = reply->as_object();
        const std::string generation(object.at("generation").as_string());
        EXPECT_TRUE(is_lower_hex(generation, 32)) << generation;
        EXPECT_EQ(bj::serialize(*reply), R"({"ok":true,"handover":true,"version":")" + build_id() +
                                             R"(","generation":")" + generation + R"(","gatewayPort":)" +
                                             std::to_string(c.gateway_port) + "}");
        expect_swapped(kReplacementScript);
        EXPECT_TRUE(flags_.yield_requested.load());
        // The driver is handed this handover and its replacement.
        ASSERT_FALSE(drivers_->empty());
        // The drivers are collected over all the cases, so the one for this case is the last.
        const HandoverDriverContext& driver = drivers_->back();
        EXPECT_EQ(driver.held.record.generation, generation);
        EXPECT_EQ(driver.held.path, record());
        EXPECT_EQ(driver.executable, executable());
        EXPECT_EQ(driver.marker_path, marker());
        EXPECT_EQ(driver.flags, &flags_);
        ASSERT_TRUE(driver.replacement);

        // The replacement's own check of the record passes.
        const auto written = handover::handover_record_read_checked_blocking(record());
        ASSERT_TRUE(written) << written.error().to_string();
        // The mask of 0277 would turn a file created with 0600 into 0400. An exact 0600 here shows
        // that the mode does not depend on the mask in force.
        EXPECT_EQ(mode_of(record()), 0600u);
        EXPECT_EQ(mode_of(runtime_dir() / handover::kStateLockFile), 0600u);
        EXPECT_EQ(written->generation, generation);
        EXPECT_TRUE(is_lower_hex(written->token, 64)) << written->token;
        const auto now = static_cast<std::uint64_t>(clock_.unix_millis());
        // The record is valid for 600000 ms, ten minutes, from its creation. The clock is not
        // advanced in this test, so both times can be compared exactly.
        auto expected = record_of(generation, handover::HandoverState::Prepared, now, now + 600000);
        // The token differs from run to run, so it is taken over from the record after its form
        // was checked. The child's environment is then compared with the same value, which ties
        // the two together.
        expected.token = written->token;
        expected.expected_artifact_sha256 = sha256_hex(kReplacementScript);
        expected.gateway_port = c.gateway_port;
        expected.old_gateway_port = c.old_gateway_port;
        EXPECT_EQ(*written, expected);

        // The replacement runs the new executable with "run" and the handover
        // environment on top of the worker's own.
        const auto child_env = lines_of(take_child_env());
        EXPECT_EQ(args_, "run\n");
        const auto has = [&](const std::string& line) {
            return std::find(child_env.begin(), child_env.end(), line) != child_env.end();
        };
        EXPECT_TRUE(has("CRVN_HANDOVER_GENERATION=" + generation));
        EXPECT_TRUE(has("CRVN_HANDOVER_TOKEN=" + written->token));
        EXPECT_TRUE(has("CRVN_HANDOVER_GATEWAY_PORT=" + std::to_string(c.gateway_port)));
        EXPECT_TRUE(has("CRVN_HANDOVER_OLD_PID=" + std::to_string(::getpid())));
        EXPECT_TRUE(has("CRVN_TEST_INHERITED=kept"));
        // Exactly one line, although the worker's environment had a token already. With two, it
        // would be up to the reader which one counts.
        EXPECT_EQ(std::count_if(child_env.begin(), child_env.end(),
                                [](const std::string& l) { return l.starts_with("CRVN_HANDOVER_TOKEN="); }),
                  1);
        std::error_code ignored;
        fsys::remove(record(), ignored);
    }
}

// These failures come after the first refusals have been passed, so the test looks for the old
// bytes and mode, a missing marker and no request to yield.
TEST_F(SelfUpdateHandover, FailuresBeforeTheRecordPutTheOldExecutableBack) {
    const auto now = static_cast<std::uint64_t>(clock_.unix_millis());
    const auto other =
        record_of("0123456789abcdef0123456789abcdef", handover::HandoverState::Claimed, now, now + 600000);
    struct Case {
        std::string name;
        // Set to 8302 in the first case, which is what the handover port defaults to, so the two
        // collide without the other variable being set.
        std::optional<std::string> data_port;
        // The node-lock check answers true this many times.
        int owner_answers = 1000;
        // A live record appears between the refusals and the record's write.
        bool record_appears = false;
        std::string error;
    } const cases[] = {
        {"handover port equals the data port", "8302", 1000, false,
         "CRVN_HANDOVER_DATA_PORT must differ from CRVN_DATA_PORT"},
        {"node lock lost", std::nullopt, 1, false, "self-update handover must be prepared by the kernel lock owner"},
        {"record appeared", std::nullopt, 1000, true,
         "worker handover generation 0123456789abcdef0123456789abcdef is still claimed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_install();
        env_.apply("CRVN_DATA_PORT", c.data_port);
        owner_answers_ = c.owner_answers;
        // The count runs on through the test, so it has to return to 0 for the number of allowed
        // answers to hold for each case by itself.
        owner_checks_ = 0;
        SelfUpdateEnv env = self_env();
        if (c.record_appears) {
            // The lock is asked about twice, once among the refusals and once before the record is
            // written. fetch_add returns 1 on the second call, so the foreign record appears after
            // the check for a live one has passed and only the later step can notice it.
            env.owns_node_lock = [this, &other] {
                if (owner_checks_.fetch_add(1) == 1) {
                    EXPECT_TRUE(handover::handover_record_write(record(), other));
                }
                return true;
            };
        }
        const auto reply = runtime_->block_on(self_update_prepare(bj::object{}, context_, env));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_EQ(read_text(executable()), kOldBytes);
        EXPECT_EQ(mode_of(executable()), 0750u);
        EXPECT_FALSE(fsys::exists(marker()));
        EXPECT_FALSE(flags_.yield_requested.load());
        // Someone else's record stays as it was.
        const auto left = handover::handover_record_read(record());
        // Without a foreign record there must be none at all; with one, it must be there still,
        // and the comparison below shows that it was not altered.
        EXPECT_EQ(left.has_value(), c.record_appears);
        if (left) {
            EXPECT_EQ(*left, other);
        }
    }
}

TEST_F(SelfUpdateHandover, AStaleRecordAndItsClaimMakeWay) {
    const auto now = static_cast<std::uint64_t>(clock_.unix_millis());
    // Unclaimed and past its deadline: no longer live.
    const auto stale =
        record_of("ffffffffffffffffffffffffffffffff", handover::HandoverState::Prepared, now - 700000, now - 100000);
    ASSERT_TRUE(handover::handover_record_write(record(), stale));
    // A claim left from the old handover would otherwise lie beside the new record, which nobody
    // has claimed yet. The test expects the preparation to remove it.
    write_text(runtime_dir() / handover::kClaimFile, "1\n");
    const auto reply = prepare(bj::object{});
    ASSERT_TRUE(reply) << reply.error();
    const auto written = handover::handover_record_read_checked_blocking(record());
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_NE(written->generation, stale.generation);
    EXPECT_EQ(written->generation, reply->as_object().at("generation").as_string());
    EXPECT_FALSE(fsys::exists(runtime_dir() / handover::kClaimFile));
    // Nothing of the child is checked here. The call ends the script, which would otherwise
    // outlive the test.
    take_child_env();
}

// A session that ends while the preparation is under way cancels the command;
// the preparation itself runs on, so the swap is not left without its record,
// driver and replacement, and the next preparation can start once it is done.
TEST_F(SelfUpdateHandover, ACancelledCommandLetsThePreparationFinish) {
    // The promise holds the preparation at its first lock check, so the cancellation is sure to
    // fall in the middle of it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    SelfUpdateEnv env = self_env();
    env.owns_node_lock = [&calls, released] {
        // Only the first call waits. The later check before the record is written finds a count
        // above 0 and answers at once.
        if (calls.fetch_add(1) == 0) released.wait();
        return true;
    };
    auto command = rt::spawn(runtime_->executor(), self_update_prepare(bj::object{}, context_, env));
    ASSERT_TRUE(test::wait_until([&] { return calls.load() == 1; }, "ownership check reached"));
    command.abort();
    // The join gives no result, which is how a cancelled task shows. It comes back while the
    // preparation is still held, so the command does not wait for it.
    EXPECT_FALSE(runtime_->block_on(command.join()));
    release.set_value();

    // By now there is no reply to wait for, so the handed-over driver is the sign that the
    // preparation got to its end on its own.
    ASSERT_TRUE(test::wait_until([&] { return drivers_->size() == 1; }, "driver started after the cancel"));
    expect_swapped(kReplacementScript);
    const auto written = handover::handover_record_read_checked_blocking(record());
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->generation, drivers_->front().held.record.generation);
    take_child_env();
    // The permit went with the preparation's end.
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Each poll is a real preparation. The record just written is still live, so once the
            // permit is back a poll is expected to be refused with a different message, and that
            // is enough as proof.
            auto again = prepare(bj::object{});
            return again || again.error() != "a worker self-update is already being prepared";
        },
        "permit returned"));
}

TEST_F(SelfUpdateHandover, NamedStagedFilesAreRemovedOnceTheReplacementRuns) {
    const auto binary = dir_.path() / "stage" / "w";
    const auto signature = dir_.path() / "stage" / "w.sig";
    write_text(binary, kReplacementScript);
    write_text(signature, sign_worker(kReplacementScript));
    bj::object named;
    // Named paths are what makes the difference: the files come from the payload, so they are
    // cleared away after use, while the default pair in the runtime directory is not.
    named["binary"] = binary.string();
    named["signaturePath"] = signature.string();
    const auto reply = prepare(named);
    ASSERT_TRUE(reply) << reply.error();
    take_child_env();
    EXPECT_FALSE(fsys::exists(binary));
    EXPECT_FALSE(fsys::exists(signature));
    // The defaults were not the payload's to name, and stay.
    EXPECT_TRUE(fsys::exists(runtime_dir() / "corvane-worker.incoming"));
}

TEST_F(SelfUpdateHandover, AReplacementThatCannotStartUndoesTheSwap) {
    // Neither a script nor a program: the kernel refuses to run it.
    const std::string bytes = "not an executable format";
    // The signature is valid for these bytes, so the update passes verification and the swap and
    // fails only when the kernel is asked to run the file. That makes the start the step whose
    // undoing is tested.
    write_text(runtime_dir() / "corvane-worker.incoming", bytes);
    write_text(runtime_dir() / "corvane-worker.incoming.minisig", sign_worker(bytes));
    const auto reply = prepare(bj::object{});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("cannot start replacement worker: ")) << reply.error();
    // The executable had already been replaced when the start failed, so finding the old bytes
    // means that they were put back. The marker has to go as well, or the old worker would be
    // taken for an update on probation.
    EXPECT_EQ(read_text(executable()), kOldBytes);
    EXPECT_FALSE(fsys::exists(marker()));
}

}  // namespace
}  // namespace corvane::selfupdate
