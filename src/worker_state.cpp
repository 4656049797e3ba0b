/*
 * Reads and writes the worker's durable JSON state as whole documents. Loading parses the text,
 * decodes it, checks the version and marks LED entries with repeated keys; saving serialises the
 * state and hands it to an atomic write. The functions given a manifest path derive the state path
 * from it, and those that touch the file hold the process-wide lock. A folder change rereads the
 * file under that lock, so members it does not touch keep their stored values.
 */
#include "worker_state.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "fs/file_io.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"

namespace corvane {

namespace {

// Passes an element through undecoded, so read_array can collect LED effects without knowing their
// fields.
std::expected<boost::json::value, json::Error> read_raw(json::Input in) { return in.value(); }

std::expected<WorkerLocalState, json::Error> decode_state(json::Input in) {
    WorkerLocalState s;
    if (auto e = json::read_record(
            in, {.name = "WorkerLocalState", .positional = true},
            {
                {"version", json::Presence::required, json::into(s.version, json::read_u32)},
                {"localModelsPath", json::Presence::optional,
                 json::into_optional(s.local_models_path, json::read_string)},
                {"ledEffects", json::Presence::optional,
                 json::into(s.led_effects, [](json::Input i) { return json::read_array(i, read_raw); })},
            }))
        return std::unexpected(*e);
    return s;
}

// An absent path and empty effects are left out, which decode_state accepts because both members
// are optional there.
boost::json::object state_to_json(const WorkerLocalState& s) {
    boost::json::object o;
    o["version"] = s.version;
    if (s.local_models_path) o["localModelsPath"] = *s.local_models_path;
    if (!s.led_effects.empty()) o["ledEffects"] = boost::json::array(s.led_effects.begin(), s.led_effects.end());
    return o;
}

// Works on the parsed document because the decoded values have already lost the repeats. For
// effects [{"a":1},{"a":1,"a":2}] the result is one pair, (1, "a").
std::vector<std::pair<std::size_t, std::string>> entries_with_repeats(const json::Document& doc) {
    std::vector<std::pair<std::size_t, std::string>> out;
    const auto* effects = json::find(doc.root(), "ledEffects");
    if (effects == nullptr || !effects->is_array()) return out;
    const auto& array = effects->get_array();
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (!array[i].is_object()) continue;
        const auto repeated = doc.source().duplicated_keys(array[i]);
        if (!repeated.empty()) out.emplace_back(i, std::string(repeated.front()));
    }
    return out;
}

}  // namespace

bool file_mode_is_private(const std::filesystem::path& path) {
    struct stat st {};
    // The mask takes in the set-id and sticky bits too, so 04600 fails just as 0644 does.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
}

std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path) {
    const auto parent = manifest_path.parent_path();
    if (parent.empty()) return "/etc/corvane/worker-state.json";
    return parent / "worker-state.json";
}

rt::Guarded<std::monostate>& worker_state_lock() {
    // Never deleted, so the reference stays valid even for code that runs during static
    // destruction.
    static auto* lock = new rt::Guarded<std::monostate>();
    return *lock;
}

std::expected<WorkerLocalState, IoError> load_worker_state(const std::filesystem::path& state_path) {
    auto bytes = fs::read_file(state_path);
    if (!bytes) {
        // A missing file alone counts as a fresh start. Other read errors are returned, so a
        // read-modify-write stops there instead of replacing an unreadable file with defaults.
        if (bytes.error().code() == ENOENT) return WorkerLocalState{};
        return std::unexpected(bytes.error());
    }
    auto doc = json::parse_document(*bytes);
    if (!doc) return std::unexpected(IoError::other(doc.error().to_string()));
    auto state = decode_state(json::Input(*doc));
    if (!state) return std::unexpected(IoError::other(state.error().to_string()));
    if (state->version != 1)
        return std::unexpected(IoError::other(fmt::format("unsupported worker state version {}", state->version)));
    state->led_effects_with_repeats = entries_with_repeats(*doc);
    return std::move(*state);
}

std::expected<void, IoError> save_worker_state(const std::filesystem::path& state_path, const WorkerLocalState& state) {
    if (state_path.parent_path().empty()) return std::unexpected(IoError::other("worker state path has no parent"));
    // The directory flush after the rename is best effort: the file itself
    // is complete either way.
    return fs::atomic_write(state_path, json::to_pretty(state_to_json(state)) + "\n",
                            {.mode = 0600, .require_parent_sync = false});
}

std::expected<WorkerLocalState, IoError> load_worker_state_for(const std::filesystem::path& manifest_path) {
    auto guard = worker_state_lock().lock();
    if (!guard) return std::unexpected(IoError::other("worker state lock poisoned"));
    return load_worker_state(worker_state_path(manifest_path));
}

std::expected<void, IoError> save_local_models_path(const std::filesystem::path& manifest_path,
                                                    std::string_view folder) {
    const std::string_view trimmed = text::trim(folder);
    if (trimmed.empty()) return std::unexpected(IoError::other("local models path is empty"));
    auto guard = worker_state_lock().lock();
    if (!guard) return std::unexpected(IoError::other("worker state lock poisoned"));
    const auto path = worker_state_path(manifest_path);
    // The guard is already held, so this calls the unlocked loader; load_worker_state_for would
    // take the same lock again.
    auto state = load_worker_state(path);
    if (!state) return std::unexpected(state.error());
    WorkerLocalState updated = *state;
    updated.local_models_path = std::string(trimmed);
    // An unchanged folder skips the write unless the mode differs: the same path in a 0644 file is
    // written again with mode 0600.
    if (updated == *state && file_mode_is_private(path)) return {};
    return save_worker_state(path, updated);
}

}  // namespace corvane
