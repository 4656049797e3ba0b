#include "fs/open_no_links.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/temp_dir.h"
#include "fs/fd.h"

namespace corvane::fs {
namespace {

namespace stdfs = std::filesystem;
using corvane::test::TempDir;

// The same answers from openat2 and from the walk kernels without it take:
// the file itself through any spelling of a link-free path, and no link
// followed at any depth, whether to a file or to a folder, inside the tree
// or out of it. ".." is the walk's own refusal (openat2 lets it through).
TEST(OpenNoLinks, OpensLinkFreePathsAndRefusesEveryLink) {
    TempDir dir;
    const stdfs::path root = stdfs::canonical(dir.path());
    stdfs::create_directories(root / "tree" / "sub");
    std::ofstream(root / "tree" / "sub" / "file") << "x";
    stdfs::create_directory_symlink("sub", root / "tree" / "dirlink");
    stdfs::create_symlink("sub/file", root / "tree" / "filelink");
    stdfs::create_directory_symlink("/", root / "tree" / "out");
    struct stat want {};
    ASSERT_EQ(::stat((root / "tree" / "sub" / "file").c_str(), &want), 0);

    const std::string t = (root / "tree").string();
    struct Case {
        std::string path;
        int err;  // 0: opens the file
    };
    const Case cases[] = {
        {t + "/sub/file", 0},
        {"/" + t + "//sub///file", 0},
        {t + "/filelink", ELOOP},
        {t + "/dirlink/file", ELOOP},
        {t + "/out" + t + "/sub/file", ELOOP},
        {t + "/sub/missing", ENOENT},
        {"tree/sub/file", EINVAL},
        {"", EINVAL},
    };
    for (const auto& c : cases) {
        for (const bool walk : {false, true}) {
            errno = 0;
            UniqueFd fd(walk ? open_no_links_by_component(c.path, O_RDONLY | O_CLOEXEC)
                             : open_no_links(c.path, O_RDONLY | O_CLOEXEC));
            const int err = errno;
            if (c.err == 0) {
                ASSERT_TRUE(fd.valid()) << c.path << " walk " << walk << ": " << err;
                struct stat got {};
                ASSERT_EQ(::fstat(fd.get(), &got), 0);
                EXPECT_EQ(got.st_ino, want.st_ino) << c.path;
                EXPECT_EQ(got.st_dev, want.st_dev) << c.path;
            } else {
                EXPECT_FALSE(fd.valid()) << c.path << " walk " << walk;
                // A link met where a folder was wanted may read as "not a
                // folder" instead; either way nothing was followed.
                if (c.err == ELOOP) {
                    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << c.path << " walk " << walk << ": " << err;
                } else {
                    EXPECT_EQ(err, c.err) << c.path << " walk " << walk;
                }
            }
        }
    }

    errno = 0;
    EXPECT_EQ(open_no_links_by_component(t + "/sub/../sub/file", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EXDEV);
    UniqueFd top(open_no_links_by_component("/", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(top.valid());
}

}  // namespace
}  // namespace corvane::fs
