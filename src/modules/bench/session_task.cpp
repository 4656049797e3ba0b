#include "modules/bench/pipeline.h"

namespace corvane::bench {

boost::asio::awaitable<void> benchmark_session_task(SessionTaskInputs) { co_return; }

}  // namespace corvane::bench
