// The stage-operation and describe payload decoders, one table per type, as
// the controller's parsed payloads reach them: object and array forms,
// missing, wrong and out-of-range members, short and overlong arrays.
#include "modules/staging/payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace corvane::staging {
namespace {

namespace bj = boost::json;

// One row of a decoder table. The json text goes through the throwing form of the parser, so it
// has to be well-formed JSON; a row tests what the decoder makes of a value, not what the parser
// makes of bad syntax.
struct Case {
    std::string name;
    std::string json;
    // Empty: decodes. A text ending in "…" is matched as a prefix.
    std::string error;
};

// Runs one decoder over a table and compares rendered error texts. T is deduced from the function
// pointer, so a call names just the decoder. A success is turned into an empty text, which means
// one comparison covers both directions: a refusal where the row expects success shows its
// message, and a success where it expects a refusal shows up as an empty text. Checks are
// non-fatal, so later rows still run.
template <class T>
void run_table(std::expected<T, json::Error> (*decode)(json::Input), const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const bj::value v = bj::parse(c.json);
        const auto r = decode(v);
        const std::string got = r ? std::string() : r.error().to_string();
        if (c.error.ends_with("…")) {
            // The mark is dropped by its size in bytes, since it takes several bytes in UTF-8. The
            // view points into c.error and copies nothing. A row holding the mark alone would
            // leave an empty start, which matches whatever came back, a success included.
            const std::string_view start(c.error.data(), c.error.size() - std::string_view("…").size());
            EXPECT_TRUE(got.starts_with(start)) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.error) << c.name;
        }
    }
}

// Decodes a text that is expected to succeed and hands out the value for field checks. A refusal
// is recorded with its message and a default T is returned, so the caller carries on with an empty
// value instead of reading an expected that holds an error. T therefore has to be default
// constructible.
template <class T>
T decoded(std::expected<T, json::Error> (*decode)(json::Input), std::string_view text) {
    auto r = decode(bj::parse(text));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : T{};
}

// A complete model object, shared by the object forms through stage() and by the array forms as
// their first element. Keep it decodable: a fault here would be reported by nearly all rows of the
// stage table in place of the fault they are after.
constexpr std::string_view kModel = R"({"hfRepo":"org/m","source":"hf","downloadable":true})";

// Builds an accepted stage payload and appends further members to it. Doubled braces are literal
// braces to fmt. The comma is added only when there is something to append, so pass members
// without a leading or trailing one: stage("") ends in "op-1"} and a priority of 9 gives
// "op-1","priority":9}.
std::string stage(std::string_view members) {
    return fmt::format(R"({{"model":{},"targetStorage":"primary","operationId":"op-1"{}{}}})", kModel,
                       members.empty() ? "" : ",", members);
}

TEST(StageResourcesPayload, DecodingTable) {
    // A std::string copy, because the rows below build their JSON with + and a string literal plus
    // a string_view has no such operator.
    const std::string m(kModel);
    // Missing keys are reported in the order model, targetStorage, operationId, whatever order the
    // input has. Null is accepted for an optional member but refused for directDownload, which may
    // only be left out. In the array form, absent optional and defaulted slots are skipped, and
    // the length reported is the index of the first required slot that is missing: [model] has one
    // element yet yields 5, where targetStorage belongs, and six elements yield 6, for
    // operationId. An overlong array reports its real length, 10 against nine slots.
    run_table(
        &decode_stage_resources_payload,
        {
            {"minimal", stage(""), ""},
            {"unknown keys skipped", stage(R"("priority":9)"), ""},
            {"empty object names the first missing key", "{}", "missing field `model`"},
            {"then targetStorage", R"({"operationId":"o","model":)" + m + "}", "missing field `targetStorage`"},
            {"then operationId", R"({"targetStorage":"shared","model":)" + m + "}", "missing field `operationId`"},
            {"targetStorage in log form", R"({"model":)" + m + R"(,"targetStorage":"Primary","operationId":"o"})",
             "unknown variant `Primary`, expected `primary` or `shared`"},
            {"targetStorage as one-key object",
             R"({"model":)" + m + R"(,"targetStorage":{"shared":null},"operationId":"o"})", ""},
            {"directDownload null", stage(R"("directDownload":null)"), "invalid type: null, expected a boolean"},
            {"maxConnections 0", stage(R"("maxConnections":0)"), ""},
            {"maxBytesPerSecond fractional", stage(R"("maxBytesPerSecond":1.5)"),
             "invalid type: floating point `1.5`, expected u64"},
            {"maxBytesPerSecond negative", stage(R"("maxBytesPerSecond":-1)"),
             "invalid value: integer `-1`, expected u64"},
            {"maxBytesPerSecond null", stage(R"("maxBytesPerSecond":null)"), ""},
            {"maxBytesPerSecond at u64 max", stage(R"("maxBytesPerSecond":18446744073709551615)"), ""},
            {"engine without image", stage(R"("engine":{"source":null})"), "missing field `dockerImage`"},
            {"engine registry port too big",
             stage(
                 R"("engine":{"dockerImage":"i","source":{"host":"h","port":65536,"grant":"g","servingNodeId":"n"}})"),
             "invalid value: integer `65536`, expected u16"},
            {"engine as array form", stage(R"("engine":["i"])"), ""},
            {"engine array too long", stage(R"("engine":["i",null,1])"),
             "invalid length 3, expected fewer elements in array"},
            {"model fault", R"({"model":{"hfRepo":1}})", "invalid type: integer `1`, expected a string"},
            {"sourcePlan peer without grant",
             stage(
                 R"("sourcePlan":{"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"git-blob-sha1","digest":"d"},"sources":[{"kind":"peer","baseUrl":"u"}]}]})"),
             "missing field `grant`"},
            {"array form, required slots only", "[" + m + R"(,null,null,null,false,"primary","o"])", ""},
            {"array form, all nine", "[" + m + R"(,null,null,null,true,"shared","o",5,2])", ""},
            {"array form ends before targetStorage", "[" + m + "]",
             "invalid length 5, expected struct StageResourcesPayload with 9 elements"},
            {"array form ends before operationId", "[" + m + R"(,null,null,null,false,"primary"])",
             "invalid length 6, expected struct StageResourcesPayload with 9 elements"},
            {"array form one too long", "[" + m + R"(,null,null,null,false,"primary","o",0,0,1])",
             "invalid length 10, expected fewer elements in array"},
            {"empty array", "[]", "invalid length 0, expected struct StageResourcesPayload with 9 elements"},
            {"a string", R"("stage")", "invalid type: string \"stage\", expected struct StageResourcesPayload"},
            {"a number", "7", "invalid type: integer `7`, expected struct StageResourcesPayload"},
        });

    // Checks that values land in the right fields, which the table can't show since it compares
    // error texts alone. The engine object leaves out its source, which has to come back as
    // nullopt and not as a refusal.
    const auto full = decoded(&decode_stage_resources_payload,
                              stage(R"("engine":{"dockerImage":"img:1"},"hfToken":"t","directDownload":true,)"
                                    R"("maxBytesPerSecond":0,"maxConnections":3)"));
    EXPECT_EQ(full.model.hf_repo, "org/m");
    EXPECT_EQ(full.engine, (StageEngine{"img:1", std::nullopt}));
    EXPECT_EQ(full.hf_token, "t");
    EXPECT_TRUE(full.direct_download);
    EXPECT_EQ(full.target_storage, TargetStorage::Primary);
    EXPECT_EQ(full.operation_id, "op-1");
    // Zero has to stay a present value. The field is optional, and comparing an empty optional
    // with 0u is false, so this fails if the decoder ever folds 0 into "no limit given".
    EXPECT_EQ(full.max_bytes_per_second, 0u);
    EXPECT_EQ(full.max_connections, 3u);
    // An explicit null rate is used here so that the check on max_bytes_per_second covers null,
    // while the other optional members are covered by being absent.
    const auto bare = decoded(&decode_stage_resources_payload, stage(R"("maxBytesPerSecond":null)"));
    EXPECT_FALSE(bare.direct_download);
    EXPECT_FALSE(bare.engine || bare.hf_token || bare.source_plan || bare.max_bytes_per_second || bare.max_connections);
    const auto positional =
        decoded(&decode_stage_resources_payload, "[" + m + R"(,null,null,null,false,"primary","op-1"])");
    // Both forms have to give the same value. This holds because the array repeats what stage()
    // fills in, primary and op-1, and stops after operationId, leaving the last two slots to their
    // defaults.
    EXPECT_EQ(positional, bare);
}

TEST(StageControlCommand, DecodingTable) {
    // Two members are required and two have defaults, so an array of two is complete and an array
    // of one is not. The two defaults treat null differently: repoId takes it as absent, while
    // purge refuses it. A storage name may also come as an object with that name as its single
    // key; a second key is refused even when both names are known.
    run_table(
        &decode_stage_control_command,
        {
            {"operationId and targetStorage", R"({"operationId":"o","targetStorage":"shared"})", ""},
            {"missing operationId", R"({"targetStorage":"shared"})", "missing field `operationId`"},
            {"missing targetStorage", R"({"operationId":"o"})", "missing field `targetStorage`"},
            {"purge null", R"({"operationId":"o","targetStorage":"shared","purge":null})",
             "invalid type: null, expected a boolean"},
            {"repoId null is absent", R"({"operationId":"o","targetStorage":"shared","repoId":null})", ""},
            {"repoId a number", R"({"operationId":"o","targetStorage":"shared","repoId":3})",
             "invalid type: integer `3`, expected a string"},
            {"targetStorage unknown", R"({"operationId":"o","targetStorage":"nfs"})",
             "unknown variant `nfs`, expected `primary` or `shared`"},
            {"targetStorage a map of two", R"({"operationId":"o","targetStorage":{"primary":null,"shared":null}})",
             "invalid value: map, expected map with a single key"},
            {"array of two", R"(["o","primary"])", ""},
            {"array of one", R"(["o"])", "invalid length 1, expected struct StageControlCommand with 4 elements"},
            {"array of five", R"(["o","primary",true,"r",1])", "invalid length 5, expected fewer elements in array"},
            {"a boolean", "true", "invalid type: boolean `true`, expected struct StageControlCommand"},
        });
    // Leaving out purge and repoId gives false and nullopt. The array case after it fixes the slot
    // order: operation id, storage, purge, repository. Swapping slots in the decoder would break
    // positional senders without changing the object form.
    EXPECT_EQ(decoded(&decode_stage_control_command, R"({"operationId":"o","targetStorage":"primary"})"),
              (StageControlCommand{"o", TargetStorage::Primary, false, std::nullopt}));
    EXPECT_EQ(decoded(&decode_stage_control_command, R"(["o","shared",true,"org/m"])"),
              (StageControlCommand{"o", TargetStorage::Shared, true, "org/m"}));
}

TEST(StageOperationLimits, DecodingTable) {
    // Here maxConnections is required, unlike in the stage payload, and 0 passes the decoder, so a
    // range check on it is not this layer's work. The rate comes before the connections in the
    // array form: in ["o",5] the 5 is read as the rate, and the report is length 2 because the
    // connections are missing. To give connections without a rate, send null in the middle slot.
    run_table(
        &decode_stage_operation_limits,
        {
            {"without a rate", R"({"operationId":"o","maxConnections":4})", ""},
            {"connections 0 decodes", R"({"operationId":"o","maxConnections":0})", ""},
            {"missing connections", R"({"operationId":"o","maxBytesPerSecond":5})", "missing field `maxConnections`"},
            {"rate fractional", R"({"operationId":"o","maxBytesPerSecond":1.5,"maxConnections":1})",
             "invalid type: floating point `1.5`, expected u64"},
            {"rate negative", R"({"operationId":"o","maxBytesPerSecond":-1,"maxConnections":1})",
             "invalid value: integer `-1`, expected u64"},
            {"connections negative", R"({"operationId":"o","maxConnections":-3})",
             "invalid value: integer `-3`, expected u64"},
            {"array with a null rate", R"(["o",null,2])", ""},
            // The rate's slot is needed in the array form.
            {"array without the rate slot", R"(["o"])",
             "invalid length 1, expected struct StageOperationLimits with 3 elements"},
            {"array without connections", R"(["o",5])",
             "invalid length 2, expected struct StageOperationLimits with 3 elements"},
            {"array of four", R"(["o",5,1,1])", "invalid length 4, expected fewer elements in array"},
            {"null", "null", "invalid type: null, expected struct StageOperationLimits"},
        });
    // A null rate in the object form equals an absent one. The next check reads the same fields by
    // position, with different numbers for rate and connections so that swapped slots would be
    // noticed.
    EXPECT_EQ(
        decoded(&decode_stage_operation_limits, R"({"operationId":"o","maxBytesPerSecond":null,"maxConnections":2})"),
        (StageOperationLimits{"o", std::nullopt, 2}));
    EXPECT_EQ(decoded(&decode_stage_operation_limits, R"(["o",1048576,8])"), (StageOperationLimits{"o", 1048576, 8}));
}

TEST(InferencePressure, DecodingTable) {
    // Only active is required, so [false] is a full payload. The mode has a default for an absent
    // key but no tolerance for null, whereas a null floor means no floor.
    run_table(
        &decode_inference_pressure,
        {
            {"active alone", R"({"active":true})", ""},
            {"missing active", R"({"mode":"throttled"})", "missing field `active`"},
            {"active as text", R"({"active":"yes"})", "invalid type: string \"yes\", expected a boolean"},
            {"mode null", R"({"active":true,"mode":null})", "invalid type: null, expected a string"},
            {"floor null", R"({"active":true,"floorBytesPerSecond":null})", ""},
            {"floor negative", R"({"active":true,"floorBytesPerSecond":-5})",
             "invalid value: integer `-5`, expected u64"},
            {"array of one", "[false]", ""},
            {"empty array", "[]", "invalid length 0, expected struct InferencePressure with 3 elements"},
            {"array of four", R"([true,"strict",1,1])", "invalid length 4, expected fewer elements in array"},
        });
    // An absent mode becomes "strict". The second case sends a different mode and active as false,
    // so a decoder that returned its defaults regardless of the input would fail it.
    EXPECT_EQ(decoded(&decode_inference_pressure, R"({"active":true})"),
              (bandwidth::InferencePressure{true, "strict", std::nullopt}));
    EXPECT_EQ(decoded(&decode_inference_pressure, R"({"active":false,"mode":"throttled","floorBytesPerSecond":9})"),
              (bandwidth::InferencePressure{false, "throttled", 9}));
}

TEST(ExtendStageSourcesPayload, DecodingTable) {
    // The kind member selects the variant and with it the members that are needed: nothing more
    // for origin, a url for upstream, a baseUrl and a grant for peer. Faults inside a list element
    // come out with the plain inner message, without an index or path. Both outer members are
    // required, and an empty list is not tested on its own.
    run_table(
        &decode_extend_stage_sources_payload,
        {
            {"sources of each kind",
             R"({"operationId":"o","sources":[{"kind":"origin"},{"kind":"upstream","url":"u"},{"kind":"peer","baseUrl":"b","grant":"g"}]})",
             ""},
            {"missing sources", R"({"operationId":"o"})", "missing field `sources`"},
            {"sources null", R"({"operationId":"o","sources":null})", "invalid type: null, expected a sequence"},
            {"source not an object", R"({"operationId":"o","sources":["origin"]})",
             "invalid type: string \"origin\", expected internally tagged enum ModelSourceRef"},
            {"tag not a string", R"({"operationId":"o","sources":[{"kind":1}]})",
             "invalid type: integer `1`, expected variant identifier"},
            {"array of one", R"(["o"])", "invalid length 1, expected struct ExtendStageSourcesPayload with 2 elements"},
            {"array of three", R"(["o",[],1])", "invalid length 3, expected fewer elements in array"},
        });
    const auto p = decoded(&decode_extend_stage_sources_payload,
                           R"(["o",[{"kind":"peer","baseUrl":"b","grant":"g","source":"s"}]])");
    // Fatal, because the next line indexes the first element and would read past the end of an
    // empty vector if decoding had failed.
    ASSERT_EQ(p.sources.size(), 1u);
    EXPECT_EQ(p.sources[0], args_map::ModelSourceRef(args_map::PeerSource{"b", "g", "s"}));
}

TEST(DescribeModelFilesPayload, DecodingTableRefusesUnknownKeys) {
    // This decoder refuses a key it doesn't know, where the stage payload skips it; the unknown
    // key sits between two good ones and is still what gets reported. Neither member has a
    // default, so the array form takes exactly two elements.
    run_table(
        &decode_describe_model_files_payload,
        {
            {"both", R"({"hfRepo":"org/m","revision":"abc"})", ""},
            {"an unknown key", R"({"hfRepo":"org/m","x":1,"revision":"abc"})",
             "unknown field `x`, expected `hfRepo` or `revision`"},
            {"missing revision", R"({"hfRepo":"org/m"})", "missing field `revision`"},
            {"missing hfRepo", R"({"revision":"abc"})", "missing field `hfRepo`"},
            {"revision null", R"({"hfRepo":"org/m","revision":null})", "invalid type: null, expected a string"},
            {"array of two", R"(["org/m","abc"])", ""},
            {"array of one", R"(["org/m"])",
             "invalid length 1, expected struct DescribeModelFilesPayload with 2 elements"},
            {"array of three", R"(["org/m","abc","x"])", "invalid length 3, expected fewer elements in array"},
            {"a string", R"("org/m")", "invalid type: string \"org/m\", expected struct DescribeModelFilesPayload"},
        });
}

// Two spellings exist for each value: lower case for the wire and capitalised for logs. The
// decoder takes the wire spelling alone, so a log name sent back, such as "Shared", is refused as
// an unknown variant.
TEST(TargetStorage, WireAndLogForms) {
    EXPECT_EQ(target_storage_name(TargetStorage::Primary), "primary");
    EXPECT_EQ(target_storage_name(TargetStorage::Shared), "shared");
    EXPECT_EQ(target_storage_log_name(TargetStorage::Primary), "Primary");
    EXPECT_EQ(target_storage_log_name(TargetStorage::Shared), "Shared");
    EXPECT_EQ(decode_target_storage(bj::value("shared")), TargetStorage::Shared);
    const auto refused = decode_target_storage(bj::value("Shared"));
    // Fatal, since error() may not be read from an expected that holds a value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "unknown variant `Shared`, expected `primary` or `shared`");
}

}  // namespace
}  // namespace corvane::staging
