#include "base/huge_pages.h"

#include <sys/mman.h>

namespace corvane {

std::optional<AddressRange> huge_page_interior(std::uintptr_t begin, std::size_t size) {
    if (size < 2 * kHugePageSize) return std::nullopt;
    constexpr std::uintptr_t mask = ~(std::uintptr_t{kHugePageSize} - 1);
    const std::uintptr_t first = (begin + kHugePageSize - 1) & mask;
    const std::uintptr_t last = (begin + size) & mask;
    if (last <= first) return std::nullopt;
    return AddressRange{first, last - first};
}

void advise_huge_pages(void* data, std::size_t size) {
    // Below glibc's largest mmap threshold a buffer may sit in the heap, where
    // the advice would outlive it and cover whatever is allocated there next.
    constexpr std::size_t kOwnMappingAtLeast = std::size_t{32} << 20;
    if (size < kOwnMappingAtLeast) return;
    const auto range = huge_page_interior(reinterpret_cast<std::uintptr_t>(data), size);
    if (!range) return;
    // The result is not looked at: a refusal leaves the memory as it was.
    (void)::madvise(reinterpret_cast<void*>(range->begin), range->size, MADV_HUGEPAGE);
}

}  // namespace corvane
