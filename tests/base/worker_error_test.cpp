#include "base/worker_error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// An Io error keeps the errno of the failure it wraps, so a caller can act on
// the kind (a timeout, a cancellation) without reading the text.
TEST(WorkerError, IoKeepsTheErrnoBesideItsText) {
    struct Case {
        const char* name;
        IoError cause;
        int os_error;
        std::string text;
    };
    const Case cases[] = {
        {"timed out", IoError::of_kind(ETIMEDOUT, "controller connection timed out"), ETIMEDOUT,
         "io: controller connection timed out"},
        {"errno with context", IoError::from_errno(ENOENT, "open /x"), ENOENT,
         "io: open /x: No such file or directory (os error 2)"},
        {"context added later", IoError::of_kind(ECANCELED, "gone").with_context("read"), ECANCELED, "io: read: gone"},
        {"no errno", IoError::other("short read"), 0, "io: short read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = WorkerError::io(c.cause);
        EXPECT_EQ(e.kind(), WorkerError::Kind::Io);
        EXPECT_EQ(e.os_error(), c.os_error);
        EXPECT_EQ(e.to_string(), c.text);
    }
    EXPECT_EQ(WorkerError::tls("handshake failed").os_error(), 0);
}

}  // namespace
}  // namespace corvane
