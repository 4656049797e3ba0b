// The scan for unmanaged hub caches at its fixed places, in this binary's
// private mount namespace: fresh tmpfs mounts stand in for /home,
// /root/.cache and /var/lib/corvane, so the host's own directories are
// neither read nor written.
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/hub_builder.h"
#include "fixtures/hub_names.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "json/write.h"
#include "modules/staging/hf_cache_scan.h"
#include "modules/staging/staging_module.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;

using corvane::test::kRev;

// A fresh tmpfs at `path` until the end of the scope. A path that does not
// exist is made inside a tmpfs over its nearest existing ancestor, so
// nothing is created on the host's file systems.
class TmpfsAt {
public:
    explicit TmpfsAt(const fsys::path& path) : covered_(path) {
        while (!fsys::exists(covered_)) covered_ = covered_.parent_path();
        if (::mount("tmpfs", covered_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            throw std::runtime_error("mount tmpfs on " + covered_.string());
        fsys::create_directories(path);
    }
    ~TmpfsAt() { ::umount2(covered_.c_str(), MNT_DETACH); }
    TmpfsAt(const TmpfsAt&) = delete;
    TmpfsAt& operator=(const TmpfsAt&) = delete;

private:
    fsys::path covered_;
};

// `source` seen at the existing directory `target` until the end of the scope.
class BindAt {
public:
    BindAt(const fsys::path& source, const fsys::path& target) : target_(target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("bind mount on " + target.string());
    }
    ~BindAt() { ::umount2(target_.c_str(), MNT_DETACH); }
    BindAt(const BindAt&) = delete;
    BindAt& operator=(const BindAt&) = delete;

private:
    fsys::path target_;
};

void complete(const fsys::path& root, std::string_view id, std::uint64_t size = 7) {
    test::write_hub_repo(root, id, kRev, {{"w.bin", "", size}});
}
// A ref without its snapshot.
void incomplete(const fsys::path& root, std::string_view folder) {
    test::write_text(root / "hub" / folder / "refs" / "main", kRev);
}

class HfCacheScan : public testing::Test {
protected:
    HfCacheScan() {
        env.set("CRVN_MANIFEST_PATH", (dir.path() / "manifest.json").string());
        env.set("CRVN_CACHE_HOST_PATH", primary.string());
        env.unset("HF_HOME");
        env.unset("HF_HUB_CACHE");
        env.unset("CRVN_MODELS_SHARED_PATH");
        context->manifest_path = dir.path() / "manifest.json";
        context->executor = test::test_runtime().executor();
    }

    std::string scan() const {
        auto r = test::run(make_staging_module()->handle("cmd:scan_model_caches", bj::object{}, context));
        return r ? json::to_compact(*r) : "error: " + r.error().text();
    }

    test::TempDir dir;
    test::ScopedEnv env;
    fsys::path primary = dir.path() / "primary";
    TmpfsAt home{"/home"};
    TmpfsAt root_cache{"/root/.cache"};
    TmpfsAt state{"/var/lib/corvane"};
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
};

std::string record(std::string_view path, int repos, std::string_view gb, bool writable, unsigned uid) {
    return fmt::format(R"({{"path":"{}","repoCount":{},"totalGb":{},"writable":{},"ownerUid":{}}})", path, repos, gb,
                       writable, uid);
}

TEST_F(HfCacheScan, ReportsCompleteUnmanagedCachesAndNeverTheWorkersOwn) {
    EXPECT_EQ(scan(), R"({"caches":[]})");

    // Two complete repositories of 512 MiB each and one without its snapshot.
    const fsys::path root_hf = "/root/.cache/huggingface";
    complete(root_hf, "o/a", 512u << 20);
    complete(root_hf, "o/b", 512u << 20);
    incomplete(root_hf, "models--o--c");
    // The managed primary, reached through a link at the default place.
    complete(primary, "o/own");
    fsys::create_directories("/var/lib/corvane");
    fsys::create_directory_symlink(primary, "/var/lib/corvane/hf-cache");
    // Only incomplete repositories.
    incomplete("/home/alice/.cache/huggingface", "models--o--x");
    // Another user's cache.
    complete("/home/bob/.cache/huggingface", "o/y");
    ASSERT_EQ(::chown("/home/bob/.cache/huggingface", 1234, 1234), 0);
    // A hub without any "models--" entry: not a cache.
    test::write_text("/home/dave/.cache/huggingface/hub/datasets--o--d/refs/main", kRev);
    // A user name that is not text is passed over.
    complete(fsys::path("/home") / "\xff" / ".cache" / "huggingface", "o/w");

    EXPECT_EQ(scan(), fmt::format(R"({{"caches":[{},{}]}})", record("/root/.cache/huggingface", 2, "1.0", true, 0),
                                  record("/home/bob/.cache/huggingface", 1, "0.0", true, 1234)));
}

TEST_F(HfCacheScan, TheWorkersOwnCacheSeenThroughABindMountOrAHubLinkIsNotReported) {
    complete(primary, "o/own");
    // The primary folder itself at a user's place, by a bind mount.
    const fsys::path bound = "/home/eve/.cache/huggingface";
    fsys::create_directories(bound);
    BindAt at(primary, bound);
    // A user's cache whose hub is a link to the managed hub.
    const fsys::path linked = "/home/frank/.cache/huggingface";
    fsys::create_directories(linked);
    fsys::create_directory_symlink(primary / "hub", linked / "hub");
    // Beside them, one that is really the user's.
    complete("/home/gina/.cache/huggingface", "o/g");
    EXPECT_EQ(scan(), fmt::format(R"({{"caches":[{}]}})", record("/home/gina/.cache/huggingface", 1, "0.0", true, 0)));
}

TEST_F(HfCacheScan, HfHomeAndItsHubAreOneCacheAndEmptyVariablesAreIgnored) {
    const fsys::path cache = "/home/carol/hf";
    complete(cache, "o/m");
    env.set("HF_HOME", cache.string());
    env.set("HF_HUB_CACHE", (cache / "hub").string() + "/");
    EXPECT_EQ(scan(), fmt::format(R"({{"caches":[{}]}})", record("/home/carol/hf", 1, "0.0", true, 0)));

    // The hub named alone is found through its parent.
    env.unset("HF_HOME");
    EXPECT_EQ(scan(), fmt::format(R"({{"caches":[{}]}})", record("/home/carol/hf", 1, "0.0", true, 0)));

    env.set("HF_HOME", "");
    env.set("HF_HUB_CACHE", "");
    const auto places = hf_cache_places_blocking();
    EXPECT_EQ(places, (std::vector<std::string>{"/root/.cache/huggingface", "/var/lib/corvane/hf-cache",
                                                "/home/carol/.cache/huggingface"}));
}

TEST_F(HfCacheScan, PlacesAndRootsTheBrowsePolicyRefusesAreSkipped) {
    // A cache seen at a system directory, and a link to it from an allowed place.
    const fsys::path system_dir = "/usr/local";
    ASSERT_TRUE(fsys::is_directory(system_dir));
    const fsys::path source = dir.path() / "system-cache";
    complete(source, "o/m");
    BindAt bound(source, system_dir);
    fsys::create_directory_symlink(system_dir, dir.path() / "link");
    // A hub directly under /home: the place is allowed, its root "/home" is not.
    complete("/home/hubroot", "o/n");
    fsys::rename("/home/hubroot/hub", "/home/hub");

    for (const std::string& place : {system_dir.string(), (system_dir / "hub").string(), (dir.path() / "link").string(),
                                     std::string("/home/hub")}) {
        env.set("HF_HUB_CACHE", place);
        EXPECT_EQ(scan(), R"({"caches":[]})") << place;
    }
}

TEST_F(HfCacheScan, HomeIsCutAtItsFirstListedEntriesThenSortedAndTheReplyAtItsLimit) {
    for (int i = 0; i < 70; ++i) fsys::create_directory(fmt::format("/home/u{:02}", i));
    std::vector<std::string> listed;
    DIR* listing = ::opendir("/home");
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = ::readdir(listing))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
            listed.emplace_back(entry->d_name);
    ::closedir(listing);
    ASSERT_EQ(listed.size(), 70u);
    const std::vector<std::string> first(listed.begin(), listed.begin() + kHomeEntriesScanned);
    const std::vector<std::string> rest(listed.begin() + kHomeEntriesScanned, listed.end());

    for (const auto& user : listed) complete(fsys::path("/home") / user / ".cache" / "huggingface", "o/m");
    std::vector<std::string> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_NE(sorted, first) << "the listing order should differ from the sorted one";

    const auto places = hf_cache_places_blocking();
    ASSERT_EQ(places.size(), 2 + kHomeEntriesScanned);
    for (std::size_t i = 0; i < sorted.size(); ++i)
        EXPECT_EQ(places[2 + i], fmt::format("/home/{}/.cache/huggingface", sorted[i]));

    const bj::value reply = bj::parse(scan());
    const auto& caches = reply.at("caches").as_array();
    ASSERT_EQ(caches.size(), kCacheScanRecordLimit);
    for (std::size_t i = 0; i < caches.size(); ++i)
        EXPECT_EQ(caches[i].at("path"), bj::value(fmt::format("/home/{}/.cache/huggingface", sorted[i])));

    // With only the users the cut left out holding caches, nothing is found.
    for (const auto& user : first) fsys::remove_all(fsys::path("/home") / user / ".cache");
    EXPECT_EQ(scan(), R"({"caches":[]})");
    EXPECT_FALSE(rest.empty());
}

}  // namespace
}  // namespace corvane::staging
