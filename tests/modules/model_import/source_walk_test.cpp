// The snapshot walk names each link by its canonical target; that target must
// be exactly what realpath(3) gives for the link, whatever shape the link
// takes, and a link realpath cannot resolve must fail the walk.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "modules/model_import/source_walk.h"

namespace corvane::model_import {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::string> real_path(const stdfs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

struct LinkCase {
    const char* name;  // below the snapshot
    const char* text;  // "@" stands for the boundary folder
};

class SnapshotLinkTargets : public testing::Test {
protected:
    SnapshotLinkTargets() {
        test::write_text(root / "blobs" / "a", "aaaa");
        test::write_text(root / "deep" / "x", "xx");
        test::write_text(root / "deep" / "inner" / "y", "y");
        stdfs::create_directories(snapshot / "sub");
        stdfs::create_symlink("blobs", root / "alias");
        stdfs::create_symlink("deep/inner", root / "inner-alias");
        stdfs::create_symlink(root / "deep", root / "abs-alias");
    }

    void plant(const stdfs::path& folder, const LinkCase& link) {
        std::string text = link.text;
        if (text.front() == '@') text = root.string() + text.substr(1);
        stdfs::create_symlink(text, folder / link.name);
    }

    std::expected<SnapshotWalk, std::string> walk(const stdfs::path& folder) {
        struct stat st {};
        ::stat(root.c_str(), &st);
        return walk_snapshot(folder.string(), root.string(), root.string(), st.st_dev, never_cancelled());
    }

    test::TempDir dir;
    stdfs::path root = stdfs::canonical(dir.path());
    stdfs::path snapshot = root / "snapshots" / "rev";
};

TEST_F(SnapshotLinkTargets, ResolvedTargetsAreRealpaths) {
    const std::vector<LinkCase> cases{
        {"plain", "../../blobs/a"},
        {"to-link", "plain"},                             // a chain within the snapshot
        {"dir-link", "../../alias/a"},                    // a linked folder on the way
        {"up-after-link", "../../inner-alias/../x"},      // ".." taken after the link, not lexically
        {"absolute", "@/blobs/a"},                        // restarts at the root
        {"absolute-dir", "../../abs-alias/inner/y"},      // a link whose text is absolute, midway
        {"dotted", "./..//.././blobs//./a"},              // "." components and repeated slashes
        {"sub/up", "../../../alias/../deep/inner/../x"},  // from a nested folder
        {"sub/sibling", "../plain"},                      // a link to a link one level up
    };
    for (const auto& link : cases) plant(snapshot, link);
    auto walked = walk(snapshot);
    ASSERT_TRUE(walked) << walked.error();
    ASSERT_EQ(walked->files.size(), cases.size());
    for (const auto& file : walked->files) {
        const auto expected = real_path(snapshot / file.relative_path);
        ASSERT_TRUE(expected) << file.relative_path;
        EXPECT_EQ(file.source_path, *expected) << file.relative_path;
        struct stat st {};
        ASSERT_EQ(::stat(expected->c_str(), &st), 0);
        EXPECT_EQ(file.inode, st.st_ino) << file.relative_path;
        EXPECT_EQ(file.size, static_cast<std::uint64_t>(st.st_size)) << file.relative_path;
    }
    EXPECT_TRUE(walked->has_absolute_symlink);
}

// Targets spread over more folders than the walk keeps open at once, in an
// order that keeps coming back to folders it has had to let go of.
TEST_F(SnapshotLinkTargets, TargetsInManyFoldersAreRealpaths) {
    constexpr int kFolders = 40;
    constexpr int kLinks = 2 * kFolders;
    for (int i = 0; i < kFolders; ++i)
        test::write_text(root / "many" / std::to_string(i) / "t", std::string(static_cast<std::size_t>(i + 1), 'x'));
    for (int k = 0; k < kLinks; ++k) {
        const std::string name = (k < 10 ? "l0" : "l") + std::to_string(k);
        stdfs::create_symlink("../../many/" + std::to_string(k * 7 % kFolders) + "/t", snapshot / name);
    }
    auto walked = walk(snapshot);
    ASSERT_TRUE(walked) << walked.error();
    ASSERT_EQ(walked->files.size(), static_cast<std::size_t>(kLinks));
    for (const auto& file : walked->files) {
        const auto expected = real_path(snapshot / file.relative_path);
        ASSERT_TRUE(expected) << file.relative_path;
        EXPECT_EQ(file.source_path, *expected) << file.relative_path;
        struct stat st {};
        ASSERT_EQ(::stat(expected->c_str(), &st), 0);
        EXPECT_EQ(file.inode, st.st_ino) << file.relative_path;
        EXPECT_EQ(file.size, static_cast<std::uint64_t>(st.st_size)) << file.relative_path;
    }
}

TEST_F(SnapshotLinkTargets, UnresolvableLinksFailTheWalk) {
    const std::vector<LinkCase> cases{
        {"dangling", "../../blobs/none"},
        {"through-a-file", "../../blobs/a/more"},
        {"trailing-slash", "../../blobs/a/"},
        {"up-from-a-file", "../../blobs/a/../a"},
        {"loop", "loop"},
    };
    int n = 0;
    for (const auto& link : cases) {
        SCOPED_TRACE(link.name);
        const auto folder = root / "snapshots" / ("case" + std::to_string(n++));
        stdfs::create_directories(folder);
        plant(folder, link);
        ASSERT_FALSE(real_path(folder / link.name)) << "realpath resolves it";
        auto walked = walk(folder);
        ASSERT_FALSE(walked);
        EXPECT_TRUE(walked.error().starts_with("cannot resolve symlink " + (folder / link.name).string() + ": "))
            << walked.error();
    }
}

}  // namespace
}  // namespace corvane::model_import
