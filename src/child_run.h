// Runs a helper program to its end: an argument list (never a shell), the
// program looked up on PATH, standard input from /dev/null, standard output
// and error captured up to a cap each, and a deadline after which the child
// is killed with SIGKILL and reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace corvane {

inline constexpr std::size_t kChildOutputCap = 64 * 1024;

struct ChildRunOptions {
    std::chrono::milliseconds deadline{std::chrono::seconds(10)};
    // Bytes kept of each stream; the rest is read and dropped so the child
    // never stalls on a full pipe.
    std::size_t output_cap = kChildOutputCap;
};

struct ChildRunResult {
    // The exit status, or 128 + the signal that ended the child.
    int status = 0;
    bool success() const { return status == 0; }
    std::string out;
    std::string err;
};

// Errors: the program could not be started ("{argv0}: {os error}"), or it
// outlived its deadline ("{argv0} did not finish within {deadline}", the
// deadline as "10s" or "250ms").
// Blocking: waits for the child.
std::expected<ChildRunResult, std::string> child_run_blocking(const std::vector<std::string>& argv,
                                                              const ChildRunOptions& options = {});

}  // namespace corvane
