/*
 * Matches an engine and its image against a fixed table, and owns the process-wide sample map.
 * engine_metrics_known_profile takes the tag from image_tag and needs an exact row in kKnown, so
 * an unlisted release yields no profile rather than a near one. The lookup uses no shared state.
 */
#include "engine_metrics.h"

#include <array>

namespace corvane::engine_metrics {

namespace {

struct KnownProfile {
    std::string_view engine;
    std::string_view tag;
    Profile profile;
};

constexpr std::array<KnownProfile, 4> kKnown{{
    {"vllm", "v0.26.0", Profile::VllmV0_26_0},
    {"vllm", "v0.8.5", Profile::VllmV0_8_5},
    {"sglang", "v0.5.17-cu129", Profile::SglangV0_5_17},
    {"sglang", "v0.4.5-cu124", Profile::SglangV0_4_5},
}};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> image_tag(std::string_view image_ref) {
    // The digest is cut first because it has a ":" of its own. "registry:5000/vllm" then has its
    // last colon at 8, before the slash at 13, so no tag.
    image_ref = image_ref.substr(0, image_ref.find('@'));
    const auto colon = image_ref.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto slash = image_ref.rfind('/');
    // A ":" before the last "/" belongs to a registry port, not a tag.
    if (slash != std::string_view::npos && colon < slash) return std::nullopt;
    // The view points into the caller's text and must not outlive it.
    return image_ref.substr(colon + 1);
}

std::optional<Profile> engine_metrics_known_profile(std::string_view engine, std::string_view image_ref) {
    const auto tag = image_tag(image_ref);
    if (!tag) return std::nullopt;
    for (const auto& known : kKnown)
        if (equals_ignoring_ascii_case(engine, known.engine) && *tag == known.tag) return known.profile;
    return std::nullopt;
}

GuardedEngineMetricsStateMap& engine_metrics_cache_init_once() {
    // Initialization of a function-local static is thread-safe, so concurrent first callers get
    // the same map.
    static GuardedEngineMetricsStateMap state;
    return state;
}

std::expected<GuardedEngineMetricsStateMap::Guard, rt::Poisoned> engine_metrics_cache_lock() {
    return engine_metrics_cache_init_once().lock();
}

}  // namespace corvane::engine_metrics
