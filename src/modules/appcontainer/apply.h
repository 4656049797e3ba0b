// Running the controller-managed app container of a node manifest through the
// `docker` command-line tool found on PATH.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/json/value.hpp>

#include "modules/manifest.h"

namespace corvane::appcontainer {

// The clock the health wait reads and sleeps on; empty members are the real
// steady clock and a real sleep, so a test can run the 60 s wait at once.
struct ApplyEnv {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The lock file, in the runtime directory, that serialises applies between
// processes (the daemon and the command line).
inline constexpr std::string_view kApplyLockFile = "app-container.lock";

// Makes the running container match the manifest: pulls the image when it is
// missing, sets the live container aside, creates and starts the new one,
// waits for it to be healthy, then removes the old one or parks the failed new
// one and brings the old one back. On success the result object
// {"ok": true, "note", "container"}; otherwise the failure's text.
// Applies are serialised within the process and, through kApplyLockFile,
// with other processes; a second apply waits for the first.
// Blocking: runs docker and sleeps; call it on the blocking pool.
std::expected<boost::json::value, std::string> app_container_apply(const manifest::Manifest& manifest,
                                                                   const std::filesystem::path& runtime_dir,
                                                                   const ApplyEnv& env = {});

// Pulls the image even when a local copy exists ("docker pull failed: {}"),
// then applies as above, the whole under the same serialisation.
// Blocking.
std::expected<boost::json::value, std::string> app_container_update(const manifest::Manifest& manifest,
                                                                    const std::filesystem::path& runtime_dir,
                                                                    const ApplyEnv& env = {});

}  // namespace corvane::appcontainer
