// Broken invariants ("panics") and the process-wide fatal-failure hook.
//
// A broken invariant is raised with `panic(...)`, which throws a Panic. Task
// boundaries catch it (the task ends, the process goes on); an exception that
// escapes everything reaches std::terminate. Either way, once the daemon has
// installed the hook, the failure is logged and filed as an error report of
// category unhandled, named "panic", before the default handling runs.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

class Panic : public std::logic_error {
public:
    Panic(const std::string& message, std::source_location where) : std::logic_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// The message and "file:line" of a failure carried by an exception: a Panic's
// own, another exception's what() with an unknown location, and "panic" for
// anything that is not an exception.
struct PanicDescription {
    std::string message;
    std::string location;
};
PanicDescription describe_panic(std::exception_ptr error);

// Logs the failure at ERROR and files it as an unhandled error report.
void report_panic(const PanicDescription& panic);

// Installs the hook once: the terminate handler (chained to the one installed
// before) and the observer of failures caught at task boundaries.
void install_panic_hook();

}  // namespace corvane
