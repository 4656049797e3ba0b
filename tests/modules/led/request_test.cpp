// Reading "cmd:host_led" payloads with an intent, and selecting their cards.
#include "modules/led/request.h"

#include <gtest/gtest.h>

#include "fixtures/fake_gpu_backend.h"
#include "json/parse.h"
#include "modules/led/led_fixture.h"

namespace corvane::led {
namespace {

namespace bj = boost::json;

// Throws on text that does not parse, so a typing mistake in a test payload stops the test and
// cannot pass for a refusal by the code under test.
bj::value js(std::string_view text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON");
    return *v;
}

// Gives "accepted" for a payload that gets through, so a missing refusal shows up in the table as
// an ordinary text mismatch.
std::string refusal(std::string_view payload) {
    auto r = parse_led_request(js(payload));
    if (r) return "accepted";
    return r.error().text();
}

// Several payloads carry two faults, and the one reported shows which check runs first. Swapping
// checks in the parser therefore breaks rows here even if every single fault is still caught.
TEST(ParseLedRequest, RefusalsInTheirOrder) {
    struct Case {
        const char* payload;
        const char* error;
    };
    // Indices are checked one by one from the left: [1,-2,1] fails on -2 before the second 1 is
    // reached, while [1,1,-2] fails on the repeat. The list size comes before the effect, and
    // gpuIndex before the intent. 4294967296 is one more than 32 bits can hold. A non-string
    // intent reads as None, like a missing one. For color and for a misplaced restoreEffect the
    // presence of the key is enough, so null is refused too.
    const Case cases[] = {
        {R"({"intent":"effect_batch","gpuIndices":[]})", "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
        {R"({"intent":"effect_batch","gpuIndices":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32],"effect":"static"})",
         "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
        {R"({"intent":"effect_batch","gpuIndices":[3,3],"effect":"off"})",
         "bad payload: gpuIndices must not contain duplicates"},
        {R"({"intent":"effect_batch","gpuIndices":[1,-2,1]})", "bad payload: invalid GPU index in gpuIndices"},
        {R"({"intent":"effect_batch","gpuIndices":[1,1,-2]})", "bad payload: gpuIndices must not contain duplicates"},
        {R"({"intent":"effect_batch","gpuIndices":"0"})", "bad payload: missing or invalid gpuIndices"},
        {R"({"intent":"effect_batch","gpuIndices":[4294967296]})", "bad payload: invalid GPU index in gpuIndices"},
        {R"({"intent":"effect_batch","gpuIndices":[0]})", "bad payload: missing or invalid effect"},
        {R"({"intent":"locate","gpuIndex":4294967296})", "bad payload: missing or invalid gpuIndex"},
        {R"({"intent":"locate","gpuIndex":1.5})", "bad payload: missing or invalid gpuIndex"},
        {R"({"intent":"nope"})", "bad payload: missing or invalid gpuIndex"},
        {R"({})", "bad payload: missing or invalid gpuIndex"},
        {R"("text")", "bad payload: missing or invalid gpuIndex"},
        {R"({"gpuIndex":0})", R"(bad payload: intent must be "locate", "clear" or "effect", got None)"},
        {R"({"gpuIndex":0,"intent":7})", R"(bad payload: intent must be "locate", "clear" or "effect", got None)"},
        {R"({"gpuIndex":0,"intent":"Locate"})",
         R"(bad payload: intent must be "locate", "clear" or "effect", got Some("Locate"))"},
        {R"({"gpuIndex":0,"intent":"a\"b"})",
         R"(bad payload: intent must be "locate", "clear" or "effect", got Some("a\"b"))"},
        {R"({"gpuIndex":0,"intent":"clear","color":null})", "bad payload: locate color is fixed to static 80%-white"},
        {R"({"gpuIndex":0,"intent":"locate","color":"ffffff"})",
         "bad payload: locate color is fixed to static 80%-white"},
        {R"({"gpuIndex":0,"intent":"effect","effect":"static","restoreEffect":{"effect":"off"}})",
         "bad payload: restoreEffect is only valid for locate"},
        {R"({"gpuIndex":0,"intent":"clear","restoreEffect":null})",
         "bad payload: restoreEffect is only valid for locate"},
        {R"({"gpuIndex":0,"intent":"locate","restoreEffect":{}})", "bad payload: missing or invalid effect"},
        {R"({"gpuIndex":0,"intent":"locate","restoreEffect":null})", "bad payload: missing or invalid effect"},
        {R"({"gpuIndex":0,"intent":"effect"})", "bad payload: missing or invalid effect"},
        {R"({"gpuIndex":0,"intent":"effect","effect":""})", "bad payload: missing or invalid effect"},
        // The effect's own faults come before a misplaced restoreEffect.
        {R"({"gpuIndex":0,"intent":"effect","effect":"x","speed":101,"restoreEffect":{}})",
         "bad payload: speed must be an integer from 0 to 100"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.payload), c.error) << c.payload;
}

// Exercises the effect reader alone, without the intent and GPU index that parse_led_request asks
// for.
TEST(ParseEffectRequest, ValuesAndRefusals) {
    struct Case {
        const char* members;
        const char* error;  // null: accepted
    };
    // Numbers must be JSON integers, so 100.0 is refused although its value is in range. Wrong
    // types are not treated alike: a direction of 3 or colors given as plain text passes, while a
    // direction string must match in exact lower case and each element of a colors array must be a
    // string.
    const Case cases[] = {
        {R"("speed":100)", nullptr},
        {R"("speed":0,"brightness":100)", nullptr},
        {R"("speed":101)", "bad payload: speed must be an integer from 0 to 100"},
        {R"("speed":-1)", "bad payload: speed must be an integer from 0 to 100"},
        {R"("speed":50.5)", "bad payload: speed must be an integer from 0 to 100"},
        {R"("speed":100.0)", "bad payload: speed must be an integer from 0 to 100"},
        {R"("speed":null)", "bad payload: speed must be an integer from 0 to 100"},
        {R"("speed":"5")", "bad payload: speed must be an integer from 0 to 100"},
        {R"("brightness":101)", "bad payload: brightness must be an integer from 0 to 100"},
        {R"("direction":3)", nullptr},
        {R"("direction":"Left")", R"(bad payload: direction must be "left" or "right", got "Left")"},
        {R"("colors":["#ff0000"])", "bad payload: invalid color: expected 6 hex digits without '#', got #ff0000"},
        {R"("colors":[1])", "bad payload: effect colors must be hex strings"},
        {R"("colors":["ff0000",null])", "bad payload: effect colors must be hex strings"},
        {R"("colors":"ff0000")", nullptr},
    };
    for (const auto& c : cases) {
        // The members are spliced in behind a valid effect name, so the member under test is the
        // only possible fault. The effect "breathing" passes with no speed here, because fitting
        // parameters to effects is not part of reading the request.
        const std::string payload = std::string(R"({"effect":"breathing",)") + c.members + "}";
        auto r = parse_effect_request(js(payload));
        if (c.error == nullptr) {
            // The conditional keeps error() from being called on a result that holds a value.
            EXPECT_TRUE(r) << payload << ": " << (r ? "" : r.error().text());
        } else {
            // Stops at an unexpected success, since the next line reads the error.
            ASSERT_FALSE(r) << payload;
            EXPECT_EQ(r.error().text(), c.error) << payload;
        }
    }
}

TEST(ParseLedRequest, ReadsEveryIntent) {
    // The unknown member "args" is carried along to show that it does not cause a refusal.
    auto effect = parse_led_request(js(
        R"({"intent":"effect","gpuIndex":2,"effect":"chase","colors":["FF0080","00ff00"],"direction":"right","speed":7,"brightness":9,"args":["x"]})"));
    ASSERT_TRUE(effect);
    const auto& e = std::get<EffectCommand>(*effect);
    EXPECT_EQ(e.gpu_index, 2u);
    EXPECT_EQ(e.effect.effect, "chase");
    // Hex digits are read in either case and in pairs: "FF0080" gives 0xFF, 0x00, 0x80. The colors
    // keep the order of the payload.
    EXPECT_EQ(e.effect.colors, (std::vector<rgb::RgbColor>{{0xFF, 0x00, 0x80}, {0x00, 0xFF, 0x00}}));
    EXPECT_EQ(e.effect.direction, rgb::Direction::Right);
    EXPECT_EQ(e.effect.speed, 7);
    EXPECT_EQ(e.effect.brightness, 9);

    // Colors that are not an array are dropped rather than refused, so the command arrives with an
    // empty list.
    auto colors_as_text = parse_led_request(js(R"({"intent":"effect","gpuIndex":0,"effect":"off","colors":"ff0000"})"));
    ASSERT_TRUE(colors_as_text);
    EXPECT_TRUE(std::get<EffectCommand>(*colors_as_text).effect.colors.empty());

    // 4294967295 is the largest index that fits 32 bits and is accepted; the refusal table has the
    // next number up.
    auto locate =
        parse_led_request(js(R"({"intent":"locate","gpuIndex":4294967295,"restoreEffect":{"effect":"off"}})"));
    ASSERT_TRUE(locate);
    EXPECT_EQ(std::get<LocateRequest>(*locate), (LocateRequest{4294967295u, rgb::EffectRequest{"off"}}));
    auto plain_locate = parse_led_request(js(R"({"intent":"locate","gpuIndex":1,"unknown":true})"));
    ASSERT_TRUE(plain_locate);
    EXPECT_EQ(std::get<LocateRequest>(*plain_locate), (LocateRequest{1, std::nullopt}));
    // std::get throws if the variant holds another alternative, so this also checks that "clear"
    // gives a ClearRequest.
    EXPECT_EQ(std::get<ClearRequest>(*parse_led_request(js(R"({"intent":"clear","gpuIndex":3})"))), ClearRequest{3});

    // A batch does not read gpuIndex, color or restoreEffect.
    auto batch = parse_led_request(js(
        R"({"intent":"effect_batch","gpuIndices":[2,0],"effect":"off","gpuIndex":-1,"color":"x","restoreEffect":1})"));
    ASSERT_TRUE(batch);
    // The order of the payload is kept: [2,0] is not sorted, and replies can follow the caller's
    // order.
    EXPECT_EQ(std::get<EffectBatchRequest>(*batch).gpu_indices, (std::vector<std::uint32_t>{2, 0}));
}

TEST(SelectLedTarget, IdentityFromInventory) {
    auto backend = std::make_shared<corvane::test::FakeGpuBackend>();
    // The padded name, the padded parent id and the eight-digit PCI domain are there for the
    // clean-up that the identity below has to show.
    auto mig = led_test::gpu(5, "00000000:41:00.0", "  NVIDIA A100  ", "MIG-abc");
    mig.gpu_uuid_kind = "mig";
    mig.parent_gpu_uuid = "  GPU-parent ";
    auto blank_uuid = led_test::gpu(1, "0000:0A:00.0", "RTX", "   ");
    auto bad_bus = led_test::gpu(2, "garbage");
    // GPU 5 is the last of four entries, so a lookup by position instead of by index would miss
    // it.
    backend->script_inventory(std::vector{led_test::gpu(0, "00000000:01:00.0", "RTX", "GPU-0"), blank_uuid, bad_bus, mig});

    auto t = select_led_target(*backend, 5);
    ASSERT_TRUE(t);
    // For a MIG device the parent's id is used in place of "MIG-abc". Outer spaces are trimmed and
    // the domain shrinks from eight digits to four, giving 0000:41:00.0.
    EXPECT_EQ(t->identity, (LedGpuIdentity{"GPU-parent", "0000:41:00.0", "NVIDIA A100", "NVIDIA"}));
    auto blank = select_led_target(*backend, 1);
    ASSERT_TRUE(blank);
    // An id made of spaces counts as absent and does not make the GPU unusable.
    EXPECT_EQ(blank->identity.gpu_uuid, std::nullopt);
    EXPECT_EQ(blank->identity.pci_bdf, "0000:0a:00.0");

    // GPU 2 is in the inventory but its bus id cannot be read, which is a different error from the
    // unknown index 9.
    EXPECT_EQ(select_led_target(*backend, 2).error().text(), "GPU 2 has no usable PCI bus id");
    EXPECT_EQ(select_led_target(*backend, 9).error().text(), "bad payload: unknown GPU index 9");
    // One bad index refuses the whole selection. Both 7 and 2 would fail, and the error names 7
    // because it comes first in the request.
    auto many = select_led_targets(*backend, {0, 7, 2});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().text(), "bad payload: unknown GPU index 7");
    auto both = select_led_targets(*backend, {5, 0});
    ASSERT_TRUE(both);
    // Targets come back in the order asked for, 5 before 0, although the inventory lists them the
    // other way round.
    EXPECT_EQ((*both)[0].gpu_index, 5u);
    EXPECT_EQ((*both)[1].identity.gpu_uuid, "GPU-0");

    // When the inventory cannot be read, its message is passed on unchanged, with no "bad payload"
    // prefix, since the request is not at fault.
    backend->script_inventory(std::unexpected(std::string("NVML is not loaded")));
    EXPECT_EQ(select_led_target(*backend, 0).error().text(), "NVML is not loaded");
    EXPECT_EQ(select_led_targets(*backend, {0}).error().text(), "NVML is not loaded");
}

}  // namespace
}  // namespace corvane::led
