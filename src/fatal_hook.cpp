/*
 * Turns failures into one log line and one error report, whether they end the process or are
 * caught at a task boundary. Both routes meet in describe_panic and report_panic once
 * install_panic_hook has run.
 */
#include "fatal_hook.h"

#include <atomic>

#include <fmt/format.h>

#include "framework/error_report.h"
#include "log.h"
#include "rt/panic.h"

namespace corvane {

namespace {

constexpr std::string_view kTarget = "corvane_worker::panic";

std::terminate_handler g_previous_terminate = nullptr;

void terminate_hook() {
    report_panic(describe_panic(std::current_exception()));
    // A previous handler normally ends the process here; abort covers having none.
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

PanicDescription describe_panic(std::exception_ptr error) {
    // terminate can run with no active exception, and rethrowing a null pointer is undefined.
    if (!error) return {"panic", "<unknown>"};
    try {
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        return {p.what(), fmt::format("{}:{}", p.where().file_name(), p.where().line())};
    } catch (const std::exception& e) {
        return {e.what(), "<unknown>"};
    } catch (...) {
        return {"panic", "<unknown>"};
    }
}

void report_panic(const PanicDescription& panic) {
    // Filed first: logging may wait on a full standard error, filing never waits.
    error_report_capture(ErrorCategory::Unhandled, "panic", panic.message, {panic.location});
    CRVN_ERROR(kTarget, "internal failure", {"message", panic.message}, {"location", panic.location});
}

void install_panic_hook() {
    static std::atomic<bool> installed{false};
    // A second pass would save terminate_hook as its own predecessor, and it would then call
    // itself without end.
    if (installed.exchange(true)) return;
    g_previous_terminate = std::set_terminate(terminate_hook);
    rt::set_panic_observer([](std::string_view, std::exception_ptr error) { report_panic(describe_panic(error)); });
}

}  // namespace corvane
