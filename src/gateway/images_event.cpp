/*
 * Reports the node's Docker images to the controller link. send_images_event asks Docker for the
 * list, images_event_message wraps the payload, and the payload builder flattens images into one
 * record per tag, looking up each tag's digest among the digests of the same image. An image with
 * three tags therefore takes three of the 256 places.
 */
#include "gateway/images_event.h"

#include <algorithm>
#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "framework/module.h"
#include "framework/outbound.h"
#include "modules/docker_api/client.h"

namespace corvane::gateway {

std::optional<std::string> manifest_digest_for_tag(std::string_view tag, std::span<const std::string> repo_digests) {
    const auto colon = tag.rfind(':');
    const std::string_view repository = colon == std::string_view::npos ? tag : tag.substr(0, colon);
    for (const auto& digest : repo_digests) {
        const std::string_view d(digest);
        // The "@" must follow the repository directly, so "app" does not match "app2@sha256:ab".
        // For the tag "localhost:5000/app:v1" the repository is "localhost:5000/app", because only
        // the last colon is cut, and "localhost:5000/app@sha256:ab" yields "sha256:ab".
        if (d.size() > repository.size() && d.starts_with(repository) && d[repository.size()] == '@')
            return std::string(d.substr(d.find('@') + 1));
    }
    return std::nullopt;
}

boost::json::value images_event_payload(std::string_view node_id, std::span<const ImageSummary> images) {
    boost::json::array records;
    bool truncated = false;
    for (const auto& image : images) {
        for (const auto& tag : image.repo_tags) {
            if (tag == kUntaggedImageTag) continue;
            // Tested only once a further named tag is at hand, so exactly 256 named tags are sent
            // without the truncated flag.
            if (records.size() == kImagesEventMaxImages) {
                truncated = true;
                break;
            }
            boost::json::object record;
            record["ref"] = tag;
            record["imageId"] = image.id;
            // A negative size becomes 0 first; cast directly, -1 would be reported as
            // 18446744073709551615.
            record["sizeBytes"] = static_cast<std::uint64_t>(std::max<std::int64_t>(image.size, 0));
            if (auto digest = manifest_digest_for_tag(tag, image.repo_digests)) record["manifestDigest"] = *digest;
            records.push_back(std::move(record));
        }
        if (truncated) break;
    }
    boost::json::object payload;
    payload["nodeId"] = node_id;
    payload["images"] = std::move(records);
    if (truncated) payload["truncated"] = true;
    return payload;
}

WsMessage images_event_message(std::string_view node_id, std::span<const ImageSummary> images) {
    return WsMessage::event(std::string(kImagesEventType), images_event_payload(node_id, images));
}

boost::asio::awaitable<void> send_images_event(const ModuleContext& context) {
    auto connecting = docker_api::docker_client_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return;
    auto listing = (*client)->list_images();
    auto images = co_await std::move(listing);
    if (!images) co_return;
    (void)try_queue_event(context.outbound, images_event_message(context.worker_id, *images));
}

}  // namespace corvane::gateway
