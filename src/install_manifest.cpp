/*
 * Installs a rendered manifest at the node's manifest path and returns a compact JSON report. The
 * entry point parses the options, loads and validates the rendered manifest, and only then takes
 * the file lock, which it holds through the whole read, change and write. From there one of two
 * paths runs: the default merges the rendered values into the manifest already there, while a
 * reset moves the old file aside, writes the rendered one as it is and lists what was dropped.
 * Failures come back as config errors, and human-readable progress goes to standard error, apart
 * from the report.
 */
#include "install_manifest.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fs/file_io.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/manifest.h"

namespace corvane {

namespace {

using manifest::Manifest;

struct Options {
    // Holds a value whenever parse_options succeeds; install_manifest_blocking dereferences it on
    // that basis.
    std::optional<std::string> from;
    bool reset = false;
    // Environment keys that merge drops from the previous manifest before applying the rendered
    // ones. The reset path does not use them.
    std::vector<std::string> own_env;
};

// Top-level keys for which lost_entries accepts a changed value as a replacement, not a loss. A
// key outside this list is reported as soon as its value differs.
constexpr std::array<std::string_view, 13> kRenderedKeys = {
    "schemaVersion", "image",    "containerName", "mode", "cluster",    "networkMode", "gpus",
    "restartPolicy", "dataRoot", "ports",         "env",  "secretsRef", "cacheDisks",
};

WorkerError config(std::string text) { return WorkerError::config(std::move(text)); }

std::expected<Options, WorkerError> parse_options(std::span<const std::string> args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--from") {
            // The bounds check comes before ++i, so a trailing --from does not read past the end;
            // it clears the value and ends in the "needs --from" error below.
            o.from = i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::nullopt;
        } else if (a == "--reset") {
            o.reset = true;
        } else if (a == "--own-env") {
            // A repeated --own-env replaces the earlier list instead of extending it, and one
            // without a value leaves the list empty.
            o.own_env.clear();
            if (i + 1 < args.size()) {
                std::string_view rest = args[++i];
                while (!rest.empty()) {
                    const auto comma = rest.find(',');
                    const std::string_view item = rest.substr(0, comma);
                    // Empty items are skipped: "A,,B," gives A and B, and the loop ends once the
                    // final comma has been removed.
                    if (!item.empty()) o.own_env.emplace_back(item);
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
            }
        } else {
            return std::unexpected(config(fmt::format(
                "unknown install-manifest option '{}' (expected: --from <file> [--own-env K1,K2] [--reset])", a)));
        }
    }
    if (!o.from) return std::unexpected(config("install-manifest needs --from <rendered manifest>"));
    return o;
}

// The write result is dropped on purpose: a closed or full standard error must not fail an install
// that otherwise works.
void progress(std::string_view line) { (void)fs::write_all(STDERR_FILENO, line); }

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_seconds() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Never replaces an archive that appeared in the meantime.
std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two errors mean the flag or the call is unsupported. Any other, EEXIST included,
    // is a real answer and goes to the caller.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last_os_error());
    // File systems without RENAME_NOREPLACE: link refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    if (::unlink(from.c_str()) != 0) {
        // Saved before the second unlink, which may overwrite errno. That unlink removes the new
        // name again, so a failed move leaves the file under its old name only.
        const IoError e = IoError::last_os_error();
        ::unlink(to.c_str());
        return std::unexpected(e);
    }
    return {};
}

// Starts from the previous manifest, so whatever is not assigned below keeps its installed value.
// A new manifest field therefore survives a reinstall unless it is added here.
Manifest merge(const Manifest& previous, const Manifest& rendered, const std::vector<std::string>& own_env) {
    Manifest m = previous;
    m.schema_version = rendered.schema_version;
    m.image = rendered.image;
    m.mode = rendered.mode;
    m.cluster = rendered.cluster;
    m.network_mode = rendered.network_mode;
    m.data_root = rendered.data_root;
    m.ports = rendered.ports;
    m.secrets_ref = rendered.secrets_ref;
    // Only the first disk is taken from the rendered manifest; an empty rendered list changes
    // nothing. With host paths /a, /b before and /c rendered, the result is /c, /b. If the first
    // host path is the same, the previous entry stays whole, with its other settings.
    if (!rendered.cache_disks.empty()) {
        const auto& disk = rendered.cache_disks.front();
        if (m.cache_disks.empty())
            m.cache_disks.push_back(disk);
        else if (m.cache_disks.front().host_path != disk.host_path)
            m.cache_disks.front() = disk;
    }
    // Erasing comes first, so an owned key the rendered manifest no longer sets disappears. With
    // own_env A, previous A=1, B=2 and rendered C=3, the result is B=2, C=3. Keys not owned stay
    // unless rendered overrides them.
    for (const auto& key : own_env) m.env.erase(key);
    for (const auto& [k, v] : rendered.env) m.env[k] = v;
    return m;
}

// Works on the raw bytes of the old file, not on a parsed Manifest, so it can also name keys the
// Manifest type may not know.
std::vector<std::string> lost_entries(const std::string& previous_bytes, const boost::json::object& rendered) {
    auto parsed = json::parse(previous_bytes);
    if (!parsed || !parsed->is_object()) return {"(the previous file is not valid JSON — read the archive by hand)"};
    std::vector<std::string> lost;
    for (const auto& member : parsed->get_object()) {
        const std::string_view key = member.key();
        // A previous null carried nothing, so nothing of it can be lost,
        // whatever the rendered manifest holds there now.
        if (member.value().is_null()) continue;
        const auto* now = rendered.if_contains(key);
        const bool rendered_key = std::find(kRenderedKeys.begin(), kRenderedKeys.end(), key) != kRenderedKeys.end();
        // A rendered null counts as absent, so a previous value behind it is reported.
        if (now == nullptr || now->is_null()) {
            lost.emplace_back(key);
        } else if (!rendered_key && member.value() != *now) {
            lost.emplace_back(key);
        } else if ((key == "env" || key == "secretsRef") && member.value().is_object() && now->is_object()) {
            // Looks for missing names only; an entry whose value changed is not listed. Names come
            // out as "env.NAME".
            for (const auto& entry : member.value().get_object())
                if (!now->get_object().contains(entry.key())) lost.push_back(fmt::format("{}.{}", key, entry.key()));
        } else if (key == "cacheDisks" && member.value().is_array() && now->is_array()) {
            const auto& before = member.value().get_array();
            // Compares by position and count, not content: three disks before and one now reports
            // cacheDisks[1] and cacheDisks[2].
            for (std::size_t i = now->get_array().size(); i < before.size(); ++i) {
                const auto* host_path =
                    before[i].is_object() ? before[i].get_object().if_contains("hostPath") : nullptr;
                lost.push_back(fmt::format("cacheDisks[{}] ({})", i, host_path ? json::to_compact(*host_path) : "?"));
            }
        }
    }
    return lost;
}

std::string file_name_or_default(const std::filesystem::path& p) {
    const std::string name = p.filename().string();
    return name.empty() ? "manifest.json" : name;
}

std::expected<std::string, WorkerError> merge_install(const std::filesystem::path& path, const Manifest& rendered,
                                                      const Options& o) {
    // Only a missing file counts as a first install. Any other read failure stops here, so a
    // damaged manifest is not overwritten with one that has lost its settings.
    auto previous = manifest::manifest_from_json(path);
    Manifest result = rendered;
    bool merged = false;
    if (previous) {
        result = merge(*previous, rendered, o.own_env);
        merged = true;
    } else if (previous.error().code() != ENOENT) {
        return std::unexpected(
            config(fmt::format("existing manifest is unreadable at {} ({}); fix or remove it before reinstalling",
                               path.string(), previous.error().text())));
    }
    // The rendered manifest was already validated, but the merge brings in previous values, so the
    // combination is checked again before anything is written.
    if (auto valid = manifest::manifest_validate_app_container(result); !valid)
        return std::unexpected(config(valid.error()));
    if (auto w = manifest::write_manifest_file(result, path); !w)
        return std::unexpected(
            config(fmt::format("cannot persist manifest at {}: {}", path.string(), w.error().text())));
    boost::json::object report;
    report["ok"] = true;
    report["merged"] = merged;
    report["manifest"] = manifest::manifest_summary_json(result);
    return json::to_compact(report);
}

std::expected<std::string, WorkerError> reset_install(const std::filesystem::path& path, const Manifest& rendered) {
    std::optional<std::filesystem::path> archive;
    std::vector<std::string> lost;
    // Read as plain bytes, so a file that is not a valid manifest can still be archived and reset.
    // It must happen before the rename, after which this path no longer exists.
    auto previous = fs::read_file(path);
    if (previous) {
        const auto target =
            path.parent_path() / fmt::format("{}.before-reset.{}", file_name_or_default(path), unix_seconds());
        // The name has one-second resolution, so a second reset within the same second finds the
        // archive taken and fails, leaving both files as they were.
        if (auto moved = rename_no_replace(path, target); !moved) {
            if (moved.error().code() == EEXIST)
                return std::unexpected(config(fmt::format("archive already exists: {}", target.string())));
            return std::unexpected(config(
                fmt::format("cannot archive {} as {}: {}", path.string(), target.string(), moved.error().text())));
        }
        // Set only after the move succeeded; it then decides whether a failed write has something
        // to put back and what the report shows.
        archive = target;
        lost = lost_entries(*previous, manifest::manifest_to_json(rendered));
    } else if (previous.error().code() != ENOENT) {
        return std::unexpected(config(fmt::format("cannot read {}: {}", path.string(), previous.error().text())));
    }
    if (auto w = manifest::write_manifest_file(rendered, path); !w) {
        // Never leave the node without a manifest.
        if (archive) ::rename(archive->c_str(), path.c_str());
        return std::unexpected(
            config(fmt::format("cannot persist manifest at {}: {}", path.string(), w.error().text())));
    }
    if (archive)
        progress(fmt::format("[worker] previous manifest archived at {}\n", archive->string()));
    else
        progress("[worker] no previous manifest; the fresh one is written\n");
    if (!lost.empty())
        progress(
            fmt::format("[worker] NOT carried over (recover them from the archive, then set them again from the "
                        "UI): {}\n",
                        fmt::join(lost, ", ")));
    else
        progress("[worker] nothing from the previous manifest is lost\n");

    boost::json::object report;
    report["ok"] = true;
    report["reset"] = true;
    // Null tells the reader that there was no previous manifest to archive.
    report["archive"] = archive ? boost::json::value(archive->string()) : boost::json::value(nullptr);
    boost::json::array lost_json;
    for (const auto& l : lost) lost_json.emplace_back(l);
    report["lost"] = std::move(lost_json);
    report["manifest"] = manifest::manifest_summary_json(rendered);
    return json::to_compact(report);
}

}  // namespace

std::expected<std::string, WorkerError> install_manifest_blocking(std::span<const std::string> args) {
    auto options = parse_options(args);
    if (!options) return std::unexpected(options.error());
    auto rendered = manifest::manifest_from_json(*options->from);
    if (!rendered)
        return std::unexpected(
            config(fmt::format("cannot read the rendered manifest {}: {}", *options->from, rendered.error().text())));
    if (auto valid = manifest::manifest_validate_app_container(*rendered); !valid)
        return std::unexpected(config(valid.error()));
    const auto path = manifest::manifest_path();
    // Taken before either path reads the existing file and held until the return, so two installs
    // that use this lock cannot both merge from the same old state.
    auto guard = manifest::lock_manifest_file(path);
    if (!guard)
        return std::unexpected(
            config(fmt::format("cannot lock the manifest at {}: {}", path.string(), guard.error().text())));
    if (options->reset) return reset_install(path, *rendered);
    return merge_install(path, *rendered, *options);
}

}  // namespace corvane
