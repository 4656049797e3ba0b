/*
 * Checks the arithmetic that finds the whole huge pages inside a buffer, and that advising the
 * system about a buffer leaves its contents alone. The arithmetic runs on plain numbers, so no
 * memory is needed for the edge cases; only the second test allocates.
 */
#include "base/huge_pages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr std::uintptr_t kHuge = kHugePageSize;
// A base well away from zero, so a range that slipped below the buffer
// would show as a wrong begin rather than wrap.
constexpr std::uintptr_t kBase = 64 * kHuge;

TEST(HugePageInterior, NamesOnlyWholeHugePagesInsideTheBuffer) {
    struct Case {
        std::string name;
        std::uintptr_t begin;
        std::size_t size;
        std::optional<AddressRange> interior;
    };
    // The begin is rounded up and the end down. For the malloc offset, the range from 16 to 4
    // pages + 16 becomes 1 to 4, which is three pages. A buffer under two pages yields nothing,
    // even when it is aligned and does hold one whole page.
    const std::vector<Case> cases = {
        {"aligned two pages", kBase, 2 * kHuge, AddressRange{kBase, 2 * kHuge}},
        {"aligned with a tail", kBase, 3 * kHuge + 4096, AddressRange{kBase, 3 * kHuge}},
        // As malloc hands out a large block: 16 bytes past a page.
        {"malloc offset", kBase + 16, 4 * kHuge, AddressRange{kBase + kHuge, 3 * kHuge}},
        {"ends one byte short of a boundary", kBase + 1, 3 * kHuge - 2, AddressRange{kBase + kHuge, kHuge}},
        {"ends on a boundary", kBase + kHuge - 1, 2 * kHuge + 1, AddressRange{kBase + kHuge, 2 * kHuge}},
        {"under two pages", kBase, 2 * kHuge - 1, std::nullopt},
        {"empty", kBase, 0, std::nullopt},
        {"two pages straddling one boundary", kBase + 16, 2 * kHuge - 32, std::nullopt},
        {"two pages straddling, unaligned", kBase + kHuge / 2, 2 * kHuge, AddressRange{kBase + kHuge, kHuge}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = huge_page_interior(c.begin, c.size);
        EXPECT_EQ(got, c.interior);
        // Rules that hold for any answer, checked apart from the expected values so that a
        // mistaken row cannot hide a range outside the buffer.
        if (got) {
            EXPECT_GE(got->begin, c.begin);
            EXPECT_LE(got->begin + got->size, c.begin + c.size);
            EXPECT_EQ(got->begin % kHuge, 0u);
            EXPECT_EQ(got->size % kHuge, 0u);
        }
    }
}

TEST(HugePageAdvice, LeavesTheBufferItsBytes) {
    // Wherever it is allocated, a buffer of five pages contains at least four whole ones.
    std::string buffer(5 * kHugePageSize, 'x');
    advise_huge_pages(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, std::string(5 * kHugePageSize, 'x'));
}

}  // namespace
}  // namespace corvane
