// The command line: global flags, refused flags and the subcommands, each
// outcome turned into one of the exit statuses below.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitRolledBack = 70;
inline constexpr int kExitLockHeld = 75;

// `args` are the process arguments after the program name.
boost::asio::awaitable<int> async_main(std::vector<std::string> args);

}  // namespace corvane
