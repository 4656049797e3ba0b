// Process-wide observer of panics: exceptions that escape a task or a
// blocking job. The task boundary catches them so they never terminate the
// process; the observer (installed once by the logging layer) logs them and
// files an error report.
//
//   set_panic_observer(fn)           install or replace (empty fn removes it)
//   report_panic(message, error)     what task boundaries call
//   describe_exception(error)        what() of a std::exception, else a fixed text
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::rt {

using PanicObserver = std::function<void(std::string_view message, std::exception_ptr error)>;

void set_panic_observer(PanicObserver observer);

// Calls the observer if one is installed; an observer that throws is ignored,
// since a panic report must never itself bring the process down.
void report_panic(std::string_view message, std::exception_ptr error) noexcept;

std::string describe_exception(const std::exception_ptr& error);

}  // namespace corvane::rt
