/*
 * Checks the naming and limit rules of an import by calling the rule functions directly, without
 * running an import. The larger tests are tables of input and expected output, and a failure
 * prints the input so the row can be found. Unit ids are compared with a second framing built here
 * byte by byte, so a change of the format shows even if the code agrees with itself. Refusal texts
 * are compared whole, which means a reworded text needs its row changed too.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "modules/model_import/import_plan.h"
#include "modules/model_import/preflight.h"

namespace corvane::model_import {
namespace {

// The identity framed byte by byte, independent of the code under test.
std::string framed_id(const std::vector<std::pair<std::uint64_t, std::string>>& fields) {
    // The zero byte is appended on its own because a string built from a literal ends at the first
    // zero. It closes the domain text before the fields start.
    std::string bytes = "corvane-model-import-unit-v1";
    bytes.push_back('\0');
    for (const auto& [length, text] : fields) {
        // Eight length bytes, highest first: a length of 11 becomes seven zero bytes and 0x0b. An
        // empty field still adds its eight zero bytes.
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
        bytes += text;
    }
    return sha256_hex(bytes);
}

TEST(ModelImportUnitId, DigestOfTheDomainAndFourLengthPrefixedFields) {
    EXPECT_EQ(import_unit_id("raw_weights", "/data/m", "", ""),
              framed_id({{11, "raw_weights"}, {7, "/data/m"}, {0, ""}, {0, ""}}));
    EXPECT_EQ(import_unit_id("repository", "org/name", "abc", ""),
              framed_id({{10, "repository"}, {8, "org/name"}, {3, "abc"}, {0, ""}}));
    EXPECT_EQ(import_unit_id("gguf_quant", "o/n", "r", "m-q4_k_m.gguf"),
              framed_id({{10, "gguf_quant"}, {3, "o/n"}, {1, "r"}, {13, "m-q4_k_m.gguf"}}));
    // Lengths keep fields apart: moving a byte between fields changes the id.
    EXPECT_NE(import_unit_id("repository", "ab", "c", ""), import_unit_id("repository", "a", "bc", ""));
    EXPECT_EQ(import_unit_id("raw_weights", "/data/m", "", "").size(), 64u);
}

TEST(ModelImportGroupKey, ShardsShareALowerCasedBaseOtherPathsKeepTheirCase) {
    // Shards 1 and 2 of 3 must meet in one key. The suffix needs five digits on both sides, so the
    // 0001 and 0000x names stay whole, and a name that is nothing but the suffix leaves an empty
    // base.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sub/Model-Q4_K_M-00001-of-00003.gguf", "sub/model-q4_k_m.gguf"},
        {"sub/Model-Q4_K_M-00002-of-00003.gguf", "sub/model-q4_k_m.gguf"},
        {"Model-Q8_0.gguf", "Model-Q8_0.gguf"},
        {"m-Q4_K_M-00001-of-00002.GGUF", "m-q4_k_m.gguf"},
        {"-00001-of-00002.gguf", ".gguf"},
        {"m-0001-of-00002.gguf", "m-0001-of-00002.gguf"},
        {"m-00001-of-0000x.gguf", "m-00001-of-0000x.gguf"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(import_group_key(path), key) << path;
}

TEST(ModelImportLabel, LastQuantNameBetweenSeparatorsElseTheStem) {
    // With two quant names the last one wins, so Q4_K_M followed by f16 gives f16. In modelQ4_0 no
    // separator stands before the name, so the whole stem is the label, while Q4_0x keeps its
    // tail.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"model-Q4_K_M", "Q4_K_M"},
        {"model-Q8_0", "Q8_0"},
        {"model-Q4_K_M-f16", "f16"},
        {"modelQ4_0", "modelQ4_0"},
        {"model-Q4_0x", "Q4_0x"},
        {"model.IQ4_XS", "IQ4_XS"},
        {"model_bf16", "bf16"},
        {"model-MXFP4", "MXFP4"},
        {"model-fp32-Q5_1", "Q5_1"},
        {"Q6_K", "Q6_K"},
        // A match that runs into a letter does not count.
        {"model-f16x", "model-f16x"},
        {"model", "model"},
    };
    for (const auto& [stem, label] : cases) EXPECT_EQ(gguf_quant_label(stem), label) << stem;
}

TEST(ModelImportFileClasses, ByNameIgnoringAsciiCase) {
    EXPECT_TRUE(is_gguf_file("model-Q4_0.GGUF"));
    // An mmproj name has the GGUF extension too, but must not be taken for a model file.
    EXPECT_FALSE(is_gguf_file("mmproj-model-f16.gguf"));
    EXPECT_FALSE(is_gguf_file("MMPROJ.gguf"));
    EXPECT_TRUE(is_mmproj_file("MMPROJ.gguf"));
    for (std::string_view name : {"a.safetensors", "b.BIN", "c.pt", "d.pth"}) EXPECT_TRUE(has_weight_extension(name));
    EXPECT_FALSE(has_weight_extension("config.json"));
    EXPECT_EQ(strip_gguf_extension("a/m.GgUf"), "a/m");
    EXPECT_EQ(strip_gguf_extension("m.json"), "m.json");
}

TEST(ModelImportSlug, LastComponentFoldedToTheSlugAlphabet) {
    const std::string hundred(100, 'A');
    // Characters outside the alphabet fold to a hyphen and a run of the same separator shrinks to
    // one, so " (" gives a single hyphen and "a..b" gives "a.b". Mixed runs such as ".-." stay.
    // When nothing is left the slug is "model".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/data/My Model (v2)", "my-model-v2"},
        {"/data/a..b", "a.b"},
        {"/data/___", "model"},
        {"/data/" + hundred, std::string(64, 'a')},
        {"  /data/x/  ", "x"},
        {"C:\\models\\Llama-3", "llama-3"},
        {"/data/a.-.b", "a.-.b"},
        {"/data/a-.b", "a-.b"},
        {"/data/--a--", "a"},
        {"", "model"},
        // U+0130 lower-cases to "i" and a combining dot, which folds to "-".
        {"/data/\xC4\xB0STANBUL", "i-stanbul"},
        // The Kelvin sign lower-cases to "k".
        {"/data/5\xE2\x84\xAA", "5k"},
        {"/data/caf\xC3\xA9 model", "caf-model"},
        // Cutting at 64 may leave a separator at the end, trimmed again.
        {"/data/" + std::string(63, 'a') + "-b", std::string(63, 'a')},
    };
    for (const auto& [path, slug] : cases) EXPECT_EQ(suggest_import_slug(path), slug) << path;
}

TEST(ModelImportRequestedPath, EmptyRelativeAndTraversalRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "path is required"},
        {"   ", "path is required"},
        {"relative/dir", "path must be absolute"},
        {"/a/../b", "path traversal ('..') is not allowed"},
        {"/models/..", "path traversal ('..') is not allowed"},
        // Blanks are part of the path: a leading one makes it relative.
        {" /data/x", "path must be absolute"},
    };
    for (const auto& [path, refusal] : cases) {
        auto checked = validate_requested_path(path);
        ASSERT_FALSE(checked) << path;
        EXPECT_EQ(checked.error(), refusal) << path;
    }
    // Only a component that is exactly two dots is traversal: "..b" and ".. " with a trailing
    // blank are ordinary names, and a single dot is accepted.
    for (std::string_view ok : {"/", "/a/..b/c", "/data/x ", "/a/.. /b", "/a/./b"})
        EXPECT_TRUE(validate_requested_path(ok)) << ok;
}

TEST(ModelImportSourceSize, OverflowAndTheSafeIntegerLimit) {
    // The largest accepted size is one below this, 9007199254740991, the last integer up to which
    // a double holds every integer without a gap.
    constexpr std::uint64_t limit = std::uint64_t{1} << 53;
    EXPECT_EQ(add_source_size(1, 2).value(), 3u);
    EXPECT_EQ(add_source_size(limit - 2, 1).value(), limit - 1);
    EXPECT_EQ(add_source_size(limit - 1, 1).error(), "source size exceeds the protocol's safe integer range");
    // This sum wraps round to 0, which a comparison with the limit alone would accept, so the wrap
    // has a refusal of its own.
    EXPECT_EQ(add_source_size(~std::uint64_t{0}, 1).error(), "source size overflow");
}

}  // namespace
}  // namespace corvane::model_import
