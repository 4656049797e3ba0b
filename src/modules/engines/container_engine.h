// What the worker knows of the containerd that backs Docker: where its socket
// may be, how Docker says it keeps images there, and the namespace Docker's
// images live in. The probe and the client that use them are gateway/'s.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "modules/docker_api/types.h"

namespace corvane::engines {

inline constexpr std::string_view kNoContainerdImageStore = "Docker is not using the containerd image store";
inline constexpr std::string_view kContainerdSocketNotFound = "containerd socket not found";
inline constexpr std::string_view kContainerdNamespace = "moby";
inline constexpr std::string_view kContainerdNamespaceKey = "containerd-namespace";
inline constexpr std::string_view kImagesListMethod = "/containerd.services.images.v1.Images/List";
// A wedged containerd must not hold a caller: connecting, the HTTP/2 greeting
// and each call up to its answer stay within this budget.
inline constexpr std::chrono::milliseconds kContainerdProbeBudget{std::chrono::seconds(5)};

// CRVN_CONTAINERD_SOCKET when set and not blank (untrimmed), then
// "/run/containerd/containerd.sock", then "/run/docker/containerd/containerd.sock".
std::vector<std::filesystem::path> containerd_socket_candidates();
// Whether a text holds "io.containerd.snapshotter." anywhere.
bool is_containerd_snapshotter(std::string_view text);
// Whether any text of any row of Docker's storage-driver status names a
// containerd snapshotter: Docker then keeps its images in containerd.
bool docker_uses_containerd_store(const docker_api::SystemInfo& info);
// "moby", sent as "containerd-namespace" metadata with every containerd call.
std::string_view containerd_namespace_metadata_value();

}  // namespace corvane::engines
