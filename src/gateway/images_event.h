// The rules of "worker:images_event": which images of the node's Docker image
// list are reported, and the payload that carries them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/ws_message.h"
#include "modules/docker_api/types.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::gateway {

inline constexpr std::string_view kImagesEventType = "worker:images_event";
// Bounds the message however many tags a node carries.
inline constexpr std::size_t kImagesEventMaxImages = 256;
// Docker's placeholder for an untagged image; it names nothing.
inline constexpr std::string_view kUntaggedImageTag = "<none>:<none>";

// One entry of Docker's GET /images/json, as the Docker client decodes it,
// so the session hands the client's list over unchanged.
using ImageSummary = docker_api::ImageSummary;

// The text after the first "@" of the first repository digest that begins
// with the tag's repository (the tag up to its last ":") and "@".
std::optional<std::string> manifest_digest_for_tag(std::string_view tag, std::span<const std::string> repo_digests);

// {"nodeId", "images": [{"ref","imageId","sizeBytes","manifestDigest"?}...],
// "truncated"?}: one record per named tag in Docker's order, at most 256;
// `truncated` true only when a further named tag was left out.
boost::json::value images_event_payload(std::string_view node_id, std::span<const ImageSummary> images);

// The payload in a "worker:images_event" envelope stamped now.
WsMessage images_event_message(std::string_view node_id, std::span<const ImageSummary> images);

// Lists the node's images through a Docker client of its own and queues the
// event on the context's outbound queue without waiting (a full queue drops it
// with the queue's warning). Best effort: when Docker cannot be asked nothing
// is sent, and the caller learns nothing either way.
boost::asio::awaitable<void> send_images_event(const ModuleContext& context);

}  // namespace corvane::gateway
