// Advice that a large buffer about to be written once, front to back, be
// backed by transparent huge pages.
//
// Filling fresh memory on 4 KiB pages costs one page fault per page, and for
// a buffer of hundreds of MiB those faults cost more than the bytes' copy.
// With huge pages there is one fault per 2 MiB. Only advice: where the
// kernel declines (huge pages off, no such page free), nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

struct AddressRange {
    std::uintptr_t begin = 0;
    std::size_t size = 0;
    friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// The whole huge pages inside [begin, begin + size), or none when the
// buffer is too small for advice to pay off (under two huge pages).
std::optional<AddressRange> huge_page_interior(std::uintptr_t begin, std::size_t size);

// Advises the interior of a buffer of `size` bytes from `data`; memory
// outside it is never named, and buffers under 32 MiB are left alone.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace corvane
