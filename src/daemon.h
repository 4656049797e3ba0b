// The daemon: start-up, then the main loop until a shutdown signal.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "worker_error.h"

namespace corvane {

boost::asio::awaitable<std::expected<void, WorkerError>> run_worker();

}  // namespace corvane
