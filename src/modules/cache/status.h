// Storage status of the node's cache roots and of its shared origin.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "rt/guarded.h"

namespace corvane::cache {

inline constexpr const char* kWriteProbeName = ".crvn-write-probe";

// Whether this process can create a file in `directory`: creates (or
// truncates) ".crvn-write-probe" there and removes it again. Others may write
// the directory, so a link planted under the probe's name is removed first
// and never followed: a root worker would otherwise truncate its target.
// Blocking: file I/O.
bool cache_write_probe(const std::filesystem::path& directory);

// The last origin probe of the origin status, for one origin display text.
struct SharedProbeMemo {
    struct Entry {
        std::string origin;
        // Nothing on success, else the probe's error text.
        std::optional<std::string> outcome;
        std::chrono::steady_clock::time_point taken;
    };
    std::optional<Entry> entry;
};

// Created empty on first use.
rt::Guarded<SharedProbeMemo>& shared_probe_memo();
// Empties the memo; a poisoned lock leaves it as it is.
void shared_probe_memo_clear();

}  // namespace corvane::cache
