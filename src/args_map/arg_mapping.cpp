/*
 * Turns a recipe's JSON parameters and an engine's argument map into the argument list and
 * environment for launching that engine, and finds the GGUF file to load. The parse functions read
 * the map and health check from text, render_mapped_arguments walks the map to build flags and
 * environment pairs, and build_engine_env joins such pairs to the base environment. Nothing is
 * shared between calls; each function works on its parameters alone. Memory fractions are rescaled
 * in place on an assembled vector, so arguments appended after scale_memory_fraction_args keep
 * their full fraction.
 */
#include "args_map/arg_mapping.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/cache/hub.h"
#include "modules/cache/quant_groups.h"
#include "modules/weights/gguf_walk.h"

namespace corvane::args_map {

namespace bj = boost::json;
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kMemoryFractionFlags[] = {"--gpu-memory-utilization", "--mem-fraction-static"};
// The full entry is what gets added; the prefix below finds entries for the same variable whatever
// their value, so they can be removed first.
constexpr std::string_view kCudaDeviceOrderEntry = "CUDA_DEVICE_ORDER=PCI_BUS_ID";
constexpr std::string_view kCudaDeviceOrderPrefix = "CUDA_DEVICE_ORDER=";

bool is_memory_fraction_flag(std::string_view text) {
    for (std::string_view flag : kMemoryFractionFlags)
        if (text == flag) return true;
    return false;
}

// The value a mapping emits, or none.
std::optional<bj::value> mapped_value(const std::string& name, const ArgMapping& mapping,
                                      const bj::object& recipe_params, std::string_view hf_repo,
                                      const std::optional<std::string>& model_file, std::uint16_t host_port,
                                      std::size_t gpu_count) {
    // An absent parameter and an explicit JSON null count the same: neither yields a value, so
    // Default falls through to the fixed value.
    auto param = [&]() -> std::optional<bj::value> {
        const auto it = recipe_params.find(name);
        if (it == recipe_params.end() || it->value().is_null()) return std::nullopt;
        return it->value();
    };
    auto fixed = [&]() -> std::optional<bj::value> {
        if (!mapping.value || mapping.value->is_null()) return std::nullopt;
        return *mapping.value;
    };
    switch (mapping.source) {
        case ArgSource::ModelHfRepo: return bj::value(bj::string_view(hf_repo.data(), hf_repo.size()));
        case ArgSource::ModelLocalFile:
            if (!model_file) return std::nullopt;
            return bj::value(bj::string_view(*model_file));
        case ArgSource::RuntimePort: return bj::value(static_cast<std::uint64_t>(host_port));
        case ArgSource::GpuCount:
            // With zero or one GPU there is no value, so the flag is left out altogether rather
            // than passed as 1.
            if (gpu_count < 2) return std::nullopt;
            return bj::value(static_cast<std::uint64_t>(gpu_count));
        case ArgSource::RecipeParams: return param();
        case ArgSource::Fixed: return fixed();
        case ArgSource::Default:
            // The recipe's own value wins; the mapping's fixed value is used only when the recipe
            // gives none.
            if (auto given = param()) return given;
            return fixed();
    }
    return std::nullopt;
}

// dockerImage before any "@", without a tag, lower-cased.
std::string image_path(std::string_view docker_image) {
    std::string_view path = docker_image.substr(0, docker_image.find('@'));
    const auto colon = path.rfind(':');
    const auto slash = path.rfind('/');
    // A colon is a tag separator only after the last slash. In "host:5000/Org/App:1.2" the last
    // colon starts the tag and the result is "host:5000/org/app"; in "host:5000/app" the colon
    // belongs to the port and stays.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash))
        path = path.substr(0, colon);
    return text::to_lower_ascii(path);
}

// Both lists must match: the runtime has to be listed and at least one family has to fit the
// engine. An action with either list empty therefore applies to nothing.
bool action_applies(const CudaDeviceOrderAction& action, EngineRuntimeKind runtime, const LaunchEngine& engine) {
    bool runtime_listed = false;
    for (EngineRuntimeKind kind : action.runtimes) runtime_listed = runtime_listed || kind == runtime;
    if (!runtime_listed) return false;
    for (const std::string& family : action.engine_families)
        if (engine_family_matches(family, engine)) return true;
    return false;
}

std::string last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One quantisation: the files that share a shard base name, represented by the first of them in
// sorted order.
struct GgufGroup {
    std::string name;
    std::string first_file;
};

std::string join_group_names(const std::vector<GgufGroup>& groups) {
    std::string joined;
    for (const GgufGroup& group : groups) {
        if (!joined.empty()) joined += ", ";
        joined += group.name;
    }
    return joined;
}

}  // namespace

// All or nothing: one mapping that does not decode discards the whole map, so a launch never runs
// on part of it. An empty object gives an empty map, which differs from the nullopt for absent,
// malformed or non-object text. Entries keep the object's member order, which becomes the argument
// order.
std::optional<ArgMap> parse_args_map(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    ArgMap map;
    for (const auto& member : parsed->as_object()) {
        auto mapping = decode_arg_mapping(json::Input(member.value()));
        if (!mapping) return std::nullopt;
        map.emplace_back(std::string(member.key()), std::move(*mapping));
    }
    return map;
}

// Absent text, malformed JSON and a config that does not decode all come back as nullopt, so a
// caller cannot tell them apart from the result.
std::optional<HealthCheckConfig> parse_health_check(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed) return std::nullopt;
    auto config = decode_health_check_config(json::Input(*parsed));
    if (!config) return std::nullopt;
    return std::move(*config);
}

bool args_map_uses_local_file(const ArgMap& map) {
    for (const auto& entry : map)
        if (entry.second.source == ArgSource::ModelLocalFile) return true;
    return false;
}

// Strings are emitted without quotes or escapes. Arrays are joined with commas and recursion
// flattens nested ones, so [1,[2,3]] becomes "1,2,3". An object has no argument form and gets the
// text JavaScript gives when converting one to a string.
std::string render_arg_value(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return value.get_bool() ? "true" : "false";
        case bj::kind::int64: return fmt::format("{}", value.get_int64());
        case bj::kind::uint64: return fmt::format("{}", value.get_uint64());
        case bj::kind::double_: return json::format_f64(value.get_double());
        case bj::kind::string: return std::string(value.get_string());
        case bj::kind::array: {
            std::string joined;
            bool first = true;
            for (const bj::value& element : value.get_array()) {
                if (!first) joined += ',';
                first = false;
                joined += render_arg_value(element);
            }
            return joined;
        }
        case bj::kind::object: return "[object Object]";
    }
    return {};
}

MappedArguments render_mapped_arguments(const ArgMap& map, const bj::object& recipe_params, std::string_view hf_repo,
                                        const std::optional<std::string>& model_file, std::uint16_t host_port,
                                        std::size_t gpu_count) {
    MappedArguments out;
    for (const auto& [name, mapping] : map) {
        auto value = mapped_value(name, mapping, recipe_params, hf_repo, model_file, host_port, gpu_count);
        if (!value) continue;
        // The environment test comes before the boolean ones, so a boolean bound to a variable is
        // written as "true" or "false" instead of becoming a bare flag or vanishing.
        if (std::string_view(mapping.flag).starts_with(kEnvFlagPrefix)) {
            out.env.emplace_back(mapping.flag.substr(kEnvFlagPrefix.size()), render_arg_value(*value));
        } else if (value->is_bool() && value->get_bool()) {
            out.args.push_back(mapping.flag);
        } else if (value->is_bool()) {
            // A false value without a negative flag emits nothing, leaving the engine's own
            // default in force.
            if (mapping.negative_flag) out.args.push_back(*mapping.negative_flag);
        } else {
            // Flag and value are separate elements, so a value containing spaces still reaches the
            // engine as one argument.
            out.args.push_back(mapping.flag);
            out.args.push_back(render_arg_value(*value));
        }
    }
    return out;
}

// Matching is by the map entry's name, not its flag. A parameter whose entry has a Fixed source
// counts as mapped although its value is not read; null parameters are not reported, since they
// emit nothing anyway.
std::vector<std::string> unmapped_recipe_params(const bj::object& recipe_params, const ArgMap& map) {
    std::vector<std::string> names;
    for (const auto& member : recipe_params) {
        if (member.value().is_null()) continue;
        bool mapped = false;
        for (const auto& entry : map) mapped = mapped || entry.first == std::string_view(member.key());
        if (!mapped) names.emplace_back(member.key());
    }
    return names;
}

void append_fixed_args(std::vector<std::string>& args, const std::optional<std::string>& fixed_args) {
    if (!fixed_args) return;
    std::string_view rest = *fixed_args;
    while (true) {
        const auto newline = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, newline));
        // A '#' starts a comment only at the beginning of a trimmed line; later in a line it is
        // passed on as ordinary argument text.
        if (!line.empty() && !line.starts_with('#'))
            for (std::string& token : text::split_whitespace(line)) args.push_back(std::move(token));
        // The end is tested after the line is handled, so a last line without a newline is still
        // included.
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
}

// The share of a GPU left after the reservation: 24 physical and 6 reserved give (24 - 6) / 24 =
// 0.75. Without a positive reservation smaller than a positive physical size there is no factor,
// and callers leave fractions as they are.
std::optional<double> memory_fraction_factor(const std::optional<VramClass>& vram) {
    if (!vram) return std::nullopt;
    const double physical = vram->physical_per_gpu_gb;
    const double reserved = vram->reserved_per_gpu_gb;
    if (!std::isfinite(reserved) || !(reserved > 0)) return std::nullopt;
    if (!std::isfinite(physical) || !(physical > 0)) return std::nullopt;
    if (!(reserved < physical)) return std::nullopt;
    return (physical - reserved) / physical;
}

std::optional<std::string> scale_memory_fraction(std::string_view text, double factor) {
    std::string_view digits = text;
    // std::from_chars does not accept a leading plus, so one is removed here; a second sign, as in
    // "+-0.5", is then refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.starts_with('-') || digits.starts_with('+')) return std::nullopt;
    double x = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    // The number must fill the whole text, so "0.9x" is refused instead of being read as 0.9.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // std::from_chars also reads "inf" and "nan", hence the finiteness test. Only fractions above
    // 0 and up to 1 are scaled.
    if (!std::isfinite(x) || !(x > 0) || x > 1) return std::nullopt;
    // Rounded to three decimals to keep floating-point noise out of the argument: 0.9 with factor
    // 0.75 becomes 0.675.
    const double scaled = std::round(x * factor * 1000) / 1000;
    std::string rendered = json::format_f64_decimal(scaled);
    if (rendered.ends_with(".0")) rendered.resize(rendered.size() - 2);
    return rendered;
}

void scale_memory_fraction_args(std::vector<std::string>& args, const std::optional<VramClass>& vram) {
    const auto factor = memory_fraction_factor(vram);
    if (!factor) return;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& element = args[i];
        const auto eq = element.find('=');
        // The joined form, "--flag=value". Text that is not a usable fraction stays as written.
        if (eq != std::string::npos && eq > 0 && is_memory_fraction_flag(std::string_view(element).substr(0, eq))) {
            if (auto scaled = scale_memory_fraction(std::string_view(element).substr(eq + 1), *factor))
                args[i] = element.substr(0, eq + 1) + *scaled;
            i += 1;
        } else if (is_memory_fraction_flag(element) && i + 1 < args.size()) {
            if (auto scaled = scale_memory_fraction(args[i + 1], *factor)) args[i + 1] = std::move(*scaled);
            // The value is skipped along with its flag, so it is not examined as a flag itself. A
            // flag in last position has no value and falls to the branch below.
            i += 2;
        } else {
            i += 1;
        }
    }
}

// Compares without regard to ASCII case against the engine name, the whole image path, or a single
// path component. For "org/app:1" the families "org", "app" and "org/app" match, but "ap" does
// not, and neither does "b/c" for "a/b/c".
bool engine_family_matches(std::string_view family, const LaunchEngine& engine) {
    if (family == "*") return true;
    const std::string wanted = text::to_lower_ascii(family);
    if (engine.name && text::to_lower_ascii(*engine.name) == wanted) return true;
    const std::string path = image_path(engine.docker_image);
    if (path == wanted) return true;
    std::string_view rest = path;
    while (true) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == wanted) return true;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

std::vector<std::string> build_engine_env(std::string_view hf_home,
                                          std::span<const std::pair<std::string, std::string>> pairs,
                                          std::span<const EnginePolicyAction> actions, EngineRuntimeKind runtime,
                                          const LaunchEngine& engine, const std::optional<VramClass>& vram) {
    std::vector<std::string> env;
    env.push_back(fmt::format("HF_HOME={}", hf_home));
    env.emplace_back("HF_HUB_OFFLINE=1");
    env.emplace_back("TRANSFORMERS_OFFLINE=1");
    for (const auto& [name, value] : pairs) env.push_back(fmt::format("{}={}", name, value));
    for (const EnginePolicyAction& action : actions) {
        // std::get throws if the action holds another alternative, so a new kind of action needs
        // its own handling here.
        const auto& order = std::get<CudaDeviceOrderAction>(action);
        if (!action_applies(order, runtime, engine)) continue;
        // Earlier settings of the variable, including one from the pairs, are removed before the
        // entry is added, so exactly one remains even when several actions apply.
        std::erase_if(env, [](const std::string& entry) { return entry.starts_with(kCudaDeviceOrderPrefix); });
        env.emplace_back(kCudaDeviceOrderEntry);
    }
    if (vram && vram->reserved_per_gpu_gb > 0) {
        const std::string label =
            fmt::format("{} {}", text::to_lower_ascii(engine.name.value_or("")), engine.docker_image);
        // This is a substring test on name and image together, looser than engine_family_matches:
        // a longer name that contains the word also qualifies.
        if (label.find("ollama") != std::string::npos) {
            // The reservation is counted in units of 1024^3 bytes, so 2 becomes 2147483648. The
            // limit literal below rounds to 2^64 as a double, which makes >= catch the first value
            // that would not fit the integer.
            const double bytes = std::round(vram->reserved_per_gpu_gb * 1024.0 * 1024.0 * 1024.0);
            // A class beyond 2^64 bytes per GPU is not a real card; saturate
            // rather than print an unparsable number.
            const std::uint64_t overhead = bytes >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                           : static_cast<std::uint64_t>(bytes);
            env.push_back(fmt::format("OLLAMA_GPU_OVERHEAD={}", overhead));
        }
    }
    return env;
}

// Looks for files under node_root, then returns the chosen file's path as the engine will see it.
// The snapshot is settled first, then the quantisation within it; each failure returns a message
// naming the model.
std::expected<std::string, std::string> resolve_gguf_model_file(const ModelRef& model, const fsys::path& node_root,
                                                                std::string_view engine_root,
                                                                EngineRuntimeKind runtime) {
    const std::string folder = cache::hf_repo_folder_name(model.hf_repo);
    const fsys::path repo = cache::hf_hub_dir(node_root) / folder;
    std::error_code ec;
    std::optional<std::string> revision;
    if (model.revision) {
        const std::string_view pinned = text::trim(*model.revision);
        // A pinned revision counts only if its snapshot directory exists; otherwise the
        // repository's ref decides. The error_code overload turns a filesystem error into false
        // instead of an exception.
        if (!pinned.empty() && fsys::is_directory(repo / "snapshots" / std::string(pinned), ec))
            revision = std::string(pinned);
    }
    if (!revision) revision = cache::hf_repo_ref_revision(repo);
    if (!revision) return std::unexpected(fmt::format("model {} is not staged (no revision ref)", model.hf_repo));
    const fsys::path snapshot = repo / "snapshots" / *revision;
    if (!fsys::is_directory(snapshot, ec))
        return std::unexpected(fmt::format("model {} snapshot {} is missing from the cache", model.hf_repo, *revision));

    std::vector<std::string> files = weights::gguf_files_walk(snapshot);
    // Sorting makes first_file the lowest name in each group and keeps the group order, and so the
    // error messages, the same from run to run.
    std::sort(files.begin(), files.end());
    std::vector<GgufGroup> groups;
    for (const std::string& file : files) {
        std::string name = cache::gguf_shard_base_name(file);
        bool seen = false;
        for (const GgufGroup& group : groups) seen = seen || group.name == name;
        if (!seen) groups.push_back({std::move(name), file});
    }

    const GgufGroup* chosen = nullptr;
    const std::string_view pin = model.gguf_file ? text::trim(*model.gguf_file) : std::string_view();
    if (!pin.empty()) {
        const std::string pin_group = cache::gguf_shard_base_name(pin);
        for (const GgufGroup& group : groups) {
            const std::string last = last_component(group.first_file);
            // The pin may be a path within the snapshot, a bare file name, or any shard of the
            // wanted set, since base names are compared too. If several groups fit, the first in
            // sorted order is taken.
            if (group.name == pin_group || group.first_file == pin || last == pin ||
                cache::gguf_shard_base_name(last) == pin_group) {
                chosen = &group;
                break;
            }
        }
        if (chosen == nullptr)
            return std::unexpected(fmt::format("model {} does not stage the pinned GGUF file \"{}\"; staged: {}",
                                               model.hf_repo, pin,
                                               groups.empty() ? std::string("none") : join_group_names(groups)));
    } else if (groups.empty()) {
        return std::unexpected(fmt::format(
            "model {} has no .gguf file in its staged snapshot — this engine loads a local GGUF file", model.hf_repo));
    } else if (groups.size() > 1) {
        // Several quantisations without a pin are an error, not a guess, because the choice
        // decides which weights are loaded.
        return std::unexpected(
            fmt::format("model {} stages {} GGUF quantisations side by side ({}); pin the file to launch on the "
                        "recipe (gguf_file) or keep a single quantisation",
                        model.hf_repo, groups.size(), join_group_names(groups)));
    } else {
        chosen = &groups.front();
    }

    // A Docker engine gets a path under engine_root, while other runtimes use the node's own path.
    // Trailing slashes are dropped to avoid a doubled separator; a root of "/" becomes empty and
    // still yields "/hub/...".
    std::string root = runtime == EngineRuntimeKind::Docker ? std::string(engine_root) : node_root.string();
    while (root.ends_with('/')) root.pop_back();
    return fmt::format("{}/hub/{}/snapshots/{}/{}", root, folder, *revision, chosen->first_file);
}

// No command gives an empty vector. Unlike append_fixed_args, this gives '#' no special meaning.
std::vector<std::string> process_argv(const std::optional<std::string>& process_command) {
    if (!process_command) return {};
    return text::split_whitespace(*process_command);
}

}  // namespace corvane::args_map
