/*
 * Builds an engine's environment by layering filtered worker variables, filtered workload
 * variables and the GPU list into one vector. All three layers go through the same
 * replace-or-append helper, so their order decides which value wins and each name appears once.
 */
#include "modules/engines/engine_process_env.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

extern char** environ;

namespace corvane::engines {

namespace {

constexpr std::array<std::string_view, 3> kKeptNames = {"PATH", "HOME", "LD_LIBRARY_PATH"};
constexpr std::array<std::string_view, 5> kPassedPrefixes = {"CUDA_", "NVIDIA_", "NCCL_", "HF_", "TRANSFORMERS_"};
constexpr std::string_view kRefusedPrefix = "CRVN_";

bool passes(std::string_view name) {
    if (std::ranges::find(kKeptNames, name) != kKeptNames.end()) return true;
    return std::ranges::any_of(kPassedPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// An existing name keeps its position and only its value changes; the search is linear.
void set(std::vector<EnvPair>& env, std::string_view name, std::string_view value) {
    auto it = std::ranges::find_if(env, [&](const EnvPair& pair) { return pair.first == name; });
    if (it != env.end()) {
        it->second = value;
        return;
    }
    env.emplace_back(std::string(name), std::string(value));
}

}  // namespace

std::vector<EnvPair> worker_environment() {
    std::vector<EnvPair> out;
    // The pointer itself can be null, for instance after clearenv, so it is tested along with the
    // terminating null entry.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // The first "=" splits, so "A=b=c" gives the name "A" and the value "b=c".
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || !text::is_valid_utf8(text)) continue;
        out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
}

std::vector<EnvPair> engine_process_env(std::span<const EnvPair> worker, std::span<const EnvPair> workload,
                                        std::string_view gpu_list) {
    std::vector<EnvPair> env;
    for (const auto& [name, value] : worker)
        if (passes(name)) set(env, name, value);
    // Workload pairs may override kept worker variables such as PATH. A CUDA_VISIBLE_DEVICES from
    // either source is accepted for the moment, then overwritten by the final set.
    for (const auto& [name, value] : workload)
        if (!name.starts_with(kRefusedPrefix)) set(env, name, value);
    set(env, kCudaVisibleDevices, gpu_list);
    return env;
}

std::vector<EnvPair> engine_process_env(std::span<const EnvPair> workload, std::string_view gpu_list) {
    const std::vector<EnvPair> worker = worker_environment();
    return engine_process_env(worker, workload, gpu_list);
}

}  // namespace corvane::engines
