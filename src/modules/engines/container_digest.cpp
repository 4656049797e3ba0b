/*
 * Reduces a list of container pairs to one fingerprint that does not depend on arrival order.
 * Recording replaces list and digest under one lock acquisition, so a snapshot, copied under the
 * same lock, gets two values that belong together.
 */
#include "modules/engines/container_digest.h"

#include <algorithm>

#include "base/digest.h"

namespace corvane::engines {

namespace {

// Created empty on first use.
rt::Guarded<ContainerDigest>& container_digest_init_once() {
    static rt::Guarded<ContainerDigest> digest;
    return digest;
}

}  // namespace

void container_digest_record(std::vector<ContainerPair> pairs) {
    std::ranges::sort(pairs);
    std::string text;
    for (const auto& [id, name] : pairs) {
        // Pairs ("b","y") and ("a","x") give "a/x", a newline and "b/y", without a trailing
        // newline.
        if (!text.empty()) text += '\n';
        text += id;
        text += '/';
        text += name;
    }
    std::string digest = fnv1a64_hex(text);
    if (auto guard = container_digest_init_once().lock()) {
        (*guard)->containers = std::move(pairs);
        (*guard)->digest = std::move(digest);
    }
}

ContainerDigest container_digest_snapshot() {
    if (auto guard = container_digest_init_once().lock()) return **guard;
    return {};
}

}  // namespace corvane::engines
