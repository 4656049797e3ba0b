// Shared by the process runtime tests: real busybox children, a temp runtime
// directory, a manual clock that a driver advances while a task runs, and a
// teardown that ends every group a test started.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "framework/module.h"
#include "framework/outbound.h"
#include "modules/engines/process_workloads.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::engines::test_support {

inline constexpr const char* kBusybox = "/bin/busybox";

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Waits (without a time assertion) until `done` holds, advancing the manual
// clock by `step` whenever something sleeps on it. Gives up after a minute
// of real time so a broken test fails instead of hanging.
inline bool drive(rt::ManualClock& clock, const std::function<bool()>& done,
                  rt::Clock::duration step = std::chrono::milliseconds(250)) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        if (clock.sleepers() > 0) clock.advance(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool wait_for(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Whether a pid names a live process that is not a zombie.
inline bool process_running(pid_t pid) {
    const std::string stat = read_text(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(") ");
    return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

inline pid_t read_pid(const std::filesystem::path& path) {
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

class ProcessRuntimeTest : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kBusybox)) GTEST_SKIP() << "no /bin/busybox";
        auto [sender, receiver] = make_outbound_queue(64);
        outbound = std::make_unique<OutboundReceiver>(std::move(receiver));
        auto built = std::make_shared<ModuleContext>();
        built->worker_id = "node-1";
        built->runtime_dir = dir.path() / "run";
        built->outbound = std::move(sender);
        built->executor = test::test_runtime().executor();
        built->clock = clock;
        context = built;
        supervision.clock = clock;
    }

    void TearDown() override {
        std::vector<std::string> ids;
        {
            auto& table = process_workload_registry();
            auto guard = test::run(table.mutex.lock());
            for (const auto& [id, w] : table.records) ids.push_back(id);
        }
        for (const std::string& id : ids) {
            auto stopping = rt::spawn(test::test_runtime().executor(), process_workload_stop(id, false, supervision));
            drive(*clock, [&] { return stopping.is_finished(); });
        }
        for (const pid_t group : groups) ::kill(-group, SIGKILL);
        for (const auto& file : pid_files)
            if (const pid_t pid = read_pid(file); pid > 0) ::kill(pid, SIGKILL);
    }

    // A shell script in the temp directory.
    std::string script(const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        write_text(path, body);
        return path.string();
    }
    std::filesystem::path pid_file(const std::string& name) {
        pid_files.push_back(dir.path() / name);
        return pid_files.back();
    }

    // The messages queued so far.
    std::vector<WsMessage> drain() {
        std::vector<WsMessage> out;
        while (outbound->size() > 0) {
            auto next = test::run(outbound->recv());
            if (!next) break;
            out.push_back(std::move(*next));
        }
        return out;
    }

    template <class T>
    T run_driven(boost::asio::awaitable<T> body) {
        auto task = rt::spawn(test::test_runtime().executor(), std::move(body));
        EXPECT_TRUE(drive(*clock, [&] { return task.is_finished(); }));
        auto joined = test::run(task.join());
        if (!joined) throw std::runtime_error(joined.error().message);
        if constexpr (!std::is_void_v<T>) return std::move(*joined);
    }

    test::TempDir dir;
    // Kept for the whole binary: detached watchers of a test may still sleep
    // on it after the test.
    static rt::ManualClock* kept_clock() {
        static auto* kept = new std::vector<rt::ManualClock*>;
        kept->push_back(new rt::ManualClock);
        return kept->back();
    }
    rt::ManualClock* clock = kept_clock();
    std::shared_ptr<const ModuleContext> context;
    std::unique_ptr<OutboundReceiver> outbound;
    ProcessSupervision supervision;
    std::vector<pid_t> groups;
    std::vector<std::filesystem::path> pid_files;
};

}  // namespace corvane::engines::test_support
