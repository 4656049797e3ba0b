// A containerd call's request: the message and a client context carrying the
// namespace metadata every containerd call needs. Only units that speak gRPC
// include this header.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <grpcpp/client_context.h>

#include "modules/engines/container_engine.h"

namespace corvane::engines {

template <class Message>
struct ContainerdRequest {
    Message message;
    std::unique_ptr<grpc::ClientContext> context;
};

template <class Message>
ContainerdRequest<Message> containerd_request(Message message) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->AddMetadata(std::string(kContainerdNamespaceKey), std::string(containerd_namespace_metadata_value()));
    return {std::move(message), std::move(context)};
}

}  // namespace corvane::engines
