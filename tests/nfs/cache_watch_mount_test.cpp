// The cache watcher on read-only mounts, made by bind mounts in this
// binary's private mount namespace.
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/watch_test_support.h"

namespace corvane::cache {
namespace {

namespace fsys = std::filesystem;
using test::TempDir;
using test_support::WatchHarness;

// `source` seen read-only at `target` until the end of the scope.
class ReadOnlyBind {
public:
    // Takes two mount calls because Linux does not apply MS_RDONLY while creating a bind mount.
    // The remount with MS_BIND then changes the flags of this mount alone, so `source` stays
    // writable through its own path.
    ReadOnlyBind(const fsys::path& source, const fsys::path& target) : target_(target) {
        fsys::create_directories(target);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            throw std::runtime_error("read-only bind mount failed");
    }
    ~ReadOnlyBind() { ::umount2(target_.c_str(), MNT_DETACH); }

private:
    fsys::path target_;
};

// Steps on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The hub's parent lies on the read-only mount and does not exist, so creating it must fail. The
// task has to end by itself, without retrying and repeating the warning.
TEST(CacheWatchReadOnly, AHubThatCannotBeCreatedEndsTheTaskWithOneWarning) {
    TempDir dir;
    fsys::create_directories(dir.path() / "source");
    // Declared after the temporary directory, so it is unmounted first and the directory is then
    // removed without a mount inside it.
    ReadOnlyBind mounted(dir.path() / "source", dir.path() / "ro");
    test::LogCapture capture;
    {
        // The inner scope destroys the watcher before the log is read, so lines written while it
        // shuts down are counted as well.
        WatchHarness watcher(dir.path() / "ro" / "cache");
        watcher.start();
        ASSERT_TRUE(watcher.await_end());
    }
    const std::string logs = capture.take();
    EXPECT_EQ(count_of(logs, "cannot create primary hub for model watch"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "watching primary model hub"), 0u) << logs;
}

TEST(CacheWatchReadOnly, AnExistingHubOnAReadOnlyMountIsWatched) {
    TempDir dir;
    // The hub is made through the writable side before the mount, so the watcher finds it and has
    // nothing to create.
    fsys::create_directories(dir.path() / "source" / "cache" / "hub");
    ReadOnlyBind mounted(dir.path() / "source", dir.path() / "ro");
    test::LogCapture capture;
    WatchHarness watcher(dir.path() / "ro" / "cache");
    watcher.start();
    // The write below must come after the watch stands; an earlier one would already be part of
    // the directory when watching begins.
    ASSERT_TRUE(watcher.await_watching());
    // Another writer reaches the same directory through a writable path.
    test::write_text(dir.path() / "source" / "cache" / "hub" / "models--org--m" / "refs" / "main", "r");
    // Gets both paths of the same hub: the writable one under "source" and the one the watcher
    // uses under "ro".
    watcher.sentinel(dir.path() / "source" / "cache" / "hub", watcher.hub());
    EXPECT_EQ(watcher.quiet(), std::optional<bool>(true));
    // The vector must match exactly, so the new ref may give one "external" reason and no second
    // one.
    EXPECT_EQ(watcher.reasons(), std::vector<std::string>{"external"});
    const std::string logs = capture.take();
    EXPECT_EQ(count_of(logs, "watching primary model hub"), 1u) << logs;
}

}  // namespace
}  // namespace corvane::cache
