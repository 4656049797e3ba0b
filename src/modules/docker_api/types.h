// The Docker Engine API records the worker reads, with one decoder each. Only
// the members the worker relies on are kept; every other member is skipped.
// Decoders check types, so a daemon answering garbage gives an error value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"

namespace corvane::docker_api {

// One entry of a container summary's "Ports".
struct ContainerPort {
    std::optional<std::string> ip;             // "IP": the host address of a published port
    std::uint16_t private_port = 0;            // "PrivatePort"
    std::optional<std::uint16_t> public_port;  // "PublicPort": present only when published
    std::string type;                          // "Type": "tcp", "udp", "sctp"
};

// One entry of GET /containers/json.
struct ContainerSummary {
    std::string id;                             // "Id"
    std::vector<std::string> names;             // "Names", each beginning with "/"
    std::string image;                          // "Image"
    std::string image_id;                       // "ImageID"
    std::string state;                          // "State"
    std::map<std::string, std::string> labels;  // "Labels"
    std::vector<ContainerPort> ports;           // "Ports"
};

// One attached network of GET /containers/{id}/json, in document order.
struct ContainerNetwork {
    std::string name;
    std::string ip_address;  // "IPAddress"; empty when the daemon has none
};

// "State" of GET /containers/{id}/json.
struct ContainerState {
    bool running = false;                      // "Running"
    std::int64_t exit_code = 0;                // "ExitCode"; 0 when not reported
    bool oom_killed = false;                   // "OOMKilled"
    std::string status;                        // "Status": "created", "running", "exited", ...
    std::optional<std::string> health_status;  // "Health.Status"; none without a health check
};

// "Config" of GET /containers/{id}/json. Docker writes null for an image
// without an entrypoint or command; null and absence read as empty.
struct ContainerConfig {
    std::vector<std::string> entrypoint;  // "Entrypoint"
    std::vector<std::string> cmd;         // "Cmd"
    bool tty = false;                     // "Tty": the logs are then one raw stream
};

// One entry of "HostConfig.DeviceRequests".
struct DeviceRequest {
    std::vector<std::string> device_ids;  // "DeviceIDs"
};

// GET /containers/{id}/json, reduced to what the worker reads. A container
// record without "State" or "Config" (or with null) has none, which callers
// tell apart from a default one.
struct ContainerInspect {
    std::string id;                              // "Id"
    std::string name;                            // "Name"
    std::vector<ContainerNetwork> networks;      // "NetworkSettings.Networks"
    std::string ip_address;                      // "NetworkSettings.IPAddress"
    std::optional<ContainerState> state;         // "State"
    std::optional<ContainerConfig> config;       // "Config"
    std::vector<DeviceRequest> device_requests;  // "HostConfig.DeviceRequests"
};

// The answer of POST /containers/create.
struct ContainerCreated {
    std::string id;                     // "Id"
    std::vector<std::string> warnings;  // "Warnings"
};

// One entry of GET /images/json. Docker writes null for empty tag and digest
// lists; both read as empty.
struct ImageSummary {
    std::string id;                         // "Id"
    std::vector<std::string> repo_tags;     // "RepoTags"
    std::vector<std::string> repo_digests;  // "RepoDigests"
    std::int64_t size = 0;                  // "Size"
    std::int64_t created = 0;               // "Created", Unix seconds
};

// DELETE /images/{name}: what Docker untagged and what it deleted, each in
// its order. Removing one tag of an image that has others only untags it.
struct ImageDeleteResult {
    std::vector<std::string> untagged;  // "Untagged"
    std::vector<std::string> deleted;   // "Deleted"
};

// GET /info, reduced to the storage driver's status pairs; none when the
// daemon leaves "DriverStatus" out or null.
struct SystemInfo {
    std::optional<std::vector<std::vector<std::string>>> driver_status;
};

// GET /version, reduced to the daemon's maximum API version.
struct VersionInfo {
    std::string api_version;  // "ApiVersion"
};

std::expected<std::vector<ContainerSummary>, json::Error> decode_container_list(std::string_view body);
std::expected<ContainerInspect, json::Error> decode_container_inspect(std::string_view body);
std::expected<ContainerCreated, json::Error> decode_container_created(std::string_view body);
std::expected<std::vector<ImageSummary>, json::Error> decode_image_list(std::string_view body);
std::expected<ImageDeleteResult, json::Error> decode_image_delete(std::string_view body);
std::expected<SystemInfo, json::Error> decode_system_info(std::string_view body);
std::expected<VersionInfo, json::Error> decode_version(std::string_view body);

// The "message" of a Docker error body, or none when the body is not one.
std::optional<std::string> decode_error_message(std::string_view body);

}  // namespace corvane::docker_api
