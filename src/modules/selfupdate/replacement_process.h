// The replacement worker as the old generation sees it: a child started by
// posix_spawn with the standard streams inherited, watched through a pidfd so
// no thread waits for it, and reaped exactly once by its watcher.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/io_error.h"
#include "rt/clock.h"

namespace corvane::selfupdate {

class ReplacementProcess {
public:
    // Starts `executable` with `args` (argv[0] is the executable's path) and
    // the given environment ("NAME=value" entries, the whole environment).
    // The watcher runs on `executor` for as long as the child runs.
    static std::expected<std::shared_ptr<ReplacementProcess>, IoError> spawn(
        const std::filesystem::path& executable, const std::vector<std::string>& args,
        const std::vector<std::string>& environment, boost::asio::any_io_executor executor);

    virtual ~ReplacementProcess() = default;

    pid_t pid() const { return pid_; }
    // Whether the watcher has reaped the child.
    virtual bool has_exited() const = 0;
    // Resolves once the child has exited: its status in words ("exit status: 1",
    // "signal: 9 (SIGKILL)"), or why it could not be watched.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> exited() = 0;
    // A child still running is sent SIGTERM, then SIGKILL after `grace` on
    // `clock`, and reaped; returns once it is gone.
    virtual boost::asio::awaitable<void> terminate(rt::Clock& clock, rt::Clock::duration grace) = 0;

protected:
    explicit ReplacementProcess(pid_t pid) : pid_(pid) {}

private:
    pid_t pid_;
};

namespace detail {
// An unreaped child of this process as a replacement whose watch has failed
// with `why`: the state terminate() must still end and reap. A seam for tests.
std::shared_ptr<ReplacementProcess> replacement_with_failed_watch(pid_t pid, std::string why);
}  // namespace detail

}  // namespace corvane::selfupdate
