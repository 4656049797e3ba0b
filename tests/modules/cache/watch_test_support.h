// Runs the model cache watcher against a temp cache root on a ManualClock,
// recording what it published, so tests can script file changes and the
// quiet period. Sentinels (directories made after a change) tell the test
// when the watcher has taken in everything before them: inotify keeps one
// ordered queue per instance.
#pragma once

#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/cache/watcher.h"
#include "rt/blocking.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane::cache::test_support {

namespace fsys = std::filesystem;

struct WatchRecord {
    std::mutex mutex;
    bool watching = false;
    std::vector<std::string> reasons;
    std::vector<bool> bursts;
    std::vector<fsys::path> seen;
    std::size_t errors = 0;
    // Whether the thread that dropped the watch was a blocking-pool thread;
    // none until it is dropped.
    std::optional<bool> dropped_on_pool;
};

inline boost::asio::awaitable<void> record_publish(std::shared_ptr<WatchRecord> record, std::string reason) {
    std::lock_guard lock(record->mutex);
    record->reasons.push_back(std::move(reason));
    co_return;
}

inline std::string_view docker_runtime() { return "docker"; }
inline std::string_view process_runtime() { return "process"; }

class WatchHarness {
public:
    explicit WatchHarness(fsys::path cache_root, bool process = false) : cache_root_(std::move(cache_root)) {
        env_.set("CRVN_CACHE_HOST_PATH", cache_root_.string());
        env_.unset("HF_HOME");
        env_.unset("CRVN_MODELS_SHARED_PATH");
        env_.set("CRVN_MANIFEST_PATH", (state_.path() / "manifest.json").string());
        fsys::create_directories(runtime_dir());
        auto c = std::make_shared<ModuleContext>();
        c->worker_id = "node-1";
        c->manifest_path = state_.path() / "manifest.json";
        c->runtime_dir = runtime_dir();
        c->clock = &clock;
        c->executor = test::test_runtime().executor();
        c->engine_runtime = process ? &process_runtime : &docker_runtime;
        context_ = std::move(c);
    }
    ~WatchHarness() {
        if (task_) {
            task_->abort();
            (void)test::run(task_->join());
        }
    }

    fsys::path hub() const { return cache_root_ / "hub"; }
    fsys::path runtime_dir() const { return state_.path() / "run"; }

    void start() {
        CacheWatchSeams seams;
        seams.publish = [record = record_](std::string reason, std::shared_ptr<const ModuleContext>) {
            return record_publish(record, std::move(reason));
        };
        seams.on_watching = [record = record_] {
            std::lock_guard lock(record->mutex);
            record->watching = true;
        };
        seams.on_item = [record = record_](const FileWatchItem& item) {
            std::lock_guard lock(record->mutex);
            if (item)
                record->seen.insert(record->seen.end(), item->begin(), item->end());
            else
                ++record->errors;
        };
        seams.on_burst_end = [record = record_](bool published) {
            std::lock_guard lock(record->mutex);
            record->bursts.push_back(published);
        };
        seams.on_watch_dropped = [record = record_] {
            std::lock_guard lock(record->mutex);
            record->dropped_on_pool = rt::on_blocking_thread();
        };
        task_.emplace(rt::spawn(context_->executor, cache_watch_task(context_, std::move(seams))));
    }
    bool await_watching() {
        return rt_test::eventually([&] {
            std::lock_guard lock(record_->mutex);
            return record_->watching;
        });
    }
    // Aborts the task and waits for its end.
    void stop() {
        task_->abort();
        (void)test::run(task_->join());
        task_.reset();
    }
    // Waits until the watch has been dropped; where that happened.
    std::optional<bool> await_dropped_on_pool() {
        (void)rt_test::eventually([&] {
            std::lock_guard lock(record_->mutex);
            return record_->dropped_on_pool.has_value();
        });
        std::lock_guard lock(record_->mutex);
        return record_->dropped_on_pool;
    }
    bool await_end() {
        return rt_test::eventually([&] { return task_->is_finished(); });
    }

    // Makes an empty directory in `dir` as the last change of a burst and
    // waits until the watcher has weighed it (and so everything before it)
    // and sleeps. `seen_in` is where the watcher sees `dir` when the change
    // is made through another path to the same directory.
    void sentinel(const fsys::path& dir, std::optional<fsys::path> seen_in = std::nullopt) {
        const std::string name = ".sentinel-" + std::to_string(++sentinels_);
        fsys::create_directory(dir / name);
        const fsys::path mark = seen_in.value_or(dir) / name;
        ASSERT_TRUE(rt_test::eventually([&] {
            std::lock_guard lock(record_->mutex);
            for (const auto& p : record_->seen)
                if (p == mark) return true;
            return false;
        })) << mark;
        ASSERT_TRUE(rt_test::eventually([&] { return clock.sleepers() == 1; }));
    }
    // Lets the quiet period run out and waits for the burst to end.
    std::optional<bool> quiet() {
        const std::size_t before = bursts().size();
        clock.advance(kCacheWatchQuietPeriod);
        if (!rt_test::eventually([&] { return bursts().size() > before; })) return std::nullopt;
        return bursts().back();
    }
    std::vector<bool> bursts() {
        std::lock_guard lock(record_->mutex);
        return record_->bursts;
    }
    // How often the watcher has weighed an event naming `path`.
    std::size_t seen_count(const fsys::path& path) {
        std::lock_guard lock(record_->mutex);
        return static_cast<std::size_t>(std::count(record_->seen.begin(), record_->seen.end(), path));
    }
    std::vector<std::string> reasons() {
        std::lock_guard lock(record_->mutex);
        return record_->reasons;
    }

    rt::ManualClock clock;

private:
    test::ScopedEnv env_;
    test::TempDir state_;
    fsys::path cache_root_;
    std::shared_ptr<const ModuleContext> context_;
    std::shared_ptr<WatchRecord> record_ = std::make_shared<WatchRecord>();
    std::optional<rt::JoinHandle<void>> task_;
    int sentinels_ = 0;
};

}  // namespace corvane::cache::test_support
