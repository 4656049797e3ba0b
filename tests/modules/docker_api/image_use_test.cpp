/*
 * Checks that marking an image reference as used leaves one marker file for it under `image-use`
 * in the given base, with the reference itself as content, and that its path follows from base and
 * reference alone.
 */
#include "modules/docker_api/image_use.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures/temp_dir.h"

namespace corvane::docker_api {
namespace {

TEST(SharedSettings, ImageUseMarkWritesOneFilePerReference) {
    test::TempDir dir;
    image_use_mark(dir.path(), "registry/vllm:0.6");
    // The repeated mark must land on the same file and not append to it, so the content stays one
    // reference long and the count below stays at 1.
    image_use_mark(dir.path(), "registry/vllm:0.6");
    const auto marker = image_use_marker_path(dir.path(), "registry/vllm:0.6");
    std::ifstream in(marker);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "registry/vllm:0.6");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() / "image-use")) ++files;
    EXPECT_EQ(files, 1u);
    // An unwritable base is ignored, not reported.
    image_use_mark("/proc/definitely/not", "x");
    // The empty reference hashes to FNV-1a's offset basis.
    EXPECT_EQ(image_use_marker_path("/base", ""), std::filesystem::path("/base/image-use/cbf29ce484222325"));
}

}  // namespace
}  // namespace corvane::docker_api
