// Durable LED records in worker-state.json, and their replay at start.
#include "modules/led/persist.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/led/led_fixture.h"
#include "modules/led/replay.h"
#include "modules/led/session.h"
#include "worker_state.h"

namespace corvane::led {
namespace {

namespace bj = boost::json;
using corvane::test::i2c_sim::EneChip;

bj::value js(std::string_view text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON");
    return *v;
}

// The name and vendor are the ones used in most of the stored records below, so a test picks its
// match by changing only the address or the UUID.
LedGpuIdentity card(std::string bdf, std::optional<std::string> uuid = std::nullopt) {
    return {std::move(uuid), std::move(bdf), "RTX", "NVIDIA"};
}

// Sets the effect name alone and leaves the other members at their defaults.
rgb::EffectRequest effect(std::string name) {
    rgb::EffectRequest r;
    r.effect = std::move(name);
    return r;
}

// A failed `stat` isn't reported: the zeroed struct comes back, so a missing file shows mode 0 and
// inode 0.
struct stat stat_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
}

TEST(ValidatePersistedEffect, StrictReaderAndChecks) {
    struct Case {
        const char* entry;
        const char* error;  // null: valid
    };
    // The two number limits fail at different stages: speed 300 is refused while the field is
    // read, brightness 101 by the later range check of 0 to 100. A padded address and a blank UUID
    // are accepted, and `LoCaTe` shows that locate is refused whatever its case.
    const Case cases[] = {
        {R"({"gpuUuid":null,"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"chase","colors":["00ff00"],"speed":100,"brightness":0,"direction":"left"})",
         nullptr},
        {R"({"pciBdf":" 0000:01:00.0 ","gpuName":"g","vendor":"v","effect":"off","gpuUuid":"  "})", nullptr},
        {R"({"pciBdf":"b","gpuName":"g","vendor":"v","effect":"off","extra":1})", "unknown field `extra`"},
        {R"({"pciBdf":"b","gpuName":"g","vendor":"v","effect":"off","speed":300})", "invalid value: integer `300`"},
        {R"({"pciBdf":"b","gpuName":"g","vendor":"v","effect":"off","brightness":101})",
         "LED speed and brightness must be between 0 and 100"},
        {R"({"pciBdf":"b","gpuName":"g","vendor":"v","effect":"LoCaTe"})",
         "Locate is transient and cannot be restored"},
        {R"({"pciBdf":"b","gpuName":" ","vendor":"v","effect":"off"})",
         "LED identity requires a PCI address, GPU name and vendor"},
        {R"({"pciBdf":"b","gpuName":"g","vendor":"v","effect":"off","colors":["#00ff00"]})",
         "invalid color: expected 6 hex digits without '#', got #00ff00"},
        {R"({"pciBdf":"b","gpuName":"g","vendor":"v"})", "missing field `effect`"},
        {R"({"pciBdf":"b","gpuName":"g","vendor":"v","effect":"off","direction":"up"})", "unknown variant `up`"},
        {R"([1])", "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = validate_persisted_effect(js(c.entry));
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.entry << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.entry;
            // Only the start is compared, so a message may go on with further detail.
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.entry << ": " << r.error();
        }
    }
    // Writing the first case back shows what is stored: the null UUID is left out, while a
    // brightness of 0 is kept because it is a real setting and not an absent one.
    auto full = validate_persisted_effect(js(cases[0].entry));
    ASSERT_TRUE(full);
    EXPECT_EQ(
        json::to_compact(*persisted_effect_json(full->identity, full->request)),
        R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"chase","colors":["00ff00"],"speed":100,"brightness":0,"direction":"left"})");
}

class PersistTest : public testing::Test {
protected:
    led_test::LedRig rig;
};

TEST_F(PersistTest, ReplacesTheFirstReadableMatchAndKeepsTheRest) {
    // The first three entries name the same card. The first can't be read because of its speed and
    // the second repeats a member, so neither counts as a match and the third is the one replaced.
    // The fourth matches too but stays, since only the first match changes.
    rig.write_state(R"({"version":1,"localModelsPath":"/m","ledEffects":[
        {"pciBdf":"0000:01:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"x","speed":300},
        {"pciBdf":"0000:01:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"a","effect":"b"},
        {"pciBdf":"0000:01:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"first"},
        {"pciBdf":"0000:01:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"second"},
        {"gpuUuid":"GPU-9","pciBdf":"0000:09:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"uuid"}]})");
    // The second record has moved from 09:00.0 to 77:00.0 and is still matched through its UUID.
    // The third matches nothing and is appended.
    ASSERT_TRUE(persist_led_effects(rig.manifest(), {{card("0000:01:00.0"), effect("new")},
                                                     {card("0000:77:00.0", "GPU-9"), effect("by-uuid")},
                                                     {card("0000:02:00.0"), effect("appended")}}));
    auto state = load_worker_state(rig.state_file());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->local_models_path, "/m");
    std::vector<std::string> effects;
    for (const auto& e : state->led_effects) effects.emplace_back(e.at("effect").as_string());
    // The entry with the repeated member loads with its last value, `b`.
    EXPECT_EQ(effects, (std::vector<std::string>{"x", "b", "new", "second", "by-uuid", "appended"}));
    // An entry the strict reader refuses is still carried over with its out-of-range value.
    EXPECT_EQ(state->led_effects[0].at("speed").as_int64(), 300);
    EXPECT_EQ(stat_of(rig.state_file()).st_mode & 07777, 0600u);
}

TEST_F(PersistTest, OneBadRecordRefusesTheWholeCall) {
    // Only the middle record is bad, with an empty GPU name. No file may appear, so all the
    // records have to be checked before anything is written.
    auto r = persist_led_effects(rig.manifest(), {{card("0000:01:00.0"), effect("off")},
                                                  {{std::nullopt, "0000:02:00.0", "", "NVIDIA"}, effect("off")},
                                                  {card("0000:03:00.0"), effect("off")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "LED identity requires a PCI address, GPU name and vendor");
    EXPECT_FALSE(std::filesystem::exists(rig.state_file()));
}

TEST_F(PersistTest, UnchangedStateIsRewrittenOnlyWhenNotPrivate) {
    ASSERT_TRUE(persist_led_effect(rig.manifest(), card("0000:01:00.0"), effect("off")));
    ::chmod(rig.state_file().c_str(), 0644);
    // The inode tells a replaced file from one changed in place. After the second call it must
    // differ, with the mode back at 0600; after the third, with the same content and a private
    // mode, it must stay the same because nothing is written.
    const auto open_mode = stat_of(rig.state_file());
    ASSERT_TRUE(persist_led_effect(rig.manifest(), card("0000:01:00.0"), effect("off")));
    const auto rewritten = stat_of(rig.state_file());
    EXPECT_EQ(rewritten.st_mode & 07777, 0600u);
    EXPECT_NE(rewritten.st_ino, open_mode.st_ino);
    ASSERT_TRUE(persist_led_effect(rig.manifest(), card("0000:01:00.0"), effect("off")));
    EXPECT_EQ(stat_of(rig.state_file()).st_ino, rewritten.st_ino);
}

TEST_F(PersistTest, LoadFailureAndPoisonedLockAreReturned) {
    rig.write_state(R"({"version":2})");
    EXPECT_EQ(persist_led_effect(rig.manifest(), card("0000:01:00.0"), effect("off")).error(),
              "unsupported worker state version 2");

    // The exception unwinds through the held guard, which marks the lock as poisoned for whoever
    // takes it next.
    try {
        auto held = worker_state_lock().lock();
        throw std::runtime_error("a writer died holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(persist_led_effect(rig.manifest(), card("0000:01:00.0"), effect("off")).error(),
              "worker state lock poisoned");
    EXPECT_EQ(replay_durable_led_effects(rig.manifest(), {}, *rig.state).error(), "worker state lock poisoned");
    // The lock is shared by the whole process, so leaving it poisoned would make later tests in
    // this binary fail.
    worker_state_lock().clear_poison();
}

class ReplayTest : public PersistTest {
protected:
    std::shared_ptr<EneChip> ene(const std::string& bdf, std::uint32_t bus) {
        auto chip = std::make_shared<EneChip>("", 1, 1);
        rig.adapter(rig.card(bdf, "0x1043", "0x889C"), bus).attach(0x67, chip);
        return chip;
    }
};

TEST_F(ReplayTest, ValidRecordsDriveTheCardsAndInvalidOnesAreLogged) {
    auto chip1 = ene("0000:01:00.0", 1);
    auto chip2 = ene("0000:02:00.0", 2);
    // Entries 0 and 1 are refused by the reader, 2 and 4 are applied, 3 names a UUID that is no
    // longer present, and 5 finds its GPU but no controller. One bad entry doesn't stop those
    // after it.
    rig.write_state(R"({"version":1,"ledEffects":[
        {"pciBdf":"0000:01:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"off","bogus":1},
        {"pciBdf":"0000:01:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"off","effect":"off"},
        {"gpuUuid":"GPU-A","pciBdf":"0000:05:00.0","gpuName":"old","vendor":"NVIDIA","effect":"static","colors":["ff0000"]},
        {"gpuUuid":"GPU-gone","pciBdf":"0000:02:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"off"},
        {"pciBdf":"0000:02:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"static","colors":["00ff00"]},
        {"pciBdf":"0000:03:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"off"}]})");
    const auto before = stat_of(rig.state_file());
    // GPU-A is now a MIG instance of the card at 01:00.0.
    auto mig = led_test::gpu(7, "00000000:01:00.0", "RTX", "MIG-1");
    mig.gpu_uuid_kind = "mig";
    // Entry 2 is found through this parent UUID even though its stored address and name are out of
    // date.
    mig.parent_gpu_uuid = "GPU-A";
    // The card at 02:00.0 now has the UUID `GPU-new`. Entry 3 has that address but another UUID
    // and must not fall back to the address; entry 4 has no UUID, so the address is enough.
    const std::vector inventory{mig, led_test::gpu(3, "00000000:02:00.0", "RTX", "GPU-new"),
                                led_test::gpu(4, "00000000:03:00.0", "RTX")};
    corvane::test::LogCapture logs;
    auto count = replay_durable_led_effects(rig.manifest(), inventory, *rig.state);
    const std::string text = logs.take();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);
    EXPECT_NE(text.find("LED state entry 0: unknown field `bogus`"), std::string::npos) << text;
    EXPECT_NE(text.find("LED state entry 1: duplicate field `effect`"), std::string::npos) << text;
    EXPECT_NE(text.find(R"x(saved GPU identity is not present (uuid=Some("GPU-gone"), pciBdf=0000:02:00.0))x"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("no controllable RGB controller for 0000:03:00.0: no GPU i2c bus found in sysfs"),
              std::string::npos)
        << text;
    {
        auto tables = rig.state->lock_tables();
        // The table uses the current inventory indices, 7 and 3, and not the positions of the
        // records in the file.
        ASSERT_TRUE(tables->last_applied.contains(7));
        EXPECT_EQ(tables->last_applied.at(7).colors, (std::vector<rgb::RgbColor>{{0xFF, 0, 0}}));
        EXPECT_TRUE(tables->last_applied.contains(3));
    }
    const auto after = stat_of(rig.state_file());
    // The same inode and modification time show that replay only reads the state and doesn't save
    // the effects it applies.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A locate on the replayed card comes back to the replayed effect.
    const auto replayed = chip2->regs;
    LedTarget target{3, {std::nullopt, "0000:02:00.0", "RTX", "NVIDIA"}};
    auto located = run_locate(*rig.state, rig.manifest(), target, std::nullopt);
    ASSERT_TRUE(located);
    // The replay recorded an effect for GPU 3, so the locate knows what to return to.
    EXPECT_TRUE(located->at("restorePresetKnown").as_bool());
    ASSERT_TRUE(run_clear(*rig.state, 3));
    // The clear applied the replayed effect again: its mode, colour and the
    // effect (not direct) registers selected.
    for (const std::uint16_t reg : {0x8020, 0x8021, 0x8022, 0x8023})
        EXPECT_EQ(chip2->reg(reg), replayed.contains(reg) ? replayed.at(reg) : 0) << reg;
    EXPECT_EQ(chip1->reg(0x8021), 0x01);  // static, from the MIG record
}

TEST_F(ReplayTest, EmptyOrMissingStateReplaysNothingAndBadStateIsAnError) {
    // No state file exists yet, which counts as zero records and not as a failure. A file that
    // can't be parsed is an error.
    EXPECT_EQ(replay_durable_led_effects(rig.manifest(), {}, *rig.state), 0u);
    rig.write_state("{");
    EXPECT_FALSE(replay_durable_led_effects(rig.manifest(), {}, *rig.state));
}

TEST_F(ReplayTest, WritersKeepEntriesWithRepeatedMembersUnmatched) {
    rig.write_state(R"({"version":1,"ledEffects":[
        {"pciBdf":"0000:01:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"a","effect":"b"}]})");
    ASSERT_TRUE(persist_led_effect(rig.manifest(), card("0000:01:00.0"), effect("new")));
    auto state = load_worker_state(rig.state_file());
    ASSERT_TRUE(state);
    // The identity is the same, but the entry with the repeated member isn't matched, so the new
    // record is added after it and the old one survives.
    ASSERT_EQ(state->led_effects.size(), 2u);
    EXPECT_EQ(state->led_effects[1].at("effect").as_string(), "new");
}

}  // namespace
}  // namespace corvane::led
