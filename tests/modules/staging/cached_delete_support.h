// Shared by the cache deletion and age-sweep tests: a node with a primary
// cache, owned and unowned hub repositories, and a running engine of the
// process runtime whose arguments name a model.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/hub_builder.h"
#include "fixtures/reserved_port.h"
#include "fixtures/seed_site.h"
#include "modules/cache/hub.h"
#include "modules/cache/inventory.h"
#include "modules/cache/paths.h"
#include "modules/engines/process_workloads.h"

namespace corvane::staging::test_support {

inline std::string_view process_kind() { return "process"; }
inline std::string_view docker_kind() { return "docker"; }

struct CacheNode {
    test::SeedSite site;
    explicit CacheNode(rt::Clock& clock = rt::system_clock()) : site(clock) {
        site.context->engine_runtime = &process_kind;
        site.configure(nullptr);
        std::filesystem::create_directories(hub());
    }
    std::filesystem::path hub() const { return site.cache / "hub"; }
    std::filesystem::path folder(std::string_view id) const { return hub() / cache::hf_repo_folder_name(id); }

    test::HubRepo owned(std::string_view id, std::string_view revision,
                        const std::vector<test::HubFile>& files = {{"config.json", "{}"}}) const {
        auto repo = site.local_model(id, revision, files);
        EXPECT_TRUE(cache::write_ownership_lock_blocking(
            repo.folder, cache::ownership_lock_contents(id, std::string(revision), "node-7", "upstream")));
        return repo;
    }
    // The inventory scan the next models event diffs against.
    void baseline() const {
        test::run(cache::inventory_scan_serialized(cache::model_cache_paths_current(site.manifest_path, false)));
    }
    // The messages queued so far.
    std::vector<WsMessage> drain() const {
        std::vector<WsMessage> out;
        while (site.outbound->size() > 0)
            if (auto m = test::run(site.outbound->recv())) out.push_back(std::move(*m));
        return out;
    }
    std::size_t models_events() const {
        std::size_t n = 0;
        for (const auto& m : drain()) n += m.type == "worker:models_event";
        return n;
    }
};


// The fake engine serving `model`, registered as a running workload of the
// process runtime; out of the table and killed with its group at the end.
class FakeEngineWorkload {
public:
    explicit FakeEngineWorkload(const std::string& model) {
        engines::ProcessSpawnSpec spec;
        spec.program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "corvane-fake-engine").string();
        spec.args = {"--port", std::to_string(port_.port()), "--model", model};
        auto spawned = test::run(engines::spawn_engine_process(spec, test::test_runtime().executor()));
        if (!spawned) {
            ADD_FAILURE() << spawned.error().text();
            return;
        }
        pid_ = spawned->child.pid();
        engines::ProcessWorkload workload;
        workload.log = spawned->log;
        workload.child = std::move(spawned->child);
        workload.spec = std::move(spec);
        workload.process_group = pid_;
        test::run(engines::process_workload_insert(kId, std::move(workload)));
    }
    ~FakeEngineWorkload() {
        if (pid_ <= 0) return;
        std::optional<engines::ProcessWorkload> taken;
        {
            auto& table = engines::process_workload_registry();
            auto guard = test::run(table.mutex.lock());
            if (auto node = table.records.extract(kId)) taken = std::move(node.mapped());
        }
        ::kill(-pid_, SIGKILL);
        if (taken && taken->child) taken->child->wait_blocking();
    }
    bool started() const { return pid_ > 0; }

private:
    static constexpr const char* kId = "process-deletion-test";
    // Held while the engine runs: it binds the port after its start.
    test::ReservedPort port_;
    pid_t pid_ = -1;
};

}  // namespace corvane::staging::test_support
