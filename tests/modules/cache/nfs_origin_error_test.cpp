/*
 * Runs one table of NfsOriginError values and compares the display text and error category of each
 * with the expected pair. Some rows nest one error inside another: exhausted(3, local(...)) puts
 * an attempt count in front of the inner text and keeps the inner StorageDisk category, and
 * wrapped() changes neither.
 */
#include "modules/cache/origin/nfs/write.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::cache::origin::nfs {
namespace {

using corvane::ErrorCategory;

TEST(NfsOriginError, TextAndCategoryByKind) {
    struct Case {
        NfsOriginError error;
        std::string text;
        // Empty for a cancelled copy and for a conflict, while a failed copy still counts as
        // StorageOrigin, so the category of a copy error depends on the error it holds.
        std::optional<ErrorCategory> category;
    };
    const Case cases[] = {
        {NfsOriginError::remote("nfs origin write: NFS3ERR_NOSPC"), "nfs origin write: NFS3ERR_NOSPC",
         ErrorCategory::StorageOrigin},
        {NfsOriginError::local("read local dir: x"), "read local dir: x", ErrorCategory::StorageDisk},
        {NfsOriginError::transfer("t"), "t", ErrorCategory::ModelTransfer},
        {NfsOriginError::copy(CopyPublishError::failed("short")), "copy failed: short", ErrorCategory::StorageOrigin},
        {NfsOriginError::copy(CopyPublishError::cancelled()), "copy failed: Model transfer cancelled by the operator",
         std::nullopt},
        {NfsOriginError::conflict("held by another node"), "held by another node", std::nullopt},
        {NfsOriginError::exhausted(3, NfsOriginError::local("stat local file: gone")),
         "nfs origin: seed failed after 3 attempts: stat local file: gone", ErrorCategory::StorageDisk},
        {NfsOriginError::wrapped(NfsOriginError::exhausted(2, NfsOriginError::remote("r"))),
         "nfs origin: seed failed after 2 attempts: r", ErrorCategory::StorageOrigin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(c.error.category(), c.category) << c.text;
    }
}

}  // namespace
}  // namespace corvane::cache::origin::nfs
