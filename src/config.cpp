/*
 * Turns environment variables into the daemon's settings, with a default for what is absent or
 * unusable. The lookups build on each other: first the UTF-8 check, then the refusal of empty
 * values, then number parsing. Reading the full configuration goes through these helpers, and a
 * bad controller address is the one error it returns. Nothing is cached, so a later call sees the
 * environment as it then is.
 */
#include "config.h"

#include <charconv>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "base/text.h"
#include "command_line.h"

namespace corvane {

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string_view v(value);
    if (!text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> main_env_nonempty(const char* name) {
    auto value = env_utf8(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::uint16_t env_u16_or(const char* name, std::uint16_t fallback) {
    const auto value = main_env_nonempty(name);
    if (!value) return fallback;
    // A number that does not fit counts as unparsable: 70000 is above 65535, so the fallback is
    // used.
    return parse_decimal<std::uint16_t>(*value).value_or(fallback);
}

std::map<std::string, std::string> parse_node_labels(std::string_view json_text) {
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(json_text, ec);
    if (ec || !parsed.is_object()) return {};
    std::map<std::string, std::string> labels;
    for (const auto& member : parsed.get_object()) {
        // One member of another type also drops the labels gathered so far: {"a":"x","b":1} gives
        // an empty map, not just a.
        if (!member.value().is_string()) return {};
        labels[std::string(member.key())] = std::string(member.value().get_string());
    }
    return labels;
}

std::filesystem::path runtime_dir() {
    if (auto dir = main_env_nonempty("CRVN_RUNTIME_DIR")) return *dir;
    return "/run/corvane";
}

std::string_view engine_runtime_kind() {
    const auto value = env_utf8("CRVN_ENGINE_RUNTIME");
    if (value && text::iequals_ascii(*value, "process")) return "process";
    return "docker";
}

std::filesystem::path node_id_file_path() {
    if (auto home = env_utf8("HOME")) return *home + "/.corvane-node-id";
    return "/tmp/.corvane-node-id";
}

std::expected<DaemonConfig, WorkerError> read_daemon_config(const std::function<std::string()>& node_id_fallback) {
    DaemonConfig cfg;
    if (auto urls = main_env_nonempty("CRVN_CONTROLLER_URLS")) {
        // The view points into the string held by urls, which must outlive the loop; each address
        // is copied out.
        std::string_view rest = *urls;
        while (auto url = next_controller_url(rest)) cfg.controller_urls.push_back(std::move(*url));
    }
    if (auto labels = main_env_nonempty("NODE_LABELS")) cfg.labels = parse_node_labels(*labels);
    // An explicit value wins, and only the exact text false turns discovery off. Without one,
    // discovery is on just when no controller address was read, so the list must be filled before
    // this point.
    if (auto flag = main_env_nonempty("DISCOVERY_ENABLED"))
        cfg.discovery_enabled = *flag != "false";
    else
        cfg.discovery_enabled = cfg.controller_urls.empty();
    cfg.cluster = main_env_nonempty("CRVN_CLUSTER").value_or("default");
    cfg.discovery_port = env_u16_or("CRVN_DISCOVERY_PORT", kDefaultDiscoveryPort);
    cfg.display_name = main_env_nonempty("NODE_DISPLAY_NAME").value_or("");
    cfg.health_port = env_u16_or("CRVN_WORKER_HEALTH_PORT", kDefaultHealthPort);
    cfg.health_bind = main_env_nonempty("CRVN_HEALTH_BIND").value_or("127.0.0.1");
    if (auto file = main_env_nonempty("CRVN_SELF_ENROLL_FILE")) cfg.self_enroll_file = *file;
    if (auto node_id = main_env_nonempty("NODE_ID"))
        cfg.node_id = std::move(*node_id);
    else
        cfg.node_id = node_id_fallback();
    // Checked only once everything is read, as the node id is resolved (and
    // kept) whatever the addresses say.
    for (const auto& url : cfg.controller_urls)
        if (auto ok = validate_controller_url(url); !ok) return std::unexpected(ok.error());
    return cfg;
}

}  // namespace corvane
