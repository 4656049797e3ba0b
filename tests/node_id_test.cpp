/*
 * Checks how a node id is kept in a file: resolve_node_id_blocking returns the trimmed text of an
 * acceptable file and leaves it untouched, and otherwise makes a random UUID and tries to store
 * it. A blank file, a symbolic link or another user's file counts as having no id. The tests
 * compare the returned id with the file read back, so both sides must agree.
 */
#include "node_id.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/temp_dir.h"

namespace corvane {
namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fixed 4 and the [89ab] are the version and variant digits of a random UUID. FullMatch also
// rules out a trailing newline.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST(NodeId, KeptIdIsTrimmedAndReused) {
    test::TempDir dir;
    const auto path = dir.path() / ".corvane-node-id";
    std::ofstream(path) << "  node-7 \n";
    EXPECT_EQ(resolve_node_id_blocking(path), "node-7");
    EXPECT_EQ(read_all(path), "  node-7 \n") << "a good file is left alone";
}

TEST(NodeId, MissingOrBlankFileGetsAFreshPrivateId) {
    test::TempDir dir;
    const auto path = dir.path() / ".corvane-node-id";
    const std::string first = resolve_node_id_blocking(path);
    EXPECT_TRUE(re2::RE2::FullMatch(first, kUuid)) << first;
    EXPECT_EQ(read_all(path), first);
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask takes in setuid, setgid and sticky too, so the mode must be exactly 0600. A failed
    // stat leaves zeros and fails here.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(resolve_node_id_blocking(path), first);

    std::ofstream(path, std::ios::trunc) << " \n";
    const std::string replaced = resolve_node_id_blocking(path);
    EXPECT_NE(replaced, first);
    EXPECT_EQ(read_all(path), replaced);
}

TEST(NodeId, PlantedLinksAndForeignFilesAreNotTrusted) {
    test::TempDir dir;
    const auto victim = dir.path() / "victim";
    std::ofstream(victim) << "planted-id";
    const auto link = dir.path() / "link-id";
    std::filesystem::create_symlink(victim, link);
    const std::string id = resolve_node_id_blocking(link);
    EXPECT_NE(id, "planted-id");
    EXPECT_EQ(read_all(victim), "planted-id") << "the link's target is never written";
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link itself is replaced";

    // Only root may give a file away. Root can also read it whatever its mode, so the refusal must
    // come from the owner check.
    if (::geteuid() == 0) {
        const auto foreign = dir.path() / "foreign-id";
        std::ofstream(foreign) << "foreign-id";
        ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
        EXPECT_NE(resolve_node_id_blocking(foreign), "foreign-id");
    }

    // An unwritable place still yields an id for this run.
    EXPECT_TRUE(re2::RE2::FullMatch(resolve_node_id_blocking(dir.path() / "missing-dir" / "id"), kUuid));
}

}  // namespace
}  // namespace corvane
