/*
 * Answers registry requests from containerd. The handler lets a request through the switch, method
 * and credential checks, then routed_answer yields either a complete response or a BlobAnswer that
 * is still to be streamed. The first is sent in one call, the second goes through send_blob chunk
 * by chunk. Helpers report failure as an empty optional, which the handler turns into one and the
 * same error. The only state kept here between requests is the on/off flag; pacing state lives in
 * the gateway context.
 */
#include "gateway/registry_v2.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>

#include "gateway/containerd_client.h"
#include "gateway/gateway_error.h"
#include "gateway/peer_files.h"
#include "gateway/transfer_grant.h"
#include "modules/manifest.h"
#include "rt/blocking.h"

namespace corvane::gateway {

namespace {
// Atomic because the switch may be flipped while requests on other threads read it.
std::atomic<bool> g_enabled{false};
}

bool lan_registry_enabled() { return g_enabled.load(std::memory_order_acquire); }
void lan_registry_set_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_release); }

namespace {

namespace asio = boost::asio;

// A grant of another kind is refused even when it is otherwise valid for this peer.
constexpr std::string_view kRegistryGrantKind = "registry";
// A stream of empty chunks never ends by its bytes; this many in a row end
// a blob's body (a manifest's reading is bounded by its cap in chunks).
constexpr std::size_t kEmptyChunksInARow = 1024;

// A blob to stream: the channel and the stream on it live as long as the
// answer does.
struct BlobAnswer {
    std::uint64_t size = 0;
    std::string digest;
    // Members are destroyed in reverse order, so the stream ends before the channel it runs on.
    // Keep the channel declared first.
    ContainerdChannel channel;
    ContentStream stream;
};

using Answer = std::variant<http::ServerResponse, BlobAnswer>;

// Without a "?" find gives npos and the whole target is kept. The result is a view into the
// target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The result of the send is dropped: if the error answer cannot be written, there is nothing else
// to tell the peer.
asio::awaitable<void> answer_error(http::ResponseWriter& writer, GatewayError error) {
    auto sending = writer.send(gateway_error_response(error));
    (void)co_await std::move(sending);
}

// Steps 3 to 6: the Basic credentials, then the grant they carry.
bool credentials_accepted(const http::ServerRequest& request, const std::optional<std::string>& peer_node_id,
                          const GatewayContext& context) {
    const std::string* authorization = request.header("authorization");
    if (!authorization) return false;
    const auto password = registry_basic_password(*authorization);
    if (!password) return false;
    // Both values are fetched for each request. While either is unset no grant can be checked, so
    // the request is refused.
    const auto key = context.data_token.get();
    const auto source = context.source_node_id.get();
    if (!key || !source) return false;
    const auto grant = transfer_grant_check(*password, *key, *source, now_unix_ms());
    if (!grant || grant->kind != kRegistryGrantKind) return false;
    // A grant counts only on the connection of the node it was issued for, so a connection without
    // a peer identity is refused even with a valid grant.
    return peer_node_id && grant->dest_node_id == *peer_node_id;
}

// The manifest's bytes, read whole; none past the cap or on any failure.
asio::awaitable<std::optional<std::string>> read_manifest_bytes(std::string digest) {
    auto connecting = connect_containerd();
    auto channel = co_await std::move(connecting);
    if (!channel) co_return std::nullopt;
    auto reading = channel->content_read(std::move(digest));
    auto stream = co_await std::move(reading);
    if (!stream) co_return std::nullopt;
    std::string bytes;
    // Each chunk that adds a byte moves toward the cap; more chunks than
    // the cap has bytes can only be empty ones.
    for (std::size_t chunks = 0; chunks <= kManifestCap; ++chunks) {
        auto next = stream->next();
        auto chunk = co_await std::move(next);
        // A read has three outcomes: a failure, the end of the stream (an empty inner optional),
        // or a chunk, which may itself be empty. Only the end returns the bytes, so a manifest cut
        // off midway is never served.
        if (!chunk) co_return std::nullopt;
        if (!*chunk) co_return bytes;
        // Comparing with the room left cannot wrap around, since the bytes held never exceed the
        // cap. With 4194300 bytes held, a chunk of 4 still fits and one of 5 ends the reading.
        if ((*chunk)->size() > kManifestCap - bytes.size()) co_return std::nullopt;
        bytes += **chunk;
    }
    co_return std::nullopt;
}

// The digest a tag names: the target of the image "<image>:<tag>".
asio::awaitable<std::optional<std::string>> resolve_tag(std::string image_name) {
    auto connecting = connect_containerd();
    auto channel = co_await std::move(connecting);
    if (!channel) co_return std::nullopt;
    auto getting = channel->images_get(std::move(image_name));
    auto target = co_await std::move(getting);
    // An image that resolves to something other than a digest, or to an empty one, counts as not
    // found.
    if (!target || target->kind != ImageTarget::Kind::Digest || target->digest.empty()) co_return std::nullopt;
    co_return std::move(target->digest);
}

// The reference is a view that is used after this coroutine has started, so the text behind it
// must live until the answer is ready. It points into the request's target, which the handler
// holds throughout.
asio::awaitable<std::optional<http::ServerResponse>> manifest_answer(std::string image, std::string_view reference) {
    std::string digest;
    if (reference.starts_with("sha256:")) {
        // A reference with this prefix is never tried as a tag: "sha256:abc" fails here without a
        // lookup.
        if (!is_sha256_digest(reference)) co_return std::nullopt;
        digest = std::string(reference);
    } else {
        auto resolving = resolve_tag(image + ":" + std::string(reference));
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return std::nullopt;
        digest = std::move(*resolved);
    }
    // The digest is passed as a copy because the response header still needs it.
    auto reading = read_manifest_bytes(digest);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::nullopt;
    std::string type = manifest_media_type(*bytes);
    // The type comes out of the manifest and a tag's digest out of containerd, so neither has been
    // checked as header text yet.
    if (!is_sendable_header_value(type) || !is_sendable_header_value(digest)) co_return std::nullopt;
    // Initializers run in the order written, so the length is taken before the bytes are moved
    // into the body.
    http::ServerResponse response{.status = 200,
                                  .headers = {{"content-type", std::move(type)},
                                              {"content-length", std::to_string(bytes->size())},
                                              {"docker-content-digest", std::move(digest)}},
                                  .body = std::move(*bytes)};
    co_return response;
}

asio::awaitable<std::optional<BlobAnswer>> blob_answer(std::string digest) {
    if (!is_sha256_digest(digest)) co_return std::nullopt;
    auto connecting = connect_containerd();
    auto channel = co_await std::move(connecting);
    if (!channel) co_return std::nullopt;
    auto asking = channel->content_info(digest);
    auto info = co_await std::move(asking);
    // The outer test catches a failed call, the inner one an answer without a size.
    if (!info || !*info) co_return std::nullopt;
    // A negative size becomes 0, since the cast to unsigned would otherwise turn it into a huge
    // length.
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(**info, 0));
    auto reading = channel->content_read(digest);
    auto stream = co_await std::move(reading);
    if (!stream) co_return std::nullopt;
    // The channel moves along with the stream, because the local one ends with this coroutine
    // while the blob is still to be sent.
    BlobAnswer blob{
        .size = size, .digest = std::move(digest), .channel = std::move(*channel), .stream = std::move(*stream)};
    co_return blob;
}

// Steps 7 on: the route and what it reads; none answers NoEngineRoute.
asio::awaitable<std::optional<Answer>> routed_answer(std::string_view path) {
    const auto route = registry_route(path);
    if (!route) co_return std::nullopt;
    if (route->kind == RegistryRoute::Kind::Base) {
        http::ServerResponse base{.status = 200, .headers = {{"docker-distribution-api-version", "registry/2.0"}}};
        co_return Answer(std::move(base));
    }
    // The name has to decode for blobs as well, although only manifests go on to use the image.
    auto image = decode_lan_repository_name(route->name);
    if (!image) co_return std::nullopt;
    if (route->kind == RegistryRoute::Kind::Manifest) {
        auto answering = manifest_answer(std::move(*image), route->reference);
        auto manifest = co_await std::move(answering);
        if (!manifest) co_return std::nullopt;
        co_return Answer(std::move(*manifest));
    }
    auto answering = blob_answer(std::string(route->reference));
    auto blob = co_await std::move(answering);
    if (!blob) co_return std::nullopt;
    co_return Answer(std::move(*blob));
}

// The peer-serve rate limit of the node manifest; 0 (none) when it cannot
// be read.
asio::awaitable<std::uint32_t> aggregate_mibps(std::filesystem::path manifest_path) {
    // The file is read and parsed on a blocking thread so that the coroutine's executor is not
    // held up. The path is captured by value, so the closure depends on nothing in this frame.
    auto read = [manifest_path] {
        auto manifest = manifest::manifest_from_json(manifest_path);
        return manifest ? manifest->peer_serve.aggregate_mibps : std::uint32_t{0};
    };
    auto reading = rt::spawn_blocking(std::move(read));
    auto value = co_await std::move(reading);
    co_return value ? *value : 0;
}

asio::awaitable<void> send_blob(http::ResponseWriter& writer, BlobAnswer blob, bool head_only,
                                GatewayContext& context) {
    // The head copies the size and digest out of the blob, so it stays valid once the blob is
    // dropped below.
    http::ServerHead head{.status = 200,
                          .headers = {{"content-length", std::to_string(blob.size)},
                                      {"content-type", std::string(kBlobType)},
                                      {"docker-content-digest", blob.digest}},
                          .content_length = blob.size};
    if (head_only) {
        // Nothing of the content goes out: the stream and its connection
        // end before the answer does.
        {
            const BlobAnswer dropped = std::move(blob);
        }
        auto heading = writer.send_head(std::move(head));
        if (auto headed = co_await std::move(heading); !headed) co_return;
        auto finishing = writer.finish();
        (void)co_await std::move(finishing);
        co_return;
    }
    auto reading = aggregate_mibps(context.manifest_path);
    // The limit is read once per blob, before the head goes out; a later change of the manifest
    // applies from the next blob on.
    const std::uint32_t limit = co_await std::move(reading);
    auto heading = writer.send_head(std::move(head));
    if (auto headed = co_await std::move(heading); !headed) co_return;
    std::size_t empty_in_a_row = 0;
    for (;;) {
        auto next = blob.stream.next();
        auto chunk = co_await std::move(next);
        // An error status after the head can only cut the body: returning
        // without finish() ends the answer short of its length.
        if (!chunk) co_return;
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        if (bytes.empty()) {
            // The 1024th empty chunk in a row gives up without finish(), like an error. A chunk
            // with data resets the count, so scattered empty ones do no harm.
            if (++empty_in_a_row >= kEmptyChunksInARow) co_return;
            continue;
        }
        empty_in_a_row = 0;
        // The pace is awaited before the write, so the next chunk is not requested from containerd
        // until this one has been paced and sent.
        auto pacing = peer_file_pace(bytes.size(), context.registry_pacer, limit);
        co_await std::move(pacing);
        auto sending = writer.send_body(bytes);
        if (auto sent = co_await std::move(sending); !sent) co_return;
    }
    auto finishing = writer.finish();
    (void)co_await std::move(finishing);
}

}  // namespace

asio::awaitable<void> handle_registry_request(http::ServerRequest& request, http::ResponseWriter& writer,
                                              const std::optional<std::string>& peer_node_id,
                                              GatewayContext& context) {
    std::optional<GatewayError> refusal;
    // The order decides which error a peer sees: while the registry is off, a wrong method or
    // missing credentials get the same answer as an unknown route.
    if (!lan_registry_enabled()) {
        refusal = GatewayError::no_engine_route();
    } else if (request.method != "GET" && request.method != "HEAD") {
        refusal = GatewayError::method_not_allowed();
    } else if (!credentials_accepted(request, peer_node_id, context)) {
        refusal = GatewayError::registry_auth_required();
    }
    if (refusal) {
        auto answering = answer_error(writer, *refusal);
        co_await std::move(answering);
        co_return;
    }

    const bool head_only = request.method == "HEAD";
    auto routing = routed_answer(path_of(request.target));
    auto answer = co_await std::move(routing);
    if (!answer) {
        auto answering = answer_error(writer, GatewayError::no_engine_route());
        co_await std::move(answering);
        co_return;
    }
    if (auto* response = std::get_if<http::ServerResponse>(&*answer)) {
        auto sending = writer.send(std::move(*response));
        (void)co_await std::move(sending);
        co_return;
    }
    // The blob is moved into the coroutine's own parameter, so its stream and channel end when the
    // sending does.
    auto sending = send_blob(writer, std::move(std::get<BlobAnswer>(*answer)), head_only, context);
    co_await std::move(sending);
}

}  // namespace corvane::gateway
