/*
 * Exercises the JSON record through which an old worker process hands over to its replacement: its
 * encoding, state changes, file checks and liveness. The tests start from sample(), change what
 * they need and publish it with handover_record_write in a temporary directory. The replacement
 * then advances it with handover_record_lock_load and the old generation with
 * handover_record_transition, both of which refuse a record whose token differs from theirs.
 * Process-wide settings such as the umask are put back before an assertion can end the test.
 */
#include "handover/record.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <functional>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "handover/claim.h"
#include "handover/env.h"
#include "process_identity.h"

namespace corvane::handover {
namespace {

using S = HandoverState;

// A record with no replacement, still in the prepared state. It expires 600000 ms after its
// creation.
HandoverRecord sample() {
    HandoverRecord r;
    r.generation = "gen1";
    r.token = "tok";
    r.expected_artifact_sha256 = "ab";
    r.old_pid = 10;
    r.old_start_ticks = 20;
    r.gateway_port = 9300;
    r.old_gateway_port = 8300;
    r.created_at_ms = 1;
    r.expires_at_ms = 600001;
    return r;
}

// Repeating a state is refused for claimed and complete but allowed for draining, because the old
// generation rewrites its stream count by applying draining again.
TEST(HandoverRecord, TransitionTable) {
    // clang-format off
    const std::vector<std::tuple<S, S, bool>> cases = {
        {S::Prepared, S::Claimed, true},           {S::Prepared, S::Complete, false},
        {S::Claimed, S::Claimed, false},           {S::Claimed, S::Complete, true},
        {S::ReplacementReady, S::AbortRequested, true}, {S::DrainAuthorized, S::DrainAuthorized, true},
        {S::Draining, S::Draining, true},          {S::Draining, S::Committing, true},
        {S::DrainAuthorized, S::Committing, false}, {S::Committing, S::Complete, true},
        {S::Committing, S::Draining, false},       {S::Complete, S::Complete, false},
        {S::Aborted, S::Complete, false},          {S::AbortRequested, S::OldResumed, true},
        {S::OldResumed, S::AbortFinalized, true},  {S::AbortFinalized, S::Aborted, true},
    };
    // clang-format on
    for (const auto& [from, to, allowed] : cases) {
        // A new record for each row, so no state carries over from the row before.
        HandoverRecord r = sample();
        r.state = from;
        auto applied = handover_state_apply(r, to);
        EXPECT_EQ(applied.has_value(), allowed) << state_name(from) << " -> " << state_name(to);
        if (!allowed) {
            // A refused change must leave the record as it was, since the caller may go on using
            // it.
            EXPECT_EQ(r.state, from);
            EXPECT_EQ(applied.error().to_string(), "handover state " + std::string(state_name(from)) +
                                                       " cannot transition to " + std::string(state_name(to)));
        }
    }
}

TEST(HandoverRecord, CompactFormRoundTripsAndReadingIsStrict) {
    HandoverRecord r = sample();
    r.replacement_pid = 7;
    r.replacement_start_ticks = 8;
    r.state = S::ReplacementReady;
    const std::string text = encode_handover_record(r);
    // Pins the field order, the key spelling and the absence of blanks, which a round trip alone
    // would not notice.
    EXPECT_TRUE(text.starts_with(R"({"generation":"gen1","token":"tok","expectedArtifactSha256":"ab","oldPid":10,)"));
    EXPECT_TRUE(text.ends_with(R"("expiresAtMs":600001,"state":"replacement_ready"})"));
    EXPECT_EQ(decode_handover_record(text).value(), r);

    // Absent and null replacement fields read the same; unknown keys are skipped.
    HandoverRecord unclaimed = sample();
    std::string without = encode_handover_record(unclaimed);
    // If the part is not found, replace throws, so the test also fails when the encoder stops
    // writing the null fields.
    const auto strip = [](std::string s, const std::string& part) { return s.replace(s.find(part), part.size(), ""); };
    without = strip(without, R"("replacementPid":null,"replacementStartTicks":null,)");
    // Position 1 is just behind the opening brace, so the text stays valid JSON.
    without.insert(1, R"("extra":1,)");
    EXPECT_EQ(decode_handover_record(without).value(), unclaimed);

    std::string unknown_state = encode_handover_record(unclaimed);
    // The 8 is the length of "prepared".
    unknown_state.replace(unknown_state.find("prepared"), 8, "done");
    // An unknown key is skipped, but an unknown state is an error: a reader cannot tell which
    // changes it would allow.
    EXPECT_FALSE(decode_handover_record(unknown_state));
    std::string twice = encode_handover_record(unclaimed);
    // The token now occurs twice. The decoder refuses the record instead of choosing one of the
    // values.
    twice.insert(1, R"("token":"x",)");
    auto dup = decode_handover_record(twice);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate field `token`"), std::string::npos) << dup.error();
}

TEST(HandoverRecord, WriterPublishesAPrivateFileThatPassesTheCheck) {
    test::TempDir dir;
    const auto path = dir.path() / "run" / "worker-handover.json";
    // With an empty umask the mode seen below is the writer's own doing.
    const mode_t old_mask = ::umask(0);
    auto written = handover_record_write(path, sample());
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().to_string();
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The wider mask covers the set-id and sticky bits as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(handover_record_open_checked(path));
    EXPECT_EQ(handover_record_read(path).value(), sample());

    const std::string storage =
        "handover record must be a private, singly-linked regular file owned by root or the effective user";
    ::chmod(path.c_str(), 0640);
    EXPECT_EQ(handover_record_open_checked(path).error().to_string(), storage);
    ::chmod(path.c_str(), 0600);
    // A second name raises the link count to 2, although the content and mode are unchanged.
    std::filesystem::create_hard_link(path, dir.path() / "second-link");
    EXPECT_EQ(handover_record_open_checked(path).error().to_string(), storage);
    std::filesystem::remove(dir.path() / "second-link");
    EXPECT_TRUE(handover_record_open_checked(path));

    auto missing = handover_record_read(dir.path() / "none.json");
    ASSERT_FALSE(missing);
    // The message combines the failed step with the system's text and error number.
    EXPECT_EQ(missing.error().to_string(), "read handover record: No such file or directory (os error 2)");
    std::ofstream(dir.path() / "bad.json") << "{";
    EXPECT_TRUE(
        handover_record_read(dir.path() / "bad.json").error().to_string().starts_with("parse handover record: "));
}

// A write has three steps, each with its own error prefix: staging the copy, persisting its bytes
// and publishing it by rename. One obstacle is set up for each.
TEST(HandoverRecord, WriterFailuresNameTheFailedStep) {
    test::TempDir dir;
    const auto path = dir.path() / "worker-handover.json";
    // A directory where the staged copy goes cannot be replaced by it.
    const auto staged = dir.path() / fmt::format(".worker-handover.json.{}.tmp", ::getpid());
    // The child entry keeps the directory from being removed to make room. The name has to match
    // the writer's own, which includes the process id.
    std::filesystem::create_directories(staged / "x");
    auto stage = handover_record_write(path, sample());
    ASSERT_FALSE(stage);
    EXPECT_TRUE(stage.error().to_string().starts_with("stage handover record: ")) << stage.error().to_string();
    std::filesystem::remove_all(staged);

    // A non-empty directory at the record's place refuses the rename.
    std::filesystem::create_directories(path / "x");
    auto publish = handover_record_write(path, sample());
    ASSERT_FALSE(publish);
    EXPECT_TRUE(publish.error().to_string().starts_with("publish handover record: ")) << publish.error().to_string();
    std::filesystem::remove_all(path);

    // A write cut short by the file-size limit: in a child, so the limit
    // stays there.
    const auto write_past_the_limit = [&path] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond 8 bytes fails with an error. By default the signal
        // would kill the child before it could report anything.
        struct rlimit tiny {};
        tiny.rlim_cur = tiny.rlim_max = 8;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
        auto persist = handover_record_write(path, sample());
        const bool named = !persist && persist.error().to_string().starts_with("persist handover record: ");
        // The verdict travels in the exit code, because an assertion failing in the child would
        // not be recorded in the parent.
        std::_Exit(named ? 0 : 1);
    };
    EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(HandoverRecord, ReadersFollowNoLinkAndStopAt64KiB) {
    test::TempDir dir;
    const auto real = dir.path() / "elsewhere.json";
    ASSERT_TRUE(handover_record_write(real, sample()));
    const auto link = dir.path() / "worker-handover.json";
    std::filesystem::create_symlink(real, link);
    // Folds success and failure into one string, so that a single comparison covers both.
    const auto outcome = [](const std::expected<HandoverRecord, HandoverError>& r) {
        return r ? std::string("read") : r.error().to_string();
    };
    EXPECT_EQ(outcome(handover_record_read(link)),
              "read handover record: Too many levels of symbolic links (os error 40)");

    const auto fifo = dir.path() / "fifo.json";
    // A FIFO without a writer would hang a reader that opened it in blocking mode, so this also
    // shows that the reader does not wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(outcome(handover_record_read(fifo)), "read handover record: not a regular file");

    // A valid record padded with blanks past the cap, and one just inside it.
    const std::string text = encode_handover_record(sample());
    // The limit is inclusive: 65536 bytes are read, 65537 are refused.
    for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
        SCOPED_TRACE(size);
        const auto big = dir.path() / fmt::format("big-{}.json", size);
        // Blanks after the object are valid JSON, so the size alone decides. The temporary stream
        // closes at the end of the statement, so the file is complete before it is read.
        std::ofstream(big) << text << std::string(size - text.size(), ' ');
        ::chmod(big.c_str(), 0600);
        const std::string want = size == 65536 ? "read" : "read handover record: larger than 65536 bytes";
        EXPECT_EQ(outcome(handover_record_read(big)), want);
        EXPECT_EQ(outcome(handover_record_read_checked_blocking(big)), want);
    }
}

TEST(HandoverRecord, ReplacementCompleteEmptiesTheTokenAndRemovesTheClaim) {
    test::TempDir dir;
    HandoverRecord r = sample();
    r.state = S::Claimed;
    ASSERT_TRUE(handover_record_write(dir.path() / "worker-handover.json", r));
    std::ofstream(dir.path() / "worker-handover.claim") << "1\n";
    const HandoverEnv env{"gen1", "tok", 10, 9300};
    // Checks ownership, moves claimed to complete and writes the record back in one call.
    ASSERT_TRUE(handover_record_lock_load(dir.path(), env, S::Complete));
    const auto done = handover_record_read(dir.path() / "worker-handover.json").value();
    EXPECT_EQ(done.state, S::Complete);
    // A finished record keeps neither the token nor an expiry time, so the token cannot be used
    // from it again.
    EXPECT_EQ(done.token, "");
    EXPECT_EQ(done.expires_at_ms, 0u);
    // The calling process enters itself as the replacement, with its start ticks next to its pid
    // because a pid can be reused.
    EXPECT_EQ(done.replacement_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(done.replacement_start_ticks, process_start_ticks(::getpid()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "worker-handover.claim"));

    const HandoverEnv stranger{"gen1", "other", 10, 9300};
    // Complete to complete is not allowed either, yet the error is about ownership, so that check
    // comes first.
    EXPECT_EQ(handover_record_lock_load(dir.path(), stranger, S::Complete).error().to_string(),
              "handover record no longer belongs to this replacement");
}

TEST(HandoverEnvironment, AllFourValidOrNone) {
    test::ScopedEnv env;
    // Restores all four variables before each spoiler, so that a single bad value is what makes
    // the read fail.
    const auto set_all = [&] {
        env.set("CRVN_HANDOVER_GENERATION", " gen ");
        env.set("CRVN_HANDOVER_TOKEN", "tok");
        env.set("CRVN_HANDOVER_GATEWAY_PORT", "9300");
        env.set("CRVN_HANDOVER_OLD_PID", "4242");
    };
    set_all();
    auto read = handover_env_read();
    ASSERT_TRUE(read);
    // Blanks around the generation are trimmed, but the port is parsed strictly: " 9300" is among
    // the spoilers.
    EXPECT_EQ(read->generation, "gen");
    EXPECT_EQ(read->gateway_port, 9300);
    EXPECT_EQ(read->old_pid, 4242u);

    // Covers both ends of the port range (70000 is above 65535), a generation that is empty once
    // trimmed, pid 0 and an empty token.
    const std::pair<const char*, const char*> spoilers[] = {
        {"CRVN_HANDOVER_GATEWAY_PORT", "0"},     {"CRVN_HANDOVER_GATEWAY_PORT", "70000"},
        {"CRVN_HANDOVER_GATEWAY_PORT", " 9300"}, {"CRVN_HANDOVER_GENERATION", "   "},
        {"CRVN_HANDOVER_OLD_PID", "0"},          {"CRVN_HANDOVER_TOKEN", ""},
    };
    for (const auto& [name, value] : spoilers) {
        set_all();
        env.set(name, value);
        EXPECT_FALSE(handover_env_read()) << name << "=" << value;
    }
    set_all();
    env.unset("CRVN_HANDOVER_OLD_PID");
    EXPECT_FALSE(handover_env_read());
}

TEST(ProcessIdentity, ZeroTicksNeverMatch) {
    const auto own = process_start_ticks(::getpid());
    ASSERT_TRUE(own);
    EXPECT_TRUE(process_identity_matches(::getpid(), *own));
    // The same pid with other start ticks stands for a later process that was given a reused pid.
    EXPECT_FALSE(process_identity_matches(::getpid(), *own + 1));
    // Zero ticks mean no known start time and must not match even a living process.
    EXPECT_FALSE(process_identity_matches(::getpid(), 0));
}

constexpr std::string_view kStorage =
    "handover record must be a private, singly-linked regular file owned by root or the effective user";

TEST(HandoverRecord, RecordAndLockFileChecks) {
    test::TempDir dir;
    const auto record = dir.path() / "worker-handover.json";
    const auto lock = dir.path() / "worker-handover.state.lock";
    ASSERT_TRUE(handover_record_write(record, sample()));
    // Creates the lock file that the spoilers below change.
    ASSERT_TRUE(handover_state_lock(dir.path()));
    // Each spoiler is applied, checked against both files, and undone.
    struct Spoiler {
        const char* name;
        std::function<void(const std::filesystem::path&)> apply;
        std::function<void(const std::filesystem::path&)> undo;
    };
    std::vector<Spoiler> spoilers = {
        {"mode 0640", [](const auto& p) { ::chmod(p.c_str(), 0640); }, [](const auto& p) { ::chmod(p.c_str(), 0600); }},
        {"two links", [&](const auto& p) { std::filesystem::create_hard_link(p, dir.path() / "link2"); },
         [&](const auto&) { std::filesystem::remove(dir.path() / "link2"); }},
    };
    // Only root can give a file to another user, so this case is left out for other accounts.
    if (::geteuid() == 0)
        spoilers.push_back({"owner 65534", [](const auto& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
                            [](const auto& p) { ASSERT_EQ(::chown(p.c_str(), 0, 0), 0); }});
    for (const auto& spoiler : spoilers) {
        SCOPED_TRACE(spoiler.name);
        spoiler.apply(record);
        EXPECT_EQ(handover_record_open_checked(record).error().to_string(), kStorage);
        EXPECT_EQ(handover_record_read_checked_blocking(record).error().to_string(), kStorage);
        // Undone before the lock file's turn, because both hard links use the name link2.
        spoiler.undo(record);
        spoiler.apply(lock);
        EXPECT_EQ(handover_state_lock(dir.path()).error().to_string(), kStorage);
        spoiler.undo(lock);
    }
    // With everything undone both checks pass again, so the refusals came from the spoilers.
    EXPECT_TRUE(handover_record_open_checked(record));
    EXPECT_TRUE(handover_state_lock(dir.path()));

    // A directory in place of the record fails the check; in place of the lock
    // it cannot even be opened for writing.
    test::TempDir other;
    std::filesystem::create_directory(other.path() / "worker-handover.json");
    std::filesystem::create_directory(other.path() / "worker-handover.state.lock");
    EXPECT_EQ(handover_record_open_checked(other.path() / "worker-handover.json").error().to_string(), kStorage);
    EXPECT_TRUE(handover_state_lock(other.path()).error().to_string().starts_with("open handover state lock: "));

    // Planted links are never followed.
    test::TempDir planted;
    // The target is made private below so that it would pass the check itself. The refusal can
    // then only come from the link.
    test::write_text(planted.path() / "target", "x");
    ::chmod((planted.path() / "target").c_str(), 0600);
    std::filesystem::create_symlink(planted.path() / "target", planted.path() / "worker-handover.state.lock");
    EXPECT_TRUE(handover_state_lock(planted.path()).error().to_string().starts_with("open handover state lock: "));
    std::filesystem::create_symlink(planted.path() / "target", planted.path() / "worker-handover.json");
    EXPECT_TRUE(handover_record_open_checked(planted.path() / "worker-handover.json")
                    .error()
                    .to_string()
                    .starts_with("open handover record: "));
}

TEST(HandoverRecord, PlantedLinkAtTheStagedPathIsNotFollowed) {
    test::TempDir dir;
    const auto victim = dir.path() / "victim";
    test::write_text(victim, "keep");
    // The staged name can be predicted from the process id, so a link may be waiting there. The
    // write has to succeed without writing through it.
    const auto staged = dir.path() / fmt::format(".worker-handover.json.{}.tmp", ::getpid());
    std::filesystem::create_symlink(victim, staged);
    ASSERT_TRUE(handover_record_write(dir.path() / "worker-handover.json", sample()));
    EXPECT_EQ(test::read_text(victim), "keep");
    EXPECT_EQ(handover_record_read(dir.path() / "worker-handover.json").value(), sample());
}

TEST(HandoverRecord, OldGenerationTransitions) {
    test::TempDir dir;
    const auto path = dir.path() / "worker-handover.json";
    HandoverRecord r = sample();
    r.state = S::DrainAuthorized;
    ASSERT_TRUE(handover_record_write(path, r));
    // The held copy still says prepared while the file says drain_authorized. It serves to
    // identify the handover, and the state is judged by what the file holds.
    const HeldRecord held{path, sample()};

    auto draining = handover_record_transition(held, S::Draining, 3);
    ASSERT_TRUE(draining) << draining.error().to_string();
    // The same state again with a new count: the file goes from 3 active streams to 1.
    auto again = handover_record_transition(held, S::Draining, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(handover_record_read(path)->active_streams, 1u);

    // A refused change leaves the file as it was, byte for byte.
    const std::string before = test::read_text(path);
    EXPECT_EQ(handover_record_transition(held, S::OldResumed, 0).error().to_string(),
              "handover state draining cannot transition to old_resumed");
    EXPECT_EQ(test::read_text(path), before);

    // An operator abort wins over anything but old_resumed.
    r = *handover_record_read(path);
    r.state = S::AbortRequested;
    ASSERT_TRUE(handover_record_write(path, r));
    // The abort was written to the file behind the holder's back, and the transition finds it
    // because it reads the file again.
    EXPECT_EQ(handover_record_transition(held, S::Draining, 0).error().kind(), HandoverError::Kind::OperatorAborted);
    EXPECT_EQ(handover_record_transition(held, S::Committing, 0).error().to_string(),
              "worker handover was aborted by the operator");
    // The one way on from the abort: the old generation reports that it has resumed.
    EXPECT_EQ(handover_record_transition(held, S::OldResumed, 0)->state, S::OldResumed);

    HeldRecord stranger = held;
    // The file is now at old_resumed, from which abort_finalized is allowed, so the token is the
    // sole reason for the refusal.
    stranger.record.token = "other";
    EXPECT_EQ(handover_record_transition(stranger, S::AbortFinalized, 0).error().to_string(),
              "handover record no longer belongs to the old generation");
    EXPECT_EQ(handover_record_transition({"worker-handover.json", sample()}, S::Draining, 0).error().to_string(),
              "handover record has no parent");
}

TEST(HandoverRecord, Liveness) {
    const auto own = process_start_ticks(::getpid()).value();
    const std::uint64_t now = 1'000'000;
    // Both sides use this process's own pid. A side counts as dead when its start ticks are one
    // off, so no real process has to end.
    const auto record = [&](S state, std::uint64_t expires, bool old_alive, bool replacement) {
        HandoverRecord r = sample();
        r.state = state;
        r.expires_at_ms = expires;
        r.old_pid = static_cast<std::uint32_t>(::getpid());
        r.old_start_ticks = old_alive ? own : own + 1;
        if (replacement) {
            r.replacement_pid = static_cast<std::uint32_t>(::getpid());
            r.replacement_start_ticks = own;
        }
        return r;
    };
    // A prepared record lives until its expiry time, that millisecond included, and is dead one
    // later.
    EXPECT_TRUE(handover_record_is_live(record(S::Prepared, now, true, false), now));
    EXPECT_FALSE(handover_record_is_live(record(S::Prepared, now - 1, true, false), now));
    // Once claimed, the expiry time no longer counts: either process being alive keeps the record
    // live, and with both gone it is dead even before it expires.
    EXPECT_TRUE(handover_record_is_live(record(S::Claimed, now - 1, true, false), now));
    EXPECT_TRUE(handover_record_is_live(record(S::Claimed, now - 1, false, true), now));
    EXPECT_FALSE(handover_record_is_live(record(S::Claimed, now, false, false), now));
    // Complete and aborted are final, so living processes do not keep such a record live.
    EXPECT_FALSE(handover_record_is_live(record(S::Complete, now, true, true), now));
    EXPECT_FALSE(handover_record_is_live(record(S::Aborted, now, true, true), now));
    // Only one of the replacement's two fields: no replacement.
    auto half = record(S::Draining, now, false, true);
    half.replacement_start_ticks.reset();
    EXPECT_FALSE(handover_record_is_live(half, now));
    EXPECT_EQ(current_process_identity().value(), own);
}

TEST(HandoverError, TimeoutWritesTheWindowWithItsUnit) {
    using namespace std::chrono_literals;
    // The unit is the largest one that fits at least once, with the rest as decimals and no
    // trailing zeros: 1500ms gives 1.5s, while 250ms stays below a second and keeps its unit. Zero
    // falls through to ns.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {300s, "300s"},    {1500ms, "1.5s"},  {250ms, "250ms"}, {0ns, "0ns"},
        {1500us, "1.5ms"}, {7us, "7\u00b5s"}, {12ns, "12ns"},   {1000000001ns, "1.000000001s"}};
    for (const auto& [window, text] : cases) EXPECT_EQ(HandoverError::duration_text(window), text) << text;
    EXPECT_EQ(HandoverError::timeout(std::chrono::minutes(5), "drain", "g1", "draining", "retry").to_string(),
              "timed out after 300s waiting for drain in handover generation g1 (last state: draining); retry");
    const auto io = HandoverError::record_io("read handover record", IoError::from_errno(ENOENT));
    ASSERT_NE(io.cause(), nullptr);
    // The cause keeps the errno, so a caller can act on the code without parsing text. A storage
    // refusal has no system error behind it.
    EXPECT_EQ(io.cause()->code(), ENOENT);
    EXPECT_EQ(HandoverError::storage("x").cause(), nullptr);
}

// The replacement insists on mode 0600 exactly, so a umask that strips the
// owner's bits must not leave a lock file it refuses; one found in place is
// still checked as it is.
TEST(HandoverRecord, StateLockIsPrivateWhateverTheUmask) {
    test::TempDir dir;
    const auto lock = dir.path() / "worker-handover.state.lock";
    // This mask would turn a requested 0600 into 0400, so the mode has to be set explicitly after
    // the file is created.
    const mode_t old_mask = ::umask(0277);
    const auto taken = handover_state_lock(dir.path());
    ::umask(old_mask);
    ASSERT_TRUE(taken) << taken.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::chmod(lock.c_str(), 0400), 0);
    EXPECT_EQ(handover_state_lock(dir.path()).error().to_string(), kStorage);
}

}  // namespace
}  // namespace corvane::handover
