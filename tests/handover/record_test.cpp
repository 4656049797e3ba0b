#include "handover/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "handover/claim.h"
#include "handover/env.h"
#include "process_identity.h"

namespace corvane::handover {
namespace {

using S = HandoverState;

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
        HandoverRecord r = sample();
        r.state = from;
        auto applied = handover_state_apply(r, to);
        EXPECT_EQ(applied.has_value(), allowed) << state_name(from) << " -> " << state_name(to);
        if (!allowed) {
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
    EXPECT_TRUE(text.starts_with(R"({"generation":"gen1","token":"tok","expectedArtifactSha256":"ab","oldPid":10,)"));
    EXPECT_TRUE(text.ends_with(R"("expiresAtMs":600001,"state":"replacement_ready"})"));
    EXPECT_EQ(decode_handover_record(text).value(), r);

    // Absent and null replacement fields read the same; unknown keys are skipped.
    HandoverRecord unclaimed = sample();
    std::string without = encode_handover_record(unclaimed);
    const auto strip = [](std::string s, const std::string& part) { return s.replace(s.find(part), part.size(), ""); };
    without = strip(without, R"("replacementPid":null,"replacementStartTicks":null,)");
    without.insert(1, R"("extra":1,)");
    EXPECT_EQ(decode_handover_record(without).value(), unclaimed);

    std::string unknown_state = encode_handover_record(unclaimed);
    unknown_state.replace(unknown_state.find("prepared"), 8, "done");
    EXPECT_FALSE(decode_handover_record(unknown_state));
    std::string twice = encode_handover_record(unclaimed);
    twice.insert(1, R"("token":"x",)");
    auto dup = decode_handover_record(twice);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate field `token`"), std::string::npos) << dup.error();
}

TEST(HandoverRecord, WriterPublishesAPrivateFileThatPassesTheCheck) {
    test::TempDir dir;
    const auto path = dir.path() / "run" / "worker-handover.json";
    const mode_t old_mask = ::umask(0);
    auto written = handover_record_write(path, sample());
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().to_string();
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(handover_record_open_checked(path));
    EXPECT_EQ(handover_record_read(path).value(), sample());

    const std::string storage =
        "handover record must be a private, singly-linked regular file owned by root or the effective user";
    ::chmod(path.c_str(), 0640);
    EXPECT_EQ(handover_record_open_checked(path).error().to_string(), storage);
    ::chmod(path.c_str(), 0600);
    std::filesystem::create_hard_link(path, dir.path() / "second-link");
    EXPECT_EQ(handover_record_open_checked(path).error().to_string(), storage);
    std::filesystem::remove(dir.path() / "second-link");
    EXPECT_TRUE(handover_record_open_checked(path));

    auto missing = handover_record_read(dir.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "read handover record: No such file or directory (os error 2)");
    std::ofstream(dir.path() / "bad.json") << "{";
    EXPECT_TRUE(
        handover_record_read(dir.path() / "bad.json").error().to_string().starts_with("parse handover record: "));
}

TEST(HandoverRecord, ReplacementCompleteEmptiesTheTokenAndRemovesTheClaim) {
    test::TempDir dir;
    HandoverRecord r = sample();
    r.state = S::Claimed;
    ASSERT_TRUE(handover_record_write(dir.path() / "worker-handover.json", r));
    std::ofstream(dir.path() / "worker-handover.claim") << "1\n";
    const HandoverEnv env{"gen1", "tok", 10, 9300};
    ASSERT_TRUE(handover_record_lock_load(dir.path(), env, S::Complete));
    const auto done = handover_record_read(dir.path() / "worker-handover.json").value();
    EXPECT_EQ(done.state, S::Complete);
    EXPECT_EQ(done.token, "");
    EXPECT_EQ(done.expires_at_ms, 0u);
    EXPECT_EQ(done.replacement_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(done.replacement_start_ticks, process_start_ticks(::getpid()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "worker-handover.claim"));

    const HandoverEnv stranger{"gen1", "other", 10, 9300};
    EXPECT_EQ(handover_record_lock_load(dir.path(), stranger, S::Complete).error().to_string(),
              "handover record no longer belongs to this replacement");
}

TEST(HandoverEnvironment, AllFourValidOrNone) {
    test::ScopedEnv env;
    const auto set_all = [&] {
        env.set("CRVN_HANDOVER_GENERATION", " gen ");
        env.set("CRVN_HANDOVER_TOKEN", "tok");
        env.set("CRVN_HANDOVER_GATEWAY_PORT", "9300");
        env.set("CRVN_HANDOVER_OLD_PID", "4242");
    };
    set_all();
    auto read = handover_env_read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->generation, "gen");
    EXPECT_EQ(read->gateway_port, 9300);
    EXPECT_EQ(read->old_pid, 4242u);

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
    EXPECT_FALSE(process_identity_matches(::getpid(), *own + 1));
    EXPECT_FALSE(process_identity_matches(::getpid(), 0));
}

}  // namespace
}  // namespace corvane::handover
