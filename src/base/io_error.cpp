/*
 * Builds I/O errors from errno values or plain text; the factories that word a code go through
 * describe, so their texts share one form.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane {

namespace {

std::string describe(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may not live in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, code);
}

}  // namespace

// errno is read as the argument, before describe's formatting can overwrite it.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::last_os_error(std::string_view context) { return from_errno(errno, context); }

IoError IoError::from_errno(int code) { return IoError(code, describe(code)); }

IoError IoError::from_errno(int code, std::string_view context) {
    return IoError(code, fmt::format("{}: {}", context, describe(code)));
}

IoError IoError::other(std::string text) { return IoError(0, std::move(text)); }

// The code is kept, so callers can still branch on it; repeated calls put the newest context
// first.
IoError IoError::with_context(std::string_view context) const {
    return IoError(code_, fmt::format("{}: {}", context, text_));
}

}  // namespace corvane
