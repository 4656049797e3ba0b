// worker-state.json: facts the worker itself decides and must remember across
// restarts (the chosen local models folder, durable LED effects).
//
// Every change is a read-modify-write under one process-wide lock: take the
// lock, read the file again, change one member, write the whole state back.
// Nobody keeps the state in memory between operations, so one writer never
// overwrites another's member with an old value.
//
// Blocking: the loaders and savers do file I/O, the lock held across it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/io_error.h"
#include "rt/guarded.h"

namespace corvane {

struct WorkerLocalState {
    std::uint32_t version = 1;
    std::optional<std::string> local_models_path;
    // Durable LED effects, stored and loaded unchanged; their records belong
    // to the LED code.
    std::vector<boost::json::value> led_effects;
    // Entries of led_effects that repeat a member in the file: position and
    // the first repeated key. The JSON value keeps only the last of the
    // repeats, so an entry's reader cannot see the fault itself; the LED code
    // treats these entries as unreadable (never matched, never replayed).
    std::vector<std::pair<std::size_t, std::string>> led_effects_with_repeats;
    friend bool operator==(const WorkerLocalState&, const WorkerLocalState&) = default;
};

// "worker-state.json" beside the manifest; /etc/corvane when the manifest path
// has no directory.
std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path);

// The lock that serialises every read-modify-write of the file.
rt::Guarded<std::monostate>& worker_state_lock();

// Without locking; callers hold the lock. A missing file is the default state.
std::expected<WorkerLocalState, IoError> load_worker_state(const std::filesystem::path& state_path);
std::expected<void, IoError> save_worker_state(const std::filesystem::path& state_path, const WorkerLocalState& state);

// Whether the file exists with permission bits exactly 0600; false also when
// it cannot be examined. Writers rewrite an unchanged state when it is not.
// Blocking: stats the file.
bool file_mode_is_private(const std::filesystem::path& path);

std::expected<WorkerLocalState, IoError> load_worker_state_for(const std::filesystem::path& manifest_path);

std::expected<void, IoError> save_local_models_path(const std::filesystem::path& manifest_path,
                                                    std::string_view folder);

}  // namespace corvane
