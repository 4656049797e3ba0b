/*
 * Tests copying import files into place and preparing the staging folder they are copied to. The
 * copy works in chunks of 1 MiB: it continues a shorter destination, replaces other stale entries,
 * takes written bytes out of a disk reservation and reports them to a progress callback that can
 * cancel. With hashing on, it also returns the digest of the whole file and checks it against a
 * planned one. The staging tests cover the identity file that decides whether partial files are
 * kept, and the path checks that keep links from leading a copy out of its root.
 */
#include "modules/cache/import_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "copy_test_support.h"
#include "fs/fd.h"

namespace corvane::cache {
namespace {

using cache_test::pattern;
using cache_test::read_file;
using cache_test::SmallTmpfs;
using test::TempDir;
using cache_test::write_file;
namespace stdfs = std::filesystem;
constexpr std::uint64_t kMiB = 1 << 20;

// Records what a copy reports. A call with 0 carries no bytes and only asks whether to go on; any
// other value is the number of bytes just written.
struct Counted {
    std::uint64_t bytes = 0;
    int asks = 0;
    ImportProgress progress() {
        // The callback keeps a pointer to this object, so the object must outlive the copy.
        return [this](std::uint64_t n) {
            bytes += n;
            if (n == 0) ++asks;
            return true;
        };
    }
};

class CopyFileResumable : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it, and members are initialized in
    // order of declaration.
    TempDir dir;
    stdfs::path source = dir.path() / "source.bin";
    stdfs::path destination = dir.path() / "dest" / "model.bin";
    // Three full chunks and a partial fourth, so both chunk sizes occur in each full copy.
    std::string content = pattern(3 * kMiB + 12345);

    void SetUp() override {
        write_file(source, content);
        stdfs::create_directories(destination.parent_path());
    }
    // Reserves the full size even when a test resumes a partial file, so part of the reservation
    // is then left over.
    DiskReservation reserve() { return std::move(*disk_reservation_reserve(destination, content.size())); }
};

TEST_F(CopyFileResumable, ByteCopyAndHashingCopyGiveTheSameFileAndTheHashingOneItsDigest) {
    for (bool hashing : {false, true}) {
        // Otherwise the second pass would find the finished file and have nothing left to copy.
        stdfs::remove(destination);
        auto reservation = reserve();
        Counted counted;
        auto copied = copy_file_resumable(source, destination, content.size(), counted.progress(), std::nullopt,
                                          hashing, reservation);
        ASSERT_TRUE(copied) << copied.error().text;
        EXPECT_EQ(read_file(destination), content);
        EXPECT_EQ(counted.bytes, content.size());
        // Each byte written was taken out of the reservation, so nothing stays charged for a
        // finished file.
        EXPECT_EQ(reservation.remaining(), 0u);
        // The outer result tells success from failure, the inner one whether a digest was
        // computed.
        EXPECT_EQ(copied->has_value(), hashing);
        if (hashing) {
            EXPECT_EQ(**copied, sha256_hex(content));
        }
    }
}

TEST_F(CopyFileResumable, ResumingAHalfCopiedFileWritesTheRestAndHashesTheWhole) {
    // Seven bytes past a chunk boundary, so the resume has to start at the exact length and not at
    // a whole chunk.
    write_file(destination, content.substr(0, 2 * kMiB + 7));
    auto reservation = reserve();
    Counted counted;
    // The planned digest covers the whole file, so the part already on disk has to be hashed as
    // well as the part still to be written.
    auto copied = copy_file_resumable(source, destination, content.size(), counted.progress(), sha256_hex(content),
                                      true, reservation);
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_EQ(**copied, sha256_hex(content));
    EXPECT_EQ(read_file(destination), content);
    // Progress counts new bytes only: 3158073 - 2097159 = 1060914.
    EXPECT_EQ(counted.bytes, content.size() - (2 * kMiB + 7));
}

// Large enough that the digest is computed on a second thread while the copy
// runs: it must still cover every byte in order, resumed part included, and a
// cancel must end the copy without waiting on that thread.
TEST_F(CopyFileResumable, ALargeFileHashedAlongsideTheCopyGetsTheWholeFilesDigest) {
    const std::string big = pattern(11 * kMiB + 4321);
    write_file(source, big);
    const auto digest = sha256_hex(big);
    // Run once from the start and once from the middle of a chunk, where the existing bytes must
    // enter the digest before the copied ones.
    for (std::uint64_t resumed : {std::uint64_t{0}, 2 * kMiB + 7}) {
        SCOPED_TRACE(resumed);
        stdfs::remove(destination);
        if (resumed > 0) write_file(destination, big.substr(0, resumed));
        auto reservation = std::move(*disk_reservation_reserve(destination, big.size()));
        Counted counted;
        auto copied =
            copy_file_resumable(source, destination, big.size(), counted.progress(), digest, true, reservation);
        ASSERT_TRUE(copied) << copied.error().text;
        EXPECT_EQ(**copied, digest);
        EXPECT_EQ(read_file(destination), big);
        EXPECT_EQ(counted.bytes, big.size() - resumed);
    }
    stdfs::remove(destination);
    auto reservation = std::move(*disk_reservation_reserve(destination, big.size()));
    int chunks = 0;
    // The callback agrees to the first two chunks and refuses at the third. A chunk is reported
    // after it is written, so three are on disk by then.
    auto copied = copy_file_resumable(
        source, destination, big.size(), [&](std::uint64_t n) { return n == 0 || ++chunks < 3; }, std::nullopt, true,
        reservation);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ImportCopyError::Kind::Cancelled);
    // The cancelled copy leaves its partial file, which a later copy can continue.
    EXPECT_EQ(stdfs::file_size(destination), 3 * kMiB);
}

TEST_F(CopyFileResumable, StaleDestinationsAreReplacedAndALinkIsNeverWrittenThrough) {
    const auto outside = dir.path() / "outside.txt";
    // Each plant puts a different obstacle at the destination's name before the copy.
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"directory", [&] { write_file(destination / "inner", "x"); }},
        {"longer file", [&] { write_file(destination, content + "tail"); }},
        {"link to a file",
         [&] {
             write_file(outside, "keep me");
             stdfs::create_symlink(outside, destination);
         }},
        {"dangling link", [&] { stdfs::create_symlink(dir.path() / "nowhere", destination); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file left by the previous case, which would otherwise be in the way of the
        // next plant.
        stdfs::remove_all(destination);
        c.plant();
        auto reservation = reserve();
        Counted counted;
        auto copied = copy_file_resumable(source, destination, content.size(), counted.progress(), std::nullopt, false,
                                          reservation);
        ASSERT_TRUE(copied) << copied.error().text;
        EXPECT_FALSE(stdfs::is_symlink(destination));
        EXPECT_EQ(read_file(destination), content);
        // The full size was written each time, so nothing was resumed. Even the longer file, whose
        // beginning is right, is copied again from the start.
        EXPECT_EQ(counted.bytes, content.size());
    }
    EXPECT_EQ(read_file(outside), "keep me");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(stdfs::exists(dir.path() / "nowhere"));
}

// The same resume and stale-entry cases, copied by name into the folder's
// descriptor from an open source: whatever is at the name is dealt with in
// that folder, even once its path leads somewhere else.
TEST_F(CopyFileResumable, ThroughTheFoldersDescriptorResumesAndReplacesOnlyWhatIsInThatFolder) {
    const auto outside = dir.path() / "outside.txt";
    const auto folder = destination.parent_path();
    const auto moved = dir.path() / "dest.moved";
    const auto victim = dir.path() / "victim";
    // Past a chunk boundary again, so a resume that rounds to whole chunks would give a wrong file
    // or a wrong byte count.
    const std::uint64_t half = 2 * kMiB + 7;
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::uint64_t resumed;
        // Run after the folder is opened: the folder's path is made a link
        // elsewhere, so the copy must land in `moved`.
        bool swap_folder;
    };
    const std::vector<Case> cases = {
        {"nothing yet", [] {}, 0, false},
        {"half copied", [&] { write_file(destination, content.substr(0, half)); }, half, false},
        {"directory", [&] { write_file(destination / "inner", "x"); }, 0, false},
        {"longer file", [&] { write_file(destination, content + "tail"); }, 0, false},
        {"link to a file",
         [&] {
             write_file(outside, "keep me");
             stdfs::create_symlink(outside, destination);
         },
         0, false},
        {"dangling link", [&] { stdfs::create_symlink(dir.path() / "nowhere", destination); }, 0, false},
        {"directory, folder swapped for a link", [&] { write_file(destination / "inner", "x"); }, 0, true},
        {"half copied, folder swapped for a link", [&] { write_file(destination, content.substr(0, half)); }, half,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // After a swapped case this path is a link to the victim; remove_all deletes the link
        // itself and does not enter its target.
        stdfs::remove_all(folder);
        stdfs::remove_all(moved);
        stdfs::remove_all(victim);
        stdfs::create_directories(folder);
        c.plant();
        // The descriptor stays with the directory it opened, even after that directory is renamed.
        fs::UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_fd.valid());
        fs::UniqueFd source_fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(source_fd.valid());
        if (c.swap_folder) {
            stdfs::rename(folder, moved);
            // The victim holds a directory at the very name being copied. A copy that looked up
            // the stale entry by path would delete this file.
            write_file(victim / "model.bin" / "precious", "keep me too");
            stdfs::create_symlink(victim, folder);
        }
        auto reservation = reserve();
        Counted counted;
        // The full paths are passed along too, but the folder's descriptor and the name decide
        // where the bytes land.
        auto copied = copy_file_resumable(source_fd.get(), source, folder_fd.get(), "model.bin", destination,
                                          content.size(), counted.progress(), sha256_hex(content), true, reservation);
        ASSERT_TRUE(copied) << copied.error().text;
        EXPECT_EQ(**copied, sha256_hex(content));
        const auto landed = (c.swap_folder ? moved : folder) / "model.bin";
        EXPECT_FALSE(stdfs::is_symlink(landed));
        EXPECT_EQ(read_file(landed), content);
        // The half copied file is resumed even in the swapped case, so its length too was read
        // through the descriptor.
        EXPECT_EQ(counted.bytes, content.size() - c.resumed);
        if (c.swap_folder) {
            EXPECT_EQ(read_file(victim / "model.bin" / "precious"), "keep me too");
        }
    }
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_FALSE(stdfs::exists(dir.path() / "nowhere"));
}

TEST_F(CopyFileResumable, FailuresSayWhatHappenedAndKeepOrDropThePartialFile) {
    {
        // A source shorter than planned leaves what was copied.
        auto reservation = reserve();
        Counted counted;
        // The plan asks for 10 bytes more than the source holds, so the copy reaches the end of
        // the source while still expecting data.
        auto copied = copy_file_resumable(source, destination, content.size() + 10, counted.progress(), std::nullopt,
                                          false, reservation);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind, ImportCopyError::Kind::Message);
        EXPECT_EQ(copied.error().text, "copy source " + source.string() + " ended before its planned size");
        EXPECT_EQ(read_file(destination), content);
    }
    {
        // A digest mismatch removes the destination.
        stdfs::remove(destination);
        auto reservation = reserve();
        Counted counted;
        // A digest of valid length that does not match the content, so the copy itself succeeds
        // and only the final comparison fails.
        auto copied = copy_file_resumable(source, destination, content.size(), counted.progress(), std::string(64, 'a'),
                                          true, reservation);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().text,
                  "copied file \"" + destination.string() + "\" does not match its planned sha256");
        // The wrong bytes must not stay, because the next copy would continue from whatever it
        // finds here.
        EXPECT_FALSE(stdfs::exists(destination));
    }
    {
        // A cancel stops within one chunk.
        auto reservation = reserve();
        // The mismatch above removed the destination, so this copy starts at zero. The callback
        // refuses at its first chunk, which leaves exactly 1 MiB.
        int calls = 0;
        auto copied = copy_file_resumable(
            source, destination, content.size(), [&](std::uint64_t n) { return n == 0 || ++calls < 1; }, std::nullopt,
            false, reservation);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind, ImportCopyError::Kind::Cancelled);
        EXPECT_EQ(stdfs::file_size(destination), kMiB);
    }
    {
        auto reservation = reserve();
        Counted counted;
        auto copied = copy_file_resumable(dir.path() / "missing", destination, 5, counted.progress(), std::nullopt,
                                          false, reservation);
        ASSERT_FALSE(copied);
        // A failing system call has its own kind, apart from the plain message of a short source.
        EXPECT_EQ(copied.error().kind, ImportCopyError::Kind::Step);
        // Searching backwards from position 0 tests only the start of the text, so whatever
        // follows the system's message stays open.
        EXPECT_EQ(
            copied.error().text.rfind("open copy source " + (dir.path() / "missing").string() + ": No such file", 0),
            0u)
            << copied.error().text;
    }
}

// Another process fills the disk while the copy runs: the chunk after it
// fails the guard.
TEST(CopyFileResumableOnASmallDisk, AnotherWriterFillingTheDiskStopsTheNextChunk) {
    SmallTmpfs disk;
    CORVANE_REQUIRE_TMPFS(disk);
    // The source lives outside the tmpfs so that it takes none of the space being measured.
    TempDir source_dir;
    const auto source = source_dir.path() / "big.bin";
    const auto content = pattern(8 * kMiB);
    write_file(source, content);
    const auto destination = disk.path() / "model.bin";
    // The 8 MiB fit above the floor at this point, so the reservation is granted; only the later
    // filler breaks the limit.
    auto reservation = disk_reservation_reserve(destination, content.size());
    ASSERT_TRUE(reservation) << reservation.error().text;
    std::uint64_t written = 0;
    auto filler = [&](std::uint64_t n) {
        // Runs once, after the first chunk, because the count is raised only below. The filler
        // takes everything above the floor: with about 159 MiB free and a floor of 100 MiB it
        // writes about 59.
        if (n > 0 && written == 0) {
            const auto free = *filesystem_available_bytes(disk.path());
            write_file(disk.path() / "filler", std::string(free - kDiskFreeFloor, 'f'));
        }
        written += n;
        return true;
    };
    auto copied = copy_file_resumable(source, destination, content.size(), filler, std::nullopt, false, *reservation);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ImportCopyError::Kind::Reservation);
    EXPECT_EQ(copied.error().text,
              "disk reserve exhausted on " + disk.path().string() + ": Corvane must leave 100 MiB free");
    // The second chunk is refused before it is written, so the reported count and the file both
    // stop at 1 MiB. A reservation alone does not protect the floor from other writers, so free
    // space has to be looked at again during the copy.
    EXPECT_EQ(written, kMiB);
    EXPECT_EQ(stdfs::file_size(destination), kMiB);
}

TEST(ImportStaging, SameIdentityIsReusedAnotherResetsAndPlantedLinksAreReplaced) {
    TempDir dir;
    const auto staging = dir.path() / "import-abc";
    const auto identity = dir.path() / "import-abc.identity";
    // The identity is a file beside the staging folder, which keeps it apart from the staged files
    // but means that a reset has to remove two entries.
    EXPECT_EQ(*staging_identity_path(staging), identity);
    // A trailing slash must not change the name, or the same staging folder would have two
    // identities.
    EXPECT_EQ(*staging_identity_path(dir.path() / "import-abc/"), identity);
    EXPECT_EQ(staging_identity_path(dir.path() / "bad\xff").error().text, "import staging name is not valid UTF-8");

    ASSERT_TRUE(prepare_import_staging(staging, "attempt-1"));
    EXPECT_EQ(read_file(identity), "attempt-1");
    write_file(staging / "part.bin", "partial");
    // A newline at the end of the stored identity is ignored in the comparison, so the partial
    // file survives.
    write_file(identity, "attempt-1\n");
    ASSERT_TRUE(prepare_import_staging(staging, "attempt-1"));
    EXPECT_EQ(read_file(staging / "part.bin"), "partial");

    // Partial files of another attempt may hold other content, so they go before the new identity
    // is stored.
    ASSERT_TRUE(prepare_import_staging(staging, "attempt-2"));
    EXPECT_FALSE(stdfs::exists(staging / "part.bin"));
    EXPECT_TRUE(stdfs::is_directory(staging));
    EXPECT_EQ(read_file(identity), "attempt-2");

    // An identity link pointing at a file outside, even one holding the
    // identity, is not trusted, and its target is left alone.
    const auto outside = dir.path() / "outside";
    write_file(outside, "attempt-2");
    write_file(staging / "part.bin", "partial");
    stdfs::remove(identity);
    stdfs::create_symlink(outside, identity);
    // The content matches, yet the partial file is dropped, because an identity reached through a
    // link does not count.
    ASSERT_TRUE(prepare_import_staging(staging, "attempt-2"));
    EXPECT_FALSE(stdfs::exists(staging / "part.bin"));
    EXPECT_FALSE(stdfs::is_symlink(identity));
    EXPECT_EQ(read_file(identity), "attempt-2");
    EXPECT_EQ(read_file(outside), "attempt-2");

    ASSERT_TRUE(reset_import_staging(staging));
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(identity));
}

TEST(ImportStaging, SafeDirectoriesReplaceFilesAndLinksButNeverTheirTargets) {
    TempDir dir;
    const auto root = dir.path() / "root";
    const auto elsewhere = dir.path() / "elsewhere";
    write_file(elsewhere / "keep", "x");
    stdfs::create_directories(root);
    // Creating "a/b" through this link would put the new directory into "elsewhere".
    stdfs::create_symlink(elsewhere, root / "a");
    write_file(root / "a2", "file in the way");

    // Returns the directory that will hold the file; the last component is checked but not
    // created.
    auto final_dir = ensure_safe_import_path(root, "a/b/model.safetensors");
    ASSERT_TRUE(final_dir) << final_dir.error().text;
    EXPECT_EQ(*final_dir, root / "a" / "b");
    EXPECT_FALSE(stdfs::is_symlink(root / "a"));
    EXPECT_TRUE(stdfs::is_directory(root / "a" / "b"));
    EXPECT_EQ(read_file(elsewhere / "keep"), "x");
    EXPECT_FALSE(stdfs::exists(root / "a" / "b" / "model.safetensors"));

    // A plain file in the way is replaced by a directory, just as the link was.
    ASSERT_TRUE(ensure_safe_import_dir(root / "a2"));
    EXPECT_TRUE(stdfs::is_directory(root / "a2"));

    // "a/./f" would stay inside the root but is refused all the same: the rule is about the form
    // of the path, not only where it leads.
    for (const char* bad : {"../x/f", "a/./f", "/abs/f", ""}) {
        auto refused = ensure_safe_import_path(root, bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().text, "private import path is no longer canonical");
    }
    // Removing what is already gone succeeds, so callers need no check beforehand.
    EXPECT_TRUE(remove_stale_import_entry(root / "absent"));
}

TEST(ImportStaging, SourceFilesMustBePlainFilesInsideTheRoot) {
    TempDir dir;
    const auto root = dir.path() / "root";
    write_file(root / "sub" / "w.bin", "12345");
    write_file(dir.path() / "outside.bin", "x");
    stdfs::create_symlink(root / "sub" / "w.bin", root / "link.bin");
    stdfs::create_symlink(dir.path(), root / "up");
    // Success carries the file's size, here the 5 bytes of "12345".
    EXPECT_EQ(import_file_is_inside_root(root, "sub/w.bin"), 5u);
    // The link's target is inside the root, but the entry itself has to be a plain file.
    EXPECT_FALSE(import_file_is_inside_root(root, "link.bin"));
    EXPECT_FALSE(import_file_is_inside_root(root, "../outside.bin"));
    // The last component is a plain file, but the way to it passes through a link, so checking
    // only the final entry would let it out of the root.
    EXPECT_FALSE(import_file_is_inside_root(root, "up/outside.bin"));
    // A directory is refused although it is inside the root.
    EXPECT_FALSE(import_file_is_inside_root(root, "sub"));
    EXPECT_FALSE(import_file_is_inside_root(root, "missing"));
}

}  // namespace
}  // namespace corvane::cache
