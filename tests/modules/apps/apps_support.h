// What the apps module's tests share: a session context over temp paths, a
// manifest naming a data root, and a small model of Docker networks served
// through the fake Docker's handler.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fixtures/fake_docker.h"
#include "framework/module.h"
#include "framework/outbound.h"

namespace corvane::apps::test_support {

// Provides the state the apps tests run on, with no Docker daemon needed for any of it. Session
// fills a module context with paths under a given directory and keeps the receiving end of its
// outbound queue. FakeNetworks installs itself as the fake Docker's handler and answers network
// requests from a map, which tests seed with add and query with has; one mutex guards that map and
// the recorded create bodies.
struct Session {
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    // Optional because the queue is made in the constructor body, after the members are
    // initialized. Keeping it here ties the receiving end's lifetime to the session.
    std::optional<OutboundReceiver> receiver;

    explicit Session(const std::filesystem::path& dir, std::optional<std::string> data_root) {
        auto [tx, rx] = make_outbound_queue();
        context->outbound = std::move(tx);
        receiver.emplace(std::move(rx));
        context->worker_id = "node-1";
        context->manifest_path = dir / "manifest.json";
        context->runtime_dir = dir / "run";
        // Without a data root no manifest is written, though manifest_path is still set, so the
        // context then names a file this constructor did not create.
        if (data_root) {
            boost::json::object manifest{{"image", "corvane/worker:1"}, {"dataRoot", *data_root}};
            // The temporary stream closes at the end of this statement, so the manifest is
            // complete on disk before the constructor returns.
            std::ofstream(context->manifest_path) << boost::json::serialize(manifest);
        }
    }
};

// A socket file that nothing serves: connecting is refused at once.
inline void make_dead_socket(const std::filesystem::path& path) {
    // bind creates the file, no listen follows, and closing the descriptor leaves the file in
    // place; a client therefore finds the path but gets a refusal.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
}

// Docker networks by name: inspect, create, delete (refused while in use).
class FakeNetworks {
public:
    struct Network {
        // When empty, the inspect reply carries no Gateway key at all.
        std::string gateway;
        bool in_use = false;
    };

    explicit FakeNetworks(test::FakeDocker& docker) {
        // The handler captures this, so the object must outlive any request the fake Docker still
        // serves.
        docker.set_handler([this](const test::FakeDockerRequest& r) { return answer(r); });
    }

    void add(std::string name) { add(std::move(name), Network{}); }
    // Adding a name that exists replaces its entry, unlike a create request, which is refused with
    // 409.
    void add(std::string name, Network network) {
        std::lock_guard lock(mutex_);
        networks_[std::move(name)] = std::move(network);
    }
    bool has(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return networks_.contains(name);
    }
    std::vector<std::string> create_bodies() const {
        std::lock_guard lock(mutex_);
        return creates_;
    }

private:
    static test::FakeDockerReply message(unsigned status, std::string text) {
        return {status, "application/json", boost::json::serialize(boost::json::object{{"message", std::move(text)}})};
    }

    std::optional<test::FakeDockerReply> answer(const test::FakeDockerRequest& request) {
        constexpr std::string_view kPrefix = "/networks/";
        // Paths outside /networks/ yield no reply from this model, leaving them to the fake
        // Docker.
        if (!request.path.starts_with(kPrefix)) return std::nullopt;
        std::lock_guard lock(mutex_);
        const std::string name = request.path.substr(kPrefix.size());
        // Tested before the lookup, because "/networks/create" leaves "create" as the name and
        // would otherwise end in a 404 for a network so called.
        if (request.method == "POST" && name == "create") {
            // Recorded before the conflict check, so create_bodies also lists attempts that were
            // refused.
            creates_.push_back(request.body);
            const auto body = boost::json::parse(request.body).as_object();
            const std::string created(body.at("Name").as_string());
            if (networks_.contains(created)) return message(409, "network with name " + created + " already exists");
            networks_[created] = {};
            return test::FakeDockerReply{201, "application/json", R"({"Id":"net-1","Warning":""})"};
        }
        auto it = networks_.find(name);
        // Applies to every method that gets this far, so deleting a network twice gives 204 and
        // then 404.
        if (it == networks_.end()) return message(404, "network " + name + " not found");
        if (request.method == "GET") {
            boost::json::object config;
            if (!it->second.gateway.empty()) config["Gateway"] = it->second.gateway;
            // The first IPAM entry is deliberately left empty and the gateway sits in the second,
            // so code that reads only the first entry finds no gateway.
            boost::json::object body{
                {"Name", name},
                {"Driver", "bridge"},
                {"IPAM", boost::json::object{{"Driver", "default"},
                                             {"Config", boost::json::array{boost::json::object{}, config}}}}};
            return test::FakeDockerReply{200, "application/json", boost::json::serialize(body)};
        }
        if (request.method == "DELETE") {
            // A refused delete leaves the entry in the map, so has still returns true afterwards.
            if (it->second.in_use)
                return message(403, "error while removing network: network " + name + " has active endpoints");
            networks_.erase(it);
            return test::FakeDockerReply{204, "", ""};
        }
        return message(405, "method not allowed");
    }

    // Mutable so that the const queries can lock it too.
    mutable std::mutex mutex_;
    std::map<std::string, Network> networks_;
    std::vector<std::string> creates_;
};

}  // namespace corvane::apps::test_support
