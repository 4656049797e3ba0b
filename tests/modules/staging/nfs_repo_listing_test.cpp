// The checks a remote repository listing passes before any of its paths is
// joined to the local staging directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/staging/nfs_repo_fetch.h"

namespace corvane::staging {
namespace {

namespace onfs = cache::origin::nfs;

// The verdicts follow from counting depth below the repository folder, starting in the directory
// that holds the link. A link in snapshots/r starts at 2, so "../../blobs/abc" drops to 0 and
// stays inside, while a third ".." gives -1 and leaves. "." and doubled slashes change nothing,
// and absolute or empty targets are refused outright. The NUL case passes its length explicitly
// because a plain C string would end at "a".
TEST(NfsRepoListing, LinkTargetsResolvedFromTheLinksOwnDirectory) {
    struct Case {
        const char* link;
        const char* target;
        bool inside;
    };
    const std::vector<Case> cases{
        {"snapshots/r/config.json", "../../blobs/abc", true},
        {"snapshots/r/sub/w.bin", "../../../blobs/abc", true},
        {"snapshots/r/x", "sibling", true},
        {"snapshots/r/x", "./a//b/./c", true},
        {"top", "blobs/../refs/main", true},
        // Reaching the folder itself is still inside it.
        {"snapshots/x", "..", true},
        {"snapshots/r/x", "../../../blobs/abc", false},
        {"top", "../models--org--m/blobs/abc", false},
        // Climbing out for a moment is leaving, even when the rest comes back.
        {"snapshots/r/x", "../../../models--org--m/blobs/abc", false},
        {"snapshots/r/x", "a/../../../../b", false},
        {"snapshots/r/x", "/etc/passwd", false},
        {"snapshots/r/x", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nfs_link_target_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
    // No path holds a NUL.
    EXPECT_FALSE(nfs_link_target_stays_inside("snapshots/r/x", std::string_view("a\0b", 3)));
}

// A listing that passes the check: each entry's parent is itself listed, no path appears twice,
// and the one link leads to a listed file. Every case below changes a fresh copy, so a refusal can
// only come from that change.
onfs::RepoTreeListing sound_listing() {
    onfs::RepoTreeListing listing;
    listing.directories = {"blobs", "refs", "snapshots", "snapshots/r"};
    listing.files = {{"blobs/abc", {}, 3}, {"refs/main", {}, 40}};
    listing.symlinks = {{"snapshots/r/config.json", "../../blobs/abc"}};
    return listing;
}

TEST(NfsRepoListing, RefusesPathsThatCouldLeaveOrConfuseTheStagingDir) {
    // Without this the refusals below would prove nothing, since the base listing itself might be
    // the thing refused.
    ASSERT_TRUE(nfs_repo_listing_check(sound_listing()));
    {
        // Links through links that stay inside pass, a link and 16 more.
        auto chained = sound_listing();
        chained.directories.push_back("a");
        chained.symlinks.push_back({"a/up", ".."});
        // From snapshots/r the two ".." reach the top, each "a/up" goes into "a" and back to the
        // top, and the rest lands on blobs/abc. The path is therefore sound although it passes
        // through another link twice.
        chained.symlinks.push_back({"snapshots/r/via", "../../a/up/a/up/blobs/abc"});
        std::string previous = "../../blobs/abc";
        // c0 points at the blob and each later link at the one before it, so following c16 takes
        // 17 links in all, the longest chain accepted here.
        for (int i = 0; i < 17; ++i) {
            const std::string name = "c" + std::to_string(i);
            chained.symlinks.push_back({"snapshots/r/" + name, previous});
            previous = name;
        }
        EXPECT_TRUE(nfs_repo_listing_check(chained));
        // c17 makes it 18 links. Nothing in the chain leaves the repository, yet it is refused
        // with the same error as a link that does.
        chained.symlinks.push_back({"snapshots/r/c17", previous});
        const auto too_long = nfs_repo_listing_check(chained);
        ASSERT_FALSE(too_long);
        EXPECT_EQ(too_long.error(), std::string(kSymlinkEscapesRepository));
    }
    const std::string invalid_path = "invalid nfs origin path: expected a canonical relative path";
    const std::string invalid_name(onfs::kInvalidEntryName);
    struct Case {
        const char* name;
        void (*spoil)(onfs::RepoTreeListing&);
        std::string error;
    };
    // Three kinds of refusal are told apart by their text: a path that is not canonical and
    // relative, an entry whose parent is not listed or whose path is already taken, and a link
    // that escapes or cannot be followed to an end.
    const std::vector<Case> cases{
        {"dir climbing out", [](onfs::RepoTreeListing& l) { l.directories.push_back("blobs/../.."); }, invalid_path},
        {"absolute file",
         [](onfs::RepoTreeListing& l) {
             l.files.push_back({"/etc/x", {}, 1});
         },
         invalid_path},
        {"empty component",
         [](onfs::RepoTreeListing& l) {
             l.files.push_back({"blobs//x", {}, 1});
         },
         invalid_path},
        {"dot link path",
         [](onfs::RepoTreeListing& l) {
             l.symlinks.push_back({"./x", "blobs/abc"});
         },
         invalid_path},
        // A name holding "/" shows as an entry whose parent was never listed.
        {"file name with a slash",
         [](onfs::RepoTreeListing& l) {
             l.files.push_back({"blobs/a/b", {}, 1});
         },
         invalid_name},
        {"link name with a slash",
         [](onfs::RepoTreeListing& l) {
             l.symlinks.push_back({"x/y", "z"});
         },
         invalid_name},
        {"dir name with a slash", [](onfs::RepoTreeListing& l) { l.directories.push_back("nowhere/d"); }, invalid_name},
        {"file where a dir is",
         [](onfs::RepoTreeListing& l) {
             // "snapshots/r" is already listed as a directory, and one path cannot be both.
             l.files.push_back({"snapshots/r", {}, 1});
         },
         invalid_name},
        {"link where a file is",
         [](onfs::RepoTreeListing& l) {
             l.symlinks.push_back({"refs/main", "x"});
         },
         invalid_name},
        {"escaping link",
         [](onfs::RepoTreeListing& l) {
             l.symlinks.push_back({"snapshots/r/e", "../../../x"});
         },
         std::string(kSymlinkEscapesRepository)},
        // Lexically each stays inside; through "a/up" (the top itself) the
        // second climbs six levels from there.
        {"escaping through a listed link",
         [](onfs::RepoTreeListing& l) {
             l.directories.push_back("a");
             l.symlinks.push_back({"a/up", ".."});
             // Read as text, the three "a/up" pairs add six levels and the six ".." take them
             // away, ending at etc/hostname inside the repository. Only following the listed link
             // shows that the pairs add no depth at all.
             l.symlinks.push_back({"snapshots/r/x", "../../a/up/a/up/a/up/../../../../../../etc/hostname"});
         },
         std::string(kSymlinkEscapesRepository)},
        {"links pointing at each other",
         [](onfs::RepoTreeListing& l) {
             // Neither target leaves snapshots/r, but following them never ends, so the pair gets
             // the same error as an overlong chain.
             l.symlinks.push_back({"snapshots/r/p", "q"});
             l.symlinks.push_back({"snapshots/r/q", "p"});
         },
         std::string(kSymlinkEscapesRepository)},
    };
    for (const Case& c : cases) {
        auto listing = sound_listing();
        c.spoil(listing);
        const auto checked = nfs_repo_listing_check(listing);
        // Stops the test here if the listing passed, because error() may only be read from a
        // failed result.
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace corvane::staging
