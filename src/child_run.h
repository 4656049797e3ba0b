// Running a helper program to its end from a coroutine: an argument list (no
// shell), standard input from /dev/null, every other inherited descriptor
// closed, environment and working directory inherited, both output streams
// collected in full and the exit awaited through a pidfd, so no thread is held
// while the program runs. There is no deadline and no output cap; the caller
// owns those choices. A caller cancelled while the program runs kills it
// (SIGKILL) and reaps it off the async threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/io_error.h"

namespace corvane {

struct ChildRunResult {
    // The exit status of a normal exit; none when a signal ended the program.
    std::optional<int> exit_code;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// `program` is looked up on PATH when it holds no '/'. The error is the
// operating system's reason the program could not be started.
boost::asio::awaitable<std::expected<ChildRunResult, IoError>> run_child_to_end(std::string program,
                                                                                std::vector<std::string> args);

}  // namespace corvane
